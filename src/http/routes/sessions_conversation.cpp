// The conversation snapshot route: the whole conversation of one session as display blocks,
// after closing a turn that a crash or restart left open in the log.
#include <variant>

#include "log/log.hpp"
#include "http/conversation/snapshot.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/sessions.hpp"

namespace quorvane::http::routes::sessions {

support::Awaitable<Response> get_conversation_snapshot(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  std::string session_id = *id;
  // Only a session without a turn of its own can hold a stale one: the actor leaves a turn
  // that is running, or still being started, alone.
  auto repairing = state.actor.repair_stale_turn(session_id);
  auto repaired = co_await std::move(repairing);
  if (!repaired && !std::holds_alternative<server::HandlerError::NoActiveTurn>(repaired.error().value)) {
    log::warn(kLogTarget, "stale turn repair failed in snapshot",
              {{"session_id", session_id}, {"error", repaired.error().to_string()}});
  }
  auto loading = conversation::load_conversation_snapshot(state.actor.sessions(), session_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return session_error_response(404, "session_not_found", loaded.error());
  co_return json_text_response(std::move(*loaded));
}

}  // namespace quorvane::http::routes::sessions
