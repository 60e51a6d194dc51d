// Serving the router over HTTP/1.1 with Boost.Beast on the program's one runtime: one task
// per connection (keep-alive). The request head is read first, under a deadline, and CORS,
// the token check and routing decide before any of the body is read: a refused request is
// answered and its connection closed, its body never kept. Bodies are limited to
// kMaxBodyBytes and must arrive at a minimum rate; idle keep-alive connections are closed;
// the open connections stay under a cap well below the descriptor limit, and at the cap the
// oldest connection still waiting for a request makes room for a new one. Streaming routes
// write chunked streams. The end is graceful: once the core's shutdown token is cancelled no
// connection is accepted, idle connections are closed, open streams are told to end, and
// open requests get the drain budget before their sockets are closed.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "log/log.hpp"
#include "support/async/exception_text.hpp"
#include "server/api/core_lifecycle.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/server.hpp"
#include "support/async/cancel.hpp"
#include "support/async/semaphore.hpp"
#include "support/async/task.hpp"
#include "http/router.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServeTarget = "quorvane_server::http::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// Limits against clients. The API's own requests have heads of a few hundred bytes and
// answer within moments; anything far outside that is a client that is broken or hostile,
// and one such client must not hold memory, descriptors or time that the others need.

/// The request line and headers together; a larger head is answered 431 (or 414 when the
/// request line alone is past kMaxTargetBytes).
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
/// The request target (path and query); routes take ids and a cursor, never long texts.
constexpr std::size_t kMaxTargetBytes = 8 * 1024;
/// The request line: the target with the method, the blanks and the version.
constexpr std::size_t kMaxRequestLineBytes = kMaxTargetBytes + 64;
/// From the accept (or the first byte of a kept-alive connection's next request) to the end
/// of the head: a head is one small write for every real client.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
/// How long a kept-alive connection may wait for its next request.
constexpr auto kIdleKeepAlive = std::chrono::seconds(60);
/// A body must arrive at kMinBodyBytesPerSecond on average after this grace: a 32 MiB body
/// takes a local client well under a second, and a trickling one is cut off.
constexpr auto kBodyGrace = std::chrono::seconds(10);
constexpr std::uint64_t kMinBodyBytesPerSecond = 64 * 1024;
/// How long one reply or stream write may wait for a client that does not read.
constexpr auto kWriteDeadline = std::chrono::seconds(60);
/// The most connections served at once, whatever the descriptor limit allows.
constexpr std::size_t kMaxConnections = 1024;
/// The connections take at most this share of the descriptor limit: the rest is for the
/// sessions' files, the tools' processes, the extensions and the model connections.
constexpr std::size_t kConnectionShareOfDescriptors = 4;
/// At the cap a new connection takes the slot of the oldest one still waiting for its
/// request at once, without waiting for that one to close: a flood of connections that
/// never send a head is then turned over as fast as it is accepted, and a real request
/// behind it in the listen queue is not kept waiting. At most this many such closes, and
/// at most a quarter of the cap, are under way at once, so the descriptors stay within the
/// cap and a quarter more.
constexpr std::size_t kMaxEvictionsInFlight = 256;
constexpr std::size_t kCapShareOfEvictions = 4;
/// A failing accept (no descriptor left, say) is retried after this pause and logged at most
/// once per interval.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);
constexpr auto kAcceptErrorLogInterval = std::chrono::seconds(1);
/// A refused request's rest is read and dropped for at most this long and this much, so that
/// the client reads the refusal rather than a reset connection.
constexpr auto kDrainDeadline = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 4 * kMaxBodyBytes;

// The connection cap for this process's descriptor limit.
std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  auto share = static_cast<std::size_t>(limit.rlim_cur) / kConnectionShareOfDescriptors;
  return std::clamp<std::size_t>(share, 1, kMaxConnections);
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

struct Connection;

// What every connection of one serve call shares.
struct ServeShared {
  std::shared_ptr<const Router> router;
  support::CancellationToken shutdown;
  ServeOptions options;
  std::atomic<std::size_t> open{0};
  // The open connections, oldest first, for making room at the cap.
  std::mutex mutex;
  std::list<std::weak_ptr<Connection>> live;

