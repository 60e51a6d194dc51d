// The client of the in-process transport, used by `exec` and the terminal front end: send a
// request to the command actor, subscribe to the server's messages, create a session. A
// request succeeds once it is queued; whatever the server has to say arrives on
// subscriptions, so a front end subscribes before it sends the request whose consequences
// it wants to see. The error texts here reach users through the front ends.
#pragma once

#include "client/transport_handle.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/server_message.hpp"
#include "server/api/operations.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::client {

/// The path to the transport task failed; shown as "Connection error: {}".
struct TransportError {
  /// "server bootstrap failed: {}", "server task ended before bootstrap completed" or
  /// "server task ended".
  std::string connection;

  std::string to_string() const;
  bool operator==(const TransportError&) const = default;
};

/// The error of every client operation.
struct ClientCallError {
  enum class Kind { Transport, Server, UnexpectedResponse, StreamDisconnected };
  Kind kind = Kind::UnexpectedResponse;
  /// For `Transport`.
  TransportError transport;
  /// For `Server`: the `error` message's text.
  std::string message;

  static ClientCallError connection(std::string text) { return {Kind::Transport, {std::move(text)}, {}}; }
  static ClientCallError server(std::string text) { return {Kind::Server, {}, std::move(text)}; }
  static ClientCallError unexpected_response() { return {Kind::UnexpectedResponse, {}, {}}; }
  static ClientCallError stream_disconnected() { return {Kind::StreamDisconnected, {}, {}}; }

  /// "Transport error: {}", "Server error: {}", "Unexpected response from server" or
  /// "Stream disconnected".
  std::string to_string() const;
  bool operator==(const ClientCallError&) const = default;
};

/// Appends the text of `error` to `out`.
void client_error_text(std::string& out, const ClientCallError& error);

/// Appends "Stream disconnected" to `out`; for a front end whose subscription ended.
bool write_stream_disconnected(std::string& out);

/// A subscription: every message published after it was made, in order; it ends when the
/// fan-out is gone.
using Subscription = support::Receiver<core::ServerMessage>;

/// A shared handle on the transport; copies share it.
class Client {
 public:
  explicit Client(TransportHandle handle) : handle_(std::make_shared<TransportHandle>(std::move(handle))) {}

  /// Queues a copy of `request` once the core is ready; fails when it failed to start or the
  /// transport task has ended.
  support::Awaitable<std::expected<void, ClientCallError>> request(const server::handler::Operation& request) const;

  /// A new subscription to the server's messages.
  support::Awaitable<std::expected<Subscription, ClientCallError>> subscribe() const;

  /// Creates a session in `working_dir` and waits for the server's confirmation, the first
  /// `session_started` event; returns the id of the session it names.
  support::Awaitable<std::expected<std::string, ClientCallError>> create_session(std::string working_dir) const;

  /// Closes the request queue for every copy of this client (the transport then stops the
  /// core: running turns stopped and their ends stored) and waits at most `limit` for the
  /// transport task to end; whether it ended.
  support::Awaitable<bool> shutdown(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<TransportHandle> handle_;
};

}  // namespace quorvane::client
