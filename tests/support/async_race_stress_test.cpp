// Races under real threads. Thousands of races on a runtime of several workers, each built
// so that both sides end at nearly the same moment: a value sent from another worker just
// as the other side wins, a work that ends at its own deadline, a token cancelled from a
// thread outside the runtime, a nested race that loses, a task aborted in mid-race. Under
// the sanitizers a cancellation that reaches a side at the wrong moment shows as a
// use-after-free; a race that returns with a side still running shows in the live count;
// a reference cycle shows as sides never freed when the runtime stops. Then what a side
// throws, which reaches the caller exactly when that side decided the race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/async.hpp"

namespace quorvane::support {
namespace race_stress {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How the sides counted by `counted` ended. They run on the runtime's workers; the test
// thread reads the totals.
struct SideCounts {
  std::atomic<int> live{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> failed{0};
};

// Runs `work` as a side whose start and end (finished, cancelled, or any other way) are
// counted; `live` drops when its frame goes, however it goes.
template <class T>
Awaitable<T> counted(Awaitable<T> work, SideCounts* counts) {
  struct Live {
    SideCounts* counts;
    ~Live() { counts->live.fetch_sub(1); }
  };
  counts->started.fetch_add(1);
  counts->live.fetch_add(1);
  Live live{counts};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      counts->finished.fetch_add(1);
    } else {
      T value = co_await std::move(work);
      counts->finished.fetch_add(1);
      co_return value;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      counts->cancelled.fetch_add(1);
    } else {
      counts->failed.fetch_add(1);
    }
    throw;
  }
}

// A plain thread, no worker of the runtime, that runs what it is handed in order.
class Helper {
 public:
  Helper() : thread_([this] { run(); }) {}
  ~Helper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Aborts the process when `done` is not set in time: a race that never ends would
// otherwise hang the test binary.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "a race did not end within %llds\n", static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

Awaitable<void> send_now(OneshotSender<int> tx, int value) {
  auto sent = tx.send(value);
  (void)sent;
  co_return;
}

// What one driver saw.
struct Tally {
  int rounds = 0;
  int races = 0;
  int wrong = 0;  // a result that is neither of the two outcomes the race allows
  int left_running = 0;  // a race returned while one of its sides was still alive
};

// The one-line check after each race: both sides have stopped by the time it returns.
void check_stopped(const SideCounts& counts, Tally& tally) {
  ++tally.races;
  if (counts.live.load() != 0) ++tally.left_running;
}

// Runs rounds of near-simultaneous races until `until` (or the round cap). Each driver has
// its own counts, so "nothing live" holds per race.
Awaitable<Tally> drive(Executor runtime, Clock::time_point until, Helper* helper, SideCounts* counts) {
  constexpr int kRoundCap = 3000;
  Tally tally;
  for (int i = 0; i < kRoundCap && Clock::now() < until; ++i) {
    ++tally.rounds;
    {
      // A value sent from another worker as a zero timer on the other side ends.
      auto [tx, rx] = oneshot<int>();
      auto sender = spawn_named(runtime, "race sender", send_now(std::move(tx), i));
      auto racing = select(counted(rx.recv(), counts), counted(sleep_for(0ms), counts));
      auto raced = co_await std::move(racing);
      check_stopped(*counts, tally);
      if (raced.index() == 0 && std::get<0>(raced) != i) ++tally.wrong;
      auto sent = co_await sender.join();
      if (!sent) ++tally.wrong;
    }
    {
      // A work that ends at its own deadline.
      auto deadline = std::chrono::microseconds(20 * (i % 5));
      auto timed = with_timeout(deadline, counted(sleep_for(deadline), counts));
      auto outcome = co_await std::move(timed);
      check_stopped(*counts, tally);
      if (!outcome && outcome.error() != AsyncError::timed_out) ++tally.wrong;
    }
    {
      // A token cancelled outside the runtime as another worker sends the value.
      CancellationToken token;
      auto [tx, rx] = oneshot<int>();
      helper->post([token] { token.cancel(); });
      auto sender = spawn_named(runtime, "race sender", send_now(std::move(tx), i));
      auto guarded = with_cancellation(token, counted(rx.recv(), counts));
      auto got = co_await std::move(guarded);
      check_stopped(*counts, tally);
      if (got ? (!*got || **got != i) : got.error() != AsyncError::cancelled) ++tally.wrong;
      auto sent = co_await sender.join();
      if (!sent) ++tally.wrong;
    }
    {
      // A race that loses a race: its own token fires from outside as the other side ends.
      CancellationToken token;
      auto [tx, rx] = oneshot<int>();
      helper->post([token] { token.cancel(); });
      auto inner = with_cancellation(token, counted(rx.recv(), counts));
      auto racing = select(std::move(inner), counted(sleep_for(0ms), counts));
      auto raced = co_await std::move(racing);
      check_stopped(*counts, tally);
      if (raced.index() == 0 && std::get<0>(raced).has_value()) ++tally.wrong;
      auto late = tx.send(i);
      (void)late;
    }
    {
      // A task aborted from outside in mid-race as its value arrives.
      auto [tx, rx] = oneshot<int>();
      auto task = spawn_named(runtime, "raced task", with_timeout(1h, counted(rx.recv(), counts)));
      auto abort = task.abort_handle();
      helper->post([abort] { abort.abort(); });
      auto sender = spawn_named(runtime, "race sender", send_now(std::move(tx), i));
      auto joined = co_await task.join();
      check_stopped(*counts, tally);
      if (joined ? (!*joined || !**joined || ***joined != i) : joined.error().kind != TaskFailure::cancelled) {
        ++tally.wrong;
      }
      auto sent = co_await sender.join();
      if (!sent) ++tally.wrong;
    }
  }
  co_return tally;
}

TEST(AsyncRaceStress, SidesEndingTogetherOnManyThreadsAreEachStoppedOnce) {
  constexpr int kDrivers = 4;
  SideCounts counts[kDrivers];
  std::vector<Tally> tallies(kDrivers);
  {
    Runtime runtime(4);
    Helper helper;
    Watchdog watchdog(60s);
    auto until = Clock::now() + 1500ms;
    // Half the drivers run as tasks (on strands, as the program's code does); the other
    // half straight on the multi-threaded io_context, where the two sides of a race would
    // run on two threads at once unless the race serialises them itself.
    std::vector<TaskHandle<Tally>> tasks;
    std::vector<std::future<Tally>> loose;
    for (int d = 0; d < kDrivers; ++d) {
      auto driving = drive(runtime.executor(), until, &helper, &counts[d]);
      if (d % 2 == 0) {
        tasks.push_back(spawn_named(runtime.executor(), "race driver", std::move(driving)));
      } else {
        loose.push_back(boost::asio::co_spawn(runtime.executor(), std::move(driving), boost::asio::use_future));
      }
    }
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      auto joined = runtime.block_on(tasks[t].join());
      ASSERT_TRUE(joined.has_value());
      tallies[2 * t] = *joined;
    }
    for (std::size_t l = 0; l < loose.size(); ++l) tallies[2 * l + 1] = loose[l].get();
  }
  for (int d = 0; d < kDrivers; ++d) {
    SCOPED_TRACE(d);
    const auto& tally = tallies[d];
    const auto& c = counts[d];
    EXPECT_GE(tally.rounds, 20);
    EXPECT_EQ(tally.races, tally.rounds * 5);
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.left_running, 0);
    EXPECT_EQ(c.live.load(), 0);
    EXPECT_EQ(c.failed.load(), 0);
    EXPECT_EQ(c.finished.load() + c.cancelled.load(), c.started.load());
  }
}

