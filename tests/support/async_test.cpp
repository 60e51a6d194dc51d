// The async toolkit under real threads: cancellation reaching parked tasks, task failures
// and their log lines, FIFO locking, queue and one-shot closing rules, the blocking pool's
// threads and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "support/async.hpp"

namespace quorvane::support {
namespace {

using namespace std::chrono_literals;

// Polls `done` from a coroutine until it holds (or a generous limit passes).
template <class Pred>
Awaitable<bool> eventually(Pred done) {
  // The check comes before the sleep, so a condition that already holds returns at once, while one
  // that never holds costs 2000 sleeps of 1ms, about two seconds or more.
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    co_await sleep_for(1ms);
  }
  // One more check after the last sleep, so a condition that came true during it still counts.
  co_return done();
}

class AsyncTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no two tests share a runtime. The locals of
  // a test body are destroyed before this member, so a task given a pointer to such a local has to
  // be finished before the body returns.
  Runtime runtime{4};
};

TEST_F(AsyncTest, CancellingATurnTokenReachesACallWaitingOnIt) {
  CancellationToken turn;
  // Made before the cancel, so the cancellation has to travel from the parent to a child that
  // exists already.
  CancellationToken call = turn.child();
  // The sending end stays in this scope until the test ends, so the receive cannot end merely
  // because the senders are gone.
  auto [tx, rx] = unbounded_queue<int>();
  // The coroutine lambda takes its state as parameters, not captures. Parameters are moved into
  // the coroutine frame, while captures would live in the lambda object, which is gone at the end
  // of this statement, long before the task resumes.
  auto task = spawn_named("call", [](CancellationToken token, Receiver<int> inbox) -> Awaitable<int> {
    auto next = co_await with_cancellation(token, inbox.recv());
    // The result codes keep the outcomes apart: 1 for a receive that ended first, 2 for a
    // cancellation, 3 for another error.
    co_return next ? 1 : (next.error() == AsyncError::cancelled ? 2 : 3);
  }(call, std::move(rx)));

  auto outcome = runtime.block_on([](CancellationToken parent, TaskHandle<int> handle) -> Awaitable<int> {
    // Gives the task time to park in its receive. An earlier cancel would also yield 2, but
    // through the path where the work is never started.
    co_await sleep_for(20ms);
    // This is a copy of the test's token, and cancelling it counts for the original too, as the
    // checks after the join show.
    parent.cancel();
    auto joined = co_await handle.join();
    co_return joined.value();
  }(turn, std::move(task)));
  EXPECT_EQ(outcome, 2);
  EXPECT_TRUE(call.is_cancelled());
  // A token made after the parent was cancelled starts cancelled; a child never cancels
  // its parent.
  EXPECT_TRUE(turn.child().is_cancelled());
  CancellationToken root;
  root.child().cancel();
  EXPECT_FALSE(root.is_cancelled());
  // Work raced against an already cancelled token is not started at all.
  bool started = false;
  auto refused = runtime.block_on([](CancellationToken token, bool* flag) -> Awaitable<std::expected<void, AsyncError>> {
    // Calling the lambda only creates the coroutine, and its body waits until something awaits it.
    // The flag is set before the first suspension, so even the briefest start would be seen.
    auto work = [](bool* f) -> Awaitable<void> {
      *f = true;
      co_await sleep_for(1h);
    }(flag);
    auto result = co_await with_cancellation(token, std::move(work));
    co_return result;
  }(turn.child(), &started));
  EXPECT_EQ(refused.error(), AsyncError::cancelled);
  EXPECT_FALSE(started);
  // The queue is still intact after the abandoned receive.
  (void)tx;
}

