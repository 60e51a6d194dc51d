// The server over real sockets: keep-alive, the body limit, 100-continue, streams that end
// when the client goes or the server shuts down, and a drain that does not wait for an open
// stream.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/server.hpp"
#include "support/async/cancel.hpp"
#include "testing/http_client.hpp"
#include "http/router.hpp"

namespace quorvane::http {
namespace {

namespace qt = quorvane::testing;

struct Payload {
  std::string text;
};

}  // namespace
}  // namespace quorvane::http

template <>
struct quorvane::core::json::Record<quorvane::http::Payload> {
  static constexpr std::string_view name = "Payload";
  static constexpr auto fields = std::make_tuple(json::field("text", &quorvane::http::Payload::text));
};

namespace quorvane::http {
namespace {

constexpr std::string_view kServeToken = "serve-test-token-0123456789";

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Route> routes;
    routes.push_back(Route{"POST", "/api/echo",
                           [](HttpState, Request request) -> support::Awaitable<Response> {
                             auto body = read_json_body<Payload>(request);
                             if (!body) co_return std::move(body.error());
                             co_return json_text_response(std::to_string(body->text.size()));
                           },
                           {}});
    routes.push_back(Route{"GET", "/api/stream", {},
                           [this](HttpState state, Request request, std::shared_ptr<ResponseStream> stream) {
                             return stream_until_end(std::move(state), std::move(request), std::move(stream), &ends);
                           }});
    // A streaming route that answers instead of opening its stream (as an unknown session).
    routes.push_back(Route{"GET", "/api/refused-stream", {},
                           [](HttpState, Request, std::shared_ptr<ResponseStream>)
                               -> support::Awaitable<std::optional<Response>> {
                             co_return error_response(404, "session_not_found", "Session not found");
                           }});
    router = std::make_shared<const Router>(HttpState{}, std::string(kServeToken), allowed_origins(std::nullopt),
                                            std::move(routes));
    auto bound = runtime.block_on([]() -> support::Awaitable<std::expected<Listener, std::string>> {
      co_return bind_listener("127.0.0.1:0");
    }());
    ASSERT_TRUE(bound) << bound.error();
    port = bound->port();
    ServeOptions options;
    options.shutdown = shutdown;
    options.drain_budget = std::chrono::milliseconds(2000);
    options.on_shutdown = []() -> support::Awaitable<void> { co_return; };
    served = std::async(std::launch::async, [this, listener = std::make_shared<Listener>(std::move(*bound)),
                                             options]() mutable {
      return runtime.block_on(serve(router, std::move(*listener), options));
    });
  }
  void TearDown() override {
    shutdown.cancel();
    if (served.valid()) served.wait();
  }

  // Opens the stream, sends one event, and waits for the client to go or the server to stop.
  static support::Awaitable<std::optional<Response>> stream_until_end(HttpState, Request,
                                                                      std::shared_ptr<ResponseStream> stream,
                                                                      std::atomic<int>* ends) {
    auto opening = stream->open(StreamHead{});
    bool opened = co_await std::move(opening);
    if (!opened) co_return std::nullopt;
    auto sending = stream->send("data: hello\n\n");
    bool sent = co_await std::move(sending);
    (void)sent;
    auto gone_token = stream->client_gone();  // the coroutine below refers to this token
    auto gone = gone_token.cancelled();
    auto stopping = support::with_cancellation(stream->shutting_down(), std::move(gone));
    auto ended = co_await std::move(stopping);
    ends->fetch_add(ended ? 1 : 100);  // 1: the client went, 100: the server shut down
    co_return std::nullopt;
  }

  qt::HttpCall authorized(std::string method, std::string target, std::string body = {}) {
    qt::HttpCall call{std::move(method), std::move(target), {{"Authorization", "Bearer " + std::string(kServeToken)}},
                      std::move(body)};
    if (!call.body.empty()) call.headers.emplace_back("Content-Type", "application/json");
    return call;
  }

  support::Runtime runtime{4};
  support::CancellationToken shutdown;
  std::shared_ptr<const Router> router;
  std::uint16_t port = 0;
  std::atomic<int> ends{0};
  std::future<std::expected<void, std::string>> served;
};

TEST_F(ServeTest, KeepAliveCarriesSeveralRequestsAndBodyLimitIsEnforced) {
  qt::HttpConnection connection(port);
  for (int i = 0; i < 3; ++i) {
    auto reply = connection.send(authorized("POST", "/api/echo", R"({"text":"abc"})"));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "3");
  }
  // Four 4 MiB attachments in base64 fit; a body past the limit is refused as plain text.
  std::string big(22u * 1024u * 1024u, 'a');
  auto fits = qt::http_call(port, authorized("POST", "/api/echo", R"({"text":")" + big + R"("})"));
  EXPECT_EQ(fits.status, 200u);
  EXPECT_EQ(fits.body, std::to_string(big.size()));
  std::string huge(kMaxBodyBytes + 1, 'a');
  auto refused = qt::http_call(port, authorized("POST", "/api/echo", huge));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, kBodyTooLarge);
  // Without the token the size does not matter: the check comes first.
  auto call = authorized("POST", "/api/echo", huge);
  call.headers.erase(call.headers.begin());
  EXPECT_EQ(qt::http_call(port, call).status, 401u);
}