TEST(AsyncRaceStress, StoppingTheRuntimeFreesTheRacesStillPending) {
  SideCounts counts;
  CancellationToken never;
  {
    Runtime runtime(2);
    std::vector<TaskHandle<void>> tasks;
    tasks.push_back(spawn_named(runtime.executor(), "token race", [](CancellationToken token, SideCounts* c) -> Awaitable<void> {
      auto guarded = with_cancellation(token, counted(sleep_for(1h), c));
      auto outcome = co_await std::move(guarded);
      (void)outcome;
    }(never, &counts)));
    tasks.push_back(spawn_named(runtime.executor(), "timer race", [](CancellationToken token, SideCounts* c) -> Awaitable<void> {
      auto timed = with_timeout(1h, counted(token.cancelled(), c));
      auto outcome = co_await std::move(timed);
      (void)outcome;
    }(never, &counts)));
    tasks.push_back(spawn_named(runtime.executor(), "select", [](CancellationToken token, SideCounts* c) -> Awaitable<void> {
      auto racing = select(counted(sleep_for(1h), c), counted(token.cancelled(), c));
      auto raced = co_await std::move(racing);
      (void)raced;
    }(never, &counts)));
    for (int i = 0; i < 10000 && counts.live.load() < 4; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(counts.live.load(), 4);
  }
  // Every side's frame went with the runtime: nothing holds a race in a cycle.
  EXPECT_EQ(counts.live.load(), 0);
}

Awaitable<int> fails_with(const char* what) {
  throw std::runtime_error(what);
  co_return 0;
}

// Ends quietly when cancelled, with a value of its own.
Awaitable<int> parked_then(int value) {
  CancellationToken never;
  auto fired = co_await never.fired();
  (void)fired;
  co_return value;
}

// Throws a different error once cancelled.
Awaitable<int> parked_then_throws() {
  CancellationToken never;
  auto fired = co_await never.fired();
  (void)fired;
  throw std::runtime_error("loser's error");
}

Awaitable<int> ready_int(int value) { co_return value; }

// Each row races once and reports what came back, or the text of what was thrown.
Awaitable<std::string> first_throws_and_wins() {
  auto racing = select(fails_with("first"), parked_then(2));
  auto raced = co_await std::move(racing);
  co_return "index " + std::to_string(raced.index());
}

Awaitable<std::string> second_throws_and_wins() {
  auto racing = select(parked_then(1), fails_with("second"));
  auto raced = co_await std::move(racing);
  co_return "index " + std::to_string(raced.index());
}

Awaitable<std::string> loser_throws() {
  auto racing = select(ready_int(7), parked_then_throws());
  auto raced = co_await std::move(racing);
  co_return "index " + std::to_string(raced.index()) + " " + std::to_string(std::get<0>(raced));
}

Awaitable<std::string> timed_work_throws() {
  auto timed = with_timeout(10s, fails_with("timed work"));
  auto outcome = co_await std::move(timed);
  co_return outcome ? "value" : "error";
}

Awaitable<std::string> guarded_work_throws() {
  CancellationToken token;
  auto guarded = with_cancellation(token, fails_with("guarded work"));
  auto outcome = co_await std::move(guarded);
  co_return outcome ? "value" : "error";
}

Awaitable<std::string> time_out_beats_quiet_work() {
  auto timed = with_timeout(0ms, parked_then(3));
  auto outcome = co_await std::move(timed);
  co_return outcome ? std::string("value") : std::string(to_string(outcome.error()));
}

TEST(AsyncRaceStress, WhatASideThrowsReachesTheCallerOnlyWhenThatSideDecided) {
  Runtime runtime(2);
  struct Row {
    Awaitable<std::string> (*run)();
    std::string expected;
  };
  const Row rows[] = {
      {first_throws_and_wins, "first"},
      {second_throws_and_wins, "second"},
      {loser_throws, "index 0 7"},
      {timed_work_throws, "timed work"},
      {guarded_work_throws, "guarded work"},
      {time_out_beats_quiet_work, std::string(to_string(AsyncError::timed_out))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    std::string seen;
    try {
      seen = runtime.block_on(row.run());
    } catch (const std::exception& e) {
      seen = e.what();
    }
    EXPECT_EQ(seen, row.expected);
  }
}

}  // namespace race_stress
}  // namespace quorvane::support