TEST_F(AsyncTest, PanickingTaskIsLoggedAndJoinsAsPanicked) {
  // Installed before the spawn, so that the failure's log line cannot be written before anyone
  // captures it.
  log::ScopedCapture capture;
  auto handle = spawn_named("indexer", []() -> Awaitable<int> {
    // The task suspends once before it throws, so the exception leaves a resumed coroutine and not
    // its first run.
    co_await sleep_for(1ms);
    throw std::runtime_error("index corrupt");
  }());
  // Joining leaves the handle usable, which the check of is_finished below depends on.
  auto joined = runtime.block_on(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, TaskFailure::panicked);
  EXPECT_EQ(joined.error().message(), "task 'indexer' panicked: index corrupt");
  EXPECT_TRUE(handle.is_finished());
  ASSERT_TRUE(capture.sink().contains(log::Level::error, "background task panicked", "quorvane_support::task"));
  auto records = capture.sink().records();
  // Exactly one record: the failure is logged once, and joining the failed task adds no second
  // line. This check and the next also protect the indexing below.
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].name, "task");
  EXPECT_EQ(records[0].fields[0].value, "indexer");
  EXPECT_EQ(records[0].fields[1].value, "index corrupt");
}

TEST_F(AsyncTest, AbortStopsATaskParkedOnAnyWaitAndLogsCancelled) {
  log::ScopedCapture capture;
  auto [tx, rx] = unbounded_queue<int>();
  AsyncMutex mutex;
  // Held through the whole abort, so the locker task has to queue and cannot finish by itself.
  auto held = mutex.try_lock();
  auto on_queue = spawn_named("queue waiter", [](Receiver<int> inbox) -> Awaitable<void> {
    auto item = co_await inbox.recv();
    (void)item;
  }(std::move(rx)));
  auto on_timer = spawn_named("sleeper", []() -> Awaitable<void> { co_await sleep_for(1h); }());
  auto on_lock = spawn_named("locker", [](AsyncMutex* m) -> Awaitable<void> {
    auto guard = co_await m->lock();
    (void)guard;
  }(&mutex));
  // An aborted race is an abort, not a time-out or a cancellation result, even when its
  // timer or token side is the first to stop.
  CancellationToken never;
  auto on_timeout = spawn_named("timed racer", [](CancellationToken token) -> Awaitable<void> {
    // Neither side can end during the test: the token is never cancelled and the timer runs for an
    // hour. Only the abort can stop this race.
    auto racing = with_timeout(1h, token.cancelled());
    auto raced = co_await std::move(racing);
    (void)raced;
  }(never));
  auto on_token = spawn_named("token racer", [](CancellationToken token) -> Awaitable<void> {
    auto racing = with_cancellation(token, sleep_for(1h));
    auto raced = co_await std::move(racing);
    (void)raced;
  }(never));
  std::vector<TaskHandle<void>> tasks;
  // The list holds pointers because the elements of an initializer list are const, and the handles
  // have to be moved out into the vector.
  for (auto* task : {&on_queue, &on_timer, &on_lock, &on_timeout, &on_token}) tasks.push_back(std::move(*task));

  runtime.block_on([](std::vector<TaskHandle<void>> tasks, AsyncMutex* m) -> Awaitable<void> {
    // The mutex can report its waiter, so this wait is exact; the other tasks offer no such probe
    // here and get a plain pause below.
    bool parked = co_await eventually([m] { return m->waiting() == 1; });
    EXPECT_TRUE(parked);
    co_await sleep_for(10ms);  // the racers are parked too
    // Every task is aborted before the first join, so none of the joins waits for a task that has
    // not been told to stop.
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) {
      auto joined = co_await task.join();
      // The error is read only when the join failed, thanks to the short circuit. The kind has to
      // be cancelled even for the two racers, whose own results could have been a time-out or a
      // cancellation.
      EXPECT_TRUE(!joined && joined.error().kind == TaskFailure::cancelled) << task.name();
    }
  }(std::move(tasks), &mutex));

  auto records = capture.sink().records();
  EXPECT_EQ(records.size(), 5u);
  for (const auto& r : records) EXPECT_EQ(r.message, "background task cancelled");
  // The receive end went away with the aborted task; the abandoned lock waiter is skipped.
  EXPECT_TRUE(tx.is_closed());
  // If the unlock handed the mutex to the aborted waiter, nobody would release it again and the
  // next try_lock would fail.
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncTest, MutexServesWaitersInArrivalOrderSkippingAbandonedOnes) {
  AsyncMutex mutex;
  // The record has its own plain mutex, so that writing it does not depend on the lock being
  // tested.
  std::mutex order_mutex;
  std::vector<int> order;
  runtime.block_on([](AsyncMutex* m, std::mutex* om, std::vector<int>* out) -> Awaitable<void> {
    // Taken before any waiter is spawned, which forces all six to queue.
    auto first = co_await m->lock();
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 6; ++i) {
      tasks.push_back(spawn_named("waiter", [](AsyncMutex* m, std::mutex* om, std::vector<int>* out,
                                               int id) -> Awaitable<void> {
        auto guard = co_await m->lock();
        {
          std::lock_guard lock(*om);
          out->push_back(id);
        }
        co_await sleep_for(1ms);
      }(m, om, out, i)));
      std::size_t expected = static_cast<std::size_t>(i) + 1;
      // Each waiter must be seen in the queue before the next is spawned: the count goes from 1
      // for id 0 to 6 for id 5. Without this step the tasks could reach the lock in any order on
      // their threads, and the ids would say nothing about arrival.
      bool queued = co_await eventually([m, expected] { return m->waiting() == expected; });
      EXPECT_TRUE(queued);
    }
    EXPECT_FALSE(m->try_lock().has_value());  // never jumps the queue
    // The aborted waiter sits in the middle of the queue, with others before and behind it. It is
    // joined before the unlock, so the abort is complete when the lock starts to move on.
    tasks[2].abort();
    auto aborted = co_await tasks[2].join();
    EXPECT_FALSE(aborted);
    first.unlock();
    for (int i = 0; i < 6; ++i) {
      // This task was joined above, right after its abort.
      if (i == 2) continue;
      auto joined = co_await tasks[i].join();
      EXPECT_TRUE(joined);
    }
  }(&mutex, &order_mutex, &order));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncTest, RwLockSharesReadersAndKeepsArrivalOrderBehindAWriter) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  std::atomic<int> stage{0};
  // Two read guards are still held, so the writer can only queue.
  auto writer = spawn_named("writer", [](AsyncRwLock* l, std::atomic<int>* s) -> Awaitable<void> {
    auto guard = co_await l->write();
    s->store(1);
    co_await sleep_for(5ms);
    s->store(2);
  }(&lock, &stage));
  runtime.block_on([](AsyncRwLock* l, std::atomic<int>* s) -> Awaitable<void> {
    // While no writer is queued the try succeeds, and its guard is a temporary that is released at
    // once, so the polling itself never keeps the writer out.
    bool blocked = co_await eventually([l] { return !l->try_read().has_value(); });
    EXPECT_TRUE(blocked);  // a queued writer holds back new readers
    co_return;
  }(&lock, &stage));
  // Both read guards have to go before the writer can enter.
  r1.reset();
  r2.reset();
  auto seen = runtime.block_on([](AsyncRwLock* l, std::atomic<int>* s) -> Awaitable<int> {
    auto guard = co_await l->read();
    // Read while the guard is held: 0 would mean that the reader overtook the writer, and 1 that
    // it got in during the write, between the two stores.
    co_return s->load();
  }(&lock, &stage));
  EXPECT_EQ(seen, 2);  // the reader came after the writer, so it saw the finished write
  auto joined = runtime.block_on(writer.join());
  EXPECT_TRUE(joined);
}

