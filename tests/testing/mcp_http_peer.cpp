// The hostile MCP server over HTTP (see mcp_http_peer.hpp): one thread per connection,
// every exchange one POST and its response, closed after it.
#include "testing/mcp_http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/json/nlohmann.hpp"

namespace quorvane::testing {

namespace {

using nlohmann::json;

// Plays an MCP server in which each connection carries one POST and its answer, handled on its own
// thread. A tool call can span several connections: its thread writes requests of its own into the
// open stream and sleeps on `changed`, while the client's replies arrive on other connections
// whose threads store them and wake it. `mutex` guards the recorded requests, replies, ids and
// counters, and `threads_mutex` the list of threads. This one session id goes out with initialize
// and with all event streams; requests are not checked for it.
constexpr const char* kPeerSession = "peer-session-1";

// send() may take only part of the text, so it loops over the rest. False means the client has
// gone, reported without a SIGPIPE.
bool peer_send_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// `extra_header` is spliced in between header lines, so it must bring its own "\r\n" when it isn't
// empty.
std::string peer_json_reply(const json& body, const std::string& extra_header = "") {
  std::string text = body.dump();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra_header +
         "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

std::string peer_event(const json& message) { return "event: message\r\ndata: " + message.dump() + "\r\n\r\n"; }

// The id is passed as JSON, so a numeric id goes back as a number and a string id as a string.
json peer_result(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

json peer_error(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

// The thread list has its own mutex, so accepting a connection never waits for a thread that holds
// `mutex` while it sends.
struct McpHttpPeer::Impl {
  Options options;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex threads_mutex;
  std::vector<std::thread> connections;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requests;
  std::vector<std::string> replies;
  std::set<std::string> used_ids;
  std::size_t reused = 0;
  std::size_t calls = 0;

  void accept_loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      // The timeout lets the loop notice `stopping` when no client connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(threads_mutex);
      connections.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads one request: its body (the head is only measured).
  std::optional<std::string> read_request(int fd) {
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string head = data.substr(0, head_end);
          for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::size_t at = head.find("content-length:");
          // 15 is the length of "content-length:"; stoul skips the blank after it. Without that
          // header the length stays 0 and the body is taken as empty.
          if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        }
      }
      // The 4 is the blank line that ends the head: with the head ending at 100 and a length of
      // 20, the request is complete at 124 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
        return data.substr(head_end + 4, length);
      }
      pollfd p{fd, POLLIN, 0};
      if (stopping) return std::nullopt;
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string stream_head() const {
    std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id: ") +
                       kPeerSession + "\r\nConnection: close\r\n\r\n";
    // Puts things into the stream that carry no message: an event with an id but empty data, a
    // comment, a retry field and another empty event. A client has to pass over them to reach the
    // real answer.
    if (options.prime_streams) head += "id: 0\r\ndata:\r\n\r\n: keep-alive\r\n\r\nretry: 1000\r\n\r\ndata: \r\n\r\n";
    return head;
  }

  json call_result(const json& params) const {
    std::string name = params.value("name", "");
    if (name == "rich") {
      return {{"content",
               {{{"type", "text"}, {"text", "Here are 2 resource links"}},
                {{"type", "resource_link"}, {"name", "Resource 1"}, {"uri", "test://static/resource/1"}},
                {{"type", "resource_link"}, {"name", "Resource 2"}, {"uri", "test://static/resource/2"}},
                {{"type", "resource"}, {"resource", {{"uri", "test://doc"}, {"text", "embedded text"}}}},
                {{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}}}};
    }
    // Any name other than "rich" lands here, listed or not. Arguments {"a":1} come back as the
    // text echo:{"a":1}, and missing arguments as echo:{}.
    return {{"content", {{{"type", "text"}, {"text", "echo:" + params.value("arguments", json::object()).dump()}}}}};
  }

  void serve(int fd) {
    auto body = read_request(fd);
    if (!body) return;
    json message = json::parse(*body, nullptr, false);
    // Text that isn't JSON parses to a discarded value, which is no object either; a batch array
    // is refused here as well.
    if (!message.is_object()) {
      peer_send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string method = message.value("method", "");
    json id = message.contains("id") ? message["id"] : json();
    // Tested before the id, because a reply carries an id too and is told from a request by its
    // lack of a method.
    if (method.empty()) {  // the client's reply to one of our requests
      {
        std::lock_guard lock(mutex);
        replies.push_back(message.dump());
      }
      // Wakes the tool calls waiting for replies; each then checks its own count again.
      changed.notify_all();
      peer_send_all(fd, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (id.is_null()) {  // a notification
      peer_send_all(fd, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::size_t call_number = 0;
    {
      std::lock_guard lock(mutex);
      requests.push_back(method + " " + id.dump());
      // Cleared before the insert below, so initialize may reuse an old id, but its own id then
      // counts as used: after initialize with id 0, a tools/list with id 0 is refused.
      if (method == "initialize") used_ids.clear();  // a new session
      // Ids are compared as dumped JSON, so the number 1 and the string "1" count as different. A
      // refused request is still in `requests`, but does not add to `calls`.
      if (!used_ids.insert(id.dump()).second) {
        ++reused;
        peer_send_all(fd, peer_json_reply(peer_error(id, -32600, "request id " + id.dump() + " was used before in this session")));
        return;
      }
      if (method == "tools/call") call_number = ++calls;
    }
    if (method == "initialize") {
      peer_send_all(fd, peer_json_reply(peer_result(id, {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", json::object()}}}}),
                                        std::string("Mcp-Session-Id: ") + kPeerSession + "\r\n"));
      return;
    }
    if (method == "tools/list") {
      json tools = json::array();
      for (const auto& name : options.tools) {
        tools.push_back({{"name", name}, {"description", "Peer tool " + name}, {"inputSchema", {{"type", "object"}}}});
      }
      // The stream has no Content-Length; the client learns of its end when the connection closes
      // after serve() returns.
      peer_send_all(fd, stream_head() + peer_event(peer_result(id, {{"tools", tools}})));
      return;
    }
    if (method != "tools/call") {
      peer_send_all(fd, peer_json_reply(peer_error(id, -32601, "Method not found")));
      return;
    }
    // The head goes out before any waiting, so the client has an open stream on which to receive
    // the server's requests.
    if (!peer_send_all(fd, stream_head())) return;
    if (options.ask_during_calls) {
      std::size_t before = 0;
      {
        std::lock_guard lock(mutex);
        // Counted before the requests go out, since the client may answer on another connection
        // before this thread gets to wait.
        before = replies.size();
      }
      // The call number keeps the ids of different calls apart: the first call sends "peer-ping-1"
      // and 7001, the second "peer-ping-2" and 7002.
      std::string asks = peer_event({{"jsonrpc", "2.0"}, {"id", "peer-ping-" + std::to_string(call_number)}, {"method", "ping"}}) +
                         peer_event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}}) +
                         peer_event({{"jsonrpc", "2.0"}, {"id", 7000 + call_number}, {"method", "roots/list"}});
      if (!peer_send_all(fd, asks)) return;
      std::unique_lock lock(mutex);
      // Two replies are awaited for three messages, because the progress notification has no id
      // and gets none. `stopping` also ends the wait, so that the destructor isn't held up for the
      // whole `reply_wait`.
      bool answered = changed.wait_for(lock, options.reply_wait, [&] { return replies.size() >= before + 2 || stopping; });
      // Released before sending, so that a slow client doesn't keep other connections from
      // recording their messages.
      lock.unlock();
      if (!answered) {
        // The failure is a normal result marked isError, not a JSON-RPC error, so the call itself
        // still completes.
        peer_send_all(fd, peer_event(peer_result(id, {{"content", {{{"type", "text"}, {"text", "the client did not answer"}}}},
                                                      {"isError", true}})));
        return;
      }
    }
    peer_send_all(fd, peer_event(peer_result(id, call_result(message.value("params", json::object())))));
  }
};

McpHttpPeer::McpHttpPeer() : McpHttpPeer(Options{}) {}

McpHttpPeer::McpHttpPeer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at zero for the kernel to choose; getsockname reads the chosen one back for
  // url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  ::listen(impl_->listener, 64);
  // Started last, once the listener and the options it works with are in place.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

McpHttpPeer::~McpHttpPeer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex although it is atomic: otherwise a call could test the flag, miss the
    // notification below and then sleep until its time limit.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  // After this join no thread is added, so the list swapped out below is complete.
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->threads_mutex);
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listener);
}

std::string McpHttpPeer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/mcp"; }

std::vector<std::string> McpHttpPeer::requests() const {
  // Returns a copy made under the lock, as connection threads may still be appending.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> McpHttpPeer::replies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->replies;
}

std::size_t McpHttpPeer::reused_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reused;
}

}  // namespace quorvane::testing
