// Pseudo-terminal sessions: start, capture, input, termination, collection and clean-up.
#include "base/os_error.hpp"
#include "tools/process/terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "log/log.hpp"

namespace quorvane::tools::process {

using base::new_uuid_v4;

namespace {

using Clock = std::chrono::steady_clock;
using core::ToolError;

// Runs a program on a new pseudo-terminal, gathers its output on a separate thread, and later ends
// and reaps it. spawn_pty_session reserves a slot, forks the program, starts reader_loop and only
// then puts the record in TerminalTable, which hands it out as a shared pointer. The reader
// appends to a bounded buffer that drain_output empties, while write_input feeds the terminal
// through a descriptor of its own. Ending a terminal has a fixed order: take the record out of the
// table, then call terminate on it, so that the slow wait does not run under the table's mutex.
constexpr std::string_view kLogTarget = "quorvane_tools::terminal_tool";

using base::os_error_text;

bool set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// The flag belongs to the open file description, so descriptors duplicated from this one share it.
// Setting it once on the master therefore covers the writer and the reader too.
bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The program's path: a name with a slash is used as given, any other is searched on PATH.
std::expected<std::string, int> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  // ENOENT is what exec would report for an empty name.
  if (program.empty()) return std::unexpected(ENOENT);
  // Not checked here: a bad path shows up as the execve error from the child. That call follows
  // the chdir, so a relative path such as ./run is resolved in the terminal's directory.
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    // The search uses the child's environment, not this process's, and the last PATH entry wins
    // when there are several.
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  int last = ENOENT;
  std::size_t begin = 0;
  // The bound is <= so that an empty last element still gets its turn. For "/bin:" (5 characters)
  // the second round starts at 5, finds an empty element and searches the current directory.
  while (begin <= path.size()) {
    auto end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(begin, end - begin);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // A file that exists but may not be executed is remembered while the search goes on. If no
      // later directory has a usable one, the caller gets "permission denied" instead of "not
      // found".
      last = EACCES;
    }
    begin = end + 1;
  }
  return std::unexpected(last);
}

// The reader thread: copies the master's output into the record until it ends.
void reader_loop(UniqueFd fd, std::shared_ptr<TerminalSession> terminal, std::promise<void> done) {
  std::string buffer(kTerminalReadChunk, '\0');
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    // Waits without limit, since the descriptor is non-blocking and read alone would spin. A
    // hang-up also wakes the poll, and the read that follows then fails or returns 0 and ends the
    // loop.
    int ready = ::poll(&p, 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (n == 0) break;
    terminal->append_output(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // End of output marks the terminal as ended, which makes it collectable. The real status is not
  // known here, so -1 stands until terminate reaps the program and overwrites it.
  terminal->set_exit_code_if_absent(-1);
  fd.reset();
  // The record is let go before the promise is fulfilled, so whoever sees reader_done ready knows
  // that this thread no longer uses the descriptor or the record. If this was the last handle, the
  // destructor runs on this very thread.
  terminal.reset();
  done.set_value();
}

// Hang-up to the group, five checks 50 ms apart, then a forced kill; the exit code (1 when a
// signal ended the program, -1 when it could not be reaped).
int kill_and_reap(ChildProcess& child) {
  // SIGHUP is what programs get when their terminal goes away, so shells and REPLs have up to 250
  // ms (5 x 50) to finish by themselves.
  child.signal_group(SIGHUP);
  std::optional<ExitStatus> status;
  for (int i = 0; i < 5 && !status; ++i) {
    status = child.wait_for(std::chrono::milliseconds(50));
  }
  if (!status) {
    child.signal_group(SIGKILL);
    child.signal(SIGKILL);
    // The wait is bounded so that a program stuck in the kernel cannot hold up the caller forever.
    status = child.wait_for(std::chrono::seconds(5));
  }
  if (!status) return -1;
  if (status->code) return *status->code;
  return 1;
}

}  // namespace

TerminalSession::~TerminalSession() {
  if (!reader.joinable()) return;
  // A thread cannot join itself: std::thread would throw, and an exception leaving a destructor
  // ends the process.
  if (reader.get_id() == std::this_thread::get_id()) {
    reader.detach();
  } else {
    reader.join();
  }
}

Clock::time_point TerminalSession::last_activity() const {
  std::lock_guard lock(activity_mutex_);
  return last_activity_;
}

void TerminalSession::touch(Clock::time_point when) {
  std::lock_guard lock(activity_mutex_);
  last_activity_ = when;
}

void TerminalSession::append_output(std::string_view bytes) {
  std::lock_guard lock(output_mutex_);
  output_.pending.append(bytes);
  // Trims the oldest bytes, so the newest output survives. With 1048000 bytes pending, a read of
  // 4096 gives 1052096, so 3520 are cut and added to dropped.
  if (output_.pending.size() > kMaxPendingBytes) {
    std::size_t cut = output_.pending.size() - kMaxPendingBytes;
    output_.pending.erase(0, cut);
    output_.dropped += cut;
  }
}

TerminalOutput TerminalSession::drain_output() {
  std::lock_guard lock(output_mutex_);
  TerminalOutput taken = std::move(output_);
  // The move leaves the string in an unspecified state and merely copies the counter, so both are
  // reset here; otherwise the next drain would report the same dropped bytes again.
  output_ = TerminalOutput{};
  return taken;
}

std::optional<int> TerminalSession::exit_code() const {
  std::lock_guard lock(exit_mutex_);
  return exit_code_;
}

void TerminalSession::set_exit_code_if_absent(int code) {
  std::lock_guard lock(exit_mutex_);
  if (!exit_code_) exit_code_ = code;
}

std::expected<void, std::string> TerminalSession::write_input(std::string_view bytes,
                                                              std::chrono::milliseconds limit) {
  // Held for the whole write, so two sends cannot mix their bytes. It also makes terminate wait
  // for a running send before it can close the descriptor.
  std::lock_guard lock(writer_mutex);
  if (!writer) return std::unexpected(std::string("closed"));
  auto deadline = Clock::now() + limit;
  // Counts the bytes accepted so far. The terminal may take the input in pieces, and those pieces
  // stay delivered even when the call fails later. Empty input succeeds without a write.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(writer.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
    // Reached when the terminal's input buffer is full. The time left is measured against one
    // fixed deadline, so slow partial progress does not extend the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return std::unexpected(fmt::format("timed out after {}s with {} of {} bytes written; the program is not reading its input",
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count(), done,
                                         bytes.size()));
    }
    pollfd p{writer.get(), POLLOUT, 0};
    // A time-out of the poll is not handled here: the loop tries one more write and then finds no
    // time left.
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return {};
}

