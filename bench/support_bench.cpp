// Throughput of the async toolkit's queues on the runtime: items per second through an
// unbounded queue with a parked receiver (one and four producers), through a bounded queue
// of 128 (the transport's size), and one uncontended async mutex lock and unlock.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
