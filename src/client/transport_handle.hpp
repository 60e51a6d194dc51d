// The client's view of the in-process transport: the request queue into the transport task,
// the server-wide client fan-out that every answer, event and error arrives on, and the
// bootstrap status that tells a request whether the server core is ready, still starting or
// failed to start. Every member is a shared reference, so copies of a handle are cheap; the
// transport task ends once the last request sender is gone.
#pragma once

#include "support/async/watch.hpp"

#include <cstddef>
#include <memory>
#include <string>

#include "core/server_message.hpp"
#include "server/api/client_fanout.hpp"
#include "server/api/operations.hpp"
#include "support/async/queue.hpp"
#include "support/event_fanout.hpp"

namespace quorvane::client {

/// The number of requests that fit in the transport's queue before senders wait.
inline constexpr std::size_t kTransportQueueCapacity = 128;

/// How far the transport got with assembling the server core.
struct BootstrapStatus {
  enum class Kind { Starting, Ready, Failed };
  Kind kind = Kind::Starting;
  /// For `Failed`: the start-up error's text ("Config: {}" or "LLM provider: {}").
  std::string failure;

  static BootstrapStatus starting() { return {}; }
  static BootstrapStatus ready() { return {Kind::Ready, {}}; }
  static BootstrapStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const BootstrapStatus&) const = default;
};

/// The server-wide fan-out of messages to clients.
using ClientFanout = server::ClientFanout;

/// What the transport hands its clients.
struct TransportHandle {
  /// Into the transport task; holds at most `kTransportQueueCapacity` waiting requests.
  support::BoundedSender<server::handler::Operation> requests;
  /// Every message the server core publishes for clients.
  std::shared_ptr<ClientFanout> fanout;
  /// The bootstrap status, read from before its first change.
  support::WatchReceiver<BootstrapStatus> status;
  /// Set once the client shut the queue (`requests` holds no queue then).
  bool requests_closed = false;
};

}  // namespace quorvane::client
