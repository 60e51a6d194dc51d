// The logging facade every component logs through: structured records with a level, a
// target (the module path of the code that logs, e.g. "quorvane_storage::event_log"), a
// short message and named fields. Where the records go (console, log file) is decided by
// whoever installs a sink; with none installed records are dropped. The process's console
// and file outputs are set up by `log/setup.hpp`.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvane::log {

/// Severity of a record, most severe first.
enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

/// The lower-case name of a level ("error", "warn", "info", "debug", "trace").
std::string_view level_name(Level level);

/// One named field of a record; values are kept as display text.
struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <class T>
    requires(!std::is_convertible_v<T, std::string_view>)
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

/// One log record as handed to a sink.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;
  /// Source file and line of the call that logged (empty / 0 when unknown).
  std::string_view file = {};
  std::uint32_t line = 0;
};

/// Receives records. Implementations must be safe to call from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Whether a record of this level and target would be kept (checked before formatting).
  virtual bool enabled(Level level, std::string_view target) const = 0;
  /// Takes one record.
  virtual void write(const Record& record) = 0;
};

/// Installs the process-wide sink (nullptr removes it); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

/// The sink in force, or nullptr.
std::shared_ptr<Sink> current_sink();

/// Whether a record of this level and target would be kept by the sink in force.
bool enabled(Level level, std::string_view target);

/// Hands one record to the sink in force.
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {},
          std::source_location where = std::source_location::current());

/// Logs at level error; the caller's source location is recorded.
inline void error(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::error, target, std::move(message), std::move(fields), where);
}
/// Logs at level warn.
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::warn, target, std::move(message), std::move(fields), where);
}
/// Logs at level info.
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::info, target, std::move(message), std::move(fields), where);
}
/// Logs at level debug.
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::debug, target, std::move(message), std::move(fields), where);
}

/// A sink that keeps every record in memory; for tests that assert what was logged.
class CaptureSink : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& record) override;
  /// A copy of the records seen so far.
  std::vector<Record> records() const;
  /// Whether a record with this level and exact message was seen (any target when empty).
  bool contains(Level level, std::string_view message, std::string_view target = {}) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

/// Installs a CaptureSink for the lifetime of this object, restoring the previous sink after.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace quorvane::log