TEST_F(AsyncTest, QueueReportsReceiverGoneAndEndsWhenSendersAreGone) {
  {
    auto [tx, rx] = unbounded_queue<std::string>();
    // A second sender on the same queue: the loss of the receiver has to show on both.
    auto copy = tx;
    ASSERT_TRUE(tx.send("a"));
    ASSERT_TRUE(copy.send("b"));
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // The block above moves the receiver into a local that dies at the closing brace. The tests
    // use this form to drop one end of a channel at a chosen point.
    auto refused = tx.send("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, AsyncError::receiver_gone);
    // The refused item comes back inside the error, so the caller does not lose it.
    EXPECT_EQ(refused.error().value, "c");
    EXPECT_TRUE(copy.is_closed());
    EXPECT_EQ(to_string(AsyncError::receiver_gone), "receiver gone");
  }
  auto drained = runtime.block_on([]() -> Awaitable<std::vector<std::string>> {
    auto [tx, rx] = unbounded_queue<std::string>();
    std::vector<std::string> got;
    // The task owns the only sender, so the queue ends once the coroutine is done and its
    // parameters are destroyed.
    auto producer = spawn_named("producer", [](UnboundedSender<std::string> out) -> Awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await sleep_for(1ms);
        out.send(std::to_string(i));
      }
    }(std::move(tx)));
    for (;;) {
      auto item = co_await rx.recv();
      // An empty optional means that the senders are gone and nothing is left in the buffer, so
      // the loop needs no count of the items.
      if (!item) break;
      got.push_back(*item);
    }
    auto last = rx.try_recv();
    // A finished queue answers disconnected, while one that merely has nothing yet, as further
    // down, answers empty.
    EXPECT_EQ(last.error(), AsyncError::disconnected);
    co_return got;
  }());
  EXPECT_EQ(drained, (std::vector<std::string>{"0", "1", "2"}));

  auto [tx, rx] = unbounded_queue<int>();
  EXPECT_EQ(rx.try_recv().error(), AsyncError::empty);
  // A sender can wait for the receiver to go away.
  auto watcher = spawn_named("watcher", [](UnboundedSender<int> s) -> Awaitable<void> { co_await s.closed(); }(tx));
  // Closes the queue while the receiver object lives on. Nothing makes sure that the watcher is
  // parked by now, so its wait has to end even if it begins after the close.
  rx.close();
  EXPECT_TRUE(runtime.block_on(watcher.join()));
}

