// Process spawning, waiting, stepwise termination, containment and reaping for the process
// tools.
#include "tools/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"
#include "tools/process/exit_sweeper.hpp"
#include "tools/process/leftovers.hpp"

extern char** environ;

namespace quorvane::tools::process {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string strerror_text(int err) { return std::strerror(err); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // pidfds are close-on-exec
#else
  (void)pid;
  return -1;
#endif
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Where a child stands, looked at without reaping it.
enum class ChildState { Running, Exited, Gone };

ChildState peek_child(pid_t pid, bool block) {
  siginfo_t info{};
  int rc;
  do {
    info.si_pid = 0;
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return ChildState::Gone;  // reaped elsewhere: its id may be reused already
  return info.si_pid == pid ? ChildState::Exited : ChildState::Running;
}

std::string tag_entry(const std::string& tag) { return std::string(kOwnerTagVariable) + "=" + tag; }

// --- secrets --------------------------------------------------------------------------

struct Secrets {
  std::mutex mutex;
  std::set<std::string> builtin{"ANTHROPIC_API_KEY", "OPENAI_API_KEY",   "GOOGLE_API_KEY",
                                "GEMINI_API_KEY",    "DEEPSEEK_API_KEY", "QUORVANE_HTTP_TOKEN"};
  std::set<std::string> registered;
  std::set<std::string> configured;

  bool contains_locked(const std::string& name) const {
    return builtin.contains(name) || registered.contains(name) || configured.contains(name);
  }
};

Secrets& secrets() {
  static Secrets* s = new Secrets();  // used by processes started during static destruction
  return *s;
}

// --- live processes (for shutdown) ----------------------------------------------------

struct LiveTable {
  std::mutex mutex;
  std::unordered_map<pid_t, std::weak_ptr<ChildProcess>> entries;
};

LiveTable& live_table() {
  static LiveTable* table = new LiveTable();  // outlives every static destructor
  return *table;
}

void forget_live(pid_t pid) {
  auto& table = live_table();
  std::lock_guard lock(table.mutex);
  table.entries.erase(pid);
}

std::set<pid_t> live_pids() {
  auto& table = live_table();
  std::lock_guard lock(table.mutex);
  std::set<pid_t> pids;
  for (const auto& [pid, weak] : table.entries) pids.insert(pid);
  return pids;
}

std::atomic<bool> containment_enabled{false};

// How long commands still running at program exit get between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kExitGrace{300};

// --- the reaper thread for released processes -----------------------------------------

// Ends and reaps the processes whose handles were dropped while they ran, and every little
// while reaps zombie children that nobody waits for (orphans inherited as a subreaper).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: the thread runs to the end
    return *reaper;
  }

  void adopt(pid_t pid, UniqueFd pidfd, std::string tag) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(Entry{pid, std::move(pidfd), std::move(tag)});
      start_locked();
    }
    wake();
  }

  void start() {
    std::lock_guard lock(mutex_);
    start_locked();
  }

 private:
  struct Entry {
    pid_t pid;
    UniqueFd pidfd;
    std::string tag;
  };

  static constexpr std::chrono::seconds kZombiePass{30};

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    set_thread_name("qv-reaper");
    std::set<std::pair<pid_t, unsigned long long>> zombies_seen;
    auto next_pass = Clock::now() + kZombiePass;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back(pollfd{wake_.get(), POLLIN, 0});
      bool any_without_fd = false;
      {
        std::lock_guard lock(mutex_);
        for (auto& entry : pending_) {
          fds.push_back(pollfd{entry.pidfd.get(), POLLIN, 0});
          any_without_fd = any_without_fd || !entry.pidfd;
        }
      }
      auto until_pass = std::chrono::duration_cast<std::chrono::milliseconds>(next_pass - Clock::now()).count();
      int timeout = static_cast<int>(std::clamp<long long>(until_pass, 0, 30000));
      if (any_without_fd) timeout = std::min(timeout, 100);  // old kernels: poll
      ::poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & POLLIN) {
        std::uint64_t value;
        [[maybe_unused]] auto n = ::read(wake_.get(), &value, sizeof value);
      }
      std::vector<Entry> exited;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](Entry& entry) {
          auto state = peek_child(entry.pid, false);
          if (state == ChildState::Running) return false;
          if (state == ChildState::Exited) exited.push_back(std::move(entry));
          return true;
        });
      }
      for (auto& entry : exited) {
        end_matching_processes(LeftoverMatch{entry.pid, tag_entry(entry.tag), false});
        int raw = 0;
        ::waitpid(entry.pid, &raw, WNOHANG);
      }
      if (containment_enabled.load() && Clock::now() >= next_pass) {
        next_pass = Clock::now() + kZombiePass;
        auto known = live_pids();
        {
          std::lock_guard lock(mutex_);
          for (auto& entry : pending_) known.insert(entry.pid);
        }
        collect_abandoned_zombies(known, zombies_seen);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> pending_;
  UniqueFd wake_;
  bool started_ = false;
};