  // Asks the oldest connection that waits for a request to close and hands its slot over,
  // the closing one keeping `room` (an eviction under way) until it ends; none, with
  // `room` left as it was, when every connection is busy.
  std::optional<support::SemaphorePermit> evict_oldest_waiting(std::optional<support::SemaphorePermit>& room);
  // Once the shutdown began: closes every connection that waits for a request, and every
  // busy one after the drain budget (or when it ends first).
  void close_all();
};

// One connection's socket and the flags the accept loop and the shutdown read; the socket
// and the deadline are touched only on the connection's strand.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, support::CancellationToken stop_token)
      : stream(std::move(socket)), watchdog(stream.get_executor()), stop(std::move(stop_token)) {}
  // The socket itself: deadlines are the watchdog's below, so Beast's timed stream would
  // only add a layer of generated code around every read and write.
  tcp::socket stream;
  // The deadline of the read or write under way (max: none), enforced by one timer that is
  // armed lazily: a later deadline only moves `deadline`, and the timer, when it fires
  // before it, waits again for the rest. A request on a kept-alive connection then costs no
  // timer operation; only a deadline earlier than the pending wait sets the timer again.
  // Past its deadline the connection is closed, which ends the read or write.
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer watchdog;
  Clock::time_point armed = Clock::time_point::max();  // when the pending wait ends
  std::uint64_t arming = 0;                              // tells a superseded wait
  // Waiting for a request head (evictable, closed at once on shutdown).
  std::atomic<bool> idle{true};
  std::atomic<bool> evicted{false};
  bool closed = false;
  // Cancelled by the shutdown or to make room at the cap: the connection takes no further
  // request.
  support::CancellationToken stop;
  // Made only when a drain after the shutdown waits for the connection's end (on its
  // strand, as `finished`).
  std::optional<support::CancellationToken> done;
  bool finished = false;
  std::list<std::weak_ptr<Connection>>::iterator place;
  // The connection's slot under the cap (handed on when it is evicted) and, once evicted,
  // its place among the evictions under way; both under ServeShared::mutex.
  support::SemaphorePermit slot;
  support::SemaphorePermit eviction;
  // The strand the connection runs on, once it runs (under ServeShared::mutex). Closing is
  // posted there; no task per connection waits for the shutdown or an eviction.
  std::optional<asio::any_io_executor> strand;
  // Where a stream's watch of its client reads the byte that ends it.
  char watch_byte = 0;

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_both, ignored);
    stream.close(ignored);
  }

  // The connection is over (on its strand).
  void finish() {
    close();
    deadline = Clock::time_point::max();
    if (armed != Clock::time_point::max()) {
      armed = Clock::time_point::max();
      ++arming;
      watchdog.cancel();
    }
    finished = true;
    if (done) done->cancel();
  }

  void expires_at(Clock::time_point when) {
    deadline = when;
    if (armed <= when || closed) return;  // the pending wait ends first and looks again
    arm(when);
  }
  void expires_after(Clock::duration after) { expires_at(Clock::now() + after); }
  void expires_never() { deadline = Clock::time_point::max(); }

 private:
  void arm(Clock::time_point when) {
    armed = when;
    const auto mine = ++arming;
    watchdog.expires_at(when);
    watchdog.async_wait(asio::bind_executor(*strand, [weak = weak_from_this(), mine](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || self->arming != mine) return;
      self->armed = Clock::time_point::max();
      if (self->closed || self->deadline == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline) {
        self->close();
      } else {
        self->arm(self->deadline);
      }
    }));
  }
};

// Closes `conn` (on its strand) if it is still waiting for a request; a busy one takes no
// further request once its stop token is cancelled, and ends after its reply.
void close_if_waiting(const std::shared_ptr<Connection>& conn) {
  asio::post(*conn->strand, [conn] {
    if (conn->idle.load()) conn->close();
  });
}

std::optional<support::SemaphorePermit> ServeShared::evict_oldest_waiting(
    std::optional<support::SemaphorePermit>& room) {
  std::lock_guard lock(mutex);
  for (auto& weak : live) {
    auto conn = weak.lock();
    if (!conn || !conn->idle.load() || conn->evicted.exchange(true)) continue;
    conn->eviction = std::move(*room);
    room.reset();
    std::optional<support::SemaphorePermit> slot(std::move(conn->slot));
    conn->stop.cancel();
    // Not running yet: it sees its stop token before its first read.
    if (conn->strand) close_if_waiting(conn);
    return slot;
  }
  return std::nullopt;
}

