// The live-session registry: the only place that turns a session id into a usable live
// session. It keeps one live session per session in use (shared by everyone who works on
// it), makes concurrent requests for one id load and resume it once (single flight), starts
// the session's event bus task once the server's bus exists, and offers the session-level
// storage operations that need no live state (read model, list, delete) plus re-binding
// models after a configuration change and syncing durable events.
//
//   auto session = co_await manager->get_or_load("s1");      // shared_ptr<session::Session>
//   auto [created, first] = *co_await manager->create_session("/work/project");
//
// Locks: the registry, load-lock, pending-load and hook-list mutexes are short and never
// held across an await; the registry lock is taken before a session's model-binding lock.
#pragma once

#include "session/extension_hooks.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event.hpp"
#include "server/errors.hpp"
#include "session/live_session.hpp"
#include "storage/read_model.hpp"
#include "storage/session_repository.hpp"
#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "tools/session_control.hpp"

namespace quorvane::ai {
class ConfigManager;
class RuntimeHandle;
}  // namespace quorvane::ai

namespace quorvane::server {

class ServerEventBus;

/// A shared live session handle.
using SessionPtr = std::shared_ptr<session::Session>;

/// What the session manager is built over.
struct SessionManagerParts {
  std::shared_ptr<storage::SessionRepository> repository;
  /// May be null (tests); the holder below is what the registry reads.
  std::shared_ptr<ai::ConfigManager> config_manager;
  std::shared_ptr<ai::RuntimeHandle> live_config;
  /// Run with a session id, in list order, when a session is released or deleted.
  std::vector<std::shared_ptr<tools::SessionCleanupHook>> cleanup_hooks;
  /// The extension hooks every session is given (null: none loaded).
  std::shared_ptr<session::ExtensionHooks> hooks;
  /// The base under which extensions keep their per-session data (none: not offered).
  std::optional<std::string> project_data_dir;
};

/// The live-session registry, one per server core.
class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  explicit SessionManager(SessionManagerParts parts);

  const std::shared_ptr<storage::SessionRepository>& repository() const { return parts_.repository; }
  const std::shared_ptr<ai::RuntimeHandle>& live_config() const { return parts_.live_config; }
  const std::shared_ptr<ai::ConfigManager>& config_manager() const { return parts_.config_manager; }
  const std::shared_ptr<session::ExtensionHooks>& hooks() const { return parts_.hooks; }

  /// The live session of `id`, loading and registering it (and dispatching `session_resume`
  /// once) when nobody holds it. The error of the load or of the dispatch, unchanged; a
  /// failed first load leaves no registry entry.
  support::Awaitable<std::expected<SessionPtr, SessionManagerError>> get_or_load(std::string id);
  /// A new top-level session in `working_dir` and its first stored event (`session_started`,
  /// which the bus never carries: the caller publishes it). Dispatches `session_start`.
  /// `source_extension` names the extension that made it, when one did.
  support::Awaitable<std::expected<std::pair<SessionPtr, core::Event>, SessionManagerError>> create_session(
      std::string working_dir, std::optional<std::string> source_extension = std::nullopt);
  /// The registered live state of `id`, registering a fresh one (bound to the current
  /// configuration's model and providers) when absent; the flag tells whether it was new.
  std::pair<std::shared_ptr<session::SessionLiveState>, bool> register_live_session(const std::string& id);
  /// Registers an already built live session under its id (child sessions, forks); an entry
  /// already present is kept and returned instead.
  SessionPtr register_session(SessionPtr session);
  /// The registered live session of `id`, when loaded.
  SessionPtr find_live(const std::string& id) const;
  /// Whether `id` is registered.
  bool is_registered(const std::string& id) const;
  /// Every registered session that is loaded, in id order.
  std::vector<SessionPtr> loaded_sessions() const;

  /// The stored read model of `id`.
  support::Awaitable<std::expected<storage::SessionReadModel, SessionManagerError>> read_model(std::string id);
  /// The stored top-level sessions.
  support::Awaitable<std::expected<std::vector<storage::SessionSummary>, SessionManagerError>> list_sessions();
  /// Dispatches `session_shutdown` (a failure keeps the session), deletes it from storage
  /// and closes it.
  support::Awaitable<std::expected<void, SessionManagerError>> delete_session(std::string id);
  /// Drops the registry entry and the bus tables of `id`, then runs every clean-up hook.
  void close_session(const std::string& id);
  /// Re-binds every registered session to the current configuration's model and providers.
  void apply_models_to_live_sessions();
  /// Gives every registered session an empty tool map, so that its next turn discovers its
  /// tools again (after an extension reload); a turn already running keeps its own copy.
  void clear_live_session_tools();
  /// Makes the session's appended events durable; a failure is logged.
  support::Awaitable<void> sync_durable_events(std::string id);

  /// Places the server's event bus (a second call keeps the first).
  void set_event_bus(std::shared_ptr<ServerEventBus> bus);
  /// The event bus, once placed.
  std::shared_ptr<ServerEventBus> event_bus() const;
  /// Appends a clean-up hook (run after the ones already listed).
  void add_cleanup_hook(std::shared_ptr<tools::SessionCleanupHook> hook);
  /// The number of clean-up hooks.
  std::size_t cleanup_hook_count() const;

  /// The parts a live session of `id` is built from.
  session::SessionParts session_parts(std::string id, std::string working_dir,
                                      std::shared_ptr<session::SessionLiveState> live) const;

 private:
  struct Entry {
    std::shared_ptr<session::SessionLiveState> live;
    SessionPtr session;  // set once loaded or created
  };
  struct PendingLoad {
    support::CancellationToken done;  // cancelled when the load has finished
  };
  struct LoadLock {
    std::shared_ptr<support::AsyncMutex> lock = std::make_shared<support::AsyncMutex>();
    std::uint64_t users = 0;
  };

  std::shared_ptr<PendingLoad> pending_load(const std::string& id) const;
  void finish_pending_load(const std::string& id);
  void release_load_lock(const std::string& id, const std::shared_ptr<support::AsyncMutex>& lock);
  void unregister_if_same(const std::string& id, const std::shared_ptr<session::SessionLiveState>& live);
  // Remembers the loaded session of a registered live state (first one wins).
  SessionPtr remember_loaded(const std::string& id, SessionPtr session);
  void start_bus(const SessionPtr& session) const;

  SessionManagerParts parts_;
  mutable std::mutex registry_mutex_;
  std::map<std::string, Entry> live_sessions_;
  std::mutex load_locks_mutex_;
  std::map<std::string, LoadLock> load_locks_;
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<PendingLoad>> pending_loads_;
  mutable std::mutex bus_mutex_;
  std::shared_ptr<ServerEventBus> event_bus_;
  mutable std::mutex hooks_mutex_;
};

}  // namespace quorvane::server
