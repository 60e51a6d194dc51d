// Background shell records, output file header and footer, the table, the supervising
// task, the completion notice and the session clean-up.
#include "tools/process/background_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/error.hpp"
#include "log/log.hpp"
#include "support/async/blocking.hpp"
#include "support/fs.hpp"
#include "support/async/task.hpp"

namespace quorvane::tools::process {

using base::is_blank;
using base::utf8_lossy;

namespace {

namespace asio = boost::asio;
// Follows background shells from launch to their completion notice. A start function hands the
// record and two output pumps to supervise, which waits for exit, deadline or kill, lets the pumps
// drain, appends the footer, stores the result, fires finished and delivers the notice. The table
// shares the records between callers and clean-up. A kill takes another path:
// kill_background_shell stores the status and wakes the waiters itself, while the supervisor still
// collects the process and writes the footer but sends no notice.
constexpr std::string_view kLogTarget = "quorvane_tools::background_shell";

// Keeps a multi-line command or description from adding lines to the header: "a\nb" becomes "a b".
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Scans the source text only, so inserted text is not searched again, even when it contains the
// pattern. The pattern must not be empty, or the position would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The last `limit` bytes of a file (the whole file when shorter) and whether bytes were
// left out before them.
std::expected<std::pair<std::string, bool>, std::string> read_tail(const std::filesystem::path& path,
                                                                   std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  UniqueFd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  auto size = static_cast<std::uint64_t>(st.st_size);
  bool cut = size > limit;
  // With a limit of 100, a file of 250 bytes is read from offset 150 and marked as cut; one of
  // exactly 100 bytes is read from 0 and is not.
  std::uint64_t start = cut ? size - limit : 0;
  std::string out;
  out.resize(static_cast<std::size_t>(size - start));
  std::size_t done = 0;
  // pread may return fewer bytes than asked for, hence the loop. The range is fixed by the size
  // taken above, so output appended meanwhile is not included, and a file that shrank ends the
  // loop early.
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return std::pair{std::move(out), cut};
}

// Takes its shared pointers by value, so the record and pumps stay alive for the whole coroutine
// even after the table has dropped the record. The flag for adopted shells changes only the
// wording of the log message.
asio::awaitable<void> supervise(std::shared_ptr<BackgroundShell> shell, std::shared_ptr<PumpHandle> out,
                                std::shared_ptr<PumpHandle> err, std::uint64_t budget_secs, bool adopted) {
  auto child = shell->child();
  if (!child) co_return;
  // The budget is capped at 86400 seconds, one day, so 100000 becomes 86400 and a huge value
  // cannot overflow the time point.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<std::uint64_t>(budget_secs, 86400));

  auto exited_or_deadline = async_wait_exit(child, deadline);
  auto kill = shell->kill_requested.fired();
  auto outcome = co_await support::select(std::move(exited_or_deadline), std::move(kill));
  // Asks the token rather than the select result, because exit and kill can happen together and
  // the kill must win: its status is already stored.
  bool killed = shell->kill_requested.is_cancelled();
  std::optional<int> exit_code;
  BackgroundShellStatus status = BackgroundShellStatus::Failed;
  if (killed) {
    // The clean-up has killed the group; collect the process.
    auto reaped = co_await async_wait_exit(child, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!reaped) child->kill_and_release();
    status = BackgroundShellStatus::Killed;
  } else if (auto* exited = std::get_if<0>(&outcome); exited && exited->has_value()) {
    const ExitStatus& s = **exited;
    if (s.code) {
      exit_code = *s.code;
      status = *s.code == 0 ? BackgroundShellStatus::Completed : BackgroundShellStatus::Failed;
    } else if (s.signal) {
      // Death by a signal gives no exit code, so -1 stands in for it; the status stays at its
      // initial Failed.
      exit_code = -1;
    }
  } else {
    co_await async_terminate(child);
    status = BackgroundShellStatus::TimedOut;
  }

  // One grace period for both pumps, counted from the end of the process.
  auto grace_end = std::chrono::steady_clock::now() + kPumpGrace;
  auto out_capture = co_await await_pump_until(out, grace_end);
  auto err_capture = co_await await_pump_until(err, grace_end);
  (void)out_capture;
  (void)err_capture;

  // The footer is in the file before anyone is told the shell has ended, so that a reader
  // woken by the end finds the whole output.
  std::string footer = format_shell_footer(status, exit_code);
  // A failed append is only logged. The steps below must still run, or waiters on finished would
  // never wake.
  auto appended = co_await append_to_output_file(shell->output_path, std::move(footer));
  if (!appended) {
    log::warn(kLogTarget,
              adopted ? "failed to append adopted background shell footer" : "failed to append background shell footer",
              {{"shell_id", shell->shell_id}, {"error", appended.error()}});
  }
  if (!killed) {
    // The code is stored before the status, so a reader that sees a final status and then asks for
    // the code finds it. Waiters are woken after both.
    shell->set_exit_code(exit_code);
    shell->set_status(status);
  }
  shell->finished.cancel();
  if (!killed) {
    co_await background_shell_notification(exit_code, shell, status);
  }
}

}  // namespace

std::string_view status_name(BackgroundShellStatus status) {
  switch (status) {
    case BackgroundShellStatus::Running: return "running";
    case BackgroundShellStatus::Completed: return "completed";
    case BackgroundShellStatus::Failed: return "failed";
    case BackgroundShellStatus::TimedOut: return "timed_out";
    case BackgroundShellStatus::Killed: return "killed";
  }
  return "running";
}

std::string_view status_word(BackgroundShellStatus status) {
  switch (status) {
    case BackgroundShellStatus::Running: return "running";
    case BackgroundShellStatus::Completed: return "completed";
    case BackgroundShellStatus::Failed: return "failed";
    case BackgroundShellStatus::TimedOut: return "timed out";
    case BackgroundShellStatus::Killed: return "was stopped";
  }
  return "running";
}

// Returns its own reference taken under the lock, so the process object stays valid for the caller
// even if set_child replaces it.
std::shared_ptr<ChildProcess> BackgroundShell::child() const {
  std::lock_guard lock(child_mutex_);
  return child_;
}

void BackgroundShell::set_child(std::shared_ptr<ChildProcess> child) {
  std::lock_guard lock(child_mutex_);
  child_ = std::move(child);
}

std::optional<int> BackgroundShell::exit_code() const {
  std::lock_guard lock(exit_mutex_);
  return exit_code_;
}

void BackgroundShell::set_exit_code(std::optional<int> code) {
  std::lock_guard lock(exit_mutex_);
  exit_code_ = code;
}

BackgroundShellStatus BackgroundShell::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void BackgroundShell::set_status(BackgroundShellStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = status;
}

std::string format_shell_header(std::string_view shell_id, std::string_view command, std::string_view description,
                                std::string_view cwd, std::string_view shell_name) {
  return fmt::format("---\nshell_id: {}\ncommand: {}\ndescription: {}\ncwd: {}\nshell: {}\n---\n\n", shell_id,
                     one_line(command), one_line(description), cwd, shell_name);
}

// A shell that completed with code 0 gets the lines "status: completed" and "exit_code: 0". One
// that timed out has no code, so that line is left out.
std::string format_shell_footer(BackgroundShellStatus status, std::optional<int> exit_code) {
  std::string out = fmt::format("\n---\nstatus: {}", status_name(status));
  if (exit_code) out += fmt::format("\nexit_code: {}", *exit_code);
  out += "\n---\n";
  return out;
}

// Takes the status and exit code as arguments instead of reading them from the record, so the
// caller decides what the notice reports. A failed read still gives a notice, with the error in
// brackets in place of the output.
std::string format_shell_notification(const BackgroundShell& shell, BackgroundShellStatus status,
                                      std::optional<int> exit_code,
                                      const std::expected<std::string, std::string>& output) {
  std::string text;
  bool truncated = false;
  if (output) {
    // The caller reads one byte more than is shown. 16385 bytes therefore mean that something was
    // left out, and the first is dropped; exactly 16384 are shown whole. The cut can split a
    // multi-byte character, so the UTF-8 repair comes after it.
    truncated = output->size() > kNoticeTailBytes;
    text = utf8_lossy(std::string_view(*output).substr(truncated ? output->size() - kNoticeTailBytes : 0));
  } else {
    text = fmt::format("[failed to read background shell output: {}]",
                       core::ToolError::execution(fmt::format("read background shell output: {}", output.error()))
                           .to_string());
  }
  std::string_view word = status_word(status);
  std::string suffix;
  if (exit_code) {
    suffix = fmt::format(" (exit code {})", *exit_code);
  } else if (status == BackgroundShellStatus::TimedOut) {
    suffix = " (timed out)";
  }

  std::string out = fmt::format("<background-shell-notification>\n<shell-id>{}</shell-id>", shell.shell_id);
  if (shell.tool_call_id) out += fmt::format("\n<tool-call-id>{}</tool-call-id>", *shell.tool_call_id);
  out += fmt::format("\n<output-file>{}</output-file>", shell.output_path.string());
  out += fmt::format("\n<status>{}</status>", word);
  if (exit_code) out += fmt::format("\n<exit-code>{}</exit-code>", *exit_code);
  if (!is_blank(text)) {
    // A "]]>" in the output would end the CDATA section early. The replacement closes the section
    // between the brackets and the ">" and opens a new one, so a parser reads the same text back.
    out += fmt::format("\n<output><![CDATA[\n{}\n]]></output>", replace_all(text, "]]>", "]]]]><![CDATA[>"));
    if (truncated) {
      out += fmt::format(
          "\n<output-truncated>Showing last {} bytes; use Read on output-file for full content.</output-truncated>",
          kNoticeTailBytes);
    }
  }
  out += fmt::format("\n<summary>Background command \"{}\" {}{}</summary>", shell.description, word, suffix);
  out += "\n</background-shell-notification>";
  return out;
}

std::filesystem::path background_shell_dir(const std::optional<std::string>& session_dir,
                                           const std::filesystem::path& cwd) {
  if (session_dir) return std::filesystem::path(*session_dir) / "background-shells";
  return cwd / ".quorvane" / "background-shells";
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  if (auto ec = support::create_directories_durably(dir, 0700)) return std::unexpected(ec.message());
  return {};
}

// Overwrites in place, so an error part way leaves a partly written file.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content) {
  // The mode given to open counts only for a newly created file and is narrowed by the umask. The
  // fchmod below also brings an existing file, say one with 0644, to 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  UniqueFd owned(fd);
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The object is never deleted, so tasks still running while the process exits do not meet a
// destroyed table.
BackgroundShellTable& BackgroundShellTable::instance() {
  static auto* table = new BackgroundShellTable();  // lives to the end of the process
  return *table;
}

void BackgroundShellTable::insert(std::shared_ptr<BackgroundShell> shell) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference to
  // the old record, its destructor runs with the mutex already released.
  std::shared_ptr<BackgroundShell> replaced;
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    if (id == shell->shell_id) {
      replaced = std::exchange(entry, std::move(shell));
      return;
    }
  }
  // Copied first, because the pointer is moved away in the next statement.
  std::string id = shell->shell_id;
  entries_.emplace_back(std::move(id), std::move(shell));
}

