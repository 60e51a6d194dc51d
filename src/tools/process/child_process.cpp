// Process spawning, waiting, stepwise termination and reaping for the process tools.
#include "tools/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace quorvane::tools::process {
namespace {

namespace asio = boost::asio;

std::string os_error_text(int err) { return std::strerror(err); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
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

// --- secrets --------------------------------------------------------------------------

std::mutex& secret_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& secret_names() {
  static std::set<std::string> names{"ANTHROPIC_API_KEY", "OPENAI_API_KEY",    "GOOGLE_API_KEY",
                                     "GEMINI_API_KEY",    "DEEPSEEK_API_KEY", "QUORVANE_HTTP_TOKEN"};
  return names;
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

// --- the reaper thread for released processes -----------------------------------------

class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: the thread runs to the end
    return *reaper;
  }

  void adopt(pid_t pid, UniqueFd pidfd) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(Entry{pid, std::move(pidfd)});
      start_locked();
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  struct Entry {
    pid_t pid;
    UniqueFd pidfd;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void start_locked() {
    if (started_) {
      return;
    }
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    set_thread_name("qv-reaper");
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<pid_t> pids;
      fds.push_back(pollfd{wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (auto& entry : pending_) {
          fds.push_back(pollfd{entry.pidfd.get(), POLLIN, 0});
          pids.push_back(entry.pid);
        }
      }
      // Without a pidfd (old kernels) poll every 100 ms.
      bool any_without_fd = false;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        any_without_fd = any_without_fd || fds[i].fd < 0;
      }
      ::poll(fds.data(), fds.size(), any_without_fd ? 100 : -1);
      if (fds[0].revents & POLLIN) {
        std::uint64_t value;
        [[maybe_unused]] auto n = ::read(wake_.get(), &value, sizeof value);
      }
      std::lock_guard lock(mutex_);
      std::erase_if(pending_, [](Entry& entry) {
        int raw = 0;
        pid_t r = ::waitpid(entry.pid, &raw, WNOHANG);
        return r == entry.pid || (r < 0 && errno == ECHILD);
      });
    }
  }

  std::mutex mutex_;
  std::vector<Entry> pending_;
  UniqueFd wake_;
  bool started_ = false;
};

// --- spawning ---------------------------------------------------------------------------

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnResources() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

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

void register_secret_env_var(std::string name) {
  if (name.empty()) {
    return;
  }
  std::lock_guard lock(secret_mutex());
  secret_names().insert(std::move(name));
}

bool is_secret_env_var(const std::string& name) {
  std::lock_guard lock(secret_mutex());
  return secret_names().contains(name);
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  std::lock_guard lock(secret_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    std::string name(text.substr(0, eq));
    if (!secret_names().contains(name)) {
      env.emplace_back(text);
    }
  }
  return env;
}

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

std::shared_ptr<ChildProcess> ChildProcess::adopt(pid_t pid) {
  std::shared_ptr<ChildProcess> child(new ChildProcess(pid, UniqueFd(open_pidfd(pid))));
  auto& table = live_table();
  std::lock_guard lock(table.mutex);
  table.entries[pid] = child;
  return child;
}

std::expected<std::shared_ptr<ChildProcess>, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  auto out = make_pipe();
  if (!out) return std::unexpected(os_error_text(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(os_error_text(err.error()));
  std::optional<std::pair<UniqueFd, UniqueFd>> in;
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(os_error_text(p.error()));
    in = std::move(*p);
  }

  SpawnResources res;
  if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0) return std::unexpected(os_error_text(rc));
  res.actions_ok = true;
  if (int rc = posix_spawnattr_init(&res.attr); rc != 0) return std::unexpected(os_error_text(rc));
  res.attr_ok = true;

  if (in) {
    posix_spawn_file_actions_adddup2(&res.actions, in->first.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&res.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&res.actions, out->second.get(), 1);
  posix_spawn_file_actions_adddup2(&res.actions, err->second.get(), 2);
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&res.actions, cwd.c_str());
  }

  // A new session (so a new process group led by the child), an empty signal mask and
  // default dispositions: this program may ignore SIGPIPE, its commands must not.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&res.attr, &empty);
  posix_spawnattr_setsigdefault(&res.attr, &defaults);
  posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> arg_store;
  arg_store.push_back(options.program);
  arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  if (rc != 0) {
    return std::unexpected(os_error_text(rc));
  }
  auto child = adopt(pid);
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

std::optional<ExitStatus> ChildProcess::reap_locked(bool block) {
  if (status_ || released_) {
    return status_;
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_status(raw);
  } else if (r < 0) {
    // Someone else reaped it, or it is not our child: nothing is left to wait for.
    status_ = ExitStatus{};
  }
  if (status_) {
    auto& table = live_table();
    std::lock_guard lock(table.mutex);
    table.entries.erase(pid_);
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  return reap_locked(false);
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto s = try_wait()) return s;
    auto now = std::chrono::steady_clock::now();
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
  std::lock_guard lock(mutex_);
  auto s = reap_locked(true);
  return s.value_or(ExitStatus{});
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
  // The group outlives its leader while any member runs, so it is signalled even after the
  // leader has been reaped; a group that is gone answers ESRCH, which is ignored.
  ::kill(-pid_, sig);
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (!status_ && !released_) {
    ::kill(pid_, sig);
  }
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (reaped()) {
    signal_group(SIGKILL);  // descendants left in the group
    return;
  }
  signal_group(SIGTERM);
  if (wait_for(grace)) {
    signal_group(SIGKILL);
    return;
  }
  signal_group(SIGKILL);
  signal(SIGKILL);
  wait();
}

void ChildProcess::kill_and_release() {
  std::lock_guard lock(mutex_);
  if (status_ || released_) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = decode_status(raw);
  } else {
    released_ = true;
    Reaper::instance().adopt(pid_, std::move(pidfd_));
  }
  auto& table = live_table();
  std::lock_guard table_lock(table.mutex);
  table.entries.erase(pid_);
}

asio::awaitable<std::optional<ExitStatus>> async_wait_exit(std::shared_ptr<ChildProcess> child,
                                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto status = child->try_wait();
    if (status) co_return status;
    if (child->reaped()) co_return ExitStatus{};
    auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) co_return std::nullopt;

    asio::steady_timer timer(executor);
    timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
    int fd = child->pidfd() >= 0 ? ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
      // No pidfd: poll every 20 ms.
      timer.expires_at(std::min(timer.expiry(), now + std::chrono::milliseconds(20)));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::posix::stream_descriptor descriptor(executor, fd);
    auto outcome = co_await (descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
    (void)outcome;
  }
}

asio::awaitable<void> async_terminate(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds grace) {
  if (child->reaped()) {
    child->signal_group(SIGKILL);
    co_return;
  }
  child->signal_group(SIGTERM);
  auto done = co_await async_wait_exit(child, std::chrono::steady_clock::now() + grace);
  child->signal_group(SIGKILL);
  if (done) co_return;
  child->signal(SIGKILL);
  // SIGKILL ends a process promptly; should it hang in the kernel, the reaper takes it.
  auto killed = co_await async_wait_exit(child, std::chrono::steady_clock::now() + std::chrono::seconds(5));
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
  for (auto& child : children) {
    if (!child->reaped()) child->signal_group(SIGTERM);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& child : children) {
    auto now = std::chrono::steady_clock::now();
    auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                               : std::chrono::milliseconds(0);
    child->wait_for(left);
  }
  for (auto& child : children) {
    child->signal_group(SIGKILL);
    child->signal(SIGKILL);
    if (!child->wait_for(std::chrono::seconds(5))) child->kill_and_release();
  }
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