// A receiver that forwards to a sink: what was buffered first, then each item as it is sent,
// in order; the sink can close the queue, and it hears when every sender is gone.
TEST_F(AsyncTest, QueueForwardsToASinkThatCanCloseIt) {
  struct Sink : QueueSink<std::string> {
    std::vector<std::string> got;
    bool ended_seen = false;
    bool take(std::string& item) override {
      got.push_back(item);
      // The return value says whether to go on. The item "stop" is recorded first and only then
      // closes the queue, so it still appears in the result.
      return item != "stop";
    }
    void ended() override { ended_seen = true; }
  };
  {
    auto [tx, rx] = unbounded_queue<std::string>();
    ASSERT_TRUE(tx.send("a"));
    ASSERT_TRUE(tx.send("b"));
    auto sink = std::make_shared<Sink>();
    rx.forward_to(sink);
    ASSERT_TRUE(tx.send("c"));
    // This send succeeds although it closes the queue, because the sink did take the item; the
    // refusal starts with the next one.
    ASSERT_TRUE(tx.send("stop"));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send("d").error().reason, AsyncError::receiver_gone);
    // Read with no wait or lock: each item reached the sink inside the call that forwarded or sent
    // it, on this thread.
    EXPECT_EQ(sink->got, (std::vector<std::string>{"a", "b", "c", "stop"}));
    // The sink closed the queue itself, so it is not told of an end; that call is for senders that
    // leave.
    EXPECT_FALSE(sink->ended_seen);
  }
  {
    auto [tx, rx] = unbounded_queue<std::string>();
    auto sink = std::make_shared<Sink>();
    rx.forward_to(sink);
    ASSERT_TRUE(tx.send("a"));
    { auto gone = std::move(tx); }
    // Checked right after the last sender is dropped, so the sink must hear of the end within that
    // drop.
    EXPECT_TRUE(sink->ended_seen);
    EXPECT_EQ(sink->got, (std::vector<std::string>{"a"}));
  }
  {
    // Forwarded after the senders left: the buffered items, then the end at once.
    auto [tx, rx] = unbounded_queue<std::string>();
    ASSERT_TRUE(tx.send("a"));
    { auto gone = std::move(tx); }
    auto sink = std::make_shared<Sink>();
    rx.forward_to(sink);
    EXPECT_EQ(sink->got, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(sink->ended_seen);
  }
}

