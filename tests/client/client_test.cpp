// The client over a fake transport: requests wait for the bootstrap status and fail with
// the connection texts, create_session reads its subscription until the confirmation.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "client/fake_transport.hpp"
#include "support/async.hpp"

namespace quorvane::client {
namespace {

using server::handler::Operation;
using server::handler::op::Prompt;
using testing::FakeTransport;

Operation prompt(std::string text) { return Operation{Prompt{std::move(text), {}}}; }

// Sends `prompt(text)` on a task of its own, so that the test acts while the request waits.
auto request_in_background(Client client, std::string text) {
  return support::spawn_named(
      "request", [](Client c, std::string t) -> support::Awaitable<std::expected<void, ClientCallError>> {
        auto request = c.request(prompt(std::move(t)));
        auto sent = co_await std::move(request);
        co_return sent;
      }(std::move(client), std::move(text)));
}

class ClientTest : public ::testing::Test {
 protected:
  support::Runtime runtime{2};
};

TEST_F(ClientTest, ARequestMadeWhileStartingIsQueuedOnceTheCoreIsReady) {
  auto fake = FakeTransport::create();
  Client client(fake.handle);
  auto pending = request_in_background(client, "early");
  EXPECT_TRUE(fake.requests.try_recv().error() == support::AsyncError::empty);
  fake.status.send(BootstrapStatus::ready());
  auto result = runtime.block_on(pending.join()).value();
  EXPECT_TRUE(result.has_value());
  auto queued = fake.requests.try_recv();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(std::get<Prompt>(queued->value).text, "early");
}

TEST_F(ClientTest, ConnectionFailuresCarryTheirTexts) {
  // Start-up failed: every request fails at once and nothing is queued.
  {
    auto fake = FakeTransport::create();
    fake.status.send(BootstrapStatus::failed("Config: Invalid config: x"));
    Client client(fake.handle);
    for (int i = 0; i < 2; ++i) {
      auto sent = runtime.block_on(client.request(prompt("p")));
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().to_string(),
                "Transport error: Connection error: server bootstrap failed: Config: Invalid config: x");
    }
    EXPECT_TRUE(fake.requests.try_recv().error() == support::AsyncError::empty);
  }
  // The transport task ended before the core was ready.
  {
    auto fake = FakeTransport::create();
    Client client(fake.handle);
    auto pending = request_in_background(client, "p");
    { auto gone = std::move(fake.status); }
    auto sent = runtime.block_on(pending.join()).value();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().to_string(),
              "Transport error: Connection error: server task ended before bootstrap completed");
  }
  // Ready, then the task ended: the queue is closed. The status channel closing after Ready
  // changes nothing for the status check.
  {
    auto fake = FakeTransport::create();
    fake.status.send(BootstrapStatus::ready());
    { auto gone = std::move(fake.status); }
    fake.requests.close();
    Client client(fake.handle);
    auto sent = runtime.block_on(client.request(prompt("p")));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().to_string(), "Transport error: Connection error: server task ended");
  }
}

TEST_F(ClientTest, ErrorTexts) {
  std::string out;
  client_error_text(out, ClientCallError::server("boom"));
  EXPECT_EQ(out, "Server error: boom");
  EXPECT_EQ(ClientCallError::unexpected_response().to_string(), "Unexpected response from server");
  std::string buffer = "io: ";
  EXPECT_TRUE(write_stream_disconnected(buffer));
  EXPECT_EQ(buffer, "io: Stream disconnected");
}

// Plays the server's side of one create-session request: publishes `replies` once the
// request arrives.
support::Awaitable<void> answer_create(FakeTransport* fake, std::vector<core::ServerMessage> replies) {
  auto request = co_await fake->requests.recv();
  if (!request || !std::holds_alternative<server::handler::op::CreateSession>(request->value)) co_return;
  for (auto& reply : replies) fake->fanout->publish(std::move(reply));
}

TEST_F(ClientTest, CreateSessionEndsOnTheFirstConfirmationOrError) {
  struct Case {
    std::vector<core::ServerMessage> replies;
    std::expected<std::string, ClientCallError> expected;
  };
  std::vector<Case> cases;
  cases.push_back({{core::ServerMessage{core::SessionListPayload{}}, core::ServerMessage{core::StatusItemUpdatePayload{"a", "b"}},
                    testing::session_started("other"), testing::session_started("mine")},
                   std::string("other")});
  cases.push_back({{testing::error_message(-32603, "no"), testing::session_started("x")},
                   std::unexpected(ClientCallError::server("no"))});
  for (auto& c : cases) {
    auto fake = FakeTransport::create();
    fake.status.send(BootstrapStatus::ready());
    Client client(fake.handle);
    auto server = support::spawn_named("server", answer_create(&fake, std::move(c.replies)));
    auto created = runtime.block_on(client.create_session("."));
    EXPECT_EQ(created, c.expected);
    runtime.block_on(server.join());
  }
}

}  // namespace
}  // namespace quorvane::client