// --- spawning ---------------------------------------------------------------------------

// --- the spawner thread ---------------------------------------------------------------

// The thread that forks every child the tools start. A child asks the kernel for SIGKILL when
// its parent ends, and for that the parent is the thread that forked it, not the process: a
// child forked from a pool thread would be killed when that thread retires. This thread is
// never ended, so the signal comes only with the end of the process (a crash or a SIGKILL
// included, where no clean-up of ours runs).
class Spawner {
 public:
  // The spawner of this process. A copy of the process made by fork has no spawner thread
  // (threads do not come along), so it makes one of its own and leaves the copied one alone.
  // Never destroyed: the thread runs to the end.
  static Spawner& instance() {
    static std::atomic<Spawner*> current{nullptr};
    const pid_t self = ::getpid();
    Spawner* spawner = current.load();
    while (!spawner || spawner->pid_ != self) {
      auto* fresh = new Spawner(self);
      if (current.compare_exchange_strong(spawner, fresh)) return *fresh;
      delete fresh;  // another thread made one first; `spawner` holds it now
    }
    return *spawner;
  }

  // Runs `job` on the spawner thread and returns its result with its errno; without the
  // thread (it could not be started) on the calling thread, telling the job so.
  std::pair<pid_t, int> run(const std::function<pid_t(bool lifelong)>& job) {
    std::unique_lock lock(mutex_);
    if (!start_locked()) {
      lock.unlock();
      pid_t pid = job(false);
      return {pid, errno};
    }
    Job entry{&job};
    queue_.push_back(&entry);
    wake_.notify_one();
    finished_.wait(lock, [&] { return entry.done; });
    return {entry.pid, entry.error};
  }

 private:
  struct Job {
    const std::function<pid_t(bool)>* work;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  explicit Spawner(pid_t pid) : pid_(pid) {}

  bool start_locked() {
    if (started_) return true;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    return true;
  }