// Closes a connection that was busy when the shutdown began once it has had the drain
// budget, unless it ended before.
asio::awaitable<void> close_after_drain(std::shared_ptr<Connection> conn, std::chrono::milliseconds budget) {
  if (conn->finished) co_return;
  if (!conn->done) conn->done.emplace();
  auto sleeping = support::sleep_for(budget);
  auto draining = support::with_cancellation(*conn->done, std::move(sleeping));
  auto drained = co_await std::move(draining);
  if (drained) conn->close();
}

void ServeShared::close_all() {
  std::lock_guard lock(mutex);
  for (auto& weak : live) {
    auto conn = weak.lock();
    // One that is not running yet sees its stop token (a child of the shutdown) first.
    if (!conn || !conn->strand) continue;
    auto budget = options.drain_budget;
    asio::post(*conn->strand, [conn, budget] {
      if (conn->idle.load()) {
        conn->close();
      } else {
        asio::co_spawn(*conn->strand, close_after_drain(conn, budget), asio::detached);
      }
    });
  }
}

void apply_headers(bhttp::fields& fields, const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers) fields.insert(name, value);
}

// The streaming end of a connection.
class ConnectionStream final : public ResponseStream {
 public:
  ConnectionStream(std::shared_ptr<Connection> conn, const Router& router, const Request& cors_request,
                   support::CancellationToken shutdown)
      : conn_(std::move(conn)), router_(router), cors_request_(cors_request), shutdown_(std::move(shutdown)) {}

  support::Awaitable<bool> open(StreamHead head) override {
    if (opened_ || gone_.is_cancelled()) co_return false;
    opened_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(head.status), 11};
    res.set(bhttp::field::content_type, head.content_type);
    apply_headers(res.base(), head.headers);
    std::vector<Header> cors;
    router_.add_cors_headers(cors_request_, cors);
    apply_headers(res.base(), cors);
    res.chunked(true);
    res.keep_alive(false);
    bhttp::response_serializer<bhttp::empty_body> serializer{res};
    conn_->expires_after(kWriteDeadline);
    auto writing = bhttp::async_write_header(conn_->stream, serializer, kTuple);
    auto [ec, n] = co_await std::move(writing);
    conn_->expires_never();
    if (ec) {
      gone_.cancel();
      co_return false;
    }
    // A read that ends tells that the client closed its side (or sent something we do not
    // expect on a stream); either way the stream is over. The read's handler only cancels
    // the token, so it needs no coroutine and no strand.
    conn_->stream.async_read_some(asio::buffer(&conn_->watch_byte, 1),
                                  [conn = conn_, gone = gone_](const boost::system::error_code&, std::size_t) {
                                    gone.cancel();
                                  });
    co_return true;
  }

  support::Awaitable<bool> send(std::string data) override {
    if (!opened_ || gone_.is_cancelled()) co_return false;
    if (data.empty()) co_return true;
    // A client that stops reading its stream is gone once a write waits past the deadline.
    conn_->expires_after(kWriteDeadline);
    auto writing = asio::async_write(conn_->stream, bhttp::make_chunk(asio::buffer(data)), kTuple);
    auto [ec, n] = co_await std::move(writing);
    conn_->expires_never();
    if (ec) {
      gone_.cancel();
      co_return false;
    }
    co_return true;
  }

  support::CancellationToken client_gone() const override { return gone_; }
  support::CancellationToken shutting_down() const override { return shutdown_; }

  bool opened() const { return opened_; }

  // Ends the chunked body.
  support::Awaitable<void> finish() {
    if (!opened_ || gone_.is_cancelled()) co_return;
    conn_->expires_after(kWriteDeadline);
    auto writing = asio::async_write(conn_->stream, bhttp::make_chunk_last(), kTuple);
    auto [ec, n] = co_await std::move(writing);
    conn_->expires_never();
    (void)ec;
  }

 private:
  std::shared_ptr<Connection> conn_;
  const Router& router_;
  const Request& cors_request_;
  support::CancellationToken shutdown_;
  support::CancellationToken gone_;
  bool opened_ = false;
};

