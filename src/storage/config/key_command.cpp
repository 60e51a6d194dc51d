// Spawning the key command in its own process group, pumping its two pipes with poll(2)
// until it exits, its time-out passes or its output grows past the cap.
#include "base/os_error.hpp"
#include "storage/config/key_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace quorvane::storage::config {
namespace {
using core::ProfileResolutionError;

ProfileResolutionError failed(std::string what) { return ProfileResolutionError::api_key_command_failed(std::move(what)); }

/// Waits for `pid` to exit until `deadline`: true when it was reaped (its status in
/// `status`), false at the deadline, or the error text of a failed wait.
std::expected<bool, std::string> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  // A pidfd turns the wait into a poll with a time-out; without one, short sleeps do.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    if (got < 0 && errno != EINTR) {
      int e = errno;
      if (pidfd >= 0) ::close(pidfd);
      return std::unexpected(base::os_error_text(e));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    int slice = static_cast<int>(std::min<long long>(left.count(), pidfd >= 0 ? 1000 : 10));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      ::poll(nullptr, 0, slice);
    }
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::expected<std::string, ProfileResolutionError> run_key_command(std::string_view command, KeyCommandLimits limits) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(failed(base::os_error_text(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(failed(base::os_error_text(e)));
  }
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]}, err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out ends the whole command, not just the shell.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::string cmd(command);
  char arg0[] = "sh";
  char arg1[] = "-lc";
  char* argv[] = {arg0, arg1, cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(failed(base::os_error_text(rc)));
  ::close(out_w.fd);
  out_w.fd = -1;
  ::close(err_w.fd);
  err_w.fd = -1;

  std::string out, err;
  auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string failure;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open_streams = 2;
  char buf[8192];
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = fmt::format("command timed out after {}s", limits.timeout.count() / 1000.0);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = base::os_error_text(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      std::string& sink = i == 0 ? out : err;
      sink.append(buf, static_cast<std::size_t>(got));
      if (sink.size() > limits.max_output_bytes) {
        failure = fmt::format("command output exceeded {} bytes", limits.max_output_bytes);
        open_streams = 0;
        break;
      }
    }
  }
  // The pipes can close long before the command ends (it may redirect its output and go
  // on), so the wait for its exit is bounded by the same deadline.
  int status = 0;
  bool reaped = false;
  if (failure.empty()) {
    auto waited = wait_until(pid, deadline, status);
    if (!waited) {
      failure = waited.error();
    } else if (*waited) {
      reaped = true;
    } else {
      failure = fmt::format("command timed out after {}s", limits.timeout.count() / 1000.0);
    }
  }
  if (!failure.empty()) {
    // The whole group goes, then the leader is reaped (SIGKILL cannot be ignored).
    ::kill(-pid, SIGKILL);
    if (!reaped) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (!failure.empty()) return std::unexpected(failed(failure));
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::string code = WIFEXITED(status) ? fmt::format("Some({})", WEXITSTATUS(status)) : "None";
    std::string text(base::trim_white_space(utf8_lossy(err)));
    return std::unexpected(failed(fmt::format("exit_code={} stderr={}", code, text)));
  }
  std::string key(base::trim_white_space(utf8_lossy(out)));
  if (key.empty()) return std::unexpected(failed("command returned empty stdout"));
  return key;
}

core::config::KeyCommandRunner key_command_runner(KeyCommandLimits limits) {
  return [limits](std::string_view command) { return run_key_command(command, limits); };
}

}  // namespace quorvane::storage::config
