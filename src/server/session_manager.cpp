// The live-session registry: single-flight loading, creation, deletion, closing, model
// re-binding and the durable-event sync.
#include "server/session_manager.hpp"

#include "ai/live_config/live_config.hpp"
#include "base/uuid.hpp"
#include "log/log.hpp"
#include "server/server_event_bus.hpp"
#include "session/session_setup.hpp"

namespace quorvane::server {

namespace {

constexpr std::string_view kSessionManagerTarget = "quorvane_server::session_manager";

}  // namespace

// Replaces missing hooks with a default object, so that the code dispatching lifecycle events
// needs no null check.
SessionManager::SessionManager(SessionManagerParts parts) : parts_(std::move(parts)) {
  if (!parts_.hooks) parts_.hooks = std::make_shared<session::ExtensionHooks>();
}

// Joins the parts that all sessions share with the live state of one. The caller should pass the
// registered live state, because remember_loaded compares that pointer to decide whether the built
// session belongs to the entry.
session::SessionParts SessionManager::session_parts(std::string id, std::string working_dir,
                                                    std::shared_ptr<session::SessionLiveState> live) const {
  session::SessionParts parts;
  parts.id = std::move(id);
  parts.working_dir = std::move(working_dir);
  parts.project_data_dir = parts_.project_data_dir;
  parts.repository = parts_.repository;
  parts.live = std::move(live);
  parts.runtime = parts_.live_config;
  parts.hooks = parts_.hooks;
  return parts;
}

// The new entry has a live state but no session yet: is_registered is then true while find_live
// still returns null. Without a current configuration the model id is empty.
std::pair<std::shared_ptr<session::SessionLiveState>, bool> SessionManager::register_live_session(
    const std::string& id) {
  auto config = parts_.live_config->current_config();
  std::string model_id = config ? config->main.model_id : std::string();
  std::lock_guard lock(registry_mutex_);
  auto found = live_sessions_.find(id);
  // Lookup and insertion share one lock, so only one of several concurrent callers gets true and
  // becomes responsible for the load.
  if (found != live_sessions_.end()) return {found->second.live, false};
  auto live = session::new_live_state(parts_.live_config->main_llm(), parts_.live_config->small_llm(),
                                      std::move(model_id));
  live_sessions_.emplace(id, Entry{live, nullptr});
  return {live, true};
}

SessionPtr SessionManager::register_session(SessionPtr session) {
  std::lock_guard lock(registry_mutex_);
  auto [it, inserted] = live_sessions_.emplace(session->id(), Entry{session->live(), session});
  if (inserted) return session;
  // An entry that is registered but not loaded takes this session only if both share the same live
  // state. With another live state the entry stays as it is, and the caller gets its own session
  // back.
  if (!it->second.session && it->second.live == session->live()) it->second.session = session;
  return it->second.session ? it->second.session : session;
}

// Null means either an unknown id or one whose session is not loaded yet.
SessionPtr SessionManager::find_live(const std::string& id) const {
  std::lock_guard lock(registry_mutex_);
  auto found = live_sessions_.find(id);
  return found == live_sessions_.end() ? nullptr : found->second.session;
}

bool SessionManager::is_registered(const std::string& id) const {
  std::lock_guard lock(registry_mutex_);
  return live_sessions_.count(id) > 0;
}

// The entry may have been closed, or closed and registered anew, while the session was loading.
// The live pointer shows this, and the registry is then left alone. If two callers load over the
// same live state, the first stored session wins and both return it.
SessionPtr SessionManager::remember_loaded(const std::string& id, SessionPtr session) {
  std::lock_guard lock(registry_mutex_);
  auto found = live_sessions_.find(id);
  if (found == live_sessions_.end() || found->second.live != session->live()) return session;
  if (!found->second.session) found->second.session = session;
  return found->second.session;
}

// Returns a shared reference, so a waiter's token outlives the removal of the entry from the map.
std::shared_ptr<SessionManager::PendingLoad> SessionManager::pending_load(const std::string& id) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_loads_.find(id);
  return found == pending_loads_.end() ? nullptr : found->second;
}

