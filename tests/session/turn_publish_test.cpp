// Turn event publication: live-only kinds, the ingress worker's order, retries and
// flushes, and the shared read model.
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "turn_fixture.hpp"

namespace quorvane::session {
namespace {

using namespace testing;

std::size_t count_logs(log::ScopedCapture& capture, log::Level level, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : capture.sink().records()) n += (r.level == level && r.message == message) ? 1 : 0;
  return n;
}

struct Worker {
  std::shared_ptr<TurnPublisher> publisher;
  std::shared_ptr<TurnEventSender> sender;
  support::TaskHandle<void> task;

  explicit Worker(Harness& h) : publisher(std::make_shared<TurnPublisher>(h.session, "t1")) {
    publisher->retry_step = std::chrono::milliseconds(1);
    auto queue = make_turn_event_queue();
    sender = std::move(queue.sender);
    task = support::spawn_named(h.runtime.executor(), "ingress",
                                run_ingress_worker(std::move(queue.receiver), std::move(queue.board), publisher));
  }
  void finish(Harness& h) {
    sender.reset();
    h.run(task.join()).value();
  }
};

TEST(TurnPublish, QueuedEventsAreStoredInOrderAndLiveOnlyKindsOnlyPublished) {
  Harness h;
  auto rx = h.session->subscribe();
  Worker w(h);
  w.sender->send(core::payload::Custom{"a", nlohmann::json::object()});
  w.sender->send(core::payload::ToolOutputDelta{"c", core::ToolOutputStream::stdout_stream, "x"});
  w.sender->send(core::payload::Custom{"b", nlohmann::json::object()});
  ASSERT_TRUE(h.run(w.sender->flush(support::CancellationToken{})));
  auto stored = h.stored();
  ASSERT_EQ(stored.size(), 3u);  // session_started and the two custom events
  EXPECT_EQ(std::get<core::payload::Custom>(stored[1].payload).name, "a");
  EXPECT_EQ(std::get<core::payload::Custom>(stored[2].payload).name, "b");
  auto live = drain(rx);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(kind(live[1]), "tool_output_delta");
  EXPECT_FALSE(live[1].seq);
  EXPECT_TRUE(live[2].seq);
  w.finish(h);
}

TEST(TurnPublish, RetriesStoreAQueuedEventOnceAndGiveUpAfterThreeAttempts) {
  for (int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    Harness h;
    log::ScopedCapture capture;
    auto rx = h.session->subscribe();
    Worker w(h);
    h.repo->fail_next_appends = failures;
    w.sender->send(core::payload::Custom{"a", nlohmann::json::object()});
    w.sender->send(core::payload::Custom{"b", nlohmann::json::object()});
    ASSERT_TRUE(h.run(w.sender->flush(support::CancellationToken{})));
    auto stored = h.stored();
    std::vector<std::string> types;
    for (std::size_t i = 1; i < stored.size(); ++i) types.push_back(std::get<core::payload::Custom>(stored[i].payload).name);
    if (failures == 2) {
      EXPECT_EQ(types, (std::vector<std::string>{"a", "b"}));
    } else {
      EXPECT_EQ(types, (std::vector<std::string>{"b"}));
      EXPECT_TRUE(capture.sink().contains(log::Level::error, "turn event ingress durable publish failed after retries"));
    }
    EXPECT_EQ(count_logs(capture, log::Level::warn, "turn event ingress durable publish failed, retrying"), 2u);
    auto live = drain(rx);
    auto notices = std::count_if(live.begin(), live.end(), [](const core::Event& e) { return kind(e) == "error_occurred"; });
    EXPECT_EQ(notices, failures);
    EXPECT_TRUE(w.publisher->error_reported());
    w.finish(h);
  }
}

TEST(TurnPublish, AnEventStoredBeforeAFailedModelLoadIsNotStoredAgain) {
  Harness h;
  Worker w(h);
  h.repo->fail_read_model = true;
  w.sender->send(core::payload::Custom{"once", nlohmann::json::object()});
  ASSERT_TRUE(h.run(w.sender->flush(support::CancellationToken{})));
  h.repo->fail_read_model = false;
  auto stored = h.stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(std::get<core::payload::Custom>(stored[1].payload).name, "once");
  // The turn's model is loaded afresh on the next read and holds the event.
  auto model = h.run(w.publisher->cached_read_model());
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)->latest_seq, 1u);
  w.finish(h);
}