TEST_F(ServeTest, ExpectContinueIsAnswered) {
  qt::HttpConnection connection(port);
  std::string body = R"({"text":"hello"})";
  connection.write_raw("POST /api/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kServeToken) +
                       "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n");
  auto interim = connection.read_until("\r\n\r\n");
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue")) << interim;
  connection.write_raw(body);
  auto rest = connection.read_until("\r\n\r\n5");
  EXPECT_NE(rest.find("200 OK"), std::string::npos) << rest;
}

TEST_F(ServeTest, StreamEndsWhenClientGoes) {
  {
    qt::HttpConnection connection(port);
    connection.write_raw("GET /api/stream HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:5173\r\nAuthorization: Bearer " +
                         std::string(kServeToken) + "\r\n\r\n");
    auto head = connection.read_until("data: hello");
    EXPECT_NE(head.find("200 OK"), std::string::npos);
    EXPECT_NE(head.find("text/event-stream"), std::string::npos);
    EXPECT_NE(head.find("access-control-allow-origin: http://localhost:5173"), std::string::npos);
    EXPECT_NE(head.find("chunked"), std::string::npos);
    connection.close();
  }
  for (int i = 0; i < 200 && ends.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ends.load(), 1);
}

// A streaming route that answers with a reply leaves the connection kept alive: the reply
// carries the CORS headers of its request, and the next request on it is served.
TEST_F(ServeTest, StreamRouteThatRepliesKeepsTheConnectionForTheNextRequest) {
  qt::HttpConnection connection(port);
  auto call = authorized("GET", "/api/refused-stream");
  call.headers.emplace_back("Origin", "http://localhost:5173");
  auto refused = connection.send(call);
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.json()["code"], "session_not_found") << refused.body;
  EXPECT_EQ(refused.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_TRUE(refused.header("vary"));
  for (int i = 0; i < 2; ++i) {
    auto echoed = connection.send(authorized("POST", "/api/echo", R"({"text":"abcd"})"));
    EXPECT_EQ(echoed.status, 200u);
    EXPECT_EQ(echoed.body, "4");
  }
}

TEST_F(ServeTest, ShutdownEndsOpenStreamsAndIdleConnections) {
  qt::HttpConnection stream(port);
  stream.write_raw("GET /api/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kServeToken) + "\r\n\r\n");
  stream.read_until("data: hello");
  qt::HttpConnection idle(port);
  EXPECT_EQ(idle.send(authorized("POST", "/api/echo", R"({"text":""})")).status, 200u);

  auto started = std::chrono::steady_clock::now();
  shutdown.cancel();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_TRUE(served.get());
  EXPECT_EQ(ends.load(), 100);
  // The stream's chunked body was ended properly, and the idle connection was closed.
  EXPECT_NE(stream.read_until_close().find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(idle.read_until_close(), "");
  EXPECT_THROW(qt::http_call(port, authorized("GET", "/api/x")), std::exception);
}

// At the connection cap the oldest connection that waits for a request makes room for a new
// one; connections in the middle of a request are left alone.
TEST_F(ServeTest, AtTheCapTheOldestWaitingConnectionMakesRoom) {
  shutdown.cancel();
  served.wait();
  auto bound = runtime.block_on([]() -> support::Awaitable<std::expected<Listener, std::string>> {
    co_return bind_listener("127.0.0.1:0");
  }());
  ASSERT_TRUE(bound);
  port = bound->port();
  support::CancellationToken stop;
  ServeOptions options;
  options.shutdown = stop;
  options.drain_budget = std::chrono::milliseconds(2000);
  options.on_shutdown = []() -> support::Awaitable<void> { co_return; };
  options.max_connections = 4;
  auto serving = std::async(std::launch::async, [this, listener = std::make_shared<Listener>(std::move(*bound)),
                                                 options]() mutable {
    return runtime.block_on(serve(router, std::move(*listener), options));
  });
  // A stream in progress is busy; three connections only wait.
  qt::HttpConnection stream(port);
  stream.write_raw("GET /api/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kServeToken) + "\r\n\r\n");
  stream.read_until("data: hello");
  std::vector<std::unique_ptr<qt::HttpConnection>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<qt::HttpConnection>(port));
    waiting.back()->write_raw("GET /api/echo HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Each new connection stays open after its reply (kept alive, so waiting as well, but
  // newer than the three).
  std::vector<std::unique_ptr<qt::HttpConnection>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<qt::HttpConnection>(port));
    auto reply = kept.back()->send(authorized("POST", "/api/echo", R"({"text":"abc"})"));
    EXPECT_EQ(reply.status, 200u) << i;
  }
  // The three waiting ones were closed, oldest first; the stream is still open.
  for (auto& connection : waiting) EXPECT_EQ(connection->read_until_close(), "");
  EXPECT_EQ(ends.load(), 0);
  stop.cancel();
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace quorvane::http
