// Session creation through the actor: the new session becomes the active one, its first
// stored event goes to every client (its bus task subscribed after that event was stored),
// and it is prepared for its first turn.
#include "log/log.hpp"
#include "core/shared_constants.hpp"
#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/session_manager.hpp"
#include "session/session_setup.hpp"

namespace quorvane::server::handler {
namespace {
// Creates a session and makes it the actor's active one, or hands back the one that is already
// active. Handlers enter through ensure_active_session, which goes on to handle_create_session
// only when the actor has no session. Creation stores the session, marks it active, publishes its
// first event and then prepares it, so clients hear of the session before its preparation has
// finished.
constexpr std::string_view kSessionLifecycleTarget = "quorvane_server::handler::session_lifecycle";
}

support::Awaitable<HandlerResult<std::string>> handle_create_session(std::shared_ptr<CommandActor> actor,
                                                                     std::string working_dir) {
  log::info(kSessionLifecycleTarget, "creating session", {{"working_dir", working_dir}});
  auto creating = actor->core.session_manager->create_session(working_dir);
  auto created = co_await std::move(creating);
  if (!created) {
    // The text is taken first because the error itself is moved into the returned HandlerError
    // below.
    std::string text = created.error().to_string();
    log::error(kSessionLifecycleTarget, "create session failed", {{"working_dir", working_dir}, {"error", text}});
    actor->publish_error(core::kInternalErrorCode, text);
    co_return std::unexpected(handler_error<HandlerError::SessionManager>(std::move(created.error())));
  }
  auto [session, first_event] = std::move(*created);
  std::string id = session->id();
  // From here on ensure_active_session returns this id and does not create another session, even
  // while the preparation below is still awaited.
  actor->active_session = id;
  log::info(kSessionLifecycleTarget, "session created, dispatching SessionStart", {{"session_id", id}});
  actor->publish(core::ServerMessage{std::move(first_event)});

  auto preparing = session::prepare_session(session, working_dir);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    std::string text = prepared.error().to_string();
    log::error(kSessionLifecycleTarget, "session prompt init failed", {{"session_id", id}, {"error", text}});
    actor->publish_error(core::kInternalErrorCode, text);
    co_return std::unexpected(handler_error<HandlerError::Session>(std::move(prepared.error())));
  }
  log::info(kSessionLifecycleTarget, "session fully initialized", {{"session_id", id}});
  co_return id;
}

// A failed creation has already been published by handle_create_session, so callers only pass the
// error on.
support::Awaitable<HandlerResult<std::string>> ensure_active_session(std::shared_ptr<CommandActor> actor) {
  if (actor->active_session) co_return *actor->active_session;
  auto creating = handle_create_session(actor, actor->current_dir_or_dot());
  auto created = co_await std::move(creating);
  co_return std::move(created);
}

}  // namespace quorvane::server::handler
