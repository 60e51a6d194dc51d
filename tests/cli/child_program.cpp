// Child-process runner for the black-box tests: fork and exec with piped output, one reader
// thread that drains both pipes with poll, and waitpid with a time limit enforced by SIGKILL.
#include "cli/child_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvane::testing {

std::filesystem::path quorvane_binary() {
  // An empty variable counts as unset.
  if (const char* set = std::getenv("QUORVANE_BINARY"); set && *set) return set;
  // The fallback is relative to the test program: /b/tests/t gives /b/bin/quorvane.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "bin" / "quorvane";
}

// Shared with the reader thread, which keeps a raw pointer to it, so it must outlive that thread.
// `mutex` guards `out` and `err`; `output_held` is atomic because it is read and set without the
// lock.
struct RunningProgram::State {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  mutable std::mutex mutex;
  std::condition_variable output_changed;
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds limit{0};
  std::string out;
  std::string err;
  std::thread reader;
  std::atomic<bool> output_held{false};
  // Set once the child is reaped. It lets wait() be repeated and keeps the destructor from
  // signalling a pid that may belong to another process.
  bool waited = false;
  ProgramResult result;
};

RunningProgram::RunningProgram(const std::filesystem::path& binary, const ProgramOptions& options)
    : state_(std::make_unique<State>()) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Options override inherited variables, and the map leaves one entry per name.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into `env_text`, which must not change before execve. Everything is built
  // before the fork, as allocating in the child could deadlock on a lock held by another thread.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = binary.string();
  std::vector<std::string> args = options.args;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children, where a stray write end would delay end
  // of file. The dup2 copies lose the flag and survive execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.pipe_input && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string cwd = options.cwd.string();
  state_->started = std::chrono::steady_clock::now();
  state_->limit = options.limit;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = in_pipe[0] >= 0 ? in_pipe[0] : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must not return into the test's code, so a failure ends it with 127, the shell's
    // status for a command not found.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the reader would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  state_->in_fd = in_pipe[1];
  state_->pid = pid;
  state_->out_fd = out_pipe[0];
  state_->err_fd = err_pipe[0];
  state_->output_held = options.hold_output;
  State* s = state_.get();
  state_->reader = std::thread([s] {
    pollfd fds[2] = {{s->out_fd, POLLIN, 0}, {s->err_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
      // Held output is not polled for (an end of the pipe is still seen); a short poll
      // notices the release.
      const bool held = s->output_held.load();
      // Only standard output is held back; standard error is still drained.
      if (fds[0].fd >= 0) fds[0].events = held ? 0 : POLLIN;
      int ready = poll(fds, 2, held ? 50 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          std::lock_guard lock(s->mutex);
          (i == 0 ? s->out : s->err).append(buffer, static_cast<std::size_t>(n));
          s->output_changed.notify_all();
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          // poll skips negative descriptors, so the other pipe can go on alone.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  });
}

// The child is killed and reaped here if nobody waited; wait() also joins the reader, since
// destroying a joinable thread terminates the program.
RunningProgram::~RunningProgram() {
  if (!state_->waited) {
    ::kill(state_->pid, SIGKILL);
    wait();
  }
}

pid_t RunningProgram::pid() const { return state_->pid; }

void RunningProgram::kill(int signal) { ::kill(state_->pid, signal); }

bool RunningProgram::write_input(std::string_view text) {
  while (!text.empty()) {
    if (state_->in_fd < 0) return false;
    ssize_t n = ::write(state_->in_fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part of the text, so the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns how many bytes fitted before the pipe stayed full for `stall`, which shows whether the
// child has stopped reading.
std::size_t RunningProgram::write_input_until_stalled(std::string_view text, std::chrono::milliseconds stall) {
  if (state_->in_fd < 0) return 0;
  const int flags = fcntl(state_->in_fd, F_GETFL);
  fcntl(state_->in_fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(state_->in_fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    pollfd out{state_->in_fd, POLLOUT, 0};
    if (poll(&out, 1, static_cast<int>(stall.count())) <= 0) break;
  }
  // write_input relies on blocking mode: it would take EAGAIN for a failure.
  fcntl(state_->in_fd, F_SETFL, flags);
  return written;
}

void RunningProgram::release_output() { state_->output_held = false; }

std::size_t RunningProgram::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(state_->pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

void RunningProgram::close_input() {
  if (state_->in_fd >= 0) close(state_->in_fd);
  // Makes a second call harmless, as the number may by then belong to another file.
  state_->in_fd = -1;
}

bool RunningProgram::wait_for_output(const std::function<bool(const std::string&)>& ready,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // `ready` runs with the mutex held, so it must not call output_so_far(). The end of the output
  // does not cut the wait short.
  return state_->output_changed.wait_for(lock, timeout, [&] { return ready(state_->out); });
}

std::string RunningProgram::output_so_far() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

ProgramResult RunningProgram::wait() {
  if (state_->waited) return state_->result;
  // A child that reads its input to the end could otherwise never finish.
  close_input();
  int raw = 0;
  for (;;) {
    pid_t done = waitpid(state_->pid, &raw, WNOHANG);
    if (done == state_->pid) break;
    // The limit counts from the launch, not from this call.
    if (std::chrono::steady_clock::now() - state_->started > state_->limit) {
      ::kill(state_->pid, SIGKILL);
      waitpid(state_->pid, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto ended = std::chrono::steady_clock::now();
  // The last output may still be in the pipes after the exit, so the reader finishes before the
  // texts are taken.
  state_->reader.join();
  state_->waited = true;
  std::lock_guard lock(state_->mutex);
  ProgramResult& r = state_->result;
  // A signal is reported as a shell does it: SIGKILL, 9, gives 137.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = std::move(state_->out);
  r.err = std::move(state_->err);
  r.wall = std::chrono::duration_cast<std::chrono::microseconds>(ended - state_->started);
  return r;
}

ProgramResult run_quorvane(const ProgramOptions& options) {
  RunningProgram program(quorvane_binary(), options);
  return program.wait();
}

}  // namespace quorvane::testing
