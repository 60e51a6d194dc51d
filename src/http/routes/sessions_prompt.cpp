// The prompt and inject routes: text (and, for a prompt, image attachments) for one session,
// handed to the command actor, whose answer becomes the prompt reply or an error body.
#include <variant>

#include "log/log.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/sessions.hpp"
#include "http/routes/sessions_records.hpp"

namespace quorvane::http::routes::sessions {

support::Awaitable<Response> submit_prompt(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_json_body<PromptRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = check_prompt_attachments(body->attachments)) {
    co_return map_session_error(server::HandlerError{server::HandlerError::InvalidRequest{std::move(*refused)}}, "prompt_failed");
  }
  // Nothing to say starts no model call (as the ACP agent refuses a prompt without text).
  if (body->text.empty() && body->attachments.empty()) {
    co_return map_session_error(
        server::HandlerError{server::HandlerError::InvalidRequest{"prompt must contain text or attachments"}},
        "prompt_failed");
  }
  std::string session_id = *id;
  log::info(kLogTarget, "POST prompt submit",
            {{"session_id", session_id},
             {"text_len", body->text.size()},
             {"attachment_count", body->attachments.size()}});
  // A prompt starts a turn: while one runs the prompt is refused (text for the running turn
  // goes through inject), rather than left waiting in the session's queue. A slash command
  // waits for the turn's end and runs as that command. The actor decides.
  auto submitting = state.actor.submit_prompt(session_id, std::move(body->text), std::move(body->attachments),
                                              server::handler::WhileBusy::Refuse);
  std::expected<server::handler::SlashCommandOutcome, server::HandlerError> submitted =
      co_await std::move(submitting);
  if (!submitted) {
    const server::HandlerError& error = submitted.error();
    if (std::holds_alternative<server::HandlerError::TurnAlreadyRunning>(error.value)) {
      log::warn(kLogTarget, "prompt rejected: turn already running", {{"session_id", session_id}});
    } else if (const auto* unknown = std::get_if<server::HandlerError::UnknownCommand>(&error.value)) {
      log::warn(kLogTarget, "prompt rejected: unknown slash command",
                {{"session_id", session_id}, {"command", unknown->name}});
    } else {
      log::error(kLogTarget, "prompt failed", {{"session_id", session_id}, {"error", error.to_string()}});
    }
    co_return map_session_error(error, "prompt_failed");
  }
  PromptSubmitReply reply = prompt_reply_of(session_id, *submitted);
  if (reply.turn_id) log::info(kLogTarget, "prompt accepted", {{"session_id", session_id}, {"turn_id", *reply.turn_id}});
  co_return json_text_response(write_prompt_reply(reply));
}

support::Awaitable<Response> inject_prompt(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_json_body<PromptRequest>(request);
  if (!body) co_return std::move(body.error());
  std::string session_id = *id;
  log::info(kLogTarget, "POST inject", {{"session_id", session_id}, {"text_len", body->text.size()}});
  // Attachments are read (a malformed one refuses the body) but a running turn takes text only.
  auto injecting = state.actor.inject(session_id, std::move(body->text));
  auto injected = co_await std::move(injecting);
  if (!injected) {
    const server::HandlerError& error = injected.error();
    // The actor tells a session that does not exist from one that is idle.
    if (std::holds_alternative<server::HandlerError::SessionNotFound>(error.value)) {
      log::warn(kLogTarget, "inject rejected: session not found", {{"session_id", session_id}});
    } else if (std::holds_alternative<server::HandlerError::NoActiveTurn>(error.value)) {
      log::warn(kLogTarget, "inject rejected: no active turn", {{"session_id", session_id}});
    } else {
      log::error(kLogTarget, "inject failed", {{"session_id", session_id}, {"error", error.to_string()}});
    }
    co_return map_session_error(error, "inject_failed");
  }
  PromptSubmitReply reply = prompt_reply_of(session_id, *injected);
  if (reply.turn_id) {
    log::info(kLogTarget, "inject started turn", {{"session_id", session_id}, {"turn_id", *reply.turn_id}});
  }
  co_return json_text_response(write_prompt_reply(reply));
}

}  // namespace quorvane::http::routes::sessions
