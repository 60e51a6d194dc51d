// Serving the router on a bound listener (filled in with the wire library).
#include "server/http/server.hpp"

namespace quorvane::server::http {

// Gives the Listener interface definitions that open no socket: binding and serving both end in
// the same error text, and the address and port are fixed empty values.
struct Listener::Impl {};

// Defaulted after Impl is defined, because a unique_ptr can delete only a complete type.
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
std::string Listener::local_address() const { return {}; }
std::uint16_t Listener::port() const { return 0; }

std::expected<Listener, std::string> bind_listener(std::string_view) {
  return std::unexpected(std::string("the HTTP server is not built in this version"));
}

support::Awaitable<std::expected<void, std::string>> serve(std::shared_ptr<const Router>, Listener, ServeOptions) {
  co_return std::unexpected(std::string("the HTTP server is not built in this version"));
}

}  // namespace quorvane::server::http
