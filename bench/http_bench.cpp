// Throughput and latency of the local HTTP API: requests per second and p50/p99 latency of
// an authenticated GET /api/sessions over kept-alive connections, with 1, 16 and 64 clients
// at once. The server is the real one (core, router, Beast server) in this process, on a
// temporary home; the clients are blocking threads. When the session list route is not
// registered the benchmark measures an authenticated request for an unknown path (token
// check, routing, 404) and says so.
//
//   quorvane_bench_http [seconds per run, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "server/bootstrap.hpp"
#include "http/server.hpp"
#include "support/async.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t errors = 0;
};

Figures measure(std::uint16_t port, const std::string& token, const std::string& target, int clients,
                std::chrono::milliseconds duration) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::size_t> errors(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  testing::HttpCall call{"GET", target, {{"Authorization", "Bearer " + token}}, {}};
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      testing::HttpConnection connection(port);
      while (!go.load()) std::this_thread::yield();
      auto& mine = latencies[static_cast<std::size_t>(i)];
      while (!stop.load()) {
        auto start = Clock::now();
        try {
          auto reply = connection.send(call);
          if (reply.status >= 500) ++errors[static_cast<std::size_t>(i)];
        } catch (const std::exception&) {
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
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  testing::TempDir home;
  testing::ScopedEnv env{"QUORVANE_TEST_HOME", home.path().string()};
  testing::ScopedEnv log{"QUORVANE_LOG", std::string("off")};
  support::Runtime runtime;
  auto built = runtime.block_on([]() -> support::Awaitable<std::expected<server::ServerCore, server::BootstrapError>> {
    auto building = server::build_server(server::BootstrapOptions{});
    auto core = co_await std::move(building);
    co_return core;
  }());
  if (!built) {
    std::fprintf(stderr, "core start failed: %s\n", built.error().to_string().c_str());
    return 1;
  }
  auto core = std::make_shared<server::ServerCore>(std::move(*built));
  auto fanout = std::make_shared<server::ClientFanout>();
  auto router = runtime.block_on([](std::shared_ptr<server::ServerCore> c, std::shared_ptr<server::ClientFanout> f)
                                     -> support::Awaitable<http::BuiltRouter> {
    co_return http::build_router(c, f);
  }(core, fanout));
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
  auto served = std::async(std::launch::async, [&runtime, r = router.router, l = std::make_shared<http::Listener>(
                                                                                  std::move(*listener))]() mutable {
    return runtime.block_on(http::serve(r, std::move(*l)));
  });

  std::printf("route: GET %s%s\n", target.c_str(),
              has_list ? "" : " (the session list route is not registered: authenticated 404)");
  std::printf("%-8s %12s %10s %10s %8s\n", "clients", "req/s", "p50 us", "p99 us", "errors");
  for (int clients : {1, 16, 64}) {
    auto f = measure(port, router.token, target, clients, std::chrono::seconds(seconds));
    std::printf("%-8d %12.0f %10.1f %10.1f %8zu\n", clients, f.rps, f.p50_us, f.p99_us, f.errors);
  }
  core->shutdown.cancel();
  served.wait();
  return 0;
}
