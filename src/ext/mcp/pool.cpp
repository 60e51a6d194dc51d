// The connection pool (see transport.hpp): at most one connection per fingerprint, a dead
// stdio server replaced by the next connect, every stdio server stopped at shutdown.
#include "ext/mcp/transport.hpp"

namespace quorvane::ext::mcp {

namespace {

// Takes the shared pointer by value, so the coroutine frame keeps the server alive until stop() is
// done, even if the spawning code lets go of it.
support::Awaitable<void> stop_server(std::shared_ptr<McpStdioServer> server) {
  auto stopping = server->stop();
  co_await std::move(stopping);
}

}  // namespace

// Looks for a usable connection under the lock, creates one without it, then takes the lock again
// to enter it. A slow handshake thus does not block other servers, but two callers may create the
// same connection at once.
support::Awaitable<McpResult<void>> McpServerPool::connect(McpServerConfig config) {
  const std::string key = config.fingerprint();
  {
    support::AsyncMutexGuard guard = co_await lock_.lock();
    auto found = connections_.find(key);
    if (found != connections_.end()) {
      // An HTTP connection has no process that could have died; a lost session is renewed inside
      // its request().
      if (std::holds_alternative<std::shared_ptr<McpHttpServer>>(found->second)) co_return McpResult<void>{};
      auto stdio = std::get<std::shared_ptr<McpStdioServer>>(found->second);
      if (stdio->is_running()) co_return McpResult<void>{};
      // The local `stdio` keeps the server alive after its entry is gone, so it can still be
      // stopped.
      connections_.erase(found);
      auto stopping = stdio->stop();
      co_await std::move(stopping);
    }
  }
  McpConnection created;
  if (config.transport == McpTransport::Http) {
    auto connecting = McpHttpServer::connect(config, request_timeout_);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    created = std::move(*connected);
  } else {
    auto started = McpStdioServer::start(config, request_timeout_);
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto server = std::move(*started);
    auto shaking = server->handshake();
    auto shaken = co_await std::move(shaking);
    if (!shaken) {
      auto stopping = server->stop();  // nothing is left behind by a failed handshake
      co_await std::move(stopping);
      co_return std::unexpected(std::move(shaken.error()));
    }
    created = std::move(server);
  }
  std::shared_ptr<McpStdioServer> loser;
  {
    support::AsyncMutexGuard guard = co_await lock_.lock();
    // try_emplace leaves an existing entry alone: whoever enters first wins. `created` is copied,
    // so it can still be examined afterwards.
    auto [it, inserted] = connections_.try_emplace(key, created);
    if (!inserted && std::holds_alternative<std::shared_ptr<McpStdioServer>>(created)) {
      loser = std::get<std::shared_ptr<McpStdioServer>>(created);
    }
  }
  // The second process would run on without an owner in the pool, so it is stopped, after the lock
  // is released.
  if (loser) {
    auto stopping = loser->stop();
    co_await std::move(stopping);
  }
  co_return McpResult<void>{};
}

// Returns a copy that shares the connection. It does not check whether a stdio server is still
// running; connect() does.
support::Awaitable<std::optional<McpConnection>> McpServerPool::lookup(McpServerConfig config) {
  const std::string key = config.fingerprint();
  support::AsyncMutexGuard guard = co_await lock_.lock();
  auto found = connections_.find(key);
  if (found == connections_.end()) co_return std::nullopt;
  co_return found->second;
}

support::Awaitable<std::vector<McpConnection>> McpServerPool::all() {
  support::AsyncMutexGuard guard = co_await lock_.lock();
  std::vector<McpConnection> out;
  for (const auto& [key, connection] : connections_) out.push_back(connection);
  co_return out;
}

support::Awaitable<void> McpServerPool::shutdown() {
  support::AsyncMutexGuard guard = co_await lock_.lock();
  // The explicit clear is needed because a moved-from map is only in a valid, not a known, state.
  auto taken = std::move(connections_);
  connections_.clear();
  // All servers are stopped at once, so a shutdown waits about one grace period for servers
  // that ignore the end of their input, not one per server.
  std::vector<support::TaskHandle<void>> stopping;
  for (auto& [key, connection] : taken) {
    if (auto* stdio = std::get_if<std::shared_ptr<McpStdioServer>>(&connection)) {
      // Each stop runs as its own task; the joins below just wait for them all.
      stopping.push_back(support::spawn_named("mcp stop", stop_server(*stdio)));
    }
  }
  for (auto& task : stopping) {
    auto joining = task.join();
    (void)co_await std::move(joining);
  }
}

}  // namespace quorvane::ext::mcp
