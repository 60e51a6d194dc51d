// The in-process transport of `exec` and the terminal front end: one task that assembles
// the server core, starts the command actor on a new client fan-out and then hands client
// requests from a bounded queue of 128 to the actor one at a time, waiting for each answer.
// Nothing travels back on that path: the actor publishes into the fan-out, to which clients
// subscribe directly. The outcome of the assembly is published on the bootstrap status.
#pragma once

#include "server/api/client_fanout.hpp"

#include <memory>

#include "support/async/awaitable.hpp"

namespace quorvane::support {
template <class T>
class Receiver;
template <class T>
class WatchSender;
}  // namespace quorvane::support
namespace quorvane::server {
struct BootstrapOptions;
}
namespace quorvane::server::handler {
struct Operation;
}
namespace quorvane::client {
struct BootstrapStatus;
struct TransportHandle;
}  // namespace quorvane::client

namespace quorvane::cli::transport {

/// Starts the transport task with `options` and returns its handle at once, without
/// waiting for the core. Must be called on the runtime.
client::TransportHandle spawn(server::BootstrapOptions options);

/// The task body: assemble, then forward requests until every handle is gone.
support::Awaitable<void> run_transport_forwarder(server::BootstrapOptions options,
                                                 support::Receiver<server::handler::Operation> requests,
                                                 support::WatchSender<client::BootstrapStatus> status,
                                                 std::shared_ptr<server::ClientFanout> fanout);

}  // namespace quorvane::cli::transport