void TerminalSession::terminate() {
  {
    // Kept locked while the program is reaped, so a second caller waits and then finds child empty
    // instead of signalling a process that is already gone.
    std::lock_guard lock(child_mutex);
    if (child) {
      int code = kill_and_reap(*child);
      {
        std::lock_guard exit_lock(exit_mutex_);
        // Assigned without a check on purpose: the reader may already have stored -1 at the end of
        // output, and the reaped code replaces it.
        exit_code_ = code;
      }
      child.reset();
    }
  }
  {
    std::lock_guard lock(writer_mutex);
    // From here on write_input answers "closed".
    writer.reset();
  }
  {
    std::lock_guard lock(master_mutex);
    master.reset();
  }
  std::lock_guard lock(reader_mutex);
  if (reader.joinable()) {
    // Closing the master above does not wake the reader, which polls its own duplicate. It ends
    // once the last holder of the program side closes it, and a descendant that outlived the
    // program can delay that, hence the limited wait.
    if (reader_done.wait_for(kReaderJoinLimit) == std::future_status::ready) {
      reader.join();
    } else {
      log::warn(kLogTarget, "terminal reader thread did not exit in time; detaching",
                {{"timeout_secs", kReaderJoinLimit.count()}});
      // The detached thread can go on without harm to the record, because it holds its own shared
      // pointer and descriptor.
      reader.detach();
    }
  }
}

TerminalTable& TerminalTable::instance() {
  // Never destroyed: a static table would be torn down at exit with its terminals' reader
  // threads still attached. The terminals left at exit are ended here instead.
  static TerminalTable* table = [] {
    auto* created = new TerminalTable();
    std::atexit([] { end_all_terminals(); });
    return created;
  }();
  return *table;
}

// Counts pending starts as well as live terminals, so parallel starts cannot pass the limit
// together. With 3 live and 1 pending the count is 4 and a slot is given; the next call counts 5
// and is refused.
bool TerminalTable::reserve(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  std::size_t count = reserved_[session_id];
  for (const auto& [id, terminal] : entries_) {
    if (terminal->session_id == session_id) ++count;
  }
  if (count >= kMaxTerminalsPerSession) return false;
  ++reserved_[session_id];
  return true;
}

void TerminalTable::release_reservation(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = reserved_.find(session_id);
  if (it == reserved_.end()) return;
  if (it->second <= 1) {
    reserved_.erase(it);
  } else {
    --it->second;
  }
}

void TerminalTable::insert_reserved(const std::string& id, std::shared_ptr<TerminalSession> terminal) {
  // Declared outside the locked block so that a replaced record is destroyed after the mutex is
  // released, as its destructor may join a thread.
  std::shared_ptr<TerminalSession> replaced;
  {
    std::lock_guard lock(mutex_);
    auto it = reserved_.find(terminal->session_id);
    if (it != reserved_.end()) {
      if (it->second <= 1) {
        reserved_.erase(it);
      } else {
        --it->second;
      }
    }
    // The reservation is dropped and the entry added under one lock, so reserve never sees the
    // terminal counted twice or not at all.
    auto [slot, inserted] = entries_.try_emplace(id, terminal);
    if (!inserted) {
      replaced = std::move(slot->second);
      slot->second = std::move(terminal);
    }
  }
}

