// The stdio side of the MCP transport and the MCP errors (see transport.hpp). The process is
// started with posix_spawnp and three pipes in this program's process group, with the
// environment that shell commands get (this program's secrets left out) plus the entry's
// own variables. Requests are written with non-blocking writes on the blocking pool, bounded
// by the request's deadline; the standard output and error are read by two tasks of the
// server's own, and a third waits on a pidfd for the process to exit, then reaps and logs
// it. The output reader queues only responses to our ids (their lines, read in full by the
// request that takes them, every byte counted against kMaxQueuedReplyBytes); it answers
// the server's requests itself, drops notifications, and logs (cut) and drops every line
// that is no JSON-RPC message, skipping such a line without holding it. A reply whose id
// belongs to an earlier request that gave up waiting is skipped by the next request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "ext/mcp/transport.hpp"
#include "log/log.hpp"
#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"
#include "tools/process/child_process.hpp"

namespace quorvane::ext::mcp {

namespace asio = boost::asio;

McpError McpError::spawn(const std::string& server, const std::string& os_error) {
  return {Kind::Spawn, fmt::format("spawn MCP server '{}': {}", server, os_error)};
}
McpError McpError::write(const std::string& os_error) {
  return {Kind::Write, fmt::format("write MCP request: {}", os_error)};
}
McpError McpError::read_stdout(const std::string& os_error) {
  return {Kind::ReadStdout, fmt::format("read MCP stdout: {}", os_error)};
}
McpError McpError::parse_response(const std::string& error, const std::string& line) {
  return {Kind::ParseResponse, fmt::format("parse MCP response from stdout: {}; line: {}", error, line)};
}
McpError McpError::timeout(std::uint64_t id, std::uint64_t millis, const std::string& tail) {
  return {Kind::Timeout, fmt::format("MCP request {} timed out after {}ms; stderr tail: {}", id, millis, tail)};
}
McpError McpError::stdout_closed(std::uint64_t id, const std::string& tail) {
  return {Kind::StdoutClosed, fmt::format("MCP stdout closed before response {}; stderr tail: {}", id, tail)};
}
McpError McpError::id_mismatch(std::uint64_t expected, std::optional<std::uint64_t> got, const std::string& tail) {
  std::string shown = got ? fmt::format("Some({})", *got) : std::string("None");
  return {Kind::IdMismatch,
          fmt::format("MCP response id mismatch: expected {}, got {}; stderr tail: {}", expected, shown, tail)};
}
McpError McpError::json_rpc(std::int64_t code, const std::string& message, const std::string& tail) {
  return {Kind::JsonRpc, fmt::format("MCP server returned JSON-RPC error {}: {}; stderr tail: {}", code, message, tail)};
}
McpError McpError::parse_result(const std::string& error) {
  return {Kind::ParseResult, fmt::format("parse MCP result: {}", error)};
}
McpError McpError::http_failed(const std::string& detail) {
  return {Kind::HttpFailed, fmt::format("HTTP request failed: {}", detail)};
}
McpError McpError::http_timeout(const std::string& url) {
  return {Kind::HttpTimeout, fmt::format("HTTP request to {} timed out", url)};
}
McpError McpError::not_in_pool(const std::string& server) {
  return {Kind::NotInPool, fmt::format("MCP server '{}' not found in pool", server)};
}
McpError McpError::process_gone() {
  return {Kind::ProcessGone, "a pooled MCP stdio server process is no longer running"};
}

namespace {

using Clock = std::chrono::steady_clock;

// What one queued item holds besides its text: the vector slot and the string header.
constexpr std::size_t kQueuedItemOverhead = 64;

// One queued item: the line of a response to one of our ids (read in full by the request
// that takes it), or the error that ended the reader. `bytes` is what it holds.
struct QueuedItem {
  std::optional<std::uint64_t> id;
  std::string line;
  std::optional<McpError> error;
  std::size_t bytes = 0;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a server that has died must fail with EPIPE, never end this program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

// "exit status 3" or "signal 9" for a wait status.
std::string wait_status_text(int raw) {
  if (WIFEXITED(raw)) return fmt::format("exit status {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) return fmt::format("signal {}", WTERMSIG(raw));
  return fmt::format("wait status {}", raw);
}

// `text` cut to kMaxLoggedLineBytes for a log record.
std::string logged_line(std::string_view text, std::size_t whole) {
  std::string shown(base::utf8_prefix(text, kMaxLoggedLineBytes));
  if (whole > shown.size()) shown += fmt::format("\u2026 ({} bytes in all)", whole);
  return shown;
}

// The environment of a server: the one shell commands get (this program's secrets left
// out), without the tool processes' owner tag, then the entry's own variables, which may
// name a left-out variable back.
std::vector<std::string> server_environment(const McpServerConfig& config) {
  std::vector<std::string> env;
  for (auto& entry : tools::process::child_environment(tools::process::new_owner_tag())) {
    std::string key = entry.substr(0, entry.find('='));
    if (key == tools::process::kOwnerTagVariable || config.env.contains(key)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : config.env) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

struct McpStdioServer::State {
  std::string name;

  std::mutex child_mutex;
  pid_t pid = -1;
  // Becomes readable when the process exits; -1 where the kernel has none.
  int pidfd = -1;
  // Set by the first stop: from then on only the stop waits for and reaps the process.
  bool stopping = false;
  bool reaped = false;

  // Held while one line is written; stopping closes the descriptor under it.
  std::mutex stdin_mutex;
  int stdin_fd = -1;

  // A half-written line, a reply the server did not take, or a flood of replies: the
  // stream can no longer be trusted.
  std::atomic<bool> broken{false};
  std::atomic<bool> stdout_ended{false};
  // The time-out of writes the output reader makes (replies to the server's requests).
  std::atomic<std::int64_t> write_timeout_ms{kRequestTimeout.count() * 1000};

  mutable std::mutex tail_mutex;
  std::string tail;

  // Read only by the holder of the request lock (or the handshake).
  std::optional<support::Receiver<QueuedItem>> replies;
  std::atomic<std::size_t> queued_bytes{0};

  // Dropped lines that got a record of their own (the output reader's only).
  std::size_t dropped_logged = 0;

  ~State() {
    close_fd(stdin_fd);
    close_fd(pidfd);
  }

  // Reaps the process when it has exited and nobody else reaps it; its status text then.
  // Holds `child_mutex`.
  std::optional<std::string> reap_if_exited_locked() {
    if (pid < 0 || reaped || stopping) return std::nullopt;
    int raw = 0;
    pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) return std::nullopt;
    reaped = true;
    return got == pid ? wait_status_text(raw) : std::string("an unknown status");
  }

  // Reaps and logs the process if it has exited; whether it has.
  bool note_exit() {
    std::optional<std::string> status;
    pid_t was = -1;
    {
      std::lock_guard lock(child_mutex);
      was = pid;
      status = reap_if_exited_locked();
      if (!status) return reaped || stopping;
    }
    log::warn(kLogTarget, fmt::format("MCP server '{}' exited ({}); the next call starts it again", name, *status),
              {{"server", name}, {"pid", std::to_string(was)}, {"status", *status}});
    return true;
  }

  // Closes standard input, waits up to `grace` for the process to exit, then kills it;
  // reaps it in every case (unless it was reaped already). Blocking.
  void stop_blocking(std::chrono::milliseconds grace) {
    pid_t target = -1;
    int exit_fd = -1;
    bool wait_for_it = false;
    {
      std::lock_guard lock(child_mutex);
      if (pid >= 0 && !stopping) {
        stopping = true;
        wait_for_it = !reaped;
        target = pid;
        exit_fd = pidfd;
      }
    }
    bool closed_input = false;
    if (stdin_mutex.try_lock()) {
      close_fd(stdin_fd);
      stdin_mutex.unlock();
      closed_input = true;
    }
    if (wait_for_it) {
      auto deadline = Clock::now() + grace;
      bool exited = false;
      for (;;) {
        int raw = 0;
        pid_t got = ::waitpid(target, &raw, WNOHANG);
        if (got == target || (got < 0 && errno != EINTR)) {
          exited = true;
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (exit_fd >= 0) {
          pollfd p{exit_fd, POLLIN, 0};
          ::poll(&p, 1, static_cast<int>(left));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (!exited) {
        // Through the pidfd the signal cannot reach another process that got the id.
        if (exit_fd < 0 || ::syscall(SYS_pidfd_send_signal, exit_fd, SIGKILL, nullptr, 0) != 0) ::kill(target, SIGKILL);
        int raw = 0;
        while (::waitpid(target, &raw, 0) < 0 && errno == EINTR) {
        }
      }
      std::lock_guard lock(child_mutex);
      reaped = true;
    }
    if (!closed_input) {
      std::lock_guard lock(stdin_mutex);  // a writer blocked on the dead pipe has failed by now
      close_fd(stdin_fd);
    }
  }

  std::string tail_text() const {
    std::lock_guard lock(tail_mutex);
    return std::string(base::trim_white_space(base::utf8_lossy(tail)));
  }

  // Logs a line that is no JSON-RPC message (the first kMaxLoggedDroppedLines of them).
  void log_dropped(std::string_view reason, std::string_view text, std::size_t whole) {
    if (dropped_logged > kMaxLoggedDroppedLines) return;
    if (dropped_logged++ == kMaxLoggedDroppedLines) {
      log::warn(kLogTarget, fmt::format("MCP server '{}' keeps writing lines that are no JSON-RPC messages; the "
                                        "next ones are dropped without a record",
                                        name));
      return;
    }
    log::warn(kLogTarget, fmt::format("MCP server '{}' wrote a line that is no JSON-RPC message ({}); dropped: {}", name,
                                      reason, logged_line(text, whole)));
  }
};

namespace {

// The error that ends the output reader, as the last item of the queue (counted like any).
QueuedItem final_error(McpStdioServer::State& state, McpError error) {
  QueuedItem item;
  item.bytes = error.message.size() + kQueuedItemOverhead;
  state.queued_bytes += item.bytes;
  item.error = std::move(error);
  return item;
}

enum class WriteEnd { Done, Failed, TimedOut };

// Writes all of `text` to the non-blocking stdin descriptor before `deadline`.
std::pair<WriteEnd, int> write_line(McpStdioServer::State& state, const std::string& text, Clock::time_point deadline) {
  std::lock_guard lock(state.stdin_mutex);
  if (state.stdin_fd < 0) return {WriteEnd::Failed, EPIPE};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(state.stdin_fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      if (done > 0) state.broken = true;
      return {WriteEnd::Failed, err};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (done > 0) state.broken = true;  // the server stopped reading mid-line
      return {WriteEnd::TimedOut, 0};
    }
    pollfd p{state.stdin_fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return {WriteEnd::Done, 0};
}

// Splits standard output into lines. A line whose first non-blank byte does not open a
// JSON object cannot be a message: it is skipped as it arrives, keeping only what its log
// record shows. A line that may be a message is kept whole, up to kMaxLineBytes.
class StdoutLines {
 public:
  struct Line {
    std::string text;
    std::size_t whole = 0;  // its length (longer than `text` for a skipped line)
    bool skipped = false;
  };

  // Feeds one chunk; the lines it completed. Fails when a message line passes kMaxLineBytes.
  bool feed(std::string_view chunk, std::vector<Line>& done) {
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      if (!add(piece)) return false;
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      done.push_back(take());
    }
    return true;
  }
  // The last line at the end of the stream, if any.
  std::optional<Line> finish() {
    if (current_.text.empty() && current_.whole == 0) return std::nullopt;
    return take();
  }

 private:
  bool add(std::string_view piece) {
    if (!decided_) {
      std::size_t first = piece.find_first_not_of(" \t\r");
      if (first != std::string_view::npos) {
        decided_ = true;
        current_.skipped = piece[first] != '{';
      }
    }
    current_.whole += piece.size();
    if (current_.skipped) {
      if (current_.text.size() < kMaxLoggedLineBytes + 8) {
        current_.text.append(piece.substr(0, kMaxLoggedLineBytes + 8 - current_.text.size()));
      }
      return true;
    }
    if (current_.text.size() + piece.size() > kMaxLineBytes) return false;
    current_.text.append(piece);
    return true;
  }
  Line take() {
    Line line = std::exchange(current_, {});
    decided_ = false;
    if (!line.skipped && !line.text.empty() && line.text.back() == '\r') {
      line.text.pop_back();
      --line.whole;
    }
    return line;
  }

  Line current_;
  bool decided_ = false;
};

// Answers one request of the server on its standard input. A server that does not take
// the reply within the write time-out has stopped reading: it is treated as gone.
support::Awaitable<void> answer_server_request(std::shared_ptr<McpStdioServer::State> state, IncomingMessage request) {
  std::string text = compact_json(reply_to_server_request(request));
  text += '\n';
  auto deadline = Clock::now() + std::chrono::milliseconds(state->write_timeout_ms.load());
  auto writing = support::run_blocking([state, text = std::move(text), deadline] { return write_line(*state, text, deadline); });
  auto wrote = co_await std::move(writing);
  if (wrote && wrote->first == WriteEnd::Done) co_return;
  if (wrote && wrote->first == WriteEnd::TimedOut) state->broken = true;
  log::warn(kLogTarget, fmt::format("MCP server '{}' did not take the reply to its request '{}'", state->name,
                                    logged_line(request.method, request.method.size())));
}

// What the output reader does with one complete line; false ends the reader.
support::Awaitable<bool> handle_line(std::shared_ptr<McpStdioServer::State> state, StdoutLines::Line line,
                                     support::UnboundedSender<QueuedItem> out) {
  if (line.skipped) {
    if (!base::is_blank(line.text)) state->log_dropped("not a JSON object", line.text, line.whole);
    co_return true;
  }
  if (base::is_blank(line.text)) co_return true;
  if (!base::utf8_valid(line.text)) {
    state->log_dropped("not UTF-8", base::utf8_lossy(line.text), line.whole);
    co_return true;
  }
  IncomingMessage message = classify_message(line.text);
  switch (message.kind) {
    case IncomingMessage::Kind::NotAMessage:
      state->log_dropped(message.reason, line.text, line.whole);
      co_return true;
    case IncomingMessage::Kind::Notification:
      co_return true;  // nobody waits for it
    case IncomingMessage::Kind::Request: {
      auto answering = answer_server_request(state, std::move(message));
      co_await std::move(answering);
      co_return true;
    }
    case IncomingMessage::Kind::Response:
      break;
  }
  std::size_t bytes = line.text.size() + kQueuedItemOverhead;
  if (state->queued_bytes.load() + bytes > kMaxQueuedReplyBytes) {
    out.send(final_error(*state, McpError::read_stdout(fmt::format("more than {} bytes of replies left unread",
                                                                  kMaxQueuedReplyBytes))));
    state->broken = true;
    co_return false;
  }
  state->queued_bytes += bytes;
  QueuedItem item;
  item.id = message.response_id;
  item.line = std::move(line.text);
  item.bytes = bytes;
  co_return out.send(std::move(item)).has_value();
}

support::Awaitable<void> read_stdout(int fd, support::UnboundedSender<QueuedItem> out,
                                     std::shared_ptr<McpStdioServer::State> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(executor, fd);
  std::vector<char> buffer(8192);
  StdoutLines lines;
  std::vector<StdoutLines::Line> done;
  bool go_on = true;
  while (go_on) {
    auto [error, got] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof || (!error && got == 0)) {
      if (auto last = lines.finish()) {
        auto handling = handle_line(state, std::move(*last), out);
        co_await std::move(handling);
      }
      break;
    }
    if (error) {
      out.send(final_error(*state, McpError::read_stdout(error.message())));
      break;
    }
    done.clear();
    bool fits = lines.feed(std::string_view(buffer.data(), got), done);
    for (auto& line : done) {
      if (!go_on) break;
      auto handling = handle_line(state, std::move(line), out);
      go_on = co_await std::move(handling);
    }
    if (go_on && !fits) {
      out.send(final_error(*state, McpError::read_stdout(fmt::format("line longer than {} bytes", kMaxLineBytes))));
      state->broken = true;
      go_on = false;
    }
  }
  state->stdout_ended = true;
}

support::Awaitable<void> read_stderr(int fd, std::shared_ptr<McpStdioServer::State> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(executor, fd);
  std::vector<char> buffer(4096);
  for (;;) {
    auto [error, got] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->tail_mutex);
    if (error == asio::error::eof || (!error && got == 0)) break;
    if (error) {
      state->tail += fmt::format("\n[stderr read error: {}]", error.message());
    } else {
      state->tail.append(buffer.data(), got);
    }
    if (state->tail.size() > kStderrTailBytes) state->tail.erase(0, state->tail.size() - kStderrTailBytes);
    if (error) break;
  }
}

// Waits for the process to exit (its pidfd becomes readable), then reaps and logs it, so
// that a server that dies between calls leaves no zombie and its end is on record.
support::Awaitable<void> watch_exit(int fd, std::shared_ptr<McpStdioServer::State> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor exit_signal(executor, fd);
  auto [error] = co_await exit_signal.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
  if (error) co_return;
  state->note_exit();
}

}  // namespace

McpResult<std::shared_ptr<McpStdioServer>> McpStdioServer::start(const McpServerConfig& config,
                                                                 std::chrono::milliseconds request_timeout) {
  ignore_sigpipe();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return std::unexpected(McpError::spawn(config.name, base::os_error_text(e)));
  }

  std::vector<std::string> env_text = server_environment(config);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{config.command};
  argv_text.insert(argv_text.end(), config.args.begin(), config.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string cwd = config.cwd ? config.cwd->string() : std::string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, config.command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(in[1]);
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(McpError::spawn(config.name, base::os_error_text(rc)));
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);

  auto server = std::shared_ptr<McpStdioServer>(new McpStdioServer());
  server->request_timeout_ = request_timeout;
  server->state_ = std::make_shared<State>();
  State& state = *server->state_;
  state.name = config.name;
  state.pid = pid;
  state.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  state.stdin_fd = in[1];
  state.write_timeout_ms = request_timeout.count();
  auto [sender, receiver] = support::unbounded_queue<QueuedItem>();
  state.replies.emplace(std::move(receiver));
  server->stdout_task_ = support::spawn_named("mcp stdout reader " + config.name,
                                              read_stdout(out[0], std::move(sender), server->state_));
  server->stderr_task_ = support::spawn_named("mcp stderr reader " + config.name, read_stderr(err[0], server->state_));
  // Without a pidfd (old kernels) the exit is seen by the next liveness check instead.
  int watched = state.pidfd >= 0 ? ::fcntl(state.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  if (watched >= 0) server->exit_task_ = support::spawn_named("mcp exit watcher " + config.name, watch_exit(watched, server->state_));
  return server;
}

McpStdioServer::~McpStdioServer() {
  if (!state_) return;
  stdout_task_.abort();
  stderr_task_.abort();
  exit_task_.abort();
  bool running;
  {
    std::lock_guard lock(state_->child_mutex);
    running = state_->pid >= 0 && !state_->reaped && !state_->stopping;
  }
  // The last handle went without a stop: the process is still stopped and reaped, off the
  // async workers.
  if (running) std::thread([state = state_] { state->stop_blocking(kStopGrace); }).detach();
}

void McpStdioServer::set_request_timeout(std::chrono::milliseconds timeout) {
  request_timeout_ = timeout;
  state_->write_timeout_ms = timeout.count();
}

support::Awaitable<McpResult<nlohmann::json>> McpStdioServer::request(nlohmann::json message, std::uint64_t id) {
  auto state = state_;
  auto deadline = Clock::now() + request_timeout_;
  const auto millis = static_cast<std::uint64_t>(request_timeout_.count());
  std::string text = compact_json(message);
  text += '\n';
  auto writing = support::run_blocking([state, text = std::move(text), deadline] { return write_line(*state, text, deadline); });
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return std::unexpected(McpError::write(wrote.error().message()));
  if (wrote->first == WriteEnd::Failed) co_return std::unexpected(McpError::write(base::os_error_text(wrote->second)));
  if (wrote->first == WriteEnd::TimedOut) co_return std::unexpected(McpError::timeout(id, millis, state->tail_text()));
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::unexpected(McpError::timeout(id, millis, state->tail_text()));
    auto receiving = state->replies->recv();
    auto got = co_await support::with_timeout(left, std::move(receiving));
    if (!got) co_return std::unexpected(McpError::timeout(id, millis, state->tail_text()));
    if (!*got) co_return std::unexpected(McpError::stdout_closed(id, state->tail_text()));
    QueuedItem item = std::move(**got);
    state->queued_bytes -= item.bytes;
    if (item.error) co_return std::unexpected(std::move(*item.error));
    if (*item.id < id) continue;  // the late reply of a request that gave up waiting
    if (*item.id != id) co_return std::unexpected(McpError::id_mismatch(id, item.id, state->tail_text()));
    auto response = JsonRpcResponse::parse(item.line);
    if (!response) {
      co_return std::unexpected(McpError::parse_response(response.error(), logged_line(item.line, item.line.size())));
    }
    if (response->error) {
      co_return std::unexpected(McpError::json_rpc(response->error->code, response->error->message, state->tail_text()));
    }
    co_return response->result.value_or(nlohmann::json());
  }
}

support::Awaitable<McpResult<void>> McpStdioServer::notify(nlohmann::json message) {
  auto state = state_;
  auto deadline = Clock::now() + request_timeout_;
  std::string text = compact_json(message);
  text += '\n';
  auto writing = support::run_blocking([state, text = std::move(text), deadline] { return write_line(*state, text, deadline); });
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return std::unexpected(McpError::write(wrote.error().message()));
  if (wrote->first == WriteEnd::Failed) co_return std::unexpected(McpError::write(base::os_error_text(wrote->second)));
  if (wrote->first == WriteEnd::TimedOut) co_return std::unexpected(McpError::write("timed out"));
  co_return McpResult<void>{};
}

support::Awaitable<McpResult<void>> McpStdioServer::handshake() {
  auto initializing = request(build_initialize_request(), 1);
  auto initialized = co_await std::move(initializing);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  auto notifying = notify(build_initialized_notification());
  auto notified = co_await std::move(notifying);
  co_return notified;
}

bool McpStdioServer::is_running() {
  if (state_->broken || state_->stdout_ended) return false;
  return !state_->note_exit();
}

std::string McpStdioServer::stderr_tail_text() const { return state_->tail_text(); }

support::Awaitable<void> McpStdioServer::stop() {
  auto state = state_;
  auto stopping = support::run_blocking([state] {
    state->stop_blocking(kStopGrace);
    return true;
  });
  co_await std::move(stopping);
  stdout_task_.abort();
  stderr_task_.abort();
  exit_task_.abort();
}

std::optional<int> McpStdioServer::pid() const {
  std::lock_guard lock(state_->child_mutex);
  if (state_->pid < 0 || state_->reaped) return std::nullopt;
  return state_->pid;
}

support::Awaitable<McpResult<McpToolListing>> collect_tool_pages(ToolListPageRequest request_page) {
  McpToolListing listing;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page == kMaxToolListPages) {
      listing.cut = true;  // the server still announces more
      break;
    }
    auto requesting = request_page(cursor);
    auto result = co_await std::move(requesting);
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto listed = ListToolsResult::deserialize(*result);
    if (!listed) co_return std::unexpected(McpError::parse_result(listed.error()));
    for (auto& t : listed->tools) listing.tools.push_back(std::move(t));
    if (!listed->next_cursor || listed->next_cursor->empty()) break;
    cursor = std::move(listed->next_cursor);
  }
  co_return listing;
}

support::Awaitable<McpResult<McpToolListing>> stdio_list_tools(std::shared_ptr<McpStdioServer> server) {
  support::AsyncMutexGuard guard = co_await server->request_lock.lock();
  auto listing = collect_tool_pages([server](std::optional<std::string> cursor) {
    std::uint64_t id = server->next_id.fetch_add(1);
    return server->request(build_tools_list_request(id, std::move(cursor)), id);
  });
  auto listed = co_await std::move(listing);
  co_return listed;
}

}  // namespace quorvane::ext::mcp