Request to_request(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& header = parser.get();
  Request request;
  request.method = std::string(header.method_string());
  std::string_view target(header.target().data(), header.target().size());
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : header) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// Writes a reply whose body is shared with its holder: the head, then the body from where it
// is held, without a copy into the reply.
support::Awaitable<bool> write_shared_response(std::shared_ptr<Connection> conn, Response reply, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(reply.status), 11};
  if (reply.content_type) res.set(bhttp::field::content_type, *reply.content_type);
  apply_headers(res.base(), reply.headers);
  res.keep_alive(keep_alive);
  res.content_length(reply.shared_body->size());
  bhttp::response_serializer<bhttp::empty_body> serializer{res};
  conn->expires_after(kWriteDeadline);
  auto writing_head = bhttp::async_write_header(conn->stream, serializer, kTuple);
  auto [head_ec, head_n] = co_await std::move(writing_head);
  (void)head_n;
  if (head_ec) {
    conn->expires_never();
    co_return false;
  }
  auto writing_body = asio::async_write(conn->stream, asio::buffer(*reply.shared_body), kTuple);
  auto [body_ec, body_n] = co_await std::move(writing_body);
  (void)body_n;
  conn->expires_never();
  co_return !body_ec;
}

support::Awaitable<bool> write_response(std::shared_ptr<Connection> conn, Response reply, bool keep_alive) {
  if (reply.shared_body) {
    auto writing = write_shared_response(std::move(conn), std::move(reply), keep_alive);
    bool written = co_await std::move(writing);
    co_return written;
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
  if (reply.content_type) res.set(bhttp::field::content_type, *reply.content_type);
  apply_headers(res.base(), reply.headers);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  // 204 and 304 carry neither a body nor a length.
  if (reply.status != 204 && reply.status != 304) res.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> serializer{res};
  // Most replies fit in the socket's send buffer: written here at once, without a wait; the
  // rest of a larger one is written as the client reads it, under the write deadline.
  boost::system::error_code ec;
  while (!serializer.is_done() && !ec) bhttp::write_some(conn->stream, serializer, ec);
  if (serializer.is_done()) co_return true;
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  conn->expires_after(kWriteDeadline);
  auto writing = bhttp::async_write(conn->stream, serializer, kTuple);
  auto [write_ec, n] = co_await std::move(writing);
  conn->expires_never();
  co_return !write_ec;
}

// Discards what the client still sends after a refusal, for at most kDrainDeadline and
// kMaxDrainBytes, then lets the connection close.
support::Awaitable<void> drain_input(std::shared_ptr<Connection> conn) {
  boost::system::error_code ignored;
  conn->stream.shutdown(tcp::socket::shutdown_send, ignored);
  conn->expires_after(kDrainDeadline);
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (total < kMaxDrainBytes) {
    auto reading = conn->stream.async_read_some(asio::buffer(sink), kTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec) break;
    total += n;
  }
  conn->expires_never();
}

Response internal_error(std::string_view what) {
  return error_response(500, "internal_error", fmt::format("internal error: {}", what));
}

// The text of what a route threw; a cancellation (and anything that is no exception of the
// standard kind) goes on up.
std::string route_failure(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    return support::exception_text(e);
  } catch (const std::exception& e) {
    return support::exception_text(e);
  }
}

// The part of a request that its reply's CORS headers depend on.
Request cors_request_of(const Request& request) {
  Request cors;
  if (auto origin = request.header("origin")) cors.headers.emplace_back("origin", std::string(*origin));
  return cors;
}

// Runs a streaming route to its reply, or to the end of the stream it writes (then the reply
// is none). The route takes the request itself: only what the CORS headers of its reply or
// its stream's head depend on and the path for the log are kept beside it.
support::Awaitable<std::unique_ptr<Response>> run_stream_route(std::shared_ptr<ServeShared> shared,
                                                               std::shared_ptr<Connection> conn, const Route* route,
                                                               std::unique_ptr<Request> request) {
  const Router& router = *shared->router;
  const Request cors_request = cors_request_of(*request);
  std::string path = request->path;
  std::unique_ptr<Response> reply;
  std::string failure;
  try {
    auto stream = std::make_shared<ConnectionStream>(conn, router, cors_request, shared->shutdown);
    auto running = route->stream(router.state(), std::move(*request), stream);
    request.reset();
    auto answered = co_await std::move(running);
    if (stream->opened()) {
      auto finishing = stream->finish();
      co_await std::move(finishing);
      co_return nullptr;
    }
    reply = std::make_unique<Response>(answered ? std::move(*answered)
                                                : internal_error("stream route ended without a reply"));
  } catch (...) {
    failure = route_failure(std::current_exception());
  }
  if (!failure.empty()) {
    log::error(std::string(kServeTarget), "route handler failed", {{"path", path}, {"error", failure}});
    reply = std::make_unique<Response>(internal_error(failure));
  }
  router.add_cors_headers(cors_request, reply->headers);
  co_return reply;
}

