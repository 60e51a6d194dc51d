// The process layer shared by the `shell` and `terminal` tools: starting a program with
// piped standard streams as the leader of a new session (and so of a new process group),
// waiting for it without blocking an async worker (through a pidfd), stopping it in steps
// (SIGTERM to the group, a grace period, SIGKILL), and making sure every child is reaped:
// a handle dropped while its process still runs kills the whole group and hands the
// process to a reaper thread. Commands run without the secrets this program holds in its
// environment.
//
// Containment: nothing a command starts outlives the command. When a leader exits it is
// left unreaped (a zombie keeps its pid, and so its group and session ids, from being
// reused) while everything that belongs to it is killed: its process group, its session,
// and every process carrying its owner tag (`QUORVANE_TOOL_PROCESS` in the environment,
// inherited by descendants, so daemons that call setsid are found too). Only then is the
// leader reaped, and from that moment its group is never signalled again. This process is
// a child subreaper, so orphaned descendants are reparented to it and reaped here. Should
// this process be killed outright (SIGKILL, a crash), each child it started is killed with
// it by the kernel (a parent-death signal), and the exit sweeper (exit_sweeper.hpp) kills
// every process still carrying one of its owner tags.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvane::tools::process {

class KilledProcesses;

/// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  /// The descriptor, or -1.
  int get() const { return fd_; }
  /// Whether a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives up ownership and returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// How a process ended.
struct ExitStatus {
  /// The exit code when the process exited by itself.
  std::optional<int> code;
  /// The signal number when a signal ended it.
  std::optional<int> signal;

  /// The exit code, or -1 when a signal ended the process.
  int code_or_minus_one() const { return code.value_or(-1); }
};

/// The grace period between SIGTERM and SIGKILL when a command is stopped.
inline constexpr std::chrono::seconds kTerminationGrace{2};

/// The environment variable that tags every process the tools start with its owner.
inline constexpr std::string_view kOwnerTagVariable = "QUORVANE_TOOL_PROCESS";

/// What to start and how.
struct SpawnOptions {
  /// The program: a path, or a name searched on PATH.
  std::string program;
  /// The arguments after the program name (argv[0] is `program`).
  std::vector<std::string> args;
  /// The working directory; empty keeps the current one.
  std::filesystem::path cwd;
  /// Whether standard input is a pipe (otherwise the null device).
  bool pipe_stdin = false;
  /// Variables set on top of the (secret-free) environment; the owner tag cannot be set.
  std::vector<std::pair<std::string, std::string>> extra_env;
  /// Whether git in the child finds no bare repository on its own (`refuse_implicit_bare_repositories`).
  bool explicit_bare_repositories = false;
};

/// Makes this process the child subreaper of its descendants (idempotent; the first spawn
/// does it, start-up may do it earlier).
void enable_orphan_containment();

/// Whether this process is the subreaper of its commands' orphans (asked of the kernel).
bool orphan_containment_enabled();

/// The names of environment variables that hold secrets of this program. They are removed
/// from the environment of every command the tools start. The provider key variables and
/// `QUORVANE_HTTP_TOKEN` are always listed; `set_configured_secret_env_vars` adds the
/// variables the configuration names, `register_secret_env_var` one more.
void register_secret_env_var(std::string name);

/// Replaces the configuration-named secret variables (set at start-up and on every
/// configuration change); the built-in names stay.
void set_configured_secret_env_vars(std::vector<std::string> names);

/// Whether `name` is a secret variable.
bool is_secret_env_var(const std::string& name);

/// A fresh owner tag for one started process ("<this pid>.<sequence>").
std::string new_owner_tag();

/// The current environment without the secret variables, as "NAME=value" entries, tagged
/// with `owner_tag` (any inherited tag is replaced).
std::vector<std::string> child_environment(const std::string& owner_tag);

/// Makes git, run with `env` ("NAME=value" entries), use a bare repository only when it is
/// named (`safe.bareRepository=explicit`), so a folder of the project that merely looks like
/// a repository is never taken for one and its configuration never run. The setting goes
/// through git's command-line configuration variables (`GIT_CONFIG_COUNT`,
/// `GIT_CONFIG_KEY_<n>`, `GIT_CONFIG_VALUE_<n>`) after the ones already set, which are kept.
/// A count that is no number (git then refuses to run at all) is left as it is.
void refuse_implicit_bare_repositories(std::vector<std::string>& env);

/// One started child process. Shared between the call that started it and the tasks that
/// watch it; the last holder of an unreaped process kills its group and leaves the process
/// to the reaper thread.
class ChildProcess {
 public:
  /// Starts a program with piped standard output and error as the leader of a new session.
  /// The error is the operating system's text.
  static std::expected<std::shared_ptr<ChildProcess>, std::string> spawn(const SpawnOptions& options);