std::shared_ptr<BackgroundShell> BackgroundShellTable::lookup(const std::string& session_id,
                                                             const std::string& shell_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    // A shell of another session gives the same answer as an unknown id, so a caller cannot tell
    // that it exists. The search may stop here because insert keeps ids unique.
    if (id == shell_id) return entry->session_id == session_id ? entry : nullptr;
  }
  return nullptr;
}

// The records are handed out and not killed here, so the signals are sent after the table's lock
// is released. A second call for the same session finds nothing.
std::vector<std::shared_ptr<BackgroundShell>> BackgroundShellTable::take_session(const std::string& session_id) {
  std::vector<std::shared_ptr<BackgroundShell>> taken;
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](auto& entry) {
    if (entry.second->session_id != session_id) return false;
    taken.push_back(entry.second);
    return true;
  });
  return taken;
}

std::vector<std::shared_ptr<BackgroundShell>> BackgroundShellTable::take_all() {
  std::vector<std::shared_ptr<BackgroundShell>> taken;
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) taken.push_back(std::move(entry.second));
  entries_.clear();
  return taken;
}

std::size_t BackgroundShellTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Both pumps write to the same output file. They are started before the supervisor because the
// path is read from the record, which is then moved into the coroutine.
void start_launched_supervisor(const support::Executor& executor, std::shared_ptr<BackgroundShell> shell,
                               UniqueFd stdout_fd, UniqueFd stderr_fd, std::uint64_t time_budget_secs) {
  auto out = spawn_background_pump(executor, std::move(stdout_fd), shell->output_path, false);
  auto err = spawn_background_pump(executor, std::move(stderr_fd), shell->output_path, true);
  support::spawn_named(executor, "background_shell_supervisor",
                       supervise(std::move(shell), std::move(out), std::move(err), time_budget_secs, false));
}

