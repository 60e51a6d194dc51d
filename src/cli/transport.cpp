// The transport task. A failed assembly sets the status (so every later request fails with
// its text), tells the subscribers of that moment through one `error` message and ends,
// which closes the request queue. Request failures are only logged: what the actor has to
// tell clients it publishes itself.
#include "cli/transport.hpp"

#include <utility>
#include <variant>

#include "client/transport_handle.hpp"
#include "core/shared_constants.hpp"
#include "log/log.hpp"
#include "core/server_message.hpp"
#include "server/api/actor_handle.hpp"
#include "server/api/core_lifecycle.hpp"
#include "server/bootstrap.hpp"
#include "support/event_fanout.hpp"
#include "support/async/queue.hpp"
#include "support/async/task.hpp"
#include "support/async/watch.hpp"

namespace quorvane::cli::transport {

using support::Awaitable;

namespace {

// Hands one operation to the actor and waits for its answer, whose value the in-process
// front ends do not need: what it leads to reaches them on the fan-out.
template <class Op>
Awaitable<void> forward(server::handler::ActorHandle actor, Op operation) {
  auto calling = actor.call(std::move(operation));
  auto outcome = co_await std::move(calling);
  if (!outcome) log::error("quorvane::transport", "Command handler error: " + outcome.error().to_string());
}

}  // namespace

Awaitable<void> run_transport_forwarder(server::BootstrapOptions options,
                                        support::Receiver<server::handler::Operation> requests,
                                        support::WatchSender<client::BootstrapStatus> status,
                                        std::shared_ptr<server::ClientFanout> fanout) {
  auto starting = server::start_core(std::move(options), fanout);
  auto started = co_await std::move(starting);
  if (!started) {
    std::string text = started.error().to_string();
    status.send(client::BootstrapStatus::failed(text));
    fanout->publish(core::ServerMessage{core::ServerErrorPayload{core::kInternalErrorCode, std::move(text)}});
    co_return;
  }
  server::handler::ActorHandle actor = std::move(*started);
  status.send(client::BootstrapStatus::ready());
  for (;;) {
    auto receiving = requests.recv();
    auto next = co_await std::move(receiving);
    if (!next) break;
    // One request at a time: the next is taken only once the actor has answered this one.
    auto forwarding =
        std::visit([&](auto& operation) { return forward(actor, std::move(operation)); }, next->value);
    co_await std::move(forwarding);
  }
  // Every client is gone: the core stops in order (running turns stopped and their ends
  // stored, detached work joined), then the extensions.
  auto stopping_actor = actor.shutdown();
  auto actor_stopped = co_await std::move(stopping_actor);
  (void)actor_stopped;  // an actor that is gone already needs no stopping
  auto stopping = actor.lifecycle()->stop();
  co_await std::move(stopping);
}

client::TransportHandle spawn(server::BootstrapOptions options) {
  auto [sender, receiver] = support::bounded_queue<server::handler::Operation>(client::kTransportQueueCapacity);
  auto [status_sender, status_receiver] = support::watch_channel(client::BootstrapStatus::starting());
  auto fanout = std::make_shared<client::ClientFanout>();
  support::spawn_named("in_process_transport",
                       run_transport_forwarder(std::move(options), std::move(receiver), std::move(status_sender), fanout));
  return client::TransportHandle{std::move(sender), std::move(fanout), std::move(status_receiver)};
}

}  // namespace quorvane::cli::transport
