// The HTTP server of `server` mode: router assembly, the discovery file, token display,
// and serving a bound listener on the program's one runtime until the core's shutdown
// token is cancelled. The wire library stays inside server.cpp.
//
//   auto built = build_router(actor, fanout);                 // actor: the started core's handle
//   log "Auth token: " + redact_token(built.token)
//   auto listener = bind_listener(addr);                      // "failed to bind HTTP server at …"
//   write_run_file(listener->port(), built.token);
//   co_await serve(built.router, std::move(*listener));       // ends after shutdown, drained
//   withdraw_run_file(listener port, built.token);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "server/api/client_fanout.hpp"
#include "core/shared_constants.hpp"
#include "support/async/awaitable.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::server::handler {
class ActorHandle;
}

namespace quorvane::http {

class Router;

/// The router and the process's token.
struct BuiltRouter {
  std::shared_ptr<const Router> router;
  std::string token;
};

/// Chooses the token (`QUORVANE_HTTP_TOKEN` or a random one), reads `QUORVANE_CORS_ORIGINS`
/// and registers every route over `actor` (the started core's handle) and `fanout` (the
/// client fan-out its actor publishes to).
BuiltRouter build_router(server::handler::ActorHandle actor, std::shared_ptr<server::ClientFanout> fanout);

/// The token as the log shows it: "<redacted>" for 8 characters or fewer, else the first
/// four, "...", the last four (characters, not bytes).
std::string redact_token(std::string_view token);

/// `<home>/.quorvane/run.json`.
std::filesystem::path run_file_path();
/// Writes {"authToken":…,"port":…} to `<home>/.quorvane/run.json` (directory 0700, file
/// 0600, through a temporary sibling renamed over it). Failures are logged, never returned.
void write_run_file(std::uint16_t port, std::string_view token);
/// Deletes run.json when it still holds exactly this `port` and `token`; leaves it otherwise.
void withdraw_run_file(std::uint16_t port, std::string_view token);

/// A bound listening socket (address reuse on).
class Listener {
 public:
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  /// The bound local address as "ip:port".
  std::string local_address() const;
  std::uint16_t port() const;
  /// Whether the bound address is a loopback address.
  bool loopback() const;

  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Binds `address` ("ip:port"; port 0 lets the system choose) on the runtime's io_context;
/// the error's text on failure.
std::expected<Listener, std::string> bind_listener(std::string_view address);

/// What serving may be told.
struct ServeOptions {
  /// How long open connections may take to finish after shutdown began before they are
  /// closed (the shared shutdown budget).
  std::chrono::milliseconds drain_budget = core::kShutdownBudget;
  /// The token that ends serving (none: the core's shutdown token).
  std::optional<support::CancellationToken> shutdown;
  /// What runs once the token is cancelled, awaited before serving ends (none: the core's
  /// graceful shutdown: turn joins, extension stops).
  std::function<support::Awaitable<void>()> on_shutdown;
  /// The most connections open at once (none: a share of the descriptor limit, at most 1024).
  std::optional<std::size_t> max_connections;
};

/// Serves `router` on `listener`: one task per connection, keep-alive, until the core's
/// shutdown token is cancelled; then stops accepting, closes idle connections, ends open
/// streams and waits (within the budget) for open requests and for the graceful shutdown
/// of the core (turn joins, extension stops). The error text when serving failed.
support::Awaitable<std::expected<void, std::string>> serve(std::shared_ptr<const Router> router, Listener listener,
                                                          ServeOptions options = {});

}  // namespace quorvane::http