  void loop() {
    set_thread_name("qv-spawner");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      errno = 0;
      job->pid = (*job->work)(true);
      job->error = errno;
      lock.lock();
      job->done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job*> queue_;
  bool started_ = false;
  const pid_t pid_;
};

// The paths execvp would try for `program`, in order: the name itself when it holds a slash,
// else each directory of this process's PATH (an empty entry is the working directory).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* env_path = std::getenv("PATH");
  std::string_view path = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    auto end = path.find(':', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(begin, end - begin);
    candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    begin = end + 1;
  }
  return candidates;
}

// Everything the child of `ChildProcess::spawn` needs, made before the fork: the child itself
// only makes system calls.
struct ChildPlan {
  std::vector<const char*> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none: keep the current one
  int stdin_fd = -1;          // -1: the null device
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
};

// In the child of `fork_child` (system calls only): default signal dispositions (this program
// may ignore SIGPIPE, its commands must not) and an empty mask, a new session, the standard
// streams, the working directory, then the program. A failure is reported as its errno
// through `report_fd`.
[[noreturn]] void exec_planned_child(const ChildPlan& plan) {
  int err = 0;
  restore_default_signals();
  // Copies above the standard numbers first, so that no source is overwritten by an earlier
  // dup2 whatever numbers the pipes have.
  int in_source = plan.stdin_fd >= 0 ? plan.stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int in = in_source >= 0 ? ::fcntl(in_source, F_DUPFD_CLOEXEC, 3) : -1;
  int out = ::fcntl(plan.stdout_fd, F_DUPFD_CLOEXEC, 3);
  int errfd = ::fcntl(plan.stderr_fd, F_DUPFD_CLOEXEC, 3);
  if (::setsid() < 0 || in < 0 || out < 0 || errfd < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
      ::dup2(errfd, 2) < 0) {
    err = errno;
  } else if (plan.cwd && ::chdir(plan.cwd) != 0) {
    err = errno;
  } else {
    // As execvp: a missing or unusable candidate moves on to the next; a refused one is
    // remembered; any other failure ends the search.
    bool refused = false;
    err = ENOENT;
    for (const char* candidate : plan.candidates) {
      ::execve(candidate, plan.argv, plan.envp);
      err = errno;
      if (err == EACCES) {
        refused = true;
        continue;
      }
      if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT) continue;
      break;
    }
    if (refused && (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT)) err = EACCES;
  }
  [[maybe_unused]] auto n = ::write(plan.report_fd, &err, sizeof err);
  ::_exit(127);
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

void enable_orphan_containment() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) containment_enabled.store(true);
    Reaper::instance().start();
    // Should this process be killed outright, the sweeper ends what the tools started.
    start_exit_sweeper();
    // A program that ends without shutting its tools down still takes their commands along.
    std::atexit([] {
      terminate_all_processes(kExitGrace);
      dismiss_exit_sweeper();
    });
  });
}

bool orphan_containment_enabled() {
  // Asked of the kernel: the flag is not inherited by fork, so a copy of this process that
  // took over the once-only set-up of its parent is no subreaper.
  int subreaper = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0;
}

void register_secret_env_var(std::string name) {
  if (name.empty()) return;
  auto& s = secrets();
  std::lock_guard lock(s.mutex);
  s.registered.insert(std::move(name));
}

void set_configured_secret_env_vars(std::vector<std::string> names) {
  auto& s = secrets();
  std::lock_guard lock(s.mutex);
  s.configured.clear();
  for (auto& name : names) {
    if (!name.empty()) s.configured.insert(std::move(name));
  }
}

bool is_secret_env_var(const std::string& name) {
  auto& s = secrets();
  std::lock_guard lock(s.mutex);
  return s.contains_locked(name);
}

std::string new_owner_tag() {
  static std::atomic<std::uint64_t> next{1};
  return std::to_string(::getpid()) + "." + std::to_string(next.fetch_add(1));
}

std::vector<std::string> child_environment(const std::string& owner_tag) {
  std::vector<std::string> env;
  {
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string name(text.substr(0, text.find('=')));
      if (name == kOwnerTagVariable || s.contains_locked(name)) continue;
      env.emplace_back(text);
    }
  }
  env.push_back(tag_entry(owner_tag));
  return env;
}

void refuse_implicit_bare_repositories(std::vector<std::string>& env) {
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  auto count_entry = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kCount); });
  std::size_t count = 0;
  if (count_entry != env.end()) {
    const std::string_view value = std::string_view(*count_entry).substr(kCount.size());
    if (!value.empty()) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
      if (ec != std::errc() || end != value.data() + value.size()) return;
    }
  }
  const std::string key = "GIT_CONFIG_KEY_" + std::to_string(count) + "=";
  const std::string value = "GIT_CONFIG_VALUE_" + std::to_string(count) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(key) || e.starts_with(value) || e.starts_with(kCount); });
  env.push_back(key + "safe.bareRepository");
  env.push_back(value + "explicit");
  env.push_back(std::string(kCount) + std::to_string(count + 1));
}

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