// A wait with a deadline tells a wake from the deadline, and a wait cancelled from outside
// still unwinds.
TEST_F(AsyncTest, WaitUntilTellsAWakeFromItsDeadline) {
  using detail::Waiter;
  auto wait = [](std::shared_ptr<Waiter> waiter, std::chrono::steady_clock::duration within) -> Awaitable<bool> {
    // The deadline is computed when the coroutine first runs, not when the lambda is called, so a
    // delay before awaiting it does not shorten the wait.
    co_return co_await Waiter::wait_until(waiter, [] {}, std::chrono::steady_clock::now() + within);
  };
  EXPECT_FALSE(runtime.block_on(wait(std::make_shared<Waiter>(), 5ms)));

  // The waking thread and the waiting coroutine each hold a share, so the waiter outlives
  // whichever of them finishes first.
  auto woken = std::make_shared<Waiter>();
  std::thread waker([woken] {
    std::this_thread::sleep_for(5ms);
    woken->wake();
  });
  EXPECT_TRUE(runtime.block_on(wait(woken, 10s)));
  // A std::thread that is destroyed while still joinable ends the program, so the join is
  // required.
  waker.join();

  // The outer limit of 5ms cuts a wait that has 10s of its own. The result is the time-out error;
  // had the inner deadline passed, it would be a value holding false.
  auto cut = runtime.block_on(with_timeout(5ms, wait(std::make_shared<Waiter>(), 10s)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), AsyncError::timed_out);
}

// The queues' buffer: first in, first out through growth and draining, and a removal that
// keeps the order of the rest.
TEST(AsyncFifo, KeepsOrderThroughDrainingAndRemoval) {
  Fifo<int> fifo;
  EXPECT_TRUE(fifo.empty());
  int next_in = 0;
  int next_out = 0;
  // Each round adds 40 and takes 30, so the buffer never runs dry between rounds. After five
  // rounds 200 went in and 150 came out, which leaves the 50 values from 150 to 199.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 40; ++i) fifo.push_back(next_in++);
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(fifo.front(), next_out++);
      fifo.pop_front();
    }
  }
  EXPECT_EQ(fifo.size(), 50u);
  // Drops the even half, leaving the 25 odd values from 151 to 199 in their old order.
  fifo.erase_if([](int v) { return v % 2 == 0; });
  std::vector<int> rest(fifo.begin(), fifo.end());
  std::vector<int> expected;
  for (int v = next_out; v < next_in; ++v) {
    if (v % 2 != 0) expected.push_back(v);
  }
  EXPECT_EQ(rest, expected);
  Fifo<int> other;
  other.swap(fifo);
  EXPECT_TRUE(fifo.empty());
  EXPECT_EQ(other.size(), expected.size());
  while (!other.empty()) other.pop_front();
  // A buffer that was drained to empty has to accept and return items again.
  other.push_back(7);
  EXPECT_EQ(other.front(), 7);
}