// Runs the route of one request to its reply (the stream of a streaming route is written
// here); the reply is none when a stream was written.
support::Awaitable<std::optional<Response>> run_route(std::shared_ptr<ServeShared> shared,
                                                      std::shared_ptr<Connection> conn, const Route* route,
                                                      Request request) {
  if (route->stream) {
    auto streaming =
        run_stream_route(std::move(shared), std::move(conn), route, std::make_unique<Request>(std::move(request)));
    auto streamed = co_await std::move(streaming);
    if (!streamed) co_return std::nullopt;
    co_return std::move(*streamed);
  }
  const Router& router = *shared->router;
  std::optional<Response> reply;
  std::string failure;
  try {
    auto running = route->handler(router.state(), request);
    auto answered = co_await std::move(running);
    reply = std::move(answered);
  } catch (...) {
    failure = route_failure(std::current_exception());
  }
  if (!failure.empty()) {
    log::error(std::string(kServeTarget), "route handler failed", {{"path", request.path}, {"error", failure}});
    reply = internal_error(failure);
  }
  router.add_cors_headers(request, reply->headers);
  co_return reply;
}

Response target_too_long() { return error_response(414, "uri_too_long", "The request target is too long"); }

Response head_too_large() {
  return error_response(431, "request_header_too_large", "The request header fields are too large");
}

enum class LineRead { complete, too_long, failed };

// Reads until the buffer holds the whole request line (under `deadline`), so that a target
// past its limit is told from headers past theirs.
support::Awaitable<LineRead> read_request_line(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer,
                                            Clock::time_point deadline) {
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.data().size());
    auto end = seen.find('\n');
    if (end != std::string_view::npos) co_return end > kMaxRequestLineBytes ? LineRead::too_long : LineRead::complete;
    if (seen.size() > kMaxRequestLineBytes) co_return LineRead::too_long;
    conn->expires_at(deadline);
    auto reading = conn->stream.async_read_some(buffer.prepare(4096), kTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return LineRead::failed;
    buffer.commit(n);
  }
}

// Waits for the first byte of a kept-alive connection's next request; false when none came
// within kIdleKeepAlive (or the connection ended).
support::Awaitable<bool> await_next_request(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return true;
  conn->expires_after(kIdleKeepAlive);
  auto reading = conn->stream.async_read_some(buffer.prepare(4096), kTuple);
  auto [ec, n] = co_await std::move(reading);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Reads the rest of the body into the parser at no less than kMinBodyBytesPerSecond after
// kBodyGrace; the error of a failed read (body_limit when the body is too large).
support::Awaitable<boost::system::error_code> read_body(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer,
                                                        bhttp::request_parser<bhttp::string_body>& parser) {
  const auto started = Clock::now();
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    auto earned = std::chrono::milliseconds(received * 1000 / kMinBodyBytesPerSecond);
    conn->expires_at(started + kBodyGrace + earned);
    auto reading = bhttp::async_read_some(conn->stream, buffer, parser, kTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec) {
      conn->expires_never();
      co_return ec;
    }
    received += n;
  }
  conn->expires_never();
  co_return boost::system::error_code{};
}

// A stream route's request, read and routed, whose reply is left to the caller.
struct PendingStream {
  const Route* route = nullptr;
  Request request;
  bool keep_alive = false;
};

