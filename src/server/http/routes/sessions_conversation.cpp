// The conversation snapshot route: the whole conversation of one session as display blocks,
// after closing a turn that a crash or restart left open in the log, when the model shows one.
#include <variant>

#include "log/log.hpp"
#include "server/conversation/snapshot.hpp"
#include "server/http/body.hpp"
#include "server/http/errors.hpp"
#include "server/http/routes/sessions.hpp"
#include "server/server_event_bus.hpp"
#include "server/session_manager.hpp"
#include "storage/session_repository.hpp"
#include "server/turn_scheduler.hpp"

namespace quorvane::server::http::routes::sessions {

support::Awaitable<Response> get_conversation_snapshot(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  std::string session_id = *id;
  const auto& scheduler = state.core->scheduler;
  // Only a session without a turn of its own can hold a stale one: a turn that is running,
  // or still being started, is left alone (the scheduler checks again under its own state).
  auto repairable = [&] { return !scheduler->has_active_turn(session_id) && !scheduler->turn_starting(session_id); };

  // A session open in memory whose model shows nothing to repair is read in place, beside
  // any other request: the command actor is asked only when there is a stale turn to close.
  std::optional<conversation::ConversationSnapshot> snapshot;
  if (const auto& repository = state.core->session_manager->repository()) {
    std::optional<LiveMessageView> live;
    if (auto bus = state.core->session_manager->event_bus()) live = bus->peek_live_message(session_id);
    const bool can_repair = repairable();
    (void)repository->visit_open_read_model(session_id, [&](const storage::SessionReadModel& model) {
      if (!can_repair || !conversation::needs_stale_turn_repair(model))
        snapshot = conversation::build_conversation_snapshot(model, live);
    });
  }
  if (snapshot) co_return json_text_response(conversation::conversation_snapshot_json(*snapshot));

  auto reading = state.core->session_manager->read_model(session_id);
  auto model = co_await std::move(reading);
  if (!model) co_return session_error_response(404, "session_not_found", model.error());
  if (conversation::needs_stale_turn_repair(*model) && repairable()) {
    auto repairing = state.actor.repair_stale_turn(session_id);
    auto repaired = co_await std::move(repairing);
    if (!repaired && !std::holds_alternative<HandlerError::NoActiveTurn>(repaired.error().value)) {
      log::warn(kLogTarget, "stale turn repair failed in snapshot",
                {{"session_id", session_id}, {"error", repaired.error().to_string()}});
    }
    auto rereading = state.core->session_manager->read_model(session_id);
    model = co_await std::move(rereading);
    if (!model) co_return session_error_response(404, "session_not_found", model.error());
  }
  co_return json_text_response(conversation::conversation_snapshot_json_of(*state.core, *model));
}

}  // namespace quorvane::server::http::routes::sessions
