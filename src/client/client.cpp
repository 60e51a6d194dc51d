// Client operations over the transport handle. A request first waits for the bootstrap
// status (a request made while the core is still being assembled is held, not lost), then
// takes its place in the bounded queue; it never waits for the actor's answer.
#include "client/client.hpp"

#include <utility>
#include <variant>

namespace quorvane::client {

using server::handler::ClientRequest;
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

Awaitable<std::expected<void, ClientCallError>> Client::request(const ClientRequest& request) const {
  // The copy is taken before the first wait: the caller's value may be gone by then.
  ClientRequest copy = request;
  auto handle = handle_;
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
  auto sent = co_await handle->requests.send(std::move(copy));
  if (!sent) co_return std::unexpected(ClientCallError::connection("server task ended"));
  co_return std::expected<void, ClientCallError>{};
}

Awaitable<std::expected<Subscription, ClientCallError>> Client::subscribe() const {
  co_return handle_->fanout->subscribe();
}

Awaitable<std::expected<std::string, ClientCallError>> Client::create_session(std::string working_dir) const {
  auto subscribed = co_await subscribe();
  if (!subscribed) co_return std::unexpected(subscribed.error());
  Subscription subscription = std::move(*subscribed);
  ClientRequest create{server::handler::request::CreateSession{std::move(working_dir)}};
  auto sent = co_await request(create);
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

}  // namespace quorvane::client
