// The stdio side of the MCP transport and the MCP errors (see transport.hpp). The process is
// started with posix_spawnp and three pipes in this program's process group. Requests are
// written with non-blocking writes on the blocking pool, bounded by the request's deadline;
// the standard output and error are read by two tasks of the server's own. Only replies that
// carry an id are queued (notifications are dropped as they arrive), and a reply whose id
// belongs to an earlier request that gave up waiting is skipped by the next request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"

extern char** environ;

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

// One queued reply and the bytes it holds against kMaxQueuedReplyBytes.
struct QueuedItem {
  StdioItem item;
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

}  // namespace

struct McpStdioServer::State {
  std::string name;

  std::mutex child_mutex;
  pid_t pid = -1;
  bool reaped = false;

  // Held while one line is written; stopping closes the descriptor under it.
  std::mutex stdin_mutex;
  int stdin_fd = -1;

  // A half-written line or a flood of replies: the stream can no longer be trusted.
  std::atomic<bool> broken{false};
  std::atomic<bool> stdout_ended{false};

  mutable std::mutex tail_mutex;
  std::string tail;

  // Read only by the holder of the request lock (or the handshake).
  std::optional<support::Receiver<QueuedItem>> replies;
  std::atomic<std::size_t> queued_bytes{0};

  // Waits up to `grace` for the process to exit after closing its input, then kills it;
  // reaps it in every case. Blocking.
  void stop_blocking(std::chrono::milliseconds grace) {
    pid_t target = -1;
    {
      std::lock_guard lock(child_mutex);
      if (pid < 0 || reaped) return;
      target = pid;
      reaped = true;  // this call reaps it
    }
    bool closed_input = false;
    if (stdin_mutex.try_lock()) {
      close_fd(stdin_fd);
      stdin_mutex.unlock();
      closed_input = true;
    }
    auto deadline = Clock::now() + grace;
    bool exited = false;
    for (;;) {
      int raw = 0;
      pid_t got = ::waitpid(target, &raw, WNOHANG);
      if (got == target || (got < 0 && errno != EINTR)) {
        exited = true;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
      ::kill(target, SIGKILL);
      int raw = 0;
      while (::waitpid(target, &raw, 0) < 0 && errno == EINTR) {
      }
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
};

namespace {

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

support::Awaitable<void> read_stdout(int fd, support::UnboundedSender<QueuedItem> out,
                                     std::shared_ptr<McpStdioServer::State> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(executor, fd);
  std::vector<char> buffer(8192);
  std::string line;
  auto emit = [&](QueuedItem item) {
    if (!out.send(std::move(item))) return false;
    return true;
  };
  auto deliver = [&](std::string text) -> bool {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!base::utf8_valid(text)) {
      emit({McpError::read_stdout("stream did not contain valid UTF-8"), 0});
      return false;
    }
    auto parsed = JsonRpcResponse::parse(text);
    if (!parsed) return emit({McpError::parse_response(parsed.error(), text), 0});
    if (!parsed->id) return true;  // a notification or a message of the server's own: nobody waits for it
    std::size_t bytes = text.size();
    if (state->queued_bytes.load() + bytes > kMaxQueuedReplyBytes) {
      emit({McpError::read_stdout(fmt::format("more than {} bytes of replies left unread", kMaxQueuedReplyBytes)), 0});
      return false;
    }
    state->queued_bytes += bytes;
    return emit({std::move(*parsed), bytes});
  };
  for (;;) {
    auto [error, got] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof || (!error && got == 0)) break;
    if (error) {
      emit({McpError::read_stdout(error.message()), 0});
      break;
    }
    bool go_on = true;
    std::string_view chunk(buffer.data(), got);
    while (go_on && !chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      if (line.size() + piece.size() > kMaxLineBytes) {
        emit({McpError::read_stdout(fmt::format("line longer than {} bytes", kMaxLineBytes)), 0});
        go_on = false;
        break;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      go_on = deliver(std::exchange(line, {}));
    }
    if (!go_on) break;
  }
  if (!line.empty()) deliver(std::exchange(line, {}));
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

  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string key(entry.substr(0, entry.find('=')));
    if (!config.env.contains(key)) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : config.env) env_text.push_back(k + "=" + v);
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
  state.stdin_fd = in[1];
  auto [sender, receiver] = support::unbounded_queue<QueuedItem>();
  state.replies.emplace(std::move(receiver));
  server->stdout_task_ = support::spawn_named("mcp stdout reader " + config.name,
                                              read_stdout(out[0], std::move(sender), server->state_));
  server->stderr_task_ = support::spawn_named("mcp stderr reader " + config.name, read_stderr(err[0], server->state_));
  return server;
}

McpStdioServer::~McpStdioServer() {
  if (!state_) return;
  stdout_task_.abort();
  stderr_task_.abort();
  bool running;
  {
    std::lock_guard lock(state_->child_mutex);
    running = state_->pid >= 0 && !state_->reaped;
  }
  // The last handle went without a stop: the process is still stopped and reaped, off the
  // async workers.
  if (running) std::thread([state = state_] { state->stop_blocking(kStopGrace); }).detach();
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
    if (auto* error = std::get_if<McpError>(&item.item)) co_return std::unexpected(std::move(*error));
    auto& response = std::get<JsonRpcResponse>(item.item);
    if (!response.id) continue;
    if (*response.id < id) continue;  // the late reply of a request that gave up waiting
    if (*response.id != id) co_return std::unexpected(McpError::id_mismatch(id, response.id, state->tail_text()));
    if (response.error) {
      co_return std::unexpected(McpError::json_rpc(response.error->code, response.error->message, state->tail_text()));
    }
    co_return response.result.value_or(nlohmann::json());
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
  std::lock_guard lock(state_->child_mutex);
  if (state_->pid < 0 || state_->reaped) return false;
  int raw = 0;
  pid_t got = ::waitpid(state_->pid, &raw, WNOHANG);
  if (got == 0) return true;
  if (got == state_->pid) state_->reaped = true;
  return false;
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
}

std::optional<int> McpStdioServer::pid() const {
  std::lock_guard lock(state_->child_mutex);
  if (state_->pid < 0 || state_->reaped) return std::nullopt;
  return state_->pid;
}

support::Awaitable<McpResult<std::vector<McpTool>>> collect_tool_pages(ToolListPageRequest request_page) {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMaxToolListPages; ++page) {
    auto requesting = request_page(cursor);
    auto result = co_await std::move(requesting);
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto listed = ListToolsResult::deserialize(*result);
    if (!listed) co_return std::unexpected(McpError::parse_result(listed.error()));
    for (auto& t : listed->tools) tools.push_back(std::move(t));
    if (!listed->next_cursor || listed->next_cursor->empty()) break;
    cursor = std::move(listed->next_cursor);
  }
  co_return tools;
}

support::Awaitable<McpResult<std::vector<McpTool>>> stdio_list_tools(std::shared_ptr<McpStdioServer> server) {
  support::AsyncMutexGuard guard = co_await server->request_lock.lock();
  auto listing = collect_tool_pages([server](std::optional<std::string> cursor) {
    std::uint64_t id = server->next_id.fetch_add(1);
    return server->request(build_tools_list_request(id, std::move(cursor)), id);
  });
  auto listed = co_await std::move(listing);
  co_return listed;
}

}  // namespace quorvane::ext::mcp