// Reads and answers the connection's requests until it is to close (none), or until a stream
// route is to run on a connection that has nothing more buffered: that request is handed
// back, so that the stream runs after this frame is gone, with the parser and the read
// buffer it holds. `first`: the connection has taken no request yet.
asio::awaitable<std::unique_ptr<PendingStream>> run_connection(std::shared_ptr<ServeShared> shared,
                                                               std::shared_ptr<Connection> conn, bool first) {
  beast::flat_buffer buffer;
  const Router& router = *shared->router;
  while (!conn->closed && !conn->stop.is_cancelled()) {
    conn->idle.store(true);
    if (!first) {
      auto waiting = await_next_request(conn, buffer);
      bool more = co_await std::move(waiting);
      if (!more || conn->stop.is_cancelled()) break;
    }
    first = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    // No limit while the header is read, so that every header arrives whatever length it
    // declares; the limit is applied below, before any of the body is kept.
    parser.body_limit(boost::none);
    // The head deadline counts from here, but is set only once a read has to wait: a head
    // that arrived whole is parsed from the buffer at once.
    const auto head_deadline = Clock::now() + kHeadDeadline;
    auto reading_line = read_request_line(conn, buffer, head_deadline);
    auto line = co_await std::move(reading_line);
    if (line == LineRead::failed) break;
    boost::system::error_code header_ec;
    if (line == LineRead::complete) {
      while (buffer.size() > 0 && !parser.is_header_done()) {
        const auto used = parser.put(buffer.data(), header_ec);
        buffer.consume(used);
        if (header_ec || used == 0) break;
      }
      if (header_ec == bhttp::error::need_more) header_ec = {};
      if (!header_ec && !parser.is_header_done()) {
        conn->expires_at(head_deadline);
        auto reading_header = bhttp::async_read_header(conn->stream, buffer, parser, kTuple);
        auto [read_ec, header_n] = co_await std::move(reading_header);
        header_ec = read_ec;
      }
    }
    conn->expires_never();
    if (line == LineRead::too_long || header_ec == bhttp::error::header_limit) {
      conn->idle.store(false);
      auto writing = write_response(conn, line == LineRead::too_long ? target_too_long() : head_too_large(), false);
      bool written = co_await std::move(writing);
      if (written) {
        auto draining = drain_input(conn);
        co_await std::move(draining);
      }
      break;
    }
    if (header_ec) break;
    conn->idle.store(false);
    Request request = to_request(parser);
    bool keep_alive = parser.get().keep_alive();
    const bool body_pending = !parser.is_done();

    // CORS, the token and the route decide from the head alone.
    std::optional<Response> reply;
    const Route* route = nullptr;
    if (parser.get().target().size() > kMaxTargetBytes) {
      reply = target_too_long();
    } else {
      auto matched = router.match(request);
      reply = std::move(matched.reply);
      route = matched.route;
    }
    bool refused_with_body = false;
    if (reply) {
      // Refused: the body (if any) is never read; the connection closes after the reply.
      if (body_pending) {
        keep_alive = false;
        refused_with_body = true;
      }
    } else {
      const auto declared = parser.content_length();
      parser.body_limit(kMaxBodyBytes);
      if (declared && *declared > kMaxBodyBytes) {
        request.body_too_large = true;
        keep_alive = false;
      } else if (body_pending) {
        auto expect = parser.get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          conn->expires_after(kWriteDeadline);
          auto continuing = asio::async_write(conn->stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
          auto [continue_ec, continue_n] = co_await std::move(continuing);
          conn->expires_never();
          if (continue_ec) break;
        }
        auto reading_body = read_body(conn, buffer, parser);
        auto body_ec = co_await std::move(reading_body);
        if (body_ec == bhttp::error::body_limit) {
          // The rest of the body is still on the wire: answer, then close.
          request.body_too_large = true;
          keep_alive = false;
        } else if (body_ec) {
          break;  // too slow, or gone
        }
      }
      if (!request.body_too_large) request.body = std::move(parser.get().body());
      refused_with_body = request.body_too_large;
      // A stream is the connection's last reply: nothing more is read for it, so what was
      // kept to read its request is freed for the stream's whole life.
      if (route->stream && buffer.size() == 0 && !refused_with_body) {
        co_return std::make_unique<PendingStream>(PendingStream{route, std::move(request), keep_alive});
      }
      auto running = run_route(shared, conn, route, std::move(request));
      reply = co_await std::move(running);
      if (!reply) break;  // a stream was written; it ends the connection
    }
    if (shared->shutdown.is_cancelled() || conn->stop.is_cancelled()) keep_alive = false;
    auto writing = write_response(conn, std::move(*reply), keep_alive);
    bool written = co_await std::move(writing);
    if (written && refused_with_body) {
      // The client may still be sending the body it was refused: take it in (bounded, and
      // dropped) so that it gets to read the refusal instead of a reset connection.
      auto draining = drain_input(conn);
      co_await std::move(draining);
    }
    if (!written || !keep_alive) break;
  }
  co_return nullptr;
}