pid_t fork_child(const std::function<void()>& in_child) {
  const pid_t parent = ::getpid();
  auto [pid, error] = Spawner::instance().run([&](bool lifelong) -> pid_t {
    // vfork, as posix_spawn does: no copy of this (large) process is made. Every signal is
    // blocked across it, so that no handler of this program runs in the child, which shares
    // this memory until it execs; the child unblocks once its dispositions are the defaults.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t forked = ::vfork();
    if (forked == 0) {
      // The death signal is asked for first and the parent checked after, so that a parent
      // that ended in between is noticed too.
      if (lifelong) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != parent) ::_exit(127);
      }
      in_child();
      ::_exit(127);
    }
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = fork_error;
    return forked;
  });
  errno = error;
  return pid;
}

void restore_default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void end_leftovers(pid_t leader, const std::string& owner_tag) {
  end_matching_processes(LeftoverMatch{leader, tag_entry(owner_tag), false});
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, std::string tag)
    : pid_(pid), pidfd_(std::move(pidfd)), tag_(std::move(tag)) {}

std::shared_ptr<ChildProcess> ChildProcess::adopt(pid_t pid, std::string owner_tag) {
  enable_orphan_containment();
  std::shared_ptr<ChildProcess> child(new ChildProcess(pid, UniqueFd(open_pidfd(pid)), std::move(owner_tag)));
  auto& table = live_table();
  std::lock_guard lock(table.mutex);
  table.entries[pid] = child;
  return child;
}

std::expected<std::shared_ptr<ChildProcess>, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  enable_orphan_containment();
  auto out = make_pipe();
  if (!out) return std::unexpected(strerror_text(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(strerror_text(err.error()));
  std::optional<std::pair<UniqueFd, UniqueFd>> in;
  if (options.pipe_stdin) {
    // A command that stops reading its input closes the pipe under the writer; the write
    // must fail with EPIPE, not end this program (the agent ignores SIGPIPE from the start,
    // any other host of the tools gets the same here).
    static std::once_flag sigpipe_once;
    std::call_once(sigpipe_once, [] {
      struct sigaction current{};
      if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    });
    auto p = make_pipe();
    if (!p) return std::unexpected(strerror_text(p.error()));
    in = std::move(*p);
  }

  std::vector<std::string> arg_store;
  arg_store.push_back(options.program);
  arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string tag = new_owner_tag();
  std::vector<std::string> env_store = child_environment(tag);
  for (const auto& [name, value] : options.extra_env) {
    if (name.empty() || name.find('=') != std::string::npos || name == kOwnerTagVariable) continue;
    std::string prefix = name + "=";
    std::erase_if(env_store, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env_store.push_back(prefix + value);
  }
  if (options.explicit_bare_repositories) refuse_implicit_bare_repositories(env_store);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child reports a failed set-up or exec through this pipe; end of file means it ran.
  auto report = make_pipe();
  if (!report) return std::unexpected(strerror_text(report.error()));
  auto candidates = program_candidates(options.program);
  ChildPlan plan;
  for (const auto& candidate : candidates) plan.candidates.push_back(candidate.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) plan.cwd = cwd.c_str();
  if (in) plan.stdin_fd = in->first.get();
  plan.stdout_fd = out->second.get();
  plan.stderr_fd = err->second.get();
  plan.report_fd = report->second.get();

  pid_t pid = fork_child([&plan] { exec_planned_child(plan); });
  if (pid < 0) return std::unexpected(strerror_text(errno));
  report->second.reset();
  int child_err = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->first.get(), &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(strerror_text(child_err));
  }
  auto child = adopt(pid, std::move(tag));
  if (in) child->stdin_ = std::move(in->second);
  child->stdout_ = std::move(out->first);
  child->stderr_ = std::move(err->first);
  return child;
}

ChildProcess::~ChildProcess() {
  kill_and_release();
  auto& table = live_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(pid_);
  if (it != table.entries.end() && it->second.expired()) {
    table.entries.erase(it);
  }
}

UniqueFd ChildProcess::take_stdin() {
  std::lock_guard lock(mutex_);
  return std::move(stdin_);
}

UniqueFd ChildProcess::take_stdout() {
  std::lock_guard lock(mutex_);
  return std::move(stdout_);
}

UniqueFd ChildProcess::take_stderr() {
  std::lock_guard lock(mutex_);
  return std::move(stderr_);
}

std::optional<ExitStatus> ChildProcess::reap_exited_locked() {
  if (peek_child(pid_, false) == ChildState::Gone) {
    status_ = ExitStatus{};  // someone else reaped it: nothing may be signalled any more
    forget_live(pid_);
    return status_;
  }
  // The leader has exited but is not reaped: its id (and so its group and session) stays
  // ours until the waitpid below, so everything it left behind is ended first.
  if (killed_) {
    reap_killed_processes(LeftoverMatch{pid_, tag_entry(tag_), false}, std::move(*killed_));
    killed_.reset();
  }
  end_leftovers(pid_, tag_);
  return reap_leader_locked();
}

std::optional<ExitStatus> ChildProcess::reap_leader_locked() {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(raw) : ExitStatus{};  // else someone else reaped it
  forget_live(pid_);
  return status_;
}

bool ChildProcess::has_exited() {
  std::lock_guard lock(mutex_);
  if (status_ || released_) return true;
  return peek_child(pid_, false) != ChildState::Running;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_ || released_) return status_;
  if (peek_child(pid_, false) == ChildState::Running) return std::nullopt;
  return reap_exited_locked();
}

