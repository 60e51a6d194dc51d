// The stream route's handler over a recording response stream: id and query checks before
// storage is touched, 404 for a session that cannot be read, the stream head, and the end
// of an open stream when the server shuts down.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/conversation/conversation_fixture.hpp"
#include "http/conversation/sse.hpp"
#include "http/routes/routes.hpp"
#include "server/session_manager.hpp"
#include "server/api/session_access.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"
#include "http/http.hpp"
#include "server/server_core.hpp"
#include "server/server_event_bus.hpp"

namespace quorvane::http {
namespace {

using namespace std::chrono_literals;

// Takes the place of the client connection and accepts all that is written. The mutex guards
// `head` and `chunks`, because the handler writes them on a runtime thread while a test thread may
// poll `count`. The tokens are public so that a test can cancel them.
class RecordingStream final : public ResponseStream {
 public:
  std::mutex mutex;
  std::optional<StreamHead> head;
  std::vector<std::string> chunks;
  support::CancellationToken gone;
  support::CancellationToken shutdown;

  support::Awaitable<bool> open(StreamHead h) override {
    // No suspension happens while the lock is held, so it is released on the thread that took it.
    std::lock_guard lock(mutex);
    head = std::move(h);
    co_return true;
  }
  support::Awaitable<bool> send(std::string data) override {
    std::lock_guard lock(mutex);
    chunks.push_back(std::move(data));
    co_return true;
  }
  support::CancellationToken client_gone() const override { return gone; }
  // Returned by value. A test cancels the member while the handler runs, so the copies must share
  // one cancelled state.
  support::CancellationToken shutting_down() const override { return shutdown; }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return chunks.size();
  }
};

// Members are destroyed in reverse order, so the fixture drops its core before the directory is
// removed, and the runtime goes last.
struct StreamRouteFixture {
  support::Runtime runtime{2};
  quorvane::testing::TempDir dir;
  std::shared_ptr<server::ServerCore> core = std::make_shared<server::ServerCore>();
  std::shared_ptr<server::ClientFanout> fanout = std::make_shared<server::ClientFanout>();

  StreamRouteFixture() {
    core->repository = storage::make_file_session_repository(dir / "projects");
    server::SessionManagerParts parts;
    // The manager gets the same repository as the core, so both see the session created below.
    parts.repository = core->repository;
    core->session_manager = std::make_shared<server::SessionManager>(std::move(parts));
    // The session exists but holds no events, which is why its cursor is "0" in the stream test.
    auto created =
        runtime.block_on(core->repository->create_session("s1", "/w", "m", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(created);
  }

  // Calls the handler directly, without a router, so the path parameter is filled in by hand. A
  // returned response means the request was refused; an empty result means the stream was opened
  // and has ended. The call blocks until then, so something must end an open stream.
  std::optional<Response> call(std::string path_id, std::string query, std::shared_ptr<RecordingStream> stream) {
    Request request;
    request.method = "GET";
    request.path = "/api/sessions/" + path_id + "/stream";
    request.params["id"] = path_id;
    request.query = std::move(query);
    auto routes = routes::stream_routes();
    EXPECT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].pattern, "/api/sessions/{id}/stream");
    return runtime.block_on(routes[0].stream(HttpState{server::handler::ActorHandle{}.with_sessions(server::make_session_access(*core)), fanout}, std::move(request), std::move(stream)));
  }
};

TEST(StreamRoute, RefusalsBeforeTheStreamOpens) {
  StreamRouteFixture f;
  struct Case {
    std::string id;
    std::string query;
    unsigned status;
    std::string body_part;
  };
  // The first id is refused for its form, the second request for its query although s1 exists, and
  // the third passes both checks but names no stored session.
  const Case cases[] = {
      {"../etc", "", 400, R"("code":"invalid_session_id")"},
      {"s1", "cursor=1&cursor=2", 400, "duplicate field `cursor`"},
      {"nope", "cursor=3", 404, R"({"code":"session_not_found","message":"Session not found"})"},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<RecordingStream>();
    auto reply = f.call(c.id, c.query, stream);
    ASSERT_TRUE(reply) << c.id;
    EXPECT_EQ(reply->status, c.status) << c.id;
    EXPECT_NE(reply->body.find(c.body_part), std::string::npos) << reply->body;
    // An unset head proves that `open` was not called before the refusal.
    EXPECT_FALSE(stream->head) << c.id;
  }
}

TEST(StreamRoute, OpensTheEventStreamAndEndsOnShutdown) {
  StreamRouteFixture f;
  auto stream = std::make_shared<RecordingStream>();
  // The call below blocks while the stream is open, so another thread cancels it after the first
  // chunk. After five seconds it cancels anyway, and the test fails on its checks instead of
  // hanging.
  std::thread stopper([&] {
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (stream->count() < 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    stream->shutdown.cancel();
  });
  // "%2B7" is a percent-escaped plus sign: cursor +7, valid, nothing stored after it.
  // "+7" decodes to " 7", which is refused.
  auto reply = f.call("s1", "cursor=+7", stream);
  // After the join no other thread uses the stream, so its fields are read without the lock.
  stopper.join();
  EXPECT_FALSE(reply);
  ASSERT_TRUE(stream->head);
  EXPECT_EQ(stream->head->status, 200u);
  EXPECT_EQ(stream->head->content_type, "text/event-stream");
  ASSERT_EQ(stream->head->headers.size(), 1u);
  EXPECT_EQ(stream->head->headers[0], (Header{"cache-control", "no-cache"}));
  // At least one and not exactly one, since more may be written before the cancel arrives.
  ASSERT_GE(stream->chunks.size(), 1u);
  EXPECT_EQ(conversation::testing::event_data(stream->chunks[0]),
            R"({"sessionId":"s1","cursor":{"value":"0"},"delta":{"kind":"rehydrateRequired"}})");

  auto plain = std::make_shared<RecordingStream>();
  // Cancelled before the call, so this stream ends without a helper thread.
  plain->shutdown.cancel();
  auto escaped = f.call("s1", "cursor=%2B7", plain);
  EXPECT_FALSE(escaped);
  EXPECT_TRUE(plain->head);
  // The cursor was accepted, so no request to reload is written.
  EXPECT_TRUE(plain->chunks.empty());
}

}  // namespace
}  // namespace quorvane::http