// Serves one connection until it is to close, then gives its slot back; a stream route's
// request runs here, once the frame that read it is gone.
asio::awaitable<void> serve_connection(std::shared_ptr<ServeShared> shared, std::shared_ptr<Connection> conn) {
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(shared->mutex);
    conn->strand = executor;
  }
  try {
    bool first = true;
    for (;;) {
      auto reading = run_connection(shared, conn, first);
      auto pending = co_await std::move(reading);
      if (!pending) break;
      first = false;
      bool keep_alive = pending->keep_alive;
      const Route* route = pending->route;
      // The request goes to the route as it is, held on the heap meanwhile rather than in
      // this frame, which a stream keeps for its whole life.
      auto request = std::make_unique<Request>(std::move(pending->request));
      pending.reset();
      auto running = run_stream_route(shared, conn, route, std::move(request));
      auto reply = co_await std::move(running);
      if (!reply) break;  // a stream was written; it ends the connection
      keep_alive = keep_alive && !shared->shutdown.is_cancelled() && !conn->stop.is_cancelled();
      auto writing = write_response(conn, std::move(*reply), keep_alive);
      bool written = co_await std::move(writing);
      if (!written || !keep_alive || conn->closed || conn->stop.is_cancelled()) break;
    }
  } catch (...) {
  }
  conn->finish();
  support::SemaphorePermit slot;
  support::SemaphorePermit eviction;
  {
    std::lock_guard lock(shared->mutex);
    shared->live.erase(conn->place);
    slot = std::move(conn->slot);
    eviction = std::move(conn->eviction);
  }
  slot.release();
  eviction.release();
  shared->open.fetch_sub(1);
}

// Logs a failing accept at most once per kAcceptErrorLogInterval, with the number of
// failures left unlogged since the last line.
class AcceptErrorLog {
 public:
  void failed(const boost::system::error_code& ec) {
    auto now = Clock::now();
    if (logged_ && now - last_ < kAcceptErrorLogInterval) {
      ++suppressed_;
      return;
    }
    std::vector<log::Field> fields{{"error", error_text(ec)}};
    if (suppressed_ > 0) fields.push_back({"suppressed", std::to_string(suppressed_)});
    log::warn(std::string(kServeTarget), "failed to accept connection", std::move(fields));
    logged_ = true;
    last_ = now;
    suppressed_ = 0;
  }

 private:
  bool logged_ = false;
  Clock::time_point last_{};
  std::uint64_t suppressed_ = 0;
};

}  // namespace

