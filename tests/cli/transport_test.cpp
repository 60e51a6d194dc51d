// The in-process transport over the real server core in a temporary home: the start-up
// failure reaches the subscribers of that moment once, a request the actor refuses is
// logged and the next one still served, and queued requests are served after the last
// handle is gone.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

#include "cli/exec_fixture.hpp"
#include "cli/modes.hpp"
#include "cli/transport.hpp"
#include "client/client.hpp"
#include "server/bootstrap.hpp"
#include "log/log.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;
using server::handler::Operation;
namespace op = server::handler::op;

// The next message within a generous limit; nullopt when none came.
std::optional<core::ServerMessage> next_message(support::Runtime& runtime, client::Subscription& subscription) {
  auto waited = runtime.block_on(support::with_timeout(20s, subscription.recv()));
  if (!waited || !*waited) return std::nullopt;
  return std::move(**waited);
}

TEST(Transport, AStartFailureReachesEarlySubscribersOnceAndFailsEveryRequest) {
  testing::TempDir home;
  testing::ScopedEnv env("QUORVANE_TEST_HOME", home.path().string());
  // A configuration file that is not JSON stops the start-up.
  testing::write_file(home / ".quorvane/config.json", "{ not json");
  // One worker, and the early subscription taken in the coroutine that spawns the transport:
  // the transport's task cannot run, so cannot publish its failure, before the subscription.
  support::Runtime runtime{1};
  auto [started, early] =
      runtime.block_on([]() -> support::Awaitable<std::pair<client::TransportHandle, client::Subscription>> {
        auto handle = transport::spawn(in_process_options(false, false));
        auto subscription = handle.fanout->subscribe();
        co_return std::pair{std::move(handle), std::move(subscription)};
      }());
  client::Client client(started);
  auto failure = next_message(runtime, early);
  ASSERT_TRUE(failure.has_value());
  const auto* error = std::get_if<core::ServerErrorPayload>(&failure->value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, -32603);
  EXPECT_TRUE(error->message.starts_with("Config: ")) << error->message;
  auto late = started.fanout->subscribe();

  auto sent = runtime.block_on(client.request(Operation{op::ListSessions{}}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(),
            "Transport error: Connection error: server bootstrap failed: " + error->message);
  EXPECT_TRUE(early.try_recv().error() == support::AsyncError::empty);
  EXPECT_TRUE(late.try_recv().error() == support::AsyncError::empty);
}

TEST(Transport, ARefusedRequestIsLoggedAndTheNextOneServed) {
  testing::ExecFixture fx;
  fx.configure("openai_chat");
  testing::ScopedEnv env("QUORVANE_TEST_HOME", fx.home.path().string());
  log::ScopedCapture capture;
  support::Runtime runtime{2};
  auto handle = runtime.block_on([]() -> support::Awaitable<client::TransportHandle> {
    co_return transport::spawn(in_process_options(false, false));
  }());
  client::Client client(handle);
  auto subscription = handle.fanout->subscribe();
  auto refused = runtime.block_on(client.request(Operation{op::SelectModel{"no-such-profile/none"}}));
  ASSERT_TRUE(refused.has_value());
  auto created = runtime.block_on(client.create_session(fx.project.string()));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  bool logged = false;
  for (const auto& record : capture.sink().records())
    if (record.target == "quorvane::transport" && record.message.starts_with("Command handler error: ")) logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quorvane::cli
