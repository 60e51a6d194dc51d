// Live pseudo-terminal sessions of the `terminal` tool: the record of one terminal (its
// owner, activity time, captured output, input side, master, program and reader thread),
// the process-wide table that holds every live terminal behind one mutex, starting a
// program on a new pseudo-terminal, the reader thread's capture loop, termination of one
// terminal, collection of ended or idle terminals and the per-session clean-up hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "tools/process/child_process.hpp"
#include "tools/session_control.hpp"

namespace quorvane::tools::process {

/// Most terminals one agent session may hold at once.
inline constexpr std::size_t kMaxTerminalsPerSession = 5;
/// Most bytes of output kept unread per terminal.
inline constexpr std::size_t kMaxPendingBytes = 1048576;
/// Bytes of one read of the reader thread.
inline constexpr std::size_t kTerminalReadChunk = 4096;
/// A terminal untouched for longer than this is collected.
inline constexpr std::chrono::seconds kTerminalIdleLimit{600};
/// How long a termination waits for the reader thread.
inline constexpr std::chrono::seconds kReaderJoinLimit{2};
/// How long one `send` may wait for the program to take its input.
inline constexpr std::chrono::seconds kSendTimeLimit{5};

/// Output read from a terminal and not yet handed out.
struct TerminalOutput {
  /// Raw bytes, at most `kMaxPendingBytes`.
  std::string pending;
  /// Bytes cut from the front of `pending` since the last drain.
  std::uint64_t dropped = 0;
};

/// One live terminal, shared by the table, its reader thread and the calls using it.
struct TerminalSession {
  TerminalSession() = default;
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  /// Lets go of a reader thread that is still joinable: joined when the reader has already
  /// let go of the record (it is about to end), detached when the reader itself drops the
  /// last handle. A record is never destroyed with a joinable thread.
  ~TerminalSession();

  /// The agent session that started it.
  std::string session_id;

  /// Last `send` or `read` (or the start).
  std::chrono::steady_clock::time_point last_activity() const;
  /// Moves the activity time to `when`.
  void touch(std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now());

  /// Appends captured bytes, keeping only the last `kMaxPendingBytes`.
  void append_output(std::string_view bytes);
  /// Takes all pending output and the dropped count, leaving both empty.
  TerminalOutput drain_output();

  /// The exit code once known.
  std::optional<int> exit_code() const;
  /// Sets the exit code only when none is known yet.
  void set_exit_code_if_absent(int code);

  /// Writes all of `bytes` to the terminal's input within `limit`; the error is the text for
  /// "write stdin: {}", or "closed" when the input side has been released.
  std::expected<void, std::string> write_input(std::string_view bytes,
                                               std::chrono::milliseconds limit = kSendTimeLimit);

  /// Terminates the terminal: kills and reaps the program (recording its exit code), closes
  /// input and master, and joins the reader thread within `kReaderJoinLimit`. A second call
  /// does nothing.
  void terminate();

  /// Fields set once by the start (before the record is shared with anyone but the reader).
  std::mutex child_mutex;
  std::shared_ptr<ChildProcess> child;
  std::mutex writer_mutex;
  UniqueFd writer;
  std::mutex master_mutex;
  UniqueFd master;
  std::mutex reader_mutex;
  std::thread reader;
  std::shared_future<void> reader_done;

 private:
  mutable std::mutex activity_mutex_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  mutable std::mutex output_mutex_;
  TerminalOutput output_;
  mutable std::mutex exit_mutex_;
  std::optional<int> exit_code_;
};

/// The process-wide table of live terminals, keyed by terminal id, behind one mutex held
/// only for single lookups, inserts, removals and scans.
class TerminalTable {
 public:
  /// The one table of the process. It is never destroyed (a terminal's reader thread may
  /// still run while the process exits); its creation arranges that the terminals still in
  /// it at exit are ended (`end_all_terminals`).
  static TerminalTable& instance();

  /// Reserves a start slot for `session_id` unless its terminals and pending starts already
  /// reach `kMaxTerminalsPerSession`; returns whether a slot was reserved.
  bool reserve(const std::string& session_id);
  /// Gives back a slot reserved by a start that failed.
  void release_reservation(const std::string& session_id);
  /// Inserts a started terminal under `id`, turning its session's reservation into an entry.
  void insert_reserved(const std::string& id, std::shared_ptr<TerminalSession> terminal);

  /// The terminal `id` if it belongs to `session_id`.
  std::shared_ptr<TerminalSession> lookup(const std::string& session_id, const std::string& id) const;
  /// Removes and returns the terminal `id` if it belongs to `session_id`.
  std::shared_ptr<TerminalSession> remove(const std::string& session_id, const std::string& id);
  /// Removes and returns the terminal `id` whoever owns it.
  std::shared_ptr<TerminalSession> remove_any(const std::string& id);
  /// The ids of `session_id`'s terminals.
  std::vector<std::string> session_ids(const std::string& session_id) const;
  /// The ids of terminals whose program has ended or that were idle longer than the limit at `now`.
  std::vector<std::string> collectable(std::chrono::steady_clock::time_point now) const;
  /// Removes and returns every terminal.
  std::vector<std::shared_ptr<TerminalSession>> remove_all();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<TerminalSession>> entries_;
  std::unordered_map<std::string, std::size_t> reserved_;
};

/// What a successful start returns.
struct TerminalStart {
  /// "terminal started: {}".
  std::string content;
  /// `command` and `id`.
  nlohmann::json metadata;
};

/// Starts `command` with `args` on a new 24x80 pseudo-terminal for `session_id` and
/// registers it. A relative `cwd` is joined onto `working_dir`; no `cwd` means `working_dir`.
/// Blocking; run it on the blocking pool.
std::expected<TerminalStart, core::ToolError> spawn_pty_session(std::optional<std::string> command,
                                                                std::optional<std::vector<std::string>> args,
                                                                std::optional<std::string> cwd,
                                                                std::string working_dir, std::string session_id);

/// Removes and terminates every terminal whose program has ended or that was idle too long.
void gc_terminals();

/// Removes and terminates every terminal of the process, whoever owns it: each program is
/// ended and its reader thread joined (within `kReaderJoinLimit`). The core's shutdown and
/// the exit of the process call it. Blocking.
void end_all_terminals();

/// The clean-up hook of terminals: terminates and removes a session's terminals.
class TerminalCleanup : public SessionCleanupHook {
 public:
  void cleanup(const std::string& session_id) override;
};

}  // namespace quorvane::tools::process