struct Listener::Impl {
  explicit Impl(asio::any_io_executor executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
};

Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::string Listener::local_address() const {
  const auto& ep = impl_->endpoint;
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::uint16_t Listener::port() const { return impl_->endpoint.port(); }

bool Listener::loopback() const { return impl_->endpoint.address().is_loopback(); }

std::expected<Listener, std::string> bind_listener(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address syntax"));
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto port_text = address.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos ||
      (port = static_cast<unsigned>(std::stoul(std::string(port_text)))) > 65535) {
    return std::unexpected(std::string("invalid socket address syntax"));
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::unexpected(std::string("invalid socket address syntax"));
  auto* runtime = support::Runtime::ambient();
  if (!runtime) return std::unexpected(std::string("no runtime to serve on"));
  auto impl = std::make_unique<Listener::Impl>(runtime->executor());
  tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->endpoint = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(error_text(ec));
  return Listener(std::move(impl));
}

support::Awaitable<std::expected<void, std::string>> serve(std::shared_ptr<const Router> router, Listener listener,
                                                          ServeOptions options) {
  auto shared = std::make_shared<ServeShared>();
  shared->router = router;
  shared->options = options;
  const auto& life = router->state().actor.lifecycle();
  shared->shutdown = life ? life->shutdown_token() : support::CancellationToken{};
  if (options.shutdown) shared->shutdown = *options.shutdown;

  // The core's own graceful shutdown (turn joins, extension stops) runs beside the drain and
  // is awaited before serving ends.
  support::TaskHandle<void> graceful;
  bool has_graceful = true;
  std::optional<support::Awaitable<void>> core_graceful;
  if (!options.on_shutdown && life) core_graceful = life->graceful_shutdown();
  if (options.on_shutdown) {
    graceful = support::spawn_named("http graceful shutdown", options.on_shutdown());
  } else if (core_graceful) {
    graceful = support::spawn_named("http graceful shutdown", std::move(*core_graceful));
  } else {
    has_graceful = false;
  }

  // The accept is not raced against the shutdown one by one (a race costs two tasks per
  // connection, which a flood of connections makes felt): one watcher cancels the pending
  // accept instead. It runs on this coroutine's strand, so it never meets the loop half-way.
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener.impl_->acceptor));
  auto accepting_stop = shared->shutdown.child();
  auto stop_accepting = [](support::CancellationToken stop, std::shared_ptr<tcp::acceptor> a) -> asio::awaitable<void> {
    auto stopped = stop.cancelled();
    co_await std::move(stopped);
    boost::system::error_code ignored;
    a->cancel(ignored);
  };
  asio::co_spawn(co_await asio::this_coro::executor, stop_accepting(accepting_stop, acceptor), asio::detached);
  struct StopAccepting {
    support::CancellationToken token;
    ~StopAccepting() { token.cancel(); }
  } stop_guard{accepting_stop};
  std::optional<std::string> failure;  // accepting never fails serving as a whole
  const std::size_t cap = options.max_connections.value_or(connection_cap());
  support::AsyncSemaphore slots(cap);
  support::AsyncSemaphore evictions(std::clamp<std::size_t>(cap / kCapShareOfEvictions, 1, kMaxEvictionsInFlight));
  AcceptErrorLog accept_errors;
  while (!shared->shutdown.is_cancelled()) {
    auto accepting = acceptor->async_accept(kTuple);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
      if (ec == asio::error::operation_aborted || shared->shutdown.is_cancelled()) break;
      accept_errors.failed(ec);
      auto pausing = support::sleep_for(kAcceptErrorPause);
      co_await std::move(pausing);
      continue;
    }
    // At the cap the oldest connection that waits for a request gives up its slot; when
    // every connection is busy the new one waits (and the next ones wait in the listen
    // queue).
    auto permit = slots.try_acquire();
    while (!permit) {
      auto room = evictions.try_acquire();
      if (!room) {
        auto making_room = evictions.acquire();
        auto made_or_stopped = support::with_cancellation(shared->shutdown, std::move(making_room));
        auto made = co_await std::move(made_or_stopped);
        if (!made) break;
        room.emplace(std::move(*made));
        // A slot may have come free meanwhile.
        permit = slots.try_acquire();
        if (permit) break;
      }
      permit = shared->evict_oldest_waiting(room);
      if (permit) break;
      room.reset();
      auto acquiring = slots.acquire();
      auto acquired_or_stopped = support::with_cancellation(shared->shutdown, std::move(acquiring));
      auto acquired = co_await std::move(acquired_or_stopped);
      if (!acquired) break;
      permit.emplace(std::move(*acquired));
    }
    if (!permit) break;  // shutting down
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // For the replies written at once (write_response); the waiting operations are not
    // affected.
    socket.non_blocking(true, ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), shared->shutdown.child());
    {
      std::lock_guard lock(shared->mutex);
      conn->place = shared->live.insert(shared->live.end(), conn);
      conn->slot = std::move(*permit);
    }
    shared->open.fetch_add(1);
    // Detached on a strand of its own: the connection ends on its own, and at the latest when
    // shutdown closes it; it keeps no task state for a handle nobody holds.
    asio::co_spawn(asio::make_strand(acceptor->get_executor()), serve_connection(shared, conn), asio::detached);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
  shared->close_all();

  // Open requests finish within the drain budget (close_all closes them then); a little
  // slack lets the last writes complete.
  auto deadline = std::chrono::steady_clock::now() + options.drain_budget + std::chrono::seconds(1);
  while (shared->open.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    auto pausing = support::sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pausing);
  }
  if (has_graceful) {
    auto joining = graceful.join();
    auto joined = co_await std::move(joining);
    (void)joined;  // a failure was logged by the task itself
  }
  if (failure) co_return std::unexpected(*failure);
  co_return std::expected<void, std::string>{};
}

}  // namespace quorvane::http
