// The event fan-out: who gets the item itself and who a copy, pruning of closed
// subscribers with its log line and without a publication, and one delivery order for all
// subscribers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "support/event_fanout.hpp"

namespace quorvane::support {
namespace {

std::atomic<int> copies{0};

// Records whether an instance is a copy; counts every copy made.
struct Item {
  int value = 0;
  bool is_copy = false;
  explicit Item(int v) : value(v) {}
  Item(const Item& other) : value(other.value), is_copy(true) { ++copies; }
  Item(Item&&) noexcept = default;
  Item& operator=(const Item&) = delete;
  Item& operator=(Item&&) noexcept = default;
};

std::vector<std::string> drained_fields(log::CaptureSink& sink) {
  std::vector<std::string> dropped;
  for (const auto& r : sink.records()) {
    EXPECT_EQ(r.level, log::Level::debug);
    EXPECT_EQ(r.target, "quorvane_support::event_fanout");
    EXPECT_EQ(r.message, "removed closed event fanout subscribers");
    for (const auto& f : r.fields) {
      if (f.name == "dropped") dropped.push_back(f.value);
    }
  }
  return dropped;
}

TEST(EventFanout, NoSubscriberDropsTheItemAndOneSubscriberGetsItUncopied) {
  log::ScopedCapture capture;
  EventFanout<Item> fanout;
  copies = 0;
  fanout.publish(Item(1));
  EXPECT_TRUE(capture.sink().records().empty());
  auto rx = fanout.subscribe();
  fanout.publish(Item(2));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, 2);
  EXPECT_FALSE(got->is_copy);
  EXPECT_EQ(copies.load(), 0);
}

TEST(EventFanout, ClosedFirstSubscriberHandsTheItemOnAndIsPruned) {
  log::ScopedCapture capture;
  EventFanout<Item> fanout;
  auto first = fanout.subscribe();
  auto second = fanout.subscribe();
  auto third = fanout.subscribe();
  { auto gone = std::move(first); }
  copies = 0;
  fanout.publish(Item(7));
  auto a = second.try_recv();
  auto b = third.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->is_copy);  // the published item itself
  EXPECT_TRUE(b->is_copy);
  EXPECT_EQ(copies.load(), 2);  // the reserve and one copy of it
  EXPECT_EQ(fanout.subscriber_count(), 2u);
  EXPECT_EQ(drained_fields(capture.sink()), std::vector<std::string>{"1"});

  // With everyone gone one publish empties the list; the next logs nothing.
  capture.sink().clear();
  { auto gone = std::move(second); }
  { auto gone = std::move(third); }
  fanout.publish(Item(8));
  EXPECT_EQ(fanout.subscriber_count(), 0u);
  fanout.publish(Item(9));
  EXPECT_EQ(drained_fields(capture.sink()), std::vector<std::string>{"2"});
}

// Without any publication, a subscriber that left is removed by the next subscribe or by
// `drop_closed`, and the subscribers still there keep receiving.
TEST(EventFanout, LeftSubscribersGoWithoutAPublication) {
  EventFanout<Item> fanout;
  auto stays = fanout.subscribe();
  { auto gone = fanout.subscribe(); }
  auto late = fanout.subscribe();
  EXPECT_EQ(fanout.subscriber_count(), 2u);
  late.close();
  fanout.drop_closed();
  EXPECT_EQ(fanout.subscriber_count(), 1u);
  fanout.publish(Item(1));
  auto got = stays.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, 1);
}

TEST(EventFanout, SubscribersSeeOnlyLaterItemsAndAllInOneOrder) {
  EventFanout<int> fanout;
  auto early = fanout.subscribe();
  fanout.publish(1);
  auto late = fanout.subscribe();
  fanout.publish(2);
  EXPECT_EQ(early.try_recv().value(), 1);
  EXPECT_EQ(early.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().error(), AsyncError::empty);

  // Concurrent publishers: every subscriber receives the same interleaving.
  std::vector<Receiver<int>> subscribers;
  for (int i = 0; i < 3; ++i) subscribers.push_back(fanout.subscribe());
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&fanout, t] {
      for (int i = 0; i < 200; ++i) fanout.publish(t * 1000 + i);
    });
  }
  for (auto& p : publishers) p.join();
  std::vector<std::vector<int>> seen(subscribers.size());
  for (std::size_t s = 0; s < subscribers.size(); ++s) {
    while (auto item = subscribers[s].try_recv()) seen[s].push_back(*item);
  }
  ASSERT_EQ(seen[0].size(), 800u);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
}

}  // namespace
}  // namespace quorvane::support