// Call this only after the registry holds the outcome, the session stored or the entry removed:
// woken callers look there at once.
void SessionManager::finish_pending_load(const std::string& id) {
  std::shared_ptr<PendingLoad> removed;
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_loads_.find(id);
    if (found == pending_loads_.end()) return;
    removed = std::move(found->second);
    pending_loads_.erase(found);
    // Waiters hold the token; cancelling wakes every one of them, also those that only
    // start waiting after this point.
    removed->done.cancel();
  }
}

// Drops one user and removes the entry with the last. With two callers the count goes from 2 to 1,
// and the second release erases the entry. The pointer comparison protects a newer lock registered
// under the same id.
void SessionManager::release_load_lock(const std::string& id, const std::shared_ptr<support::AsyncMutex>& lock) {
  std::lock_guard guard(load_locks_mutex_);
  auto found = load_locks_.find(id);
  if (found == load_locks_.end() || found->second.lock != lock) return;
  if (found->second.users <= 1) {
    load_locks_.erase(found);
  } else {
    --found->second.users;
  }
}

// Removes the entry only while it still holds this live state, so a late failure cannot remove one
// registered since.
void SessionManager::unregister_if_same(const std::string& id,
                                        const std::shared_ptr<session::SessionLiveState>& live) {
  std::lock_guard lock(registry_mutex_);
  auto found = live_sessions_.find(id);
  if (found != live_sessions_.end() && found->second.live == live) live_sessions_.erase(found);
}

// Can be called on each access, since the bus ignores a session it already runs. A session loaded
// before the bus was placed gets its task on a later access this way.
void SessionManager::start_bus(const SessionPtr& session) const {
  if (auto bus = event_bus()) bus->spawn(*session);
}

// The loop settles the caller's role: return the loaded session, wait for another's load, or load
// itself. Only the caller that inserted the entry dispatches the resume event and wakes the
// waiters.
support::Awaitable<std::expected<SessionPtr, SessionManagerError>> SessionManager::get_or_load(std::string id) {
  std::shared_ptr<session::SessionLiveState> live;
  bool inserted = false;
  bool found_route = false;
  for (;;) {
    if (auto pending = pending_load(id)) {
      auto done = pending->done.cancelled();
      co_await std::move(done);
      // Starts over instead of assuming success. If A loads and fails while B waits, B wakes,
      // finds no entry and becomes the loader.
      continue;
    }
    {
      std::lock_guard lock(registry_mutex_);
      auto found = live_sessions_.find(id);
      if (found != live_sessions_.end()) {
        live = found->second.live;
        found_route = true;
        if (found->second.session) {
          // Already loaded: every caller shares the one live session object.
          SessionPtr session = found->second.session;
          start_bus(session);
          co_return session;
        }
      }
    }
    // The entry exists but has no session, as while create_session is storing its first event.
    // This caller loads over the same live state, and remember_loaded decides which session is
    // kept.
    if (found_route) break;
    std::shared_ptr<support::AsyncMutex> lock;
    {
      std::lock_guard guard(load_locks_mutex_);
      auto& entry = load_locks_[id];
      // Counted before waiting for the lock, so that the entry is not erased while someone is
      // queued on it.
      ++entry.users;
      lock = entry.lock;
    }
    auto locking = lock->lock();
    auto guard = co_await std::move(locking);
    // Checked again because another caller may have begun a load while this one waited. The lock
    // is given up before the wait, so it is not held for the length of that load.
    if (auto pending = pending_load(id)) {
      guard.unlock();
      release_load_lock(id, lock);
      auto done = pending->done.cancelled();
      co_await std::move(done);
      continue;
    }
    auto registered = register_live_session(id);
    live = registered.first;
    inserted = registered.second;
    // The pending load is recorded while the load lock is still held, so the next holder finds it
    // in the check above.
    if (inserted) {
      std::lock_guard pending_guard(pending_mutex_);
      pending_loads_.try_emplace(id, std::make_shared<PendingLoad>());
    }
    guard.unlock();
    release_load_lock(id, lock);
    break;
  }

  auto loading = session::Session::load(session_parts(id, {}, live));
  auto loaded = co_await std::move(loading);
  // This caller did not register the entry, so a failure here leaves it in place for whoever did.
  if (found_route) {
    if (!loaded) co_return std::unexpected(SessionManagerError::session(std::move(loaded.error())));
  } else if (!loaded) {
    if (inserted) {
      // The entry goes before the waiters are woken. In the other order they could find it and
      // build on the failed live state.
      unregister_if_same(id, live);
      finish_pending_load(id);
    }
    co_return std::unexpected(SessionManagerError::session(std::move(loaded.error())));
  } else if (inserted) {
    // Dispatched before the session is stored in the entry, so find_live returns null and the
    // waiters stay asleep until the hooks have finished. A hook failure undoes the registration
    // just like a failed load.
    auto firing = session::fire_lifecycle(*loaded, session::HookEvent::SessionResume);
    auto fired = co_await std::move(firing);
    if (!fired) {
      unregister_if_same(id, live);
      finish_pending_load(id);
      co_return std::unexpected(SessionManagerError::session(std::move(fired.error())));
    }
    SessionPtr kept = remember_loaded(id, *loaded);
    finish_pending_load(id);
    start_bus(kept);
    // Another caller registered the id first. Waiting for its load lets remember_loaded hand back
    // the session it stored, so that both share one object.
    co_return kept;
  } else if (auto pending = pending_load(id)) {
    auto done = pending->done.cancelled();
    co_await std::move(done);
  }
  SessionPtr kept = remember_loaded(id, *loaded);
  start_bus(kept);
  co_return kept;
}