std::shared_ptr<TerminalSession> TerminalTable::lookup(const std::string& session_id, const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A terminal of another session looks the same as an unknown id, so callers cannot tell the two
  // apart.
  if (it == entries_.end() || it->second->session_id != session_id) return nullptr;
  return it->second;
}

std::shared_ptr<TerminalSession> TerminalTable::remove(const std::string& session_id, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second->session_id != session_id) return nullptr;
  auto terminal = std::move(it->second);
  entries_.erase(it);
  return terminal;
}

std::shared_ptr<TerminalSession> TerminalTable::remove_any(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto terminal = std::move(it->second);
  entries_.erase(it);
  return terminal;
}

std::vector<std::string> TerminalTable::session_ids(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, terminal] : entries_) {
    if (terminal->session_id == session_id) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> TerminalTable::collectable(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, terminal] : entries_) {
    // These calls take the record's own mutexes while the table's is held. Code that holds one of
    // those must therefore not call into the table, or the two could deadlock.
    auto last = terminal->last_activity();
    bool idle = now > last && now - last > kTerminalIdleLimit;
    if (idle || terminal->exit_code()) ids.push_back(id);
  }
  return ids;
}

std::vector<std::shared_ptr<TerminalSession>> TerminalTable::remove_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<TerminalSession>> all;
  all.reserve(entries_.size());
  for (auto& [id, terminal] : entries_) all.push_back(std::move(terminal));
  entries_.clear();
  return all;
}

