// Background shells: shell commands that run on after the call that started them. Each
// has a record (owner session, id, output file, description, process, status and exit
// code), lives in one process-wide table until its session goes away, and is watched by a
// supervising task that enforces its time budget, waits for its output pumps, appends the
// footer to its output file and reports the end into the owning session. The table's
// clean-up hook kills a session's shells when the session is released or deleted.
#pragma once

#include "tools/process/output_pump.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"
#include "tools/process/child_process.hpp"
#include "tools/session_control.hpp"

namespace quorvane::tools::process {

/// The state of a background shell (one-byte codes).
enum class BackgroundShellStatus : std::uint8_t { Running = 0, Completed = 1, Failed = 2, TimedOut = 3, Killed = 4 };

/// The status name of the output file's footer and the query ("running", "completed",
/// "failed", "timed_out", "killed").
std::string_view status_name(BackgroundShellStatus status);

/// The status word of the completion notice ("running", "completed", "failed", "timed out",
/// "was stopped").
std::string_view status_word(BackgroundShellStatus status);

/// Bytes of the output file shown by a query.
inline constexpr std::size_t kQueryTailBytes = 32768;
/// Bytes of the output file shown in the completion notice.
inline constexpr std::size_t kNoticeTailBytes = 16384;

/// One background shell.
struct BackgroundShell {
  /// The session that owns the shell.
  std::string session_id;
  /// The shell's id (a UUID), its table key and the stem of its output file.
  std::string shell_id;
  /// The output file.
  std::filesystem::path output_path;
  /// One line about the command, for the completion notice.
  std::string description;
  /// The tool call that created the shell.
  std::optional<std::string> tool_call_id;
  /// Where the completion notice goes; no notice without it.
  std::shared_ptr<SessionControl> session_control;

  /// Fired when the final status is stored (or the shell was killed by clean-up); a
  /// one-way wake-all signal.
  support::CancellationToken finished;
  /// Fired by the clean-up or shutdown to make the supervising task collect the process.
  support::CancellationToken kill_requested;

  /// The process (kept until the record goes; the supervising task reaps it).
  std::shared_ptr<ChildProcess> child() const;
  /// Sets the process.
  void set_child(std::shared_ptr<ChildProcess> child);
  /// The exit code once known.
  std::optional<int> exit_code() const;
  /// Stores the exit code.
  void set_exit_code(std::optional<int> code);
  /// The current status.
  BackgroundShellStatus status() const;
  /// Stores the status.
  void set_status(BackgroundShellStatus status);

 private:
  mutable std::mutex child_mutex_;
  std::shared_ptr<ChildProcess> child_;
  mutable std::mutex exit_mutex_;
  std::optional<int> exit_code_;
  mutable std::mutex status_mutex_;
  BackgroundShellStatus status_ = BackgroundShellStatus::Running;
};

/// The output file header: "---\nshell_id: …\ncommand: …\ndescription: …\ncwd: …\nshell: …\n---\n\n",
/// line feeds inside the command and description replaced by blanks.
std::string format_shell_header(std::string_view shell_id, std::string_view command, std::string_view description,
                                std::string_view cwd, std::string_view shell_name);

/// The output file footer: "\n---\nstatus: …\n[exit_code: …\n]---\n".
std::string format_shell_footer(BackgroundShellStatus status, std::optional<int> exit_code);

/// The completion notice for a shell whose output file holds `output` (or could not be read).
std::string format_shell_notification(const BackgroundShell& shell, BackgroundShellStatus status,
                                      std::optional<int> exit_code,
                                      const std::expected<std::string, std::string>& output);

/// The background shell directory of a call: `<session_dir>/background-shells`, else
/// `<cwd>/.quorvane/background-shells`.
std::filesystem::path background_shell_dir(const std::optional<std::string>& session_dir,
                                           const std::filesystem::path& cwd);

/// Creates `dir` and its missing parents, each new one 0700; the error is the system's text.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

/// Writes `content` as the whole content of `path` (0600); the error is the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content);

/// The process-wide table of background shells.
class BackgroundShellTable {
 public:
  /// The one table of the process.
  static BackgroundShellTable& instance();

  /// Inserts (or replaces) a record under its shell id.
  void insert(std::shared_ptr<BackgroundShell> shell);
  /// The record with `shell_id` owned by `session_id`, or none (another session's shell is
  /// not visible).
  std::shared_ptr<BackgroundShell> lookup(const std::string& session_id, const std::string& shell_id) const;
  /// Removes and returns every record of `session_id`.
  std::vector<std::shared_ptr<BackgroundShell>> take_session(const std::string& session_id);
  /// Removes and returns every record.
  std::vector<std::shared_ptr<BackgroundShell>> take_all();
  /// The number of records.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<BackgroundShell>>> entries_;
};

/// Starts the supervising task of a shell started with `runInBackground`: its pumps write
/// `stdout_fd` and `stderr_fd` to the output file.
void start_launched_supervisor(const support::Executor& executor, std::shared_ptr<BackgroundShell> shell,
                               UniqueFd stdout_fd, UniqueFd stderr_fd, std::uint64_t time_budget_secs);

/// Starts the supervising task of a foreground command moved to the background; its pumps
/// are the foreground run's.
void start_adopted_supervisor(const support::Executor& executor, std::shared_ptr<BackgroundShell> shell,
                              std::shared_ptr<PumpHandle> stdout_pump, std::shared_ptr<PumpHandle> stderr_pump,
                              std::uint64_t time_budget_secs);

/// Reads the output file and delivers the completion notice through the shell's session
/// control (nothing without one); a delivery failure is logged.
boost::asio::awaitable<void> background_shell_notification(std::optional<int> exit_code,
                                                           std::shared_ptr<BackgroundShell> shell,
                                                           BackgroundShellStatus status);

/// Marks a removed shell killed, kills its process group and wakes its waiters.
void kill_background_shell(BackgroundShell& shell);

/// The clean-up hook of background shells: kills and removes a session's shells.
class BackgroundShellCleanup : public SessionCleanupHook {
 public:
  void cleanup(const std::string& session_id) override;
};

/// Kills and removes every background shell (shutdown).
void shutdown_background_shells();

}  // namespace quorvane::tools::process
