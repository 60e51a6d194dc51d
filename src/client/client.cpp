// Client operations over the transport handle. A request first waits for the bootstrap
// status (a request made while the core is still being assembled is held, not lost), then
// takes its place in the bounded queue; it never waits for the actor's answer.
#include "client/client.hpp"

#include <utility>
#include <variant>

#include "support/async/cancel.hpp"

namespace quorvane::client {

using server::handler::Operation;
using support::Awaitable;

std::string TransportError::to_string() const { return "Connection error: " + connection; }

std::string ClientCallError::to_string() const {
  std::string out;
  client_error_text(out, *this);
  return out;
}

void client_error_text(std::string& out, const ClientCallError& error) {
  switch (error.kind) {
    case ClientCallError::Kind::Transport:
      out += "Transport error: ";
      out += error.transport.to_string();
      return;
    case ClientCallError::Kind::Server:
      out += "Server error: ";
      out += error.message;
      return;
    case ClientCallError::Kind::UnexpectedResponse:
      out += "Unexpected response from server";
      return;
    case ClientCallError::Kind::StreamDisconnected:
      out += "Stream disconnected";
      return;
  }
}

bool write_stream_disconnected(std::string& out) {
  client_error_text(out, ClientCallError::stream_disconnected());
  return true;
}

namespace {

// The request's copy travels by value: the caller's value may be gone once this runs.
Awaitable<std::expected<void, ClientCallError>> send_request(std::shared_ptr<TransportHandle> handle,
                                                             Operation copy) {
  support::WatchReceiver<BootstrapStatus> status = handle->status;
  for (;;) {
    BootstrapStatus current = status.borrow();
    if (current.kind == BootstrapStatus::Kind::Ready) break;
    if (current.kind == BootstrapStatus::Kind::Failed)
      co_return std::unexpected(ClientCallError::connection("server bootstrap failed: " + current.failure));
    bool newer = co_await status.changed();
    if (!newer && status.borrow().kind == BootstrapStatus::Kind::Starting)
      co_return std::unexpected(ClientCallError::connection("server task ended before bootstrap completed"));
  }
  if (handle->requests_closed) co_return std::unexpected(ClientCallError::connection("server task ended"));
  auto sending = handle->requests.send(std::move(copy));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(ClientCallError::connection("server task ended"));
  co_return std::expected<void, ClientCallError>{};
}

Awaitable<std::expected<std::string, ClientCallError>> create_session_on(std::shared_ptr<TransportHandle> handle,
                                                                          std::string working_dir) {
  Subscription subscription = handle->fanout->subscribe();
  Operation create{server::handler::op::CreateSession{std::move(working_dir)}};
  auto sending = send_request(handle, std::move(create));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  for (;;) {
    auto next = co_await subscription.recv();
    if (!next) co_return std::unexpected(ClientCallError::unexpected_response());
    if (const auto* event = std::get_if<core::Event>(&next->value)) {
      // Whichever session it names: at this point the client has asked for exactly one.
      if (std::holds_alternative<core::payload::SessionStarted>(event->payload)) co_return event->session_id;
    } else if (const auto* error = std::get_if<core::ServerErrorPayload>(&next->value)) {
      co_return std::unexpected(ClientCallError::server(error->message));
    }
  }
}

Awaitable<std::expected<Subscription, ClientCallError>> subscribe_on(std::shared_ptr<TransportHandle> handle) {
  co_return handle->fanout->subscribe();
}

}  // namespace

Awaitable<std::expected<void, ClientCallError>> Client::request(const Operation& request) const {
  return send_request(handle_, request);
}

Awaitable<std::expected<Subscription, ClientCallError>> Client::subscribe() const { return subscribe_on(handle_); }

Awaitable<std::expected<std::string, ClientCallError>> Client::create_session(std::string working_dir) const {
  return create_session_on(handle_, std::move(working_dir));
}

namespace {

// Until the transport task has dropped the status sender, that is, until it ended.
Awaitable<void> until_transport_ended(support::WatchReceiver<BootstrapStatus> status) {
  for (;;) {
    auto waiting = status.changed();
    bool newer = co_await std::move(waiting);
    if (!newer) co_return;
  }
}

}  // namespace

Awaitable<bool> Client::shutdown(std::chrono::milliseconds limit) const {
  handle_->requests_closed = true;
  handle_->requests = support::BoundedSender<Operation>();
  auto waiting = support::with_timeout(limit, until_transport_ended(handle_->status));
  auto ended = co_await std::move(waiting);
  co_return ended.has_value();
}

}  // namespace quorvane::client
