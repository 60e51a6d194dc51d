// Benchmarks of the server core: the latency of a stored event from the session's fan-out
// through the event bus to a client subscriber (p50/p99 over single events sent one after
// the other, and the same including the durable append), and the time from `submit_turn`
// to the provider's first request on a session of 10,000 stored events, right after a
// restart (the session is loaded from its log) and on the already loaded session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "server/child_session.hpp"
#include "server/server_event_bus.hpp"
#include "server/session_manager.hpp"
#include "server/turn_scheduler.hpp"
#include "storage/file_session_repository.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace pl = quorvane::core::payload;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

// A provider that notes when it was asked and answers with a short text at once.
class StampingProvider final : public ai::LlmProvider {
 public:
  std::mutex mutex;
  // Time of the first request since the last take(), empty when none came. The mutex guards it
  // because a turn may call stream() on another thread than the one that takes the time.
  std::optional<Clock::time_point> asked;

  std::expected<ai::LlmEventReceiver, ai::LlmError> stream(std::vector<core::llm::LlmMessage>,
                                                           std::vector<core::ToolDefinition>) override {
    {
      std::lock_guard lock(mutex);
      // Later requests before the next take() leave the time alone, so it marks the first request
      // and not the last.
      if (!asked) asked = Clock::now();
    }
    // Both events are queued before the receiver is handed back, so the turn finds a complete
    // answer and spends no time waiting for a model.
    auto [tx, rx] = ai::make_event_queue();
    (void)tx.send(ai::LlmEvent{ai::LlmEvent::TextDelta{"ok"}});
    (void)tx.send(ai::LlmEvent{ai::LlmEvent::Stop{"stop"}});
    // rx is a structured binding, which a return statement does not move from by itself, hence the
    // explicit move.
    return std::move(rx);
  }
  ai::ModelLimits model() const override { return {100'000'000, 8000}; }
  // Hands out the time and clears it in one locked step; without the reset the next turn would
  // report the old request.
  std::optional<Clock::time_point> take() {
    std::lock_guard lock(mutex);
    auto t = asked;
    asked.reset();
    return t;
  }
};

// The server parts over one temporary store. dir is declared first and so destroyed last, after
// the members that work on the files in it. provider and live outlast restart(), which replaces
// just the manager and the scheduler.
struct Core {
  testing::TempDir dir;
  std::shared_ptr<StampingProvider> provider = std::make_shared<StampingProvider>();
  std::shared_ptr<ai::RuntimeHandle> live;
  std::shared_ptr<server::SessionManager> manager;
  std::shared_ptr<server::TurnScheduler> scheduler;

  Core() {
    core::config::RuntimeConfig config;
    config.main.model_id = "m";
    config.small.model_id = "m";
    config.approval_mode = core::config::ApprovalMode::yolo;
    live = std::make_shared<ai::RuntimeHandle>(provider, provider, std::make_shared<ai::ExtensionSettingsMap>(),
                                               std::make_shared<const core::config::RuntimeConfig>(config));
    restart();
  }
  // A new registry and scheduler over the same store, as after a restart.
  void restart() {
    server::SessionManagerParts parts;
    parts.repository = storage::make_file_session_repository(dir / "projects");
    parts.live_config = live;
    // The manager comes first because the scheduler and its child hub are both built on the new
    // one. An event bus set on the previous manager is not carried over.
    manager = std::make_shared<server::SessionManager>(std::move(parts));
    scheduler = std::make_shared<server::TurnScheduler>(manager, std::make_shared<server::ChildSessionHub>(manager));
  }
};

// Takes its values by copy, so sorting leaves the caller's order alone. The rank is cut down to an
// index, without interpolation: for 5,000 values and p = 0.99, 0.99 * 4999 = 4949.01 gives
// values[4949]. The list must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// Sends an event only after the one before it was received, so no sample includes time queued
// behind earlier events. rx is borrowed and must outlive the coroutine; event_latency blocks until
// it ends.
support::Awaitable<std::vector<double>> ping(server::SessionPtr session, support::Receiver<core::ServerMessage>* rx,
                                             int count, bool durable) {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (durable) {
      // The append is awaited before the receive, so a durable sample spans both.
      auto appending = session->append_payload(pl::AssistantTextDelta{"m1", "some streamed text"}, "t1");
      auto appended = co_await std::move(appending);
      (void)appended;
    } else {
      session->live()->events.publish(core::Event::create(session->id(), "t1", pl::AssistantTextDelta{"m1", "x"}));
    }
    auto receiving = rx->recv();
    auto got = co_await std::move(receiving);
    (void)got;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return micros;
}