void start_adopted_supervisor(const support::Executor& executor, std::shared_ptr<BackgroundShell> shell,
                              std::shared_ptr<PumpHandle> stdout_pump, std::shared_ptr<PumpHandle> stderr_pump,
                              std::uint64_t time_budget_secs) {
  support::spawn_named(
      executor, "adopted_background_shell_supervisor",
      supervise(std::move(shell), std::move(stdout_pump), std::move(stderr_pump), time_budget_secs, true));
}

asio::awaitable<void> background_shell_notification(std::optional<int> exit_code,
                                                    std::shared_ptr<BackgroundShell> shell,
                                                    BackgroundShellStatus status) {
  if (!shell->session_control) co_return;
  auto path = shell->output_path;
  // Asks for one byte above the notice limit, which is how format_shell_notification recognises a
  // longer file. The read runs as a blocking job to keep file access off the coroutine's executor.
  auto read_job = [path] { return read_tail(path, kNoticeTailBytes + 1); };
  auto tail = co_await support::run_blocking(std::move(read_job));
  std::expected<std::string, std::string> output;
  // There are two layers of failure: the outer one means the job itself failed, the inner one that
  // the file could not be read. Both end up as text in the notice.
  if (!tail) {
    output = std::unexpected(tail.error().message());
  } else if (*tail) {
    output = std::move((*tail)->first);
  } else {
    output = std::unexpected(tail->error());
  }
  std::string notice = format_shell_notification(*shell, status, exit_code, output);
  auto delivered = co_await shell->session_control->deliver_input(shell->session_id, shell->session_id,
                                                                  std::move(notice));
  if (!delivered) {
    log::warn(kLogTarget, "failed to inject background shell completion notification",
              {{"session_id", shell->session_id}, {"error", delivered.error().to_string()}});
  }
}

// The supervisor does not store a status once it sees the kill request, so Killed has to be set
// here.
void kill_background_shell(BackgroundShell& shell) {
  shell.set_status(BackgroundShellStatus::Killed);
  // The request goes out before the signals: a supervisor that sees the process end (and
  // reaps it at once) knows it was killed and leaves the status as it is.
  shell.kill_requested.cancel();
  if (auto child = shell.child()) {
    child->signal_group(SIGKILL);
    child->signal(SIGKILL);
  }
  // Fired without waiting for the supervisor, which may still be collecting the process and
  // writing the footer when the waiters wake.
  shell.finished.cancel();
}

// Removes the records from the table before killing, so a lookup made during the clean-up no
// longer finds them.
void BackgroundShellCleanup::cleanup(const std::string& session_id) {
  for (auto& shell : BackgroundShellTable::instance().take_session(session_id)) kill_background_shell(*shell);
}

// Returns once the signals are sent and does not wait for the supervisors to finish.
void shutdown_background_shells() {
  for (auto& shell : BackgroundShellTable::instance().take_all()) kill_background_shell(*shell);
}

}  // namespace quorvane::tools::process