std::optional<ExitStatus> ChildProcess::try_wait_unless_left_running() {
  std::lock_guard lock(mutex_);
  if (status_ || released_) return status_;
  auto state = peek_child(pid_, false);
  if (state == ChildState::Running) return std::nullopt;
  if (state == ChildState::Gone) return reap_exited_locked();
  if (killed_ || !sweep_reads_own_tree()) return std::nullopt;
  // The same sweep as `try_wait`'s, up to the point where it would wait: a command that
  // left nothing running (the common end) is reaped here and now.
  auto killed = kill_matching_processes(LeftoverMatch{pid_, tag_entry(tag_), false});
  if (!killed.empty()) {
    killed_ = std::make_unique<KilledProcesses>(std::move(killed));
    return std::nullopt;
  }
  return reap_leader_locked();
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto s = try_wait()) return s;
    if (reaped()) return ExitStatus{};
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd_) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10) * 1000));
    }
  }
}

ExitStatus ChildProcess::wait() {
  {
    std::lock_guard lock(mutex_);
    if (status_ || released_) return status_.value_or(ExitStatus{});
  }
  peek_child(pid_, true);  // without the lock, so signals can still be sent meanwhile
  std::lock_guard lock(mutex_);
  if (status_ || released_) return status_.value_or(ExitStatus{});
  return reap_exited_locked().value_or(ExitStatus{});
}

std::optional<ExitStatus> ChildProcess::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(mutex_);
  return status_.has_value() || released_;
}

void ChildProcess::signal_group(int sig) {
  // Once the leader is reaped its id may be reused, and a new process could lead a group of
  // that number: nothing is sent then. What the command left behind was ended at the reap.
  std::lock_guard lock(mutex_);
  if (!status_ && !released_) ::kill(-pid_, sig);
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (!status_ && !released_) ::kill(pid_, sig);
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (reaped()) return;
  signal_group(SIGTERM);
  if (wait_for(grace)) return;
  signal_group(SIGKILL);
  signal(SIGKILL);
  wait();
}

