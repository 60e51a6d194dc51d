// Round trips of a no-op invoke between two peers of one process over a pair of pipes: one
// call at a time (latency bound) and sixteen in flight (throughput bound). Each iteration
// runs a batch on the runtime, so the figure is the peer's own cost, not block_on's; with one
// worker thread and with four. Beside the wall-clock rate, `per_cpu_s` gives the calls per
// second of CPU time of the whole process (every thread), which a loaded machine disturbs less.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "extension_sdk/runtime/peer.hpp"
#include "support/async.hpp"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;

struct PeerPair {
  support::Runtime runtime;
  std::shared_ptr<extension_sdk::S5rPeer> host;
  std::shared_ptr<extension_sdk::S5rPeer> ext;

  explicit PeerPair(std::size_t workers) : runtime(workers) {
    int to_ext[2];
    int to_host[2];
    if (::pipe(to_ext) != 0 || ::pipe(to_host) != 0) std::abort();
    host = extension_sdk::S5rPeer::create(
        std::make_shared<extension_sdk::S5rTransport>(runtime.executor(), to_ext[1], to_host[0]));
    ext = extension_sdk::S5rPeer::create(
        std::make_shared<extension_sdk::S5rTransport>(runtime.executor(), to_host[1], to_ext[0]));
    ext->set_invoke_handler(
        [](extension_sdk::InvokeMsg, extension_sdk::InvokeCancelState) -> support::Awaitable<extension_sdk::InvokeResult> {
          co_return extension_sdk::InvokeOutput::value(nullptr);
        });
    runtime.block_on([](PeerPair* self) -> support::Awaitable<void> {
      self->host->spawn_read_loop();
      self->ext->spawn_read_loop();
      co_return;
    }(this));
  }
  ~PeerPair() {
    host->close();
    ext->close();
  }
};

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

support::Awaitable<void> calls(std::shared_ptr<extension_sdk::S5rPeer> peer, int count) {
  for (int i = 0; i < count; ++i) {
    auto op = peer->invoke("handler.invoke", nlohmann::json::object(), std::string("bench"), 120s);
    auto out = co_await std::move(op);
    if (!out) std::abort();
  }
}

support::Awaitable<void> parallel_calls(std::shared_ptr<extension_sdk::S5rPeer> peer, int lanes, int per_lane) {
  support::TaskGroup group;
  for (int i = 0; i < lanes; ++i) group.spawn("lane", calls(peer, per_lane));
  co_await group.wait_all();
}

void BM_PeerInvokeRoundTrip(benchmark::State& state) {
  PeerPair pair(static_cast<std::size_t>(state.range(0)));
  constexpr int kBatch = 200;
  double cpu_start = process_cpu_seconds();
  for (auto _ : state) pair.runtime.block_on(calls(pair.host, kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["per_cpu_s"] = static_cast<double>(state.iterations() * kBatch) / (process_cpu_seconds() - cpu_start);
}
BENCHMARK(BM_PeerInvokeRoundTrip)->ArgName("workers")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerInvokeSixteenInFlight(benchmark::State& state) {
  PeerPair pair(static_cast<std::size_t>(state.range(0)));
  constexpr int kLanes = 16;
  constexpr int kPerLane = 50;
  double cpu_start = process_cpu_seconds();
  for (auto _ : state) pair.runtime.block_on(parallel_calls(pair.host, kLanes, kPerLane));
  state.SetItemsProcessed(state.iterations() * kLanes * kPerLane);
  state.counters["per_cpu_s"] =
      static_cast<double>(state.iterations() * kLanes * kPerLane) / (process_cpu_seconds() - cpu_start);
}
BENCHMARK(BM_PeerInvokeSixteenInFlight)->ArgName("workers")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
