// POST /api/shutdown: answers 204 at once and leaves the stopping to a task of its own, so
// the reply is out before the listener closes. The task waits a moment for the reply to be
// written, cancels the core's shutdown token (which wakes the server's graceful shutdown),
// stops the command actor, joins the detached turns and stops the extensions. Joining and
// stopping twice (here and in the graceful shutdown) is harmless by design of the core.
#include "http/routes/lifecycle.hpp"

#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "server/api/core_lifecycle.hpp"
#include "support/async/cancel.hpp"
#include "support/async/task.hpp"
#include "http/http.hpp"
#include "server/api/actor_handle.hpp"

namespace quorvane::http::routes {

namespace {

constexpr std::string_view kLifecycleTarget = "quorvane_server::http::routes::lifecycle";

support::Awaitable<void> supervise_shutdown(support::TaskHandle<void> task) {
  auto joining = task.join();
  auto ended = co_await std::move(joining);
  if (!ended) log::error(std::string(kLifecycleTarget), "shutdown task panicked: " + ended.error().message());
}

// The supervisors of every started sequence, so that the process can wait for them before
// it exits.
std::mutex sequences_mutex;
std::vector<support::TaskHandle<void>> sequences;

}  // namespace

support::Awaitable<void> run_shutdown_sequence(server::handler::ActorHandle actor, ShutdownTimings timings) {
  auto pausing = support::sleep_for(timings.reply_grace);
  co_await std::move(pausing);
  auto life = actor.lifecycle();
  if (life) life->shutdown_token().cancel();
  auto stopping_actor = actor.shutdown();
  auto actor_stopped = co_await std::move(stopping_actor);
  (void)actor_stopped;  // an actor that is already gone needs no stopping
  if (!life) co_return;
  auto stopping = life->stop_after_actor(timings.join_budget);
  co_await std::move(stopping);
}

support::Awaitable<Response> shutdown_route(HttpState state) {
  log::info(std::string(kLifecycleTarget), "shutdown requested via HTTP");
  ShutdownTimings timings;
  if (const auto& life = state.actor.lifecycle()) timings.join_budget = life->shutdown_budget();
  start_shutdown_sequence(state.actor, timings);
  co_return no_content();
}

void start_shutdown_sequence(server::handler::ActorHandle actor, ShutdownTimings timings) {
  // Listed in the same step as it starts: the sequence may end the serving at once, and the
  // process's join of the sequences must find it (a handle left in the list would outlive
  // the runtime).
  std::lock_guard lock(sequences_mutex);
  auto task = support::spawn_named("http shutdown", run_shutdown_sequence(std::move(actor), timings));
  auto supervisor = support::spawn_named("http shutdown supervisor", supervise_shutdown(std::move(task)));
  sequences.push_back(std::move(supervisor));
}

support::Awaitable<void> join_shutdown_sequences(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<support::TaskHandle<void>> taken;
    {
      std::lock_guard lock(sequences_mutex);
      taken.swap(sequences);
    }
    if (taken.empty()) co_return;
    for (auto& supervisor : taken) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return;
      auto ending = supervisor.join();
      auto joining = support::with_timeout(left, std::move(ending));
      auto joined = co_await std::move(joining);
      (void)joined;
    }
  }
}

std::vector<Route> lifecycle_routes() {
  return {
      Route{"POST", "/api/shutdown", [](HttpState state, Request) { return shutdown_route(std::move(state)); }, {}},
  };
}

}  // namespace quorvane::http::routes