std::expected<TerminalStart, ToolError> spawn_pty_session(std::optional<std::string> command,
                                                          std::optional<std::vector<std::string>> args,
                                                          std::optional<std::string> cwd, std::string working_dir,
                                                          std::string session_id) {
  // Ended and idle terminals are cleared first, so they do not use up the session's limit.
  gc_terminals();
  auto& table = TerminalTable::instance();
  if (!table.reserve(session_id)) {
    return std::unexpected(ToolError::execution(
        fmt::format("session already has {} active terminals; close one first", kMaxTerminalsPerSession)));
  }
  // Gives the slot back on each early return below. It refers to the session_id parameter, which
  // outlives it and must not be moved from.
  struct Reservation {
    TerminalTable& table;
    const std::string& session_id;
    bool held = true;
    ~Reservation() {
      if (held) table.release_reservation(session_id);
    }
  } reservation{table, session_id};

  if (!command) return std::unexpected(ToolError::invalid_arguments("'start' requires 'command'"));

  std::filesystem::path dir = working_dir;
  // With working_dir "/work", a cwd of "src" gives "/work/src" and "/tmp" stays "/tmp".
  if (cwd) dir = cwd->starts_with("/") ? std::filesystem::path(*cwd) : std::filesystem::path(working_dir) / *cwd;

  enable_orphan_containment();
  std::string owner_tag = new_owner_tag();
  std::vector<std::string> env = child_environment(owner_tag);
  refuse_implicit_bare_repositories(env);
  auto program = resolve_program(*command, env);
  if (!program) return std::unexpected(ToolError::execution(fmt::format("spawn: {}", os_error_text(program.error()))));

  int master_fd = -1;
  int slave_fd = -1;
  winsize size{24, 80, 0, 0};
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) {
    return std::unexpected(ToolError::execution(fmt::format("openpty: failed to openpty: {}", os_error_text(errno))));
  }
  UniqueFd master(master_fd);
  UniqueFd slave(slave_fd);
  // openpty leaves its descriptors inheritable. With the flag set, exec closes them in the
  // program, which keeps just the copies that dup2 makes on 0, 1 and 2.
  if (!set_cloexec(master.get()) || !set_cloexec(slave.get())) {
    return std::unexpected(ToolError::execution(fmt::format("openpty: {}", os_error_text(errno))));
  }

  // The child reports a failed chdir or exec through this pipe; end of file means it ran.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(ToolError::execution(fmt::format("spawn: {}", os_error_text(errno))));
  }
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  std::vector<std::string> argv_text;
  argv_text.push_back(*command);
  if (args) argv_text.insert(argv_text.end(), args->begin(), args->end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, so that vector must be complete before this loop and stay
  // unchanged until the fork. The same holds for env and envp.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir_text = dir.string();

  // Forked on the tools' spawner thread, so that the program ends with this process.
  const int slave_side = slave.get();
  const int report_side = report_write.get();
  pid_t pid = fork_child([&] {
    // Only system calls from here on (the child shares this process's memory until exec).
    int fd = slave_side;
    int err = 0;
    restore_default_signals();
    // The order matters: setsid drops the old controlling terminal and makes the child a session
    // leader, which TIOCSCTTY requires before it can make this terminal the controlling one.
    if (setsid() < 0 || ioctl(fd, TIOCSCTTY, 0) < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
      err = errno;
    } else if (chdir(dir_text.c_str()) != 0) {
      err = errno;
    } else {
      execve(program->c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = write(report_side, &err, sizeof(err));
    (void)ignored;
    // Leaves without running exit handlers or flushing buffers copied from the parent; 127 is the
    // shells' usual code for a command that could not be run.
    _exit(127);
  });
  if (pid < 0) {
    return std::unexpected(ToolError::execution(fmt::format("spawn: {}", os_error_text(errno))));
  }
  auto child = ChildProcess::adopt(pid, std::move(owner_tag));
  // The parent must give up its copy of the program side, or the reader would never see a hang-up
  // when the program ends.
  slave.reset();
  // Without this close the read below would never reach end of file, since the parent itself would
  // still hold the write end.
  report_write.reset();
  int child_err = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_err, sizeof(child_err));
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // The child is exiting after its report, so it is reaped here and no zombie is left.
    child->wait();
    return std::unexpected(ToolError::execution(fmt::format("spawn: {}", os_error_text(child_err))));
  }

  if (!set_nonblocking(master.get())) {
    return std::unexpected(ToolError::execution(fmt::format("take_writer: {}", os_error_text(errno))));
  }
  int writer_fd = ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0);
  if (writer_fd < 0) return std::unexpected(ToolError::execution(fmt::format("take_writer: {}", os_error_text(errno))));
  UniqueFd writer(writer_fd);
  int reader_fd = ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return std::unexpected(ToolError::execution(fmt::format("clone_reader: {}", os_error_text(errno))));
  UniqueFd reader(reader_fd);

  std::string id = "term-" + new_uuid_v4();
  auto terminal = std::make_shared<TerminalSession>();
  // Filled in before the thread starts and before the table knows the record, so these writes need
  // no locks.
  terminal->session_id = session_id;
  terminal->touch(Clock::now());
  terminal->child = child;
  terminal->writer = std::move(writer);
  terminal->master = std::move(master);

  std::promise<void> done;
  terminal->reader_done = done.get_future().share();
  try {
    std::string thread_name = "quorvane-terminal-reader-" + id;
    terminal->reader = std::thread(
        [thread_name](UniqueFd fd, std::shared_ptr<TerminalSession> t, std::promise<void> finished) {
          set_thread_name(thread_name);
          reader_loop(std::move(fd), std::move(t), std::move(finished));
        },
        std::move(reader), terminal, std::move(done));
  } catch (const std::system_error& e) {
    // The program already runs but the table does not know it yet, so no later clean-up would find
    // it.
    child->kill_and_release();
    return std::unexpected(ToolError::execution(fmt::format("spawn reader thread: {}", e.what())));
  }

  table.insert_reserved(id, terminal);
  // insert_reserved has already used up the reservation. Releasing it again would take away the
  // slot of another start pending in the same session.
  reservation.held = false;

  TerminalStart start;
  start.content = fmt::format("terminal started: {}", id);
  start.metadata = nlohmann::json{{"command", *command}, {"id", id}};
  return start;
}

void gc_terminals() {
  auto& table = TerminalTable::instance();
  auto now = Clock::now();
  for (const auto& id : table.collectable(now)) {
    auto terminal = table.remove_any(id);
    // Empty when another call removed the terminal after the ids were collected; that call then
    // does the termination.
    if (!terminal) continue;
    terminal->terminate();
    log::debug(kLogTarget, "terminal gc'd", {{"terminal_id", id}, {"session_id", terminal->session_id}});
  }
}

void end_all_terminals() {
  // Emptying the table in one step means each record has one owner here, and the waits in
  // terminate run without the table's mutex.
  auto terminals = TerminalTable::instance().remove_all();
  for (auto& terminal : terminals) terminal->terminate();
  if (!terminals.empty()) log::info(kLogTarget, "ended every terminal", {{"count", terminals.size()}});
}

void TerminalCleanup::cleanup(const std::string& session_id) {
  auto& table = TerminalTable::instance();
  // Works on a snapshot of the ids; a terminal closed in the meantime is skipped, though the
  // logged count still includes it.
  auto ids = table.session_ids(session_id);
  for (const auto& id : ids) {
    auto terminal = table.remove(session_id, id);
    if (terminal) terminal->terminate();
  }
  if (!ids.empty()) {
    log::info(kLogTarget, "cleaned up session terminals", {{"session_id", session_id}, {"count", ids.size()}});
  }
}

}  // namespace quorvane::tools::process
