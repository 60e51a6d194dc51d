// The conversation snapshot route: the whole conversation of one session as display blocks,
// after closing a turn that a crash or restart left open in the log, when the model shows one.
//
// While no message streams, the reply is the serialised one kept beside the session's model
// at its cursor (dropped by the next append), or the one stored beside its unchanged log
// after a restart: a long session then costs the reply's bytes, not a rebuild of its whole
// conversation at every request.
#include <optional>
#include <variant>

#include "log/log.hpp"
#include "http/conversation/kept_views.hpp"
#include "http/conversation/snapshot.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/sessions.hpp"
#include "server/api/session_access.hpp"
#include "support/async/task.hpp"

namespace quorvane::http::routes::sessions {

namespace {

// Stores freshly derived views beside the log, off the reply's path.
support::Awaitable<void> store_views(std::shared_ptr<const server::SessionAccess> sessions, std::string session_id) {
  auto storing = sessions->store_model_views(session_id);
  auto stored = co_await std::move(storing);
  if (!stored) {
    log::warn(kLogTarget, "failed to store conversation views",
              {{"session_id", session_id}, {"error", stored.error().to_string()}});
  }
}

// The kept reply of an open session: none when the session is not open, null text when its
// model shows a stale turn. Views derived by this call are stored beside the log.
std::optional<const std::string*> kept_reply(const std::shared_ptr<const server::SessionAccess>& sessions,
                                             const std::string& session_id, storage::SharedModelViews& holder) {
  bool derived = false;
  auto views = sessions->open_model_views(session_id, [&derived](const storage::SessionReadModel& model) {
    derived = true;
    return conversation::conversation_views(model);
  });
  if (!views) return std::nullopt;
  holder = std::move(*views);
  const std::string* reply = holder ? holder->text(conversation::kSnapshotReplyView) : nullptr;
  if (reply && derived) support::spawn_named("store conversation views", store_views(sessions, session_id));
  return reply;
}

// The reply of a kept text, sharing it with the views that hold it.
Response kept_response(const storage::SharedModelViews& views, const std::string* text) {
  return shared_json_response(std::shared_ptr<const std::string>(views, text));
}

}  // namespace

support::Awaitable<Response> get_conversation_snapshot(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  std::string session_id = *id;
  auto sessions = state.actor.sessions();

  // A session open in memory whose model shows nothing to repair is read in place, beside
  // any other request: the command actor is asked only when there may be a stale turn to
  // close (and it leaves a turn that is running, or still being started, alone).
  auto live = sessions->peek_live_message(session_id);
  storage::SharedModelViews views;
  bool open = false;
  if (!live) {
    auto reply = kept_reply(sessions, session_id, views);
    open = reply.has_value();
    if (reply && *reply) co_return kept_response(views, *reply);
    if (!open) {
      // Not open: the reply stored beside an unchanged log needs no model at all.
      auto loading = sessions->load_stored_views(session_id, std::string(conversation::kSnapshotReplyView));
      auto stored = co_await std::move(loading);
      if (stored && *stored) {
        if (const auto* text = (*stored)->text(conversation::kSnapshotReplyView)) co_return kept_response(*stored, text);
      }
    }
  } else {
    std::optional<conversation::ConversationSnapshot> snapshot;
    open = sessions->visit_open_read_model(session_id, [&](const storage::SessionReadModel& model) {
      if (!conversation::needs_stale_turn_repair(model)) snapshot = conversation::build_conversation_snapshot(model, live);
    });
    if (snapshot) co_return json_text_response(conversation::conversation_snapshot_json(*snapshot));
  }

  if (!open) {
    // Not open: a stored session that needs no repair is answered from its model alone.
    auto reading = sessions->read_model(session_id);
    auto model = co_await std::move(reading);
    if (!model) co_return session_error_response(404, "session_not_found", model.error());
    if (!conversation::needs_stale_turn_repair(*model)) {
      if (!live) {
        // Reading the model opened the session: its reply is kept from now on.
        auto reply = kept_reply(sessions, session_id, views);
        if (reply && *reply) co_return kept_response(views, *reply);
      }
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
