// The conversation snapshot route: the whole conversation of one session as display blocks,
// after closing a turn that a crash or restart left open in the log, when the model shows one.
#include <optional>
#include <variant>

#include "log/log.hpp"
#include "http/conversation/snapshot.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/sessions.hpp"
#include "server/api/session_access.hpp"

namespace quorvane::http::routes::sessions {

support::Awaitable<Response> get_conversation_snapshot(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  std::string session_id = *id;
  auto sessions = state.actor.sessions();

  // A session open in memory whose model shows nothing to repair is read in place, beside
  // any other request: the command actor is asked only when there may be a stale turn to
  // close (and it leaves a turn that is running, or still being started, alone).
  std::optional<conversation::ConversationSnapshot> snapshot;
  auto live = sessions->peek_live_message(session_id);
  const bool open = sessions->visit_open_read_model(session_id, [&](const storage::SessionReadModel& model) {
    if (!conversation::needs_stale_turn_repair(model)) snapshot = conversation::build_conversation_snapshot(model, live);
  });
  if (snapshot) co_return json_text_response(conversation::conversation_snapshot_json(*snapshot));

  if (!open) {
    // Not open: a stored session that needs no repair is answered from its model alone.
    auto reading = sessions->read_model(session_id);
    auto model = co_await std::move(reading);
    if (!model) co_return session_error_response(404, "session_not_found", model.error());
    if (!conversation::needs_stale_turn_repair(*model)) {
      co_return json_text_response(
          conversation::conversation_snapshot_json(conversation::build_conversation_snapshot(*model, live)));
    }
  }
  auto repairing = state.actor.repair_stale_turn(session_id);
  auto repaired = co_await std::move(repairing);
  if (!repaired && !std::holds_alternative<server::HandlerError::NoActiveTurn>(repaired.error().value)) {
    log::warn(kLogTarget, "stale turn repair failed in snapshot",
              {{"session_id", session_id}, {"error", repaired.error().to_string()}});
  }
  auto loading = conversation::load_conversation_snapshot(sessions, session_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return session_error_response(404, "session_not_found", loaded.error());
  co_return json_text_response(std::move(*loaded));
}

}  // namespace quorvane::http::routes::sessions