  /// Takes over a child started elsewhere (a forked pseudo-terminal program) that leads its
  /// own session and was started with `owner_tag` in its environment.
  static std::shared_ptr<ChildProcess> adopt(pid_t pid, std::string owner_tag);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The process id (also its process group id).
  pid_t pid() const { return pid_; }
  /// The owner tag its environment carries.
  const std::string& owner_tag() const { return tag_; }

  /// The write end of standard input (empty unless `pipe_stdin`, and after the first take).
  UniqueFd take_stdin();
  /// The read end of standard output (empty after the first take).
  UniqueFd take_stdout();
  /// The read end of standard error (empty after the first take).
  UniqueFd take_stderr();

  /// Whether the process has exited (reaped or not); never blocks, reaps nothing.
  bool has_exited();
  /// Reaps the process if it has exited, after ending what it left running; blocks only for
  /// that clean-up (call it off the async workers).
  std::optional<ExitStatus> try_wait();
  /// Reaps the process if it has exited and left nothing running, without blocking: what it
  /// left in its group, its session or under its tag is looked for (in this program's own
  /// process tree only) and killed as `try_wait` does. None while it runs, when the look
  /// would have to read every process of the machine, or when it killed something: then
  /// `try_wait` waits for those processes to go and reaps the process.
  std::optional<ExitStatus> try_wait_unless_left_running();
  /// Waits up to `timeout` for the process to exit and reaps it (blocking).
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  /// Waits for the process to exit and reaps it (blocking).
  ExitStatus wait();
  /// The status once reaped.
  std::optional<ExitStatus> status() const;
  /// Whether the process has been reaped (or handed to the reaper thread).
  bool reaped() const;

  /// Sends `sig` to the process group; nothing once the leader has been reaped.
  void signal_group(int sig);
  /// Sends `sig` to the process alone, unless it has been reaped.
  void signal(int sig);

  /// Stops the command (blocking): SIGTERM to the group, up to `grace` for the process to
  /// exit, then SIGKILL to the group and the process; the process is reaped in every case.
  void terminate(std::chrono::milliseconds grace = kTerminationGrace);

  /// Kills the group with SIGKILL and hands the process to the reaper thread (for handles
  /// dropped on the way out); never blocks.
  void kill_and_release();

  /// A descriptor that becomes readable once the process has exited (-1 if unavailable).
  int pidfd() const { return pidfd_.get(); }

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd, std::string tag);
  std::optional<ExitStatus> reap_exited_locked();
  std::optional<ExitStatus> reap_leader_locked();

  pid_t pid_;
  UniqueFd pidfd_;
  std::string tag_;
  mutable std::mutex mutex_;
  std::optional<ExitStatus> status_;
  bool released_ = false;
  // What `try_wait_unless_left_running` killed, reaped by the next `try_wait`.
  std::unique_ptr<KilledProcesses> killed_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

/// Kills everything that belongs to the exited, not yet reaped leader `leader`: its process
/// group, its session and the processes tagged `owner_tag`; reaps those that are children of
/// this process. Blocking (bounded); the leader itself is left for its owner to reap.
void end_leftovers(pid_t leader, const std::string& owner_tag);

/// Waits on `executor` (without blocking a thread) until the process exits or `deadline`
/// passes; reaps it and returns its status, or none at the deadline.
boost::asio::awaitable<std::optional<ExitStatus>> async_wait_exit(
    std::shared_ptr<ChildProcess> child,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

/// The asynchronous form of `ChildProcess::terminate`: SIGTERM to the group, up to `grace`,
/// then SIGKILL to group and process, and waits until it is reaped.
boost::asio::awaitable<void> async_terminate(std::shared_ptr<ChildProcess> child,
                                             std::chrono::milliseconds grace = kTerminationGrace);

/// Stops every process the tools started that is still running (shutdown): SIGTERM to each
/// group, one shared grace period, SIGKILL to what is left; every one is reaped, and every
/// process still tagged by this program is killed.
void terminate_all_processes(std::chrono::milliseconds grace = kTerminationGrace);

/// The number of started processes that have not been reaped yet (live or zombie).
std::size_t live_process_count();

/// Starts a child for the tools and returns its pid (-1 with errno set when that failed). In
/// the child, `in_child` runs with every signal blocked and this process's memory shared
/// until exec (a vfork): it makes system calls only, writes nothing but its own locals, calls
/// `restore_default_signals` and ends in exec or _exit. The child is made on one thread that
/// lives as long as this process and asks for SIGKILL when its parent ends (the request
/// survives exec): a program the tools start does not outlive this process, even when it is
/// killed with SIGKILL.
pid_t fork_child(const std::function<void()>& in_child);

/// In a child of `fork_child`: every signal disposition back to the default, then nothing
/// blocked.
void restore_default_signals();

/// Sets the calling thread's name, cut to the 15 bytes Linux allows.
void set_thread_name(const std::string& name);

}  // namespace quorvane::tools::process
