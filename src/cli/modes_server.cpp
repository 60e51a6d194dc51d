// `server` mode: the core with its command actor, the router over the actor's handle, the
// listener, the
// discovery file, serving until the core's shutdown token is cancelled (by the shutdown
// route, or by SIGINT / SIGTERM, which run the same shutdown sequence), then the withdrawal
// of the discovery file when it is still ours.
#include <csignal>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/modes.hpp"
#include "core/shared_constants.hpp"
#include "log/log.hpp"
#include "http/routes/lifecycle.hpp"
#include "http/server.hpp"
#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"
#include "support/async/task.hpp"
#include "tools/process/child_process.hpp"
#include "http/router.hpp"
#include "core/server_message.hpp"
#include "server/api/actor_handle.hpp"
#include "server/api/core_lifecycle.hpp"
#include "support/event_fanout.hpp"
#include "support/heap.hpp"

namespace quorvane::cli {

using support::Awaitable;

namespace {

constexpr std::string_view kTarget = "quorvane_server::http::server";

// An interrupt or terminate signal stops the server the way the shutdown route does; the
// handler is gone after the first one, so a second signal ends the process at once.
Awaitable<void> stop_on_signal(server::handler::ActorHandle actor, std::shared_ptr<boost::asio::signal_set> signals) {
  auto waiting = signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto raced = support::with_cancellation(actor.lifecycle()->shutdown_token(), std::move(waiting));
  auto fired = co_await std::move(raced);
  if (!fired) co_return;
  auto [ec, number] = *fired;
  if (ec) co_return;
  boost::system::error_code ignored;
  signals->clear(ignored);  // a second signal takes its default action
  log::info(std::string(kTarget), "shutdown requested by signal", {{"signal", number}});
  http::routes::start_shutdown_sequence(std::move(actor),
                                        http::routes::ShutdownTimings{std::chrono::milliseconds(0), core::kShutdownBudget});
}

}  // namespace

Awaitable<int> run_server_mode(SocketAddress addr) {
  support::keep_heap_lean();
  auto fanout = std::make_shared<server::ClientFanout>();
  auto starting = start_in_process_server(fanout);
  auto started = co_await std::move(starting);
  if (!started) co_return 1;

  auto built = http::build_router(std::move(*started), fanout);
  log::info(std::string(kTarget), "Auth token: " + http::redact_token(built.token));

  const auto addr_text = addr.to_string();
  auto bound = http::bind_listener(addr_text);
  if (!bound) {
    log::error(std::string(kTarget), "failed to bind HTTP server at " + addr_text + ": " + bound.error());
    log::error("quorvane", "Server failed: " + bound.error());
    // Nothing was served, but the extensions and the actor were started: stop them.
    http::routes::start_shutdown_sequence(built.router->state().actor,
                                          {std::chrono::milliseconds(0), core::kShutdownBudget});
    auto joining = http::routes::join_shutdown_sequences(core::kShutdownBudget);
    co_await std::move(joining);
    co_return 1;
  }
  const auto local = bound->local_address();
  const auto port = bound->port();
  if (!bound->loopback()) {
    const auto warning = "HTTP server listens on " + local +
                         ", which is not a loopback address: tool execution (shell commands, file changes) is "
                         "reachable from the network for anyone who has the token";
    std::fprintf(stderr, "warning: %s\n", warning.c_str());
    log::warn(std::string(kTarget), warning);
  }
  // The handlers are in place before anyone can find the server through run.json.
  auto signals = std::make_shared<boost::asio::signal_set>(support::Runtime::ambient()->executor(), SIGINT, SIGTERM);
  auto signal_task =
      support::spawn_named("server signals", stop_on_signal(built.router->state().actor, signals));
  http::write_run_file(port, built.token);
  log::info(std::string(kTarget), "HTTP server ready at http://" + local);

  auto serving = http::serve(built.router, std::move(*bound));
  auto served = co_await std::move(serving);
  http::withdraw_run_file(port, built.token);

  // No sequence starts after this: the signal watcher goes first.
  signal_task.abort();
  auto signal_end = signal_task.join();
  auto signal_ended = co_await std::move(signal_end);
  (void)signal_ended;
  signals.reset();  // the default actions are back
  // The shutdown sequences (actor stop, turn joins, extension stops) end before the process.
  auto joining = http::routes::join_shutdown_sequences(core::kShutdownBudget);
  co_await std::move(joining);
  auto reaping = support::run_blocking([] { tools::process::terminate_all_processes(); });
  auto reaped = co_await std::move(reaping);
  (void)reaped;

  if (!served) {
    log::error("quorvane", "Server failed: " + served.error());
    co_return 1;
  }
  co_return 0;
}

}  // namespace quorvane::cli
