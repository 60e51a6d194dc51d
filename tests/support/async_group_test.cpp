// Task groups and the counting semaphore under real threads: waiting for every child,
// stopping them together, and never more than N holders at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/async.hpp"

namespace quorvane::support {
namespace {

using namespace std::chrono_literals;

class AsyncGroupTest : public ::testing::Test {
 protected:
  Runtime runtime{4};
};

TEST_F(AsyncGroupTest, WaitAllCoversEveryChildIncludingLateOnesAndFailures) {
  std::atomic<int> done{0};
  auto result = runtime.block_on([](std::atomic<int>* count) -> Awaitable<int> {
    TaskGroup group;
    // An empty group is idle at once.
    co_await group.wait_all();
    std::vector<TaskHandle<int>> handles;
    for (int i = 1; i <= 5; ++i) {
      handles.push_back(group.spawn("call", [](int n, std::atomic<int>* c) -> Awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(5 * n));
        c->fetch_add(1);
        co_return n;
      }(i, count)));
    }
    // A child that panics ends like any other and does not stop its siblings.
    auto failing = group.spawn("broken", []() -> Awaitable<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }());
    // A child that spawns a further child into the same group before it ends.
    auto parent = group.spawn("parent", [](TaskGroup* g, std::atomic<int>* c) -> Awaitable<void> {
      co_await sleep_for(2ms);
      auto late = g->spawn("late", [](std::atomic<int>* c2) -> Awaitable<void> {
        co_await sleep_for(40ms);
        c2->fetch_add(100);
      }(c));
      (void)late;
    }(&group, count));
    co_await group.wait_all();
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(count->load(), 105);
    EXPECT_TRUE(failing.is_finished());
    auto failed = co_await failing.join();
    EXPECT_EQ(failed.error().kind, TaskFailure::panicked);
    int sum = 0;
    for (auto& h : handles) {
      EXPECT_TRUE(h.is_finished());
      auto joined = co_await h.join();
      sum += joined.value();
    }
    co_return sum;
  }(&done));
  EXPECT_EQ(result, 15);
}

TEST_F(AsyncGroupTest, CancelAllAbortsRunningChildrenAndRefusesLaterOnes) {
  auto outcome = runtime.block_on([]() -> Awaitable<bool> {
    CancellationToken turn;
    TaskGroup group(turn);
    std::vector<TaskHandle<void>> parked;
    for (int i = 0; i < 3; ++i) {
      parked.push_back(group.spawn("parked", []() -> Awaitable<void> { co_await sleep_for(1h); }()));
    }
    // A child that watches the group's token as a value.
    auto watcher = group.spawn("watcher", [](CancellationToken token) -> Awaitable<bool> {
      auto waited = co_await with_cancellation(token, sleep_for(1h));
      co_return !waited && waited.error() == AsyncError::cancelled;
    }(group.token().child()));
    co_await sleep_for(5ms);
    EXPECT_EQ(group.running(), 4u);
    group.cancel_all();
    auto idle = co_await with_timeout(5s, group.wait_all());
    EXPECT_TRUE(idle);
    for (auto& h : parked) {
      auto joined = co_await h.join();
      EXPECT_EQ(joined.error().kind, TaskFailure::cancelled);
    }
    EXPECT_TRUE(group.token().is_cancelled());
    EXPECT_FALSE(turn.is_cancelled());
    // After cancel_all a new child never runs.
    bool ran = false;
    auto late = group.spawn("late", [](bool* flag) -> Awaitable<void> {
      *flag = true;
      co_return;
    }(&ran));
    auto late_end = co_await late.join();
    EXPECT_EQ(late_end.error().kind, TaskFailure::cancelled);
    EXPECT_FALSE(ran);
    auto watched = co_await watcher.join();
    // The watcher was aborted or saw the token; either way it did not sleep an hour.
    co_return !watched || *watched;
  }());
  EXPECT_TRUE(outcome);

  // A parent token cancels the group's token (but aborting children is cancel_all's job).
  CancellationToken parent;
  TaskGroup group(parent);
  parent.cancel();
  EXPECT_TRUE(group.token().is_cancelled());
  EXPECT_FALSE(group.is_cancelled());
}