void ChildProcess::kill_and_release() {
  std::lock_guard lock(mutex_);
  if (status_ || released_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  released_ = true;
  Reaper::instance().adopt(pid_, std::move(pidfd_), tag_);
  forget_live(pid_);
}

namespace {

// The executor an exit wait and its deadline share: the caller's when it is a strand, else a
// strand of their own.
support::Executor wait_strand(const support::Executor& caller) {
  if (caller.target<asio::strand<support::Executor>>() != nullptr) return caller;
  if (caller.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return caller;
  return support::Executor(asio::make_strand(caller));
}

}  // namespace

asio::awaitable<std::optional<ExitStatus>> async_wait_exit(std::shared_ptr<ChildProcess> child,
                                                           std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (child->reaped()) co_return child->status().value_or(ExitStatus{});
    // A command that left nothing running is reaped here.
    if (auto clean = child->try_wait_unless_left_running()) co_return *clean;
    if (child->has_exited()) {
      // Waiting for what the command left behind to go (or reading every process of the
      // machine to find it): off the async workers.
      auto job = [child] { return child->try_wait(); };
      auto reaped = co_await support::run_blocking(std::move(job));
      if (reaped && *reaped) co_return **reaped;
      if (!reaped) co_return child->try_wait();
      continue;
    }
    auto now = Clock::now();
    if (deadline && now >= *deadline) co_return std::nullopt;

    int fd = child->pidfd() >= 0 ? ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
      // No pidfd: poll every 20 ms.
      auto step = std::chrono::steady_clock::duration(std::chrono::milliseconds(20));
      if (deadline) step = std::min(step, *deadline - now);
      co_await support::sleep_for(step);
      continue;
    }
    // The deadline is a timer that cancels the wait, not a race: both run on one strand (the
    // caller's, or one of their own), and the timer refers to the descriptor weakly, so a
    // timer that expires as the process exits finds it gone or its wait ended.
    auto strand = wait_strand(executor);
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(strand, fd);
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(strand, *deadline);
      timer->async_wait([weak = std::weak_ptr(descriptor)](const boost::system::error_code& error) {
        if (error) return;
        if (auto waiting = weak.lock()) waiting->cancel();
      });
    }
    auto waited = co_await descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    (void)waited;
    if (timer) timer->cancel();
    // A wait cancelled from outside (the call's token, a task abort) ends the wait here.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<void> async_terminate(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds grace) {
  if (child->reaped()) co_return;
  child->signal_group(SIGTERM);
  auto done = co_await async_wait_exit(child, Clock::now() + grace);
  if (done) co_return;
  child->signal_group(SIGKILL);
  child->signal(SIGKILL);
  // SIGKILL ends a process promptly; should it hang in the kernel, the reaper takes it.
  auto killed = co_await async_wait_exit(child, Clock::now() + std::chrono::seconds(5));
  if (!killed) child->kill_and_release();
}

void terminate_all_processes(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<ChildProcess>> children;
  {
    auto& table = live_table();
    std::lock_guard lock(table.mutex);
    for (auto& [pid, weak] : table.entries) {
      if (auto child = weak.lock()) children.push_back(std::move(child));
    }
  }
  for (auto& child : children) child->signal_group(SIGTERM);
  auto deadline = Clock::now() + grace;
  for (auto& child : children) {
    auto now = Clock::now();
    auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                               : std::chrono::milliseconds(0);
    child->wait_for(left);
  }
  for (auto& child : children) {
    child->signal_group(SIGKILL);
    child->signal(SIGKILL);
    if (!child->wait_for(std::chrono::seconds(5))) child->kill_and_release();
  }
  // Whatever still carries a tag of this program (a leftover of a process reaped earlier
  // that escaped its group and session) goes as well.
  end_matching_processes(LeftoverMatch{0, tag_entry(std::to_string(::getpid()) + "."), true});
}

std::size_t live_process_count() {
  std::vector<std::shared_ptr<ChildProcess>> children;
  {
    auto& table = live_table();
    std::lock_guard lock(table.mutex);
    for (auto& [pid, weak] : table.entries) {
      if (auto child = weak.lock()) children.push_back(std::move(child));
    }
  }
  std::size_t count = 0;
  for (auto& child : children) {
    if (!child->reaped()) ++count;
  }
  return count;
}

}  // namespace quorvane::tools::process
