// Throughput and latency of the local HTTP API: requests per second and p50/p99 latency of
// an authenticated GET /api/sessions (10 stored sessions) and of the conversation snapshot
// of one stored session of 2,000 events, over kept-alive connections, with 1, 16 and 64
// clients at once, and how many times its 1-client rate each route reaches with 16. The
// server is the real one (core, router, Beast server) in this process, on a temporary home;
// the clients are blocking threads. When the session list route is not registered the
// benchmark measures an authenticated request for an unknown path (token check, routing,
// 404) and says so.
//
//   quorvane_bench_http [seconds per run, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "server/api/core_lifecycle.hpp"
#include "server/bootstrap.hpp"
#include "server/api/actor_handle.hpp"
#include "http/server.hpp"
#include "storage/file_session_repository.hpp"
#include "support/home.hpp"
#include "support/async.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "http/router.hpp"
#include "server/server_event_bus.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

// All values stay zero when no request was completed.
struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t errors = 0;
};

// Starts one thread per client, lets them send requests back to back for the given duration, then
// merges their figures. Each thread writes only to its own slot of the two vectors, so no lock is
// needed; the slots are read after the join.
Figures measure(std::uint16_t port, const std::string& token, const std::string& target, int clients,
                std::chrono::milliseconds duration) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::size_t> errors(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  testing::HttpCall call{"GET", target, {{"Authorization", "Bearer " + token}}, {}};
  for (int i = 0; i < clients; ++i) {
    // The index is captured by value because the loop variable changes while the threads run;
    // everything else is shared by reference and outlives them.
    threads.emplace_back([&, i] {
      testing::HttpConnection connection(port);
      while (!go.load()) std::this_thread::yield();
      auto& mine = latencies[static_cast<std::size_t>(i)];
      // The flag is checked only between requests, so a request under way at the stop is still
      // finished and recorded.
      while (!stop.load()) {
        auto start = Clock::now();
        try {
          auto reply = connection.send(call);
          // A 5xx reply counts as an error and still adds its latency. A 404 is no error, which
          // the unknown-path fallback relies on.
          if (reply.status >= 500) ++errors[static_cast<std::size_t>(i)];
        } catch (const std::exception&) {
          // A failed exchange ends this client for the rest of the run; the latencies it has
          // already recorded stay in the result.
          ++errors[static_cast<std::size_t>(i)];
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  go.store(true);
  auto started = Clock::now();
  std::this_thread::sleep_for(duration);
  stop.store(true);
  for (auto& t : threads) t.join();
  // Taken after the join, so the time includes the last requests under way, whose replies are also
  // counted in the rate.
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  Figures f;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    f.errors += errors[i];
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    f.rps = static_cast<double>(all.size()) / seconds;
    // Percentiles are read by index from the sorted list: with 200 samples p50 is element 100 and
    // p99 is element 198. With a single sample both are element 0.
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// Ten stored sessions of a few events, the first of them with 500 finished turns.
std::string seed_sessions(const std::filesystem::path& work) {
  namespace pl = core::payload;
  // Writes under the data directory, so main has to redirect the home before it calls this.
  storage::FileSessionRepository repo(support::data_dir() / "projects", 16);
  for (int i = 0; i < 10; ++i) {
    const auto id = "bench-session-" + std::to_string(i);
    (void)repo.create_session_now(id, work.string(), "m", std::nullopt, std::nullopt, std::nullopt);
    // Each turn appends four events, so 500 turns make the 2,000 events of the snapshot run; the
    // other nine sessions get one turn each.
    const int turns = i == 0 ? 500 : 1;
    for (int t = 0; t < turns; ++t) {
      const auto turn = "turn-" + std::to_string(t);
      (void)repo.append_event_now(core::Event::create(id, turn, pl::TurnStarted{}));
      (void)repo.append_event_now(core::Event::create(id, turn, pl::UserMessage{"u" + turn, "what does " + turn + " do?", {}}));
      (void)repo.append_event_now(
          core::Event::create(id, turn, pl::AssistantMessageCompleted{"a" + turn, "it answers the question " + turn, {}}));
      (void)repo.append_event_now(core::Event::create(id, turn, pl::TurnCompleted{"stop"}));
    }
  }
  return "bench-session-0";
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, a negative number or text that is not a number becomes one second.
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  testing::TempDir home;
  // Set before the seeding and the start of the core, so that both work on the same temporary
  // home.
  testing::ScopedEnv env{"QUORVANE_TEST_HOME", home.path().string()};
  testing::ScopedEnv log{"QUORVANE_LOG", std::string("off")};
  const auto snapshot_session = seed_sessions(home.path());
  support::Runtime runtime;
  auto fanout = std::make_shared<server::ClientFanout>();
  // The fanout is passed as a parameter, not captured: a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object.
  auto started = runtime.block_on(
      [](std::shared_ptr<server::ClientFanout> f)
          -> support::Awaitable<std::expected<server::handler::ActorHandle, server::BootstrapError>> {
        auto starting = server::start_core(server::BootstrapOptions{}, f);
        auto handle = co_await std::move(starting);
        co_return handle;
      }(fanout));
  if (!started) {
    std::fprintf(stderr, "core start failed: %s\n", started.error().to_string().c_str());
    return 1;
  }
  auto actor = std::move(*started);
  auto router = runtime.block_on([](server::handler::ActorHandle a, std::shared_ptr<server::ClientFanout> f)
                                     -> support::Awaitable<http::BuiltRouter> {
    co_return http::build_router(a, f);
  }(actor, fanout));
  // Port 0 lets the system choose a free port. The number is read from the listener below, before
  // the listener is moved into the server thread.
  auto listener = runtime.block_on([]() -> support::Awaitable<std::expected<http::Listener, std::string>> {
    co_return http::bind_listener("127.0.0.1:0");
  }());
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().c_str());
    return 1;
  }
  const auto port = listener->port();
  bool has_list = false;
  for (const auto& route : router.router->routes()) {
    if (route.method == "GET" && route.pattern == "/api/sessions") has_list = true;
  }
  const std::string target = has_list ? "/api/sessions" : "/api/unknown-path";
  // The async policy forces a thread of its own, because block_on holds that thread until serving
  // ends. A deferred call would not start until the wait at the end, and the clients would have no
  // server.
  auto served = std::async(std::launch::async, [&runtime, r = router.router, l = std::make_shared<http::Listener>(
                                                                                  std::move(*listener))]() mutable {
    return runtime.block_on(http::serve(r, std::move(*l)));
  });

  auto run = [&](const std::string& path, const char* note) {
    std::printf("route: GET %s%s\n", path.c_str(), note);
    std::printf("%-8s %12s %10s %10s %8s\n", "clients", "req/s", "p50 us", "p99 us", "errors");
    // Keeps the one-client rate for the comparison, so 1 must come before 16 in the list. Rates of
    // 5,000 and 40,000 print as 8.0x; if the first run completed nothing, the line is left out.
    double one = 0;
    for (int clients : {1, 16, 64}) {
      auto f = measure(port, router.token, path, clients, std::chrono::seconds(seconds));
      std::printf("%-8d %12.0f %10.1f %10.1f %8zu\n", clients, f.rps, f.p50_us, f.p99_us, f.errors);
      if (clients == 1) one = f.rps;
      if (clients == 16 && one > 0) std::printf("%-8s %11.1fx\n", "16 / 1", f.rps / one);
    }
  };
  run(target, has_list ? " (10 sessions)" : " (the session list route is not registered: authenticated 404)");
  run("/api/sessions/" + snapshot_session + "/conversation", " (2,000 events)");
  // The cancel has to come before the wait, since the wait lasts until serve returns.
  actor.lifecycle()->shutdown_token().cancel();
  served.wait();
  return 0;
}