support::Awaitable<std::expected<std::pair<SessionPtr, core::Event>, SessionManagerError>>
SessionManager::create_session(std::string working_dir, std::optional<std::string> source_extension) {
  auto config = parts_.live_config->current_config();
  std::string model_id = config ? config->main.model_id : std::string();
  std::string id = base::new_uuid_v4();
  // Registered before anything is stored, so the session is built over the live state the registry
  // already holds.
  auto live = register_live_session(id).first;
  // The stored first event comes back with the handle: the log is not read again for it.
  auto creating = session::Session::create_started(session_parts(id, working_dir, live), model_id, std::nullopt,
                                                   std::nullopt, std::move(source_extension));
  auto created = co_await std::move(creating);
  if (!created) {
    unregister_if_same(id, live);
    co_return std::unexpected(SessionManagerError::session(std::move(created.error())));
  }
  // Stored in the registry and joined to the bus before the start hooks run, so a hook can already
  // find the session by its id. A hook error goes to the caller with the session still stored and
  // registered.
  SessionPtr session = remember_loaded(id, created->first);
  start_bus(session);
  core::Event first = std::move(created->second);
  auto firing = session::fire_lifecycle(session, session::HookEvent::SessionStart);
  auto fired = co_await std::move(firing);
  if (!fired) co_return std::unexpected(SessionManagerError::session(std::move(fired.error())));
  co_return std::pair<SessionPtr, core::Event>(std::move(session), std::move(first));
}

support::Awaitable<std::expected<storage::SessionReadModel, SessionManagerError>> SessionManager::read_model(
    std::string id) {
  auto loading = parts_.repository->load_read_model(std::move(id));
  auto model = co_await std::move(loading);
  if (!model) co_return std::unexpected(SessionManagerError::storage(std::move(model.error())));
  co_return std::move(*model);
}

support::Awaitable<std::expected<std::vector<storage::SessionSummary>, SessionManagerError>>
SessionManager::list_sessions() {
  auto listing = parts_.repository->list_sessions();
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(SessionManagerError::storage(std::move(list.error())));
  co_return std::move(*list);
}