TEST_F(AsyncGroupTest, DroppingTheGroupAbortsItsChildren) {
  TaskHandle<void> child;
  {
    TaskGroup group;
    child = group.spawn("orphan", []() -> Awaitable<void> { co_await sleep_for(1h); }());
    runtime.block_on(sleep_for(5ms));
  }
  auto joined = runtime.block_on(with_timeout(5s, child.join()));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->error().kind, TaskFailure::cancelled);
}

TEST(AsyncGroupRuntime, GroupInAFrameDestroyedWithTheRuntimeIsReleased) {
  auto [tx, rx] = unbounded_queue<int>();
  {
    Runtime runtime(2);
    auto owner = spawn_named("owner", [](Receiver<int> inbox) -> Awaitable<void> {
      TaskGroup group;
      auto child = group.spawn("child", []() -> Awaitable<void> { co_await sleep_for(1h); }());
      (void)child;
      auto item = co_await inbox.recv();
      (void)item;
    }(std::move(rx)));
    runtime.block_on(sleep_for(5ms));
    EXPECT_FALSE(owner.is_finished());
  }
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(AsyncGroupTest, SemaphoreAdmitsAtMostNInArrivalOrder) {
  struct Probe {
    std::mutex mutex;
    int inside = 0;
    int peak = 0;
    std::vector<int> order;
  };
  // With three permits at most three hold one at once; with one permit the holders come
  // one after the other, so the order they record is the order of the grants.
  for (std::size_t permits : {3u, 1u}) {
    Probe probe;
    runtime.block_on([](Probe* p, std::size_t n_permits) -> Awaitable<void> {
      AsyncSemaphore limit(n_permits);
      TaskGroup group;
      for (int i = 0; i < 12; ++i) {
        auto h = group.spawn("limited", [](int n, AsyncSemaphore s, Probe* pr) -> Awaitable<void> {
          auto permit = co_await s.acquire();
          {
            std::lock_guard lock(pr->mutex);
            pr->order.push_back(n);
            pr->peak = std::max(pr->peak, ++pr->inside);
          }
          co_await sleep_for(3ms);
          {
            std::lock_guard lock(pr->mutex);
            --pr->inside;
          }
        }(i, limit, p));
        (void)h;
        // The next one arrives only once this one holds a permit or waits for one.
        for (int spin = 0; spin < 5000; ++spin) {
          std::size_t admitted = 0;
          {
            std::lock_guard lock(p->mutex);
            admitted = p->order.size();
          }
          if (admitted + limit.waiting() >= static_cast<std::size_t>(i + 1)) break;
          co_await sleep_for(1ms);
        }
      }
      co_await group.wait_all();
      EXPECT_EQ(limit.available(), n_permits);
    }(&probe, permits));
    EXPECT_EQ(probe.peak, static_cast<int>(permits));
    if (permits == 1) {
      std::vector<int> expected(12);
      for (int i = 0; i < 12; ++i) expected[i] = i;
      EXPECT_EQ(probe.order, expected);
    }
  }
}

TEST_F(AsyncGroupTest, SemaphoreSkipsAbandonedWaitersAndPermitsOutliveIt) {
  auto held = runtime.block_on([]() -> Awaitable<bool> {
    AsyncSemaphore limit(0);  // raised to one permit
    EXPECT_EQ(limit.available(), 1u);
    auto first = limit.try_acquire();
    EXPECT_TRUE(first && first->owns_permit());
    EXPECT_FALSE(limit.try_acquire());
    AsyncSemaphore copy = limit;  // copies share the permits
    EXPECT_FALSE(copy.try_acquire());
    // A waiter that gives up must not swallow the permit released after it left.
    auto gave_up = co_await with_timeout(5ms, limit.acquire());
    EXPECT_FALSE(gave_up);
    auto waiter = spawn_named("next", [](AsyncSemaphore* s) -> Awaitable<bool> {
      auto permit = co_await s->acquire();
      co_return permit.owns_permit();
    }(&limit));
    co_await sleep_for(5ms);
    first->release();
    auto got = co_await with_timeout(5s, waiter.join());
    EXPECT_TRUE(got && **got);
    // A permit held past the semaphore's end stays valid and releases safely.
    SemaphorePermit kept;
    {
      AsyncSemaphore short_lived(1);
      kept = co_await short_lived.acquire();
    }
    co_return kept.owns_permit();
  }());
  EXPECT_TRUE(held);
}

}  // namespace
}  // namespace quorvane::support
