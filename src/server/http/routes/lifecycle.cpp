// POST /api/shutdown: answers 204 at once and leaves the stopping to a task of its own, so
// the reply is out before the listener closes. The task waits a moment for the reply to be
// written, cancels the core's shutdown token (which wakes the server's graceful shutdown),
// stops the command actor, joins the detached turns and stops the extensions. Joining and
// stopping twice (here and in the graceful shutdown) is harmless by design of the core.
#include "server/http/routes/lifecycle.hpp"

#include "log/log.hpp"
#include "server/bootstrap.hpp"
#include "server/turn_scheduler.hpp"
#include "support/async/cancel.hpp"
#include "support/async/task.hpp"

namespace quorvane::server::http::routes {

namespace {

constexpr std::string_view kTarget = "quorvane_server::http::routes::lifecycle";

support::Awaitable<void> supervise_shutdown(support::TaskHandle<void> task) {
  auto joining = task.join();
  auto ended = co_await std::move(joining);
  if (!ended) log::error(std::string(kTarget), "shutdown task panicked: " + ended.error().message());
}

}  // namespace

support::Awaitable<void> run_shutdown_sequence(std::shared_ptr<ServerCore> core, handler::ActorHandle actor,
                                               ShutdownTimings timings) {
  auto pausing = support::sleep_for(timings.reply_grace);
  co_await std::move(pausing);
  core->shutdown.cancel();
  auto stopping_actor = actor.shutdown();
  auto actor_stopped = co_await std::move(stopping_actor);
  (void)actor_stopped;  // an actor that is already gone needs no stopping
  if (core->scheduler) {
    auto joining = core->scheduler->join_detached_tasks_for(timings.join_budget);
    auto joined = co_await std::move(joining);
    (void)joined;
  }
  auto stopping = server::shutdown(*core);
  co_await std::move(stopping);
}

support::Awaitable<Response> shutdown_route(HttpState state) {
  log::info(std::string(kTarget), "shutdown requested via HTTP");
  auto task = support::spawn_named("http shutdown", run_shutdown_sequence(state.core, state.actor, {}));
  auto supervisor = support::spawn_named("http shutdown supervisor", supervise_shutdown(std::move(task)));
  (void)supervisor;  // detached: it logs on its own
  co_return no_content();
}

std::vector<Route> lifecycle_routes() {
  return {
      Route{"POST", "/api/shutdown", [](HttpState state, Request) { return shutdown_route(std::move(state)); }, {}},
  };
}

}  // namespace quorvane::server::http::routes