TEST(TurnPublish, FlushWaitObservesCancellation) {
  Harness h;
  // A worker that never runs: the flush would wait for good.
  auto queue = make_turn_event_queue();
  TurnEventSender& sender = *queue.sender;
  support::CancellationToken token;
  token.cancel();
  auto flushed = h.run(sender.flush(token));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), support::AsyncError::cancelled);
  // With the worker gone there is nothing to wait for.
  queue.receiver.close();
  EXPECT_TRUE(h.run(sender.flush(support::CancellationToken{})));
}

TEST(TurnPublish, DurableEventsKeepTheSharedModelCurrentWithoutCopies) {
  Harness h;
  auto publisher = std::make_shared<TurnPublisher>(h.session, "t1");
  auto first = h.run(publisher->cached_read_model());
  ASSERT_TRUE(first);
  const auto* address = first->get();
  first->reset();
  ASSERT_TRUE(h.run(publisher->publish_durable(core::payload::UserMessage{"u", "hello", {}})));
  auto second = h.run(publisher->cached_read_model());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), address);  // folded in place: nobody held the older model
  EXPECT_EQ((*second)->messages.size(), 1u);

  // A reader holding the model keeps its view; the next append copies.
  ASSERT_TRUE(h.run(publisher->publish_durable(core::payload::UserMessage{"u2", "again", {}})));
  EXPECT_EQ((*second)->messages.size(), 1u);
  auto third = h.run(publisher->cached_read_model());
  EXPECT_EQ((*third)->messages.size(), 2u);

  // An event appended past the session is seen once the turn's view is invalidated.
  auto direct = core::Event::create("s1", std::nullopt, core::payload::UserMessage{"u3", "elsewhere", {}});
  ASSERT_TRUE(h.run(h.repo->append_event(direct)));
  h.run(publisher->invalidate_cached_read_model());
  auto fourth = h.run(publisher->cached_read_model());
  EXPECT_EQ((*fourth)->messages.size(), 3u);
}

TEST(TurnPublish, FailedAppendPublishesOnlyTheErrorNotice) {
  Harness h;
  auto rx = h.session->subscribe();
  auto publisher = std::make_shared<TurnPublisher>(h.session, "t1");
  h.repo->appends_left = 0;
  auto stored = h.run(publisher->publish_durable(core::payload::UserMessage{"u", "x", {}}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), "Storage error: IO error: disk full");
  auto live = drain(rx);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(std::get<core::payload::ErrorOccurred>(live[0].payload),
            (core::payload::ErrorOccurred{-32603, "Storage error: IO error: disk full", false}));
  EXPECT_TRUE(publisher->error_reported());
}

// A copy of the sender held past the turn (a background hook of it) keeps the worker from
// ending no longer: at the end marker it handles what came before and stops; later sends
// are refused.
TEST(TurnPublish, TheEndMarkerEndsTheWorkerWhateverCopiesOfTheSenderLive) {
  Harness h;
  Worker w(h);
  support::UnboundedSender<core::EventPayload> held = w.sender->events;
  w.sender->send(core::payload::Custom{"before", nlohmann::json::object()});
  w.sender->finish();
  w.finish(h);
  EXPECT_FALSE(held.send(core::payload::Custom{"after", nlohmann::json::object()}).has_value());
  auto stored = h.stored();
  ASSERT_EQ(stored.size(), 2u);  // session_started and the event sent before the end
  EXPECT_EQ(std::get<core::payload::Custom>(stored[1].payload).name, "before");
}

}  // namespace
}  // namespace quorvane::session