void event_latency(benchmark::State& state, bool durable) {
  // Declared before core, so the runtime is still there while core is destroyed.
  support::Runtime runtime(4);
  Core core;
  auto client = std::make_shared<server::ClientFanout>();
  core.manager->set_event_bus(std::make_shared<server::ServerEventBus>(client));
  auto created = runtime.block_on(core.manager->create_session((core.dir / "work").string()));
  auto session = created->first;
  auto rx = client->subscribe();
  std::vector<double> all;
  for (auto _ : state) {
    // One iteration is 1,000 events, so the benchmark's own time is for the whole batch, while the
    // counters below are per event.
    auto micros = runtime.block_on(ping(session, &rx, 1000, durable));
    all.insert(all.end(), micros.begin(), micros.end());
  }
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
}

void BM_StoredEventToClientSubscriber(benchmark::State& state) { event_latency(state, false); }
BENCHMARK(BM_StoredEventToClientSubscriber)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_AppendedEventToClientSubscriber(benchmark::State& state) { event_latency(state, true); }
BENCHMARK(BM_AppendedEventToClientSubscriber)->Iterations(2)->Unit(benchmark::kMillisecond);

// A stored session of 10,000 events: 2,000 finished turns of five events each.
std::string seed_long_session(Core& core) {
  // Writes through a repository of its own into the directory that core's manager reads; it is
  // gone before the first turn is submitted.
  storage::FileSessionRepository repo(core.dir / "projects", 16);
  (void)repo.create_session_now("long", (core.dir / "work").string(), "m", std::nullopt, std::nullopt, std::nullopt);
  for (int turn = 0; turn < 2000; ++turn) {
    // Turn 7 gets the id "turn-7", its question "uturn-7" and its answer "aturn-7", so message ids
    // stay distinct across turns and the answer's start and completion share one.
    std::string t = "turn-" + std::to_string(turn);
    (void)repo.append_event_now(core::Event::create("long", t, pl::TurnStarted{}));
    (void)repo.append_event_now(core::Event::create("long", t, pl::UserMessage{"u" + t, "question number " + t, {}}));
    (void)repo.append_event_now(core::Event::create("long", t, pl::AssistantMessageStarted{"a" + t}));
    (void)repo.append_event_now(
        core::Event::create("long", t, pl::AssistantMessageCompleted{"a" + t, "an answer of a few words " + t, {}}));
    (void)repo.append_event_now(core::Event::create("long", t, pl::TurnCompleted{"stop"}));
  }
  return "long";
}

support::Awaitable<double> submit_once(std::shared_ptr<server::TurnScheduler> scheduler,
                                       std::shared_ptr<StampingProvider> provider, std::string id) {
  auto start = Clock::now();
  auto submitting = scheduler->submit_turn(id, "one more question", {});
  auto submitted = co_await std::move(submitting);
  // Stays -1 when the submit is refused or the turn ends without a request.
  double ms = -1;
  if (submitted) {
    std::string turn_id = submitted->turn_id;
    auto waiting = session::TurnHandle::wait(std::move(submitted->handle));
    auto ended = co_await std::move(waiting);
    (void)ended;
    // Read after the turn has ended, yet the result stops at the stamped request: the rest of the
    // turn is not in it.
    if (auto asked = provider->take()) ms = std::chrono::duration<double, std::milli>(*asked - start).count();
    auto next = scheduler->submit_next_queued(id, turn_id);
    auto done = co_await std::move(next);
    (void)done;
  }
  co_return ms;
}

void submit_to_first_request(benchmark::State& state, bool cold) {
  support::Runtime runtime(4);
  Core core;
  auto id = seed_long_session(core);
  // The first turn records the session's system prompt; measure the turns after it.
  runtime.block_on(submit_once(core.scheduler, core.provider, id));
  std::vector<double> all;
  for (auto _ : state) {
    // Done before submit_once starts its clock, so building the manager and scheduler is not
    // measured, but loading the session during the submit is.
    if (cold) core.restart();
    all.push_back(runtime.block_on(submit_once(core.scheduler, core.provider, id)));
  }
  // With few samples the cut-off rank matters: of 20, p99 is index 18 (0.99 * 19 = 18.81), the
  // second largest, and of 10 it is index 8, so the slowest turn is not shown.
  state.counters["p50_ms"] = percentile(all, 0.50);
  state.counters["p99_ms"] = percentile(all, 0.99);
}

void BM_SubmitToFirstRequestLoaded10k(benchmark::State& state) { submit_to_first_request(state, false); }
BENCHMARK(BM_SubmitToFirstRequestLoaded10k)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SubmitToFirstRequestAfterRestart10k(benchmark::State& state) { submit_to_first_request(state, true); }
BENCHMARK(BM_SubmitToFirstRequestAfterRestart10k)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
