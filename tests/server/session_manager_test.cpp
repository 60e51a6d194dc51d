// The live-session registry: single-flight loading, failed loads, creation, deletion and
// closing, model re-binding; and the event bus between a session and the client fan-out.
#include <gtest/gtest.h>

#include "server/server_event_bus.hpp"
#include "server/server_fixture.hpp"
#include "session/streaming_text.hpp"

namespace quorvane::server {
namespace {

using testing::ServerHarness;

support::Awaitable<std::vector<std::expected<SessionPtr, SessionManagerError>>> load_together(
    std::shared_ptr<SessionManager> manager, std::string id, int count) {
  std::vector<support::TaskHandle<std::expected<SessionPtr, SessionManagerError>>> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(support::spawn_named("load", manager->get_or_load(id)));
  std::vector<std::expected<SessionPtr, SessionManagerError>> results;
  for (auto& task : tasks) {
    auto joining = task.join();
    auto joined = co_await std::move(joining);
    results.push_back(std::move(*joined));
  }
  co_return results;
}

TEST(SessionManager, ConcurrentLoadsRegisterOneLiveSessionAndResumeOnce) {
  ServerHarness h;
  // Stored by someone else: not registered yet.
  ASSERT_TRUE(h.run(h.repo->create_session("s1", h.work.string(), "m", std::nullopt, std::nullopt, std::nullopt)));
  h.hooks->resume_delay = std::chrono::milliseconds(50);
  auto results = h.run(load_together(h.manager, "s1", 4));
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->get(), results[0]->get());
  }
  EXPECT_EQ(h.hooks->resumes.load(), 1);
  // Later loads take the found route: no second resume.
  auto again = h.run(h.manager->get_or_load("s1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), results[0]->get());
  EXPECT_EQ(h.hooks->resumes.load(), 1);
}

TEST(SessionManager, AFailedLoadOrResumeLeavesNoEntryAndTheNextCallRetries) {
  ServerHarness h;
  auto missing = h.run(h.manager->get_or_load("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Storage error: Session not found: nope");
  EXPECT_FALSE(h.manager->is_registered("nope"));

  ASSERT_TRUE(h.run(h.repo->create_session("s2", h.work.string(), "m", std::nullopt, std::nullopt, std::nullopt)));
  h.hooks->fail_resume = true;
  auto refused = h.run(h.manager->get_or_load("s2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Extension error: extension error: resume refused");
  EXPECT_FALSE(h.manager->is_registered("s2"));
  h.hooks->fail_resume = false;
  EXPECT_TRUE(h.run(h.manager->get_or_load("s2")));
  EXPECT_EQ(h.hooks->resumes.load(), 2);
}

TEST(SessionManager, CreatedSessionsAreFoundWithoutResumeAndDeletionHonoursTheShutdownHook) {
  ServerHarness h;
  auto created = h.run(h.manager->create_session(h.work.string()));
  ASSERT_TRUE(created);
  const std::string id = created->first->id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(core::payload_tag(created->second.payload), "session_started");
  EXPECT_EQ(h.hooks->starts.load(), 1);
  auto found = h.run(h.manager->get_or_load(id));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), created->first.get());
  EXPECT_EQ(h.hooks->resumes.load(), 0);

  h.hooks->fail_shutdown = true;
  auto refused = h.run(h.manager->delete_session(id));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(h.manager->is_registered(id));
  EXPECT_TRUE(h.run(h.manager->read_model(id)));
  h.hooks->fail_shutdown = false;
  ASSERT_TRUE(h.run(h.manager->delete_session(id)));
  EXPECT_FALSE(h.manager->is_registered(id));
  EXPECT_FALSE(h.run(h.manager->read_model(id)));
}

TEST(SessionManager, ModelChangesRebindEveryRegisteredSession) {
  ServerHarness h;
  auto id = h.create();
  auto session = *h.run(h.manager->get_or_load(id));
  auto other = std::make_shared<session::testing::ScriptedProvider>();
  session->bind_model(session::ModelBinding{"model-old", other, other});
  h.manager->apply_models_to_live_sessions();
  EXPECT_EQ(session->model_id(), "model-main");
  EXPECT_EQ(session->provider().get(), h.provider.get());
}

// The abort's note ends the interrupted message at once: a snapshot taken on the stream's
// reload request shows nothing still streaming.
TEST(ServerEventBus, AnAbortEndsTheStreamedMessage) {
  LiveMessageSlot slot;
  slot.apply(core::Event::create("s", std::string("t"), core::payload::AssistantMessageStarted{"m1"}));
  slot.apply(core::Event::create("s", std::string("t"), core::payload::AssistantTextDelta{"m1", "par"}));
  ASSERT_TRUE(slot.message);
  slot.apply(core::Event::create("s", std::string("t"), core::payload::TurnAbortedContext{}));
  EXPECT_FALSE(slot.message);
}

// The live record reads a streamed answer from the session's streaming text instead of
// copying its deltas; a delta the streaming text does not hold (published by someone else)
// is kept as it came, after the part read in place. Frozen at the end, the text reads the same.
TEST(ServerEventBus, TheLiveRecordReadsTheStreamingTextInPlace) {
  auto streaming = std::make_shared<session::StreamingText>();
  LiveMessageSlot slot;
  slot.streaming = streaming;
  auto apply = [&](core::EventPayload payload) { slot.apply(core::Event::create("s", std::string("t"), std::move(payload))); };
  streaming->start("m1");
  apply(core::payload::AssistantMessageStarted{"m1"});
  for (std::string piece : {"Hel", "lo"}) {
    streaming->append(piece);
    apply(core::payload::AssistantTextDelta{"m1", piece});
  }
  ASSERT_TRUE(slot.message);
  EXPECT_TRUE(slot.message->text.empty());
  EXPECT_EQ(slot.message->shared_text, 5u);
  apply(core::payload::AssistantTextDelta{"m1", "!"});
  EXPECT_EQ(slot.message->shared_text, 5u);
  core::SharedText frozen = streaming->finish();
  EXPECT_EQ(frozen, "Hello");
  EXPECT_EQ(streaming->prefix("m1", 5), "Hello");
  EXPECT_EQ(streaming->prefix("m2", 5), std::nullopt);
  // A piece that differs from what the streaming text holds at its place is not taken from it.
  EXPECT_FALSE(streaming->holds("m1", 3, "lp"));
  EXPECT_TRUE(streaming->holds("m1", 3, "lo"));
}

TEST(ServerEventBus, RepublishesInOrderAndKeepsTheStreamedMessage) {
  ServerHarness h;
  auto client = std::make_shared<ClientFanout>();
  auto bus = std::make_shared<ServerEventBus>(client);
  h.manager->set_event_bus(bus);
  auto id = h.create();
  auto subscriber = client->subscribe();
  auto session = *h.run(h.manager->get_or_load(id));
  EXPECT_TRUE(bus->is_running(id));

  // A delta before any start is published but starts no record.
  session->publish_transient(core::payload::AssistantTextDelta{"m0", "lost"}, std::nullopt);
  session->publish_transient(core::payload::AssistantMessageStarted{"m1"}, std::nullopt);
  session->publish_transient(core::payload::AssistantTextDelta{"m1", "Hel"}, std::nullopt);
  session->publish_transient(core::payload::AssistantTextDelta{"m1", "lo"}, std::nullopt);
  ASSERT_TRUE(ServerHarness::eventually([&] { return bus->peek_live_message(id).has_value() &&
                                                     bus->peek_live_message(id)->text == "Hello"; }));
  EXPECT_EQ(*bus->peek_live_message(id), (LiveMessageView{"m1", "Hello", std::nullopt}));
  session->publish_transient(core::payload::ThinkingDelta{"m1", "hmm"}, std::nullopt);
  ASSERT_TRUE(ServerHarness::eventually([&] { return bus->peek_live_message(id)->thinking.has_value(); }));
  session->publish_transient(core::payload::TurnCompleted{"stop"}, std::nullopt);
  ASSERT_TRUE(ServerHarness::eventually([&] { return !bus->peek_live_message(id).has_value(); }));

  std::vector<std::string> seen;
  while (auto m = subscriber.try_recv()) {
    seen.emplace_back(core::payload_tag(std::get<core::Event>(m->value).payload));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"assistant_text_delta", "assistant_message_started",
                                            "assistant_text_delta", "assistant_text_delta", "thinking_delta",
                                            "turn_completed"}));

  // One task per period between closes.
  bus->spawn(*session);
  EXPECT_EQ(session->live()->events.subscriber_count(), 1u);
  h.manager->close_session(id);
  EXPECT_FALSE(bus->is_running(id));
  bus->spawn(*session);
  EXPECT_EQ(session->live()->events.subscriber_count(), 2u);
}

}  // namespace
}  // namespace quorvane::server