TEST_F(AsyncTest, BoundedQueueWaitsForRoom) {
  auto [tx, rx] = bounded_queue<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // The limit of 2 is reached, so the immediate form refuses, while the send below waits for room.
  EXPECT_EQ(tx.try_send(3).error().reason, AsyncError::full);
  auto sender = spawn_named("sender", [](BoundedSender<int> s) -> Awaitable<bool> {
    auto sent = co_await s.send(3);
    co_return sent.has_value();
  }(tx));
  auto got = runtime.block_on([](Receiver<int>* r) -> Awaitable<std::vector<int>> {
    std::vector<int> items;
    // Lets the sender meet the full queue and park; the first receive below then makes the room it
    // waits for.
    co_await sleep_for(10ms);
    for (int i = 0; i < 3; ++i) {
      auto item = co_await r->recv();
      items.push_back(item.value());
    }
    co_return items;
  }(&rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(runtime.block_on(sender.join()).value());
  // A sender waiting for room learns that the receiver went away.
  ASSERT_TRUE(tx.try_send(4));
  // The queue was emptied above, so these two items fill it again and the next sender has to wait.
  ASSERT_TRUE(tx.try_send(5));
  auto stuck = spawn_named("stuck", [](BoundedSender<int> s) -> Awaitable<bool> {
    auto sent = co_await s.send(6);
    // True only if the parked send failed for the right reason and handed its item back.
    co_return !sent && sent.error().reason == AsyncError::receiver_gone && sent.error().value == 6;
  }(tx));
  runtime.block_on(sleep_for(10ms));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(runtime.block_on(stuck.join()).value());
}

TEST_F(AsyncTest, OneshotDeliversOnceOrReportsClosedWithoutValue) {
  auto delivered = runtime.block_on([]() -> Awaitable<int> {
    auto [tx, rx] = oneshot<int>();
    auto replier = spawn_named("replier", [](OneshotSender<int> s) -> Awaitable<void> {
      co_await sleep_for(2ms);
      s.send(42);
    }(std::move(tx)));
    auto value = co_await rx.recv();
    co_return value.value();
  }());
  EXPECT_EQ(delivered, 42);

  auto dropped = runtime.block_on([]() -> Awaitable<std::expected<int, AsyncError>> {
    auto [tx, rx] = oneshot<int>();
    // The sender is a parameter of the coroutine, so it is destroyed unused when the task ends
    // after its sleep, and that ends the wait of the receiver.
    auto dropper = spawn_named("dropper", [](OneshotSender<int> s) -> Awaitable<void> {
      co_await sleep_for(2ms);
      (void)s;
    }(std::move(tx)));
    auto value = co_await rx.recv();
    co_return value;
  }());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), AsyncError::closed_without_value);
  EXPECT_EQ(to_string(dropped.error()), "closed without value");

  auto [tx, rx] = oneshot<std::string>();
  EXPECT_EQ(rx.try_recv().error(), AsyncError::empty);
  // Only a pointer is passed, because the test still needs the sender for the late send below. The
  // join comes before that, so the task no longer uses it by then.
  auto watcher = spawn_named("watcher", [](OneshotSender<std::string>* s) -> Awaitable<void> {
    co_await s->closed();
  }(&tx));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(runtime.block_on(watcher.join()));
  auto refused = tx.send("late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, AsyncError::receiver_gone);
  EXPECT_EQ(refused.error().value, "late");
}

TEST_F(AsyncTest, BlockingPoolRunsOffTheWorkersAndReturnsFailuresAsErrors) {
  struct Where {
    bool job_on_worker;
    bool job_on_pool;
    bool resumed_on_worker;
  };
  auto where = runtime.block_on([]() -> Awaitable<Where> {
    // Both questions are asked inside the job, so they describe the thread that runs it.
    auto job = co_await run_blocking([] { return std::pair(Runtime::on_worker_thread(), on_blocking_thread()); });
    // The third question is asked after the await, so it describes the thread on which the
    // coroutine resumed.
    co_return Where{job->first, job->second, Runtime::on_worker_thread()};
  }());
  EXPECT_FALSE(where.job_on_worker);
  EXPECT_TRUE(where.job_on_pool);
  EXPECT_TRUE(where.resumed_on_worker);

  auto failed = runtime.block_on(run_blocking([]() -> int { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TaskFailure::panicked);
  // The job was given no name, so the message has none, unlike that of the named task in the
  // earlier test.
  EXPECT_EQ(failed.error().message(), "task panicked: disk gone");

  // Many slow jobs at once do not wait for each other (the pool grows).
  auto elapsed = runtime.block_on([]() -> Awaitable<std::chrono::steady_clock::duration> {
    auto start = std::chrono::steady_clock::now();
    std::vector<TaskHandle<void>> jobs;
    for (int i = 0; i < 16; ++i) {
      // Each blocking call gets its own task; awaiting them one after another in a single
      // coroutine would run them in sequence whatever the pool does.
      jobs.push_back(spawn_named("slow job", []() -> Awaitable<void> {
        auto slept = co_await run_blocking([] { std::this_thread::sleep_for(100ms); });
        (void)slept;
      }()));
    }
    for (auto& j : jobs) {
      auto joined = co_await j.join();
      (void)joined;
    }
    co_return std::chrono::steady_clock::now() - start;
  }());
  // One at a time, 16 jobs of 100ms would need at least 1600ms, so staying under 1000ms proves
  // that they overlap.
  EXPECT_LT(elapsed, 1000ms);
}

TEST_F(AsyncTest, TimeoutFiresWithoutLosingWhatArrivesLater) {
  auto [tx, rx] = unbounded_queue<int>();
  // Two layers of result: the outer expected tells whether the time-out struck, the inner optional
  // whether the queue had ended.
  auto timed = runtime.block_on([](Receiver<int>* r) -> Awaitable<std::expected<std::optional<int>, AsyncError>> {
    auto result = co_await with_timeout(20ms, r->recv());
    co_return result;
  }(&rx));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), AsyncError::timed_out);
  // The abandoned receive must not swallow the next item.
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_recv().value(), 7);

  auto in_time = runtime.block_on([]() -> Awaitable<std::expected<int, AsyncError>> {
    auto quick = []() -> Awaitable<int> {
      co_await sleep_for(1ms);
      co_return 5;
    };
    auto result = co_await with_timeout(10s, quick());
    co_return result;
  }());
  EXPECT_EQ(in_time.value(), 5);

  auto picked = runtime.block_on([]() -> Awaitable<std::size_t> {
    auto slow = sleep_for(10s);
    auto fast = []() -> Awaitable<std::string> { co_return "fast"; }();
    auto raced = co_await select(std::move(slow), std::move(fast));
    // The index follows the order of the arguments, so the fast work, passed second, wins as 1.
    co_return raced.index();
  }());
  EXPECT_EQ(picked, 1u);
}

