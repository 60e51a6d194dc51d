// The process-wide sink slot and the in-memory capture sink.
#include "log/log.hpp"

#include <atomic>

namespace quorvane::log {
namespace {
// Keeps the process's one sink in an atomic shared pointer, hands records to it, and offers a sink
// that collects them in memory. Each use loads its own reference, so a sink replaced by another
// thread stays alive until that use is over. The collected records sit behind a mutex, since
// several threads may log at once.
std::atomic<std::shared_ptr<Sink>>& slot() {
  static std::atomic<std::shared_ptr<Sink>> s;
  return s;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warn: return "warn";
    case Level::info: return "info";
    case Level::debug: return "debug";
    case Level::trace: return "trace";
  }
  return "info";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) { return slot().exchange(std::move(sink)); }

std::shared_ptr<Sink> current_sink() { return slot().load(); }

bool enabled(Level level, std::string_view target) {
  auto sink = slot().load();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          std::source_location where) {
  auto sink = slot().load();
  // Asking the sink first means a dropped record costs no clock read and no copy of the target.
  if (!sink || !sink->enabled(level, target)) return;
  Record record{level, std::string(target), std::move(message), std::move(fields),
                std::chrono::system_clock::now(), where.file_name(), where.line()};
  sink->write(record);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so later writes cannot disturb it.
  return records_;
}

bool CaptureSink::contains(Level level, std::string_view message, std::string_view target) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.level == level && r.message == message && (target.empty() || r.target == target)) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}

// Puts back the sink found at construction, so nested captures must end in reverse order.
ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace quorvane::log
