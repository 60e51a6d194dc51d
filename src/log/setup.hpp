// Process logging set-up: a console output on standard error and a file output into a
// fresh log file per run under `<home>/.quorvane/logs`, each with its own level filter
// (`QUORVANE_LOG` and `QUORVANE_LOG_FILE` override the defaults), the pointer file
// `latest.logpath` naming the newest log file, and removal of log files older than 30 days.
// Standard output is never written: `exec --jsonl` and `acp` own it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::log {

/// Where and how the process logs.
struct LogSettings {
  std::filesystem::path log_dir;                 ///< log files and `latest.logpath`
  std::string console_filter = "info";           ///< used when `QUORVANE_LOG` is unset
  std::string file_filter = "info,quorvane=debug";  ///< used when `QUORVANE_LOG_FILE` is unset
  bool file_enabled = true;                      ///< whether a log file is attempted
  bool console_enabled = true;                   ///< whether the console output exists
};

/// The default settings: `<home>/.quorvane/logs` and the default filters. Creates nothing.
LogSettings log_dir();

/// The same defaults for an explicit home directory.
LogSettings log_settings_for_home(const std::filesystem::path& home);

/// Keeps the file writer alive; dropping it finishes the pointer and the retention, writes
/// out the queued lines and stops it.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<void> state) : state_(std::move(state)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard();
  /// Blocks until every line logged so far is in the log file, and `latest.logpath` and the
  /// removal of old files are done.
  void flush() const;
  /// The log file of this run (empty without file output).
  std::filesystem::path log_file() const;

 private:
  std::shared_ptr<void> state_;
};

/// Installs the outputs described by `settings` as the process-wide sink. Never fails:
/// problems are logged or lead to less output.
LogGuard init_logging(LogSettings settings);

/// Logging for one command-line mode: the default settings, with the console output off
/// for `tui` and for an empty mode (no subcommand). Call once, before the mode runs.
LogGuard init_for_mode(std::string_view mode);

/// The path of this run's log file in `dir`: "quorvane-<stamp>-<pid>.log", or with "-1",
/// "-2", … before ".log" while something exists at the path.
std::filesystem::path choose_log_file_path(const std::filesystem::path& dir, std::string_view stamp, long pid);

/// Whether `name` is one of ours: "quorvane-*.log" or the older daily "quorvane.YYYY-MM-DD".
bool is_log_file_name(std::string_view name);

/// Removes log files of our naming in `dir` last modified before `now` minus 30 days.
void remove_old_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

}  // namespace quorvane::log