TEST_F(AsyncTest, MoveOnlyValuesTravelThroughEveryPiece) {
  using Box = std::unique_ptr<int>;
  auto value = runtime.block_on([]() -> Awaitable<int> {
    auto [tx, rx] = unbounded_queue<Box>();
    auto [reply_tx, reply_rx] = oneshot<Box>();
    auto worker = spawn_named("worker", [](Receiver<Box> in, OneshotSender<Box> reply) -> Awaitable<Box> {
      auto first = co_await in.recv();
      auto sent = reply.send(std::move(*first));
      (void)sent;
      auto second = co_await with_timeout(10s, in.recv());
      // The first star opens the time-out's result and the second the queue's optional, which
      // leaves the box to move out.
      co_return std::move(**second);
    }(std::move(rx), std::move(reply_tx)));
    auto sent = tx.send(std::make_unique<int>(20));
    (void)sent;
    auto reply = co_await reply_rx.recv();
    auto again = tx.send(std::make_unique<int>(22));
    (void)again;
    auto joined = co_await worker.join();
    auto blocking = co_await run_blocking([] { return std::make_unique<int>(0); });
    // 20 came back through the one-shot, 22 through the join and 0 from the blocking job, together
    // 42.
    co_return **reply + **joined + **blocking;
  }());
  EXPECT_EQ(value, 42);
}

