// Throughput of the async toolkit's queues on the runtime: items per second through an
// unbounded queue with a parked receiver (one and four producers), through a bounded queue
// of 128 (the transport's size), and one uncontended async mutex lock and unlock. Then the
// races (time-out, cancellation token, select) in operations per second on a runtime of one
// worker, against the plain await of the same work: the work wins, or the signal wins and
// the work is stopped; `per_cpu_s` counts them per second of the process's CPU time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/async.hpp"

namespace {

using namespace quorvane::support;

quorvane::support::Runtime& runtime() {
  static Runtime instance(4);
  return instance;
}

Awaitable<void> produce(UnboundedSender<std::string> out, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    auto sent = out.send("text delta");
    if (!sent) break;
    if ((i & 63) == 0) co_await sleep_for(std::chrono::nanoseconds(0));
  }
}

Awaitable<std::int64_t> drain(Receiver<std::string> in) {
  std::int64_t received = 0;
  for (;;) {
    auto item = co_await in.recv();
    if (!item) break;
    ++received;
  }
  co_return received;
}

void BM_UnboundedQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::int64_t per_producer = 20000;
  std::int64_t total = 0;
  for (auto _ : state) {
    auto [tx, rx] = unbounded_queue<std::string>();
    std::vector<TaskHandle<void>> tasks;
    for (int p = 0; p < producers; ++p) {
      tasks.push_back(spawn_named(runtime().executor(), "producer", produce(tx, per_producer)));
    }
    { auto last = std::move(tx); }
    total += runtime().block_on(drain(std::move(rx)));
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_UnboundedQueue)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

Awaitable<void> produce_bounded(BoundedSender<std::string> out, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    auto sent = co_await out.send("text delta");
    if (!sent) break;
  }
}

void BM_BoundedQueue128(benchmark::State& state) {
  std::int64_t total = 0;
  for (auto _ : state) {
    auto [tx, rx] = bounded_queue<std::string>(128);
    auto producer = spawn_named(runtime().executor(), "producer", produce_bounded(std::move(tx), 20000));
    total += runtime().block_on(drain(std::move(rx)));
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_BoundedQueue128)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsyncMutexUncontended(benchmark::State& state) {
  AsyncMutex mutex;
  std::int64_t total = 0;
  for (auto _ : state) {
    total += runtime().block_on([](AsyncMutex* m) -> Awaitable<std::int64_t> {
      for (int i = 0; i < 10000; ++i) {
        auto guard = co_await m->lock();
      }
      co_return 10000;
    }(&mutex));
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_AsyncMutexUncontended)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- races ---------------------------------------------------------------------------------

Runtime& single_worker() {
  static Runtime instance(1);
  return instance;
}

constexpr int kRaces = 1000;

// CPU time of the whole process (the worker included), steadier than the wall clock on a
// loaded machine.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Awaitable<int> ready_value() { co_return 1; }

// Runs `kRaces` races on the one-worker runtime: `make()` gives the raced await, `won`
// tells whether its outcome is the one the benchmark is about (only those are counted).
template <class Make, class Won>
void run_races(benchmark::State& state, Make make, Won won) {
  std::int64_t total = 0;
  double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    total += single_worker().block_on([](Make next, Won counts) -> Awaitable<std::int64_t> {
      std::int64_t done = 0;
      for (int i = 0; i < kRaces; ++i) {
        auto op = next();
        auto outcome = co_await std::move(op);
        if (counts(outcome)) ++done;
      }
      co_return done;
    }(make, won));
  }
  state.SetItemsProcessed(total);
  state.counters["per_cpu_s"] = static_cast<double>(total) / (process_cpu_seconds() - cpu_start);
}

bool has_value(const auto& outcome) { return outcome.has_value(); }
bool has_error(const auto& outcome) { return !outcome.has_value(); }

// A receive raced against a token that fires once the race has begun.
Awaitable<std::expected<std::expected<int, AsyncError>, AsyncError>> receive_until_fired() {
  CancellationToken token;
  auto [tx, rx] = oneshot<int>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::post(executor, [token] { token.cancel(); });
  auto racing = with_cancellation(token, rx.recv());
  auto raced = co_await std::move(racing);
  co_return raced;
}

void BM_PlainAwait(benchmark::State& state) {
  run_races(state, [] { return ready_value(); }, [](int value) { return value == 1; });
}
BENCHMARK(BM_PlainAwait)->UseRealTime();

void BM_WithTimeoutWorkWins(benchmark::State& state) {
  run_races(state, [] { return with_timeout(std::chrono::seconds(10), ready_value()); }, [](const auto& r) { return has_value(r); });
}
BENCHMARK(BM_WithTimeoutWorkWins)->UseRealTime();

void BM_WithTimeoutElapses(benchmark::State& state) {
  CancellationToken never;
  run_races(state, [never] { return with_timeout(std::chrono::nanoseconds(0), never.cancelled()); },
            [](const auto& r) { return has_error(r); });
}
BENCHMARK(BM_WithTimeoutElapses)->UseRealTime();

void BM_WithCancellationWorkWins(benchmark::State& state) {
  CancellationToken token;
  run_races(state, [token] { return with_cancellation(token, ready_value()); }, [](const auto& r) { return has_value(r); });
}
BENCHMARK(BM_WithCancellationWorkWins)->UseRealTime();

void BM_WithCancellationTokenFires(benchmark::State& state) {
  run_races(state, [] { return receive_until_fired(); }, [](const auto& r) { return has_error(r); });
}
BENCHMARK(BM_WithCancellationTokenFires)->UseRealTime();

void BM_SelectFirstWins(benchmark::State& state) {
  CancellationToken never;
  run_races(state, [never] { return select(ready_value(), never.cancelled()); },
            [](const auto& r) { return r.index() == 0; });
}
BENCHMARK(BM_SelectFirstWins)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
