// The exit sweeper. Its process is a copy of this (threaded) one, so from the fork on it makes
// system calls only, on buffers of its own stack and on what was prepared before the fork.
#include "tools/process/exit_sweeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "tools/process/child_process.hpp"

namespace quorvane::tools::process {
namespace {

// What a sweep looks for: the start of an environment entry "QUORVANE_TOOL_PROCESS=<pid>.".
struct SweepTarget {
  char entry[64] = {};
  std::size_t length = 0;
};

// How often the sweep passes over /proc at most: a process forked while a pass ran is found
// by the next one; the sweep stops at the first pass that kills nothing.
constexpr int kSweepPasses = 16;

// Writes the decimal digits of `value` at `out` (room for 20) and returns their number.
std::size_t sweeper_digits(unsigned long value, char* out) {
  char reversed[24];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// Whether the environment of `pid` has an entry that begins with the target.
bool sweeper_environment_matches(long pid, const SweepTarget& target) {
  char path[48] = "/proc/";
  std::size_t at = 6;
  at += sweeper_digits(static_cast<unsigned long>(pid), path + at);
  std::memcpy(path + at, "/environ", sizeof "/environ");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // -1: inside an entry that does not match; otherwise how much of the target it matched.
  long matched = 0;
  char buffer[4096];
  bool found = false;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !found; ++i) {
      char c = buffer[i];
      if (matched >= 0) {
        if (c == target.entry[matched]) {
          if (static_cast<std::size_t>(++matched) == target.length) found = true;
        } else {
          matched = -1;
        }
      }
      if (c == '\0') matched = 0;
    }
    if (found) break;
  }
  ::close(fd);
  return found;
}

// Kills `pid` if its environment carries the target; whether it did. The process is held by
// a pidfd from before the look at its environment, so a pid reused in between is not hit.
bool sweeper_kill_if_tagged(long pid, const SweepTarget& target) {
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#endif
  bool killed = false;
  if (sweeper_environment_matches(pid, target)) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
      killed = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    } else {
      killed = ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
    }
#else
    killed = ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
  }
  if (pidfd >= 0) ::close(pidfd);
  return killed;
}

// One pass over /proc; the number of processes killed.
int sweeper_pass(const SweepTarget& target, pid_t self) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int killed = 0;
  alignas(8) char buffer[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      auto* entry = reinterpret_cast<dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      long pid = 0;
      const char* name = entry->d_name;
      if (*name == '\0') continue;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 1 || pid == self) continue;
      if (sweeper_kill_if_tagged(pid, target)) ++killed;
    }
  }
  ::close(dir);
  return killed;
}

// The sweeper's life: out of this program's session and streams, wait for the end of the
// pipe, then sweep.
[[noreturn]] void sweeper_main(int watch_fd, const SweepTarget& target) {
  ::setsid();  // no job-control signal of this program's terminal reaches it
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    action.sa_handler = (sig == SIGHUP || sig == SIGINT || sig == SIGPIPE) ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "qv-exit-sweeper", 0, 0, 0);

  // Only the pipe is kept: a copied socket, pipe or terminal would stay open for as long as
  // the sweeper lives, and a reader of this program's output would wait for it.
  if (watch_fd != 3) ::dup2(watch_fd, 3);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  bool closed = false;
#ifdef SYS_close_range
  closed = ::syscall(SYS_close_range, 4u, ~0u, 0u) == 0;
#endif
  if (!closed) {
    struct rlimit limit {};
    long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<long>(limit.rlim_cur) : 1024;
    if (top < 0 || top > 65536) top = 65536;
    for (int fd = 4; fd < top; ++fd) ::close(fd);
  }

  // A byte on the pipe dismisses the sweeper; its end calls for the sweep.
  char byte;
  for (;;) {
    ssize_t got = ::read(3, &byte, 1);
    if (got > 0) ::_exit(0);
    if (got == 0) break;
    if (errno != EINTR && errno != EAGAIN) break;
  }
  const pid_t self = ::getpid();
  for (int pass = 0; pass < kSweepPasses; ++pass) {
    if (sweeper_pass(target, self) == 0) break;
  }
  ::_exit(0);
}

std::mutex sweeper_mutex;
pid_t sweeper_started_for = 0;  // the pid of the process whose sweeper runs
int sweeper_pipe = -1;          // the write end, kept by that process
pid_t sweeper_pid = 0;          // the sweeper, a child of that process
int sweeper_pidfd = -1;         // readable once the sweeper has exited

}  // namespace

void start_exit_sweeper() {
  std::lock_guard lock(sweeper_mutex);
  const pid_t self = ::getpid();
  if (sweeper_started_for == self) return;

  SweepTarget target;
  const std::string entry = std::string(kOwnerTagVariable) + "=" + std::to_string(self) + ".";
  if (entry.size() >= sizeof target.entry) return;
  std::memcpy(target.entry, entry.data(), entry.size());
  target.length = entry.size();

  // This process keeps the write end for good (close-on-exec, so no command holds it): the
  // pipe ends only with the process.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    sweeper_main(fds[0], target);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  sweeper_started_for = self;
  sweeper_pipe = fds[1];
  sweeper_pid = pid;
#ifdef SYS_pidfd_open
  sweeper_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
#endif
}

pid_t running_exit_sweeper() {
  std::lock_guard lock(sweeper_mutex);
  if (sweeper_started_for != ::getpid() || sweeper_pidfd < 0) return 0;
  // Until it has exited (and so until it is reaped) its pid names nothing else.
  pollfd exited{sweeper_pidfd, POLLIN, 0};
  if (::poll(&exited, 1, 0) != 0) return 0;
  return sweeper_pid;
}

void dismiss_exit_sweeper() {
  std::lock_guard lock(sweeper_mutex);
  if (sweeper_started_for != ::getpid() || sweeper_pipe < 0) return;
  const char byte = 'x';
  ssize_t wrote;
  do {
    wrote = ::write(sweeper_pipe, &byte, 1);
  } while (wrote < 0 && errno == EINTR);
}

}  // namespace quorvane::tools::process