support::Awaitable<std::expected<void, SessionManagerError>> SessionManager::delete_session(std::string id) {
  // Read first, because the hook context needs the directory, model and parent, which are gone
  // after the deletion. If the read fails, nothing is dispatched or deleted.
  auto loading = parts_.repository->load_read_model(id);
  auto model = co_await std::move(loading);
  if (!model) co_return std::unexpected(SessionManagerError::storage(std::move(model.error())));
  session::HookContext context;
  context.session_id = id;
  context.working_dir = model->working_dir;
  context.model = model->model_id;
  context.has_parent = model->parent_session_id.has_value();
  auto dispatching = parts_.hooks->dispatch_lifecycle(session::HookEvent::SessionShutdown, std::move(context));
  auto dispatched = co_await std::move(dispatching);
  if (!dispatched) co_return std::unexpected(SessionManagerError::extension(std::move(dispatched.error())));
  auto deleting = parts_.repository->delete_session(id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(SessionManagerError::storage(std::move(deleted.error())));
  // Closed last, so that a failed deletion leaves the live session registered.
  close_session(id);
  co_return std::expected<void, SessionManagerError>{};
}

void SessionManager::close_session(const std::string& id) {
  // Keeps the removed entry until the function ends, so that its session is not destroyed under
  // the registry lock.
  Entry dropped;
  {
    std::lock_guard lock(registry_mutex_);
    auto found = live_sessions_.find(id);
    if (found != live_sessions_.end()) {
      dropped = std::move(found->second);
      live_sessions_.erase(found);
    }
  }
  if (auto bus = event_bus()) bus->forget(id);
  // The hooks run with this mutex held, so a hook must not call add_cleanup_hook,
  // cleanup_hook_count or close_session. They run even when the id had no entry.
  std::lock_guard lock(hooks_mutex_);
  for (const auto& hook : parts_.cleanup_hooks) {
    if (hook) hook->cleanup(id);
  }
}

// Reads the model id and both providers once, so every session gets the same set.
void SessionManager::apply_models_to_live_sessions() {
  auto config = parts_.live_config->current_config();
  std::string model_id = config ? config->main.model_id : std::string();
  auto main = parts_.live_config->main_llm();
  auto small = parts_.live_config->small_llm();
  std::lock_guard lock(registry_mutex_);
  for (auto& [id, entry] : live_sessions_) {
    session::ModelBinding binding{model_id, main, small};
    if (entry.session) {
      entry.session->bind_model(std::move(binding));
    } else {
      // With no session object to ask, the binding is written straight into the live state, under
      // its own lock and after the registry lock.
      std::lock_guard binding_lock(entry.live->model_mutex);
      entry.live->model = std::move(binding);
    }
  }
}

// Hands out copies of the handles, so the caller can use the sessions without the registry lock,
// even if one is closed meanwhile.
std::vector<SessionPtr> SessionManager::loaded_sessions() const {
  std::vector<SessionPtr> sessions;
  std::lock_guard lock(registry_mutex_);
  for (const auto& [id, entry] : live_sessions_) {
    if (entry.session) sessions.push_back(entry.session);
  }
  return sessions;
}

void SessionManager::clear_live_session_tools() {
  // The old maps (and the extension tools they hold) are released after the locks.
  std::vector<session::ToolMap> old;
  std::lock_guard lock(registry_mutex_);
  for (auto& [id, entry] : live_sessions_) {
    std::lock_guard tools_lock(entry.live->tools_mutex);
    old.push_back(std::exchange(entry.live->tools, session::empty_tool_map()));
  }
}

support::Awaitable<void> SessionManager::sync_durable_events(std::string id) {
  auto syncing = parts_.repository->sync_events(id);
  auto synced = co_await std::move(syncing);
  // The error goes to the log only. An awaiting caller cannot tell it from success.
  if (!synced) {
    log::error(kSessionManagerTarget, "failed to sync durable events", {{"session_id", id}, {"error", synced.error().to_string()}});
  }
}

void SessionManager::set_event_bus(std::shared_ptr<ServerEventBus> bus) {
  std::lock_guard lock(bus_mutex_);
  if (!event_bus_) event_bus_ = std::move(bus);
}

std::shared_ptr<ServerEventBus> SessionManager::event_bus() const {
  std::lock_guard lock(bus_mutex_);
  return event_bus_;
}

// A null hook is stored and counted too, and close_session skips it.
void SessionManager::add_cleanup_hook(std::shared_ptr<tools::SessionCleanupHook> hook) {
  std::lock_guard lock(hooks_mutex_);
  parts_.cleanup_hooks.push_back(std::move(hook));
}

std::size_t SessionManager::cleanup_hook_count() const {
  std::lock_guard lock(hooks_mutex_);
  return parts_.cleanup_hooks.size();
}

}  // namespace quorvane::server