TEST(AsyncRuntime, StoppingWithParkedTasksReleasesThem) {
  // Declared outside the block, so the sender outlives the runtime and can be asked afterwards.
  auto [tx, rx] = unbounded_queue<int>();
  {
    Runtime runtime(2);
    auto parked = spawn_named("parked", [](Receiver<int> inbox) -> Awaitable<void> {
      auto item = co_await inbox.recv();
      (void)item;
    }(std::move(rx)));
    // Time for the task to reach its receive; the check below confirms that it did not finish.
    runtime.block_on(sleep_for(5ms));
    EXPECT_FALSE(parked.is_finished());
  }
  // The parked task's frame (and with it the receiver) was destroyed with the runtime.
  EXPECT_TRUE(tx.is_closed());
}

TEST(AsyncRuntime, EndingLetsTheBlockingJobsInFlightFinish) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    Runtime runtime(2);
    for (int i = 0; i < 8; ++i) {
      // The returned handle is dropped at once, and the test relies on the task going on without
      // it.
      spawn_named("slow sync", [](std::shared_ptr<std::atomic<int>> done) -> Awaitable<void> {
        // The job holds its own share of the counter, so it can still count after the coroutine
        // that started it is gone.
        auto job = [done] {
          std::this_thread::sleep_for(50ms);
          done->fetch_add(1);
        };
        auto syncing = run_blocking(std::move(job));
        auto synced = co_await std::move(syncing);
        (void)synced;
      }(finished));
    }
    // 5ms is enough for the tasks to start their jobs and far less than the 50ms each job sleeps,
    // so the runtime ends while they are still running.
    runtime.block_on(sleep_for(5ms));
  }
  // The runtime was not freed under them: every job ran to its end first.
  EXPECT_EQ(finished->load(), 8);
}

// Runtimes end many times while blocking jobs are about to wake the coroutines that wait for
// them, and coroutines are about to start more: no wake may touch a destroyed io_context
// (ASan reports it if one does).
TEST(AsyncRuntime, EndingWithBlockingJobsInFlightManyTimes) {
  auto jobs_done = std::make_shared<std::atomic<int>>(0);
  int jobs_started = 0;
  for (int round = 0; round < 150; ++round) {
    // Declared inside the loop, so a runtime is built and ended in each of the 150 rounds.
    Runtime runtime(2);
    for (int i = 0; i < 6; ++i) {
      // Spreads the job lengths below 2000 microseconds: round 0 gives 0, 311, 622 and so on up to
      // 1555, and each round shifts them by 7, so the endings meet the jobs at ever different
      // moments.
      auto pause = std::chrono::microseconds((round * 7 + i * 311) % 2000);
      // Counts both steps ahead of time, so the total is an upper bound and not the exact number
      // of jobs.
      jobs_started += 2;
      spawn_named("sync job", [](std::chrono::microseconds wait, std::shared_ptr<std::atomic<int>> done) -> Awaitable<void> {
        // The second job starts only after the first has woken the coroutine, so a runtime may end
        // between the two.
        for (int step = 0; step < 2; ++step) {
          auto job = [wait, done] {
            std::this_thread::sleep_for(wait);
            done->fetch_add(1);
          };
          auto syncing = run_blocking(std::move(job));
          auto synced = co_await std::move(syncing);
          (void)synced;
        }
      }(pause, jobs_done));
    }
    // Cycles through 0, 400, 800 and 1200 microseconds, so some rounds end almost at once and
    // others after several jobs have finished.
    runtime.block_on(sleep_for(std::chrono::microseconds(round % 4 * 400)));
  }
  // Every job that was started ran; the ones whose second step never started did not count.
  EXPECT_LE(jobs_done->load(), jobs_started);
  // Guards against a run in which no job ran at all, which the upper bound alone would accept.
  EXPECT_GT(jobs_done->load(), 0);
}

}  // namespace
}  // namespace quorvane::support
