// The tool-approval and tool-UI answer routes: the user's answer to a tool call that waits,
// handed to the command actor like every front end's answers. Before an answer is delivered the route checks that
// the call really waits in a turn that still runs and, for tool-UI answers, that the answer
// names the tool that asked; an answer that fits no waiting call changes nothing. A refused
// approval says which of the two was wrong: the session, or the call (unknown, not waiting
// for approval, or answered already).
#include <variant>

#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/sessions.hpp"
#include "http/routes/sessions_records.hpp"
#include "server/api/session_access.hpp"

namespace quorvane::http::routes::sessions {

namespace {

constexpr std::size_t kMaxCallIdBytes = 256;

Response session_ops_unavailable() {
  return error_response(500, "session_ops_unavailable", "session operations unavailable");
}

Response not_found(std::string_view route_code) {
  return map_session_error(server::HandlerError{server::HandlerError::SessionNotFound{""}}, route_code);
}

// The refusal of an approval that found nothing to answer: a session that does not exist
// (or cannot be read) is not found; in a session that exists, the call is not waiting.
support::Awaitable<Response> approval_refused(HttpState state, std::string session_id, std::string call_id) {
  auto reading = state.actor.sessions()->read_model(session_id);
  auto model = co_await std::move(reading);
  if (!model) co_return not_found("approval_failed");
  co_return error_response(404, "approval_not_pending", "No approval is waiting for call " + call_id);
}

// The tool a call waiting in `session_id` belongs to, when the call is unresolved in the
// session's running turn; none otherwise (no live session, no running turn, or the call is
// settled or unknown).
support::Awaitable<std::optional<std::string>> waiting_tool(HttpState state, std::string session_id,
                                                            std::string call_id) {
  auto finding = state.actor.sessions()->waiting_tool(std::move(session_id), std::move(call_id));
  co_return co_await std::move(finding);
}

// Hands `answer` to the actor; whether the waiting call took it.
support::Awaitable<bool> answer_tool_call(HttpState state, server::handler::ToolAnswer answer) {
  auto answering = state.actor.answer_tool_call(std::move(answer));
  auto answered = co_await std::move(answering);
  co_return answered && answered->kind == server::handler::ToolAnswerOutcome::Kind::taken;
}

}  // namespace

std::expected<std::string, Response> checked_call_id(std::string id) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(error_response(400, "invalid_call_id", "Invalid call ID: " + std::string(why)));
  };
  if (id.empty()) return refuse("empty ID");
  if (id.size() > kMaxCallIdBytes) return refuse("ID too long");
  if (id.find("..") != std::string::npos) return refuse("path traversal in ID");
  for (char c : id) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '/' || c == '\\') return refuse("character not allowed in ID");
  }
  return id;
}

support::Awaitable<Response> approve_tool_call(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_json_body<ToolApprovalRequest>(request);
  if (!body) co_return std::move(body.error());
  auto sessions = state.actor.sessions();
  if (!sessions || !sessions->takes_answers()) co_return session_ops_unavailable();
  auto call_id = checked_call_id(std::move(body->call_id));
  if (!call_id) co_return std::move(call_id.error());
  auto finding = waiting_tool(state, *id, *call_id);
  auto tool = co_await std::move(finding);
  if (!tool) {
    auto refusing = approval_refused(state, *id, *call_id);
    co_return co_await std::move(refusing);
  }
  auto responding = answer_tool_call(state, server::handler::ToolAnswer{*id, *call_id, body->decision});
  auto responded = co_await std::move(responding);
  if (!responded) {
    auto refusing = approval_refused(state, *id, *call_id);
    co_return co_await std::move(refusing);
  }
  co_return no_content();
}

support::Awaitable<Response> submit_tool_ui_response(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto call_id = checked_call_id(request.param("call_id"));
  if (!call_id) co_return std::move(call_id.error());
  auto body = read_json_body<ToolUiRespondRequest>(request);
  if (!body) co_return std::move(body.error());
  auto sessions = state.actor.sessions();
  if (!sessions || !sessions->takes_answers()) co_return session_ops_unavailable();
  if (body->answers.empty()) {
    co_return map_session_error(server::HandlerError{server::HandlerError::InvalidRequest{"answers must not be empty"}},
                                "tool_ui_respond_failed");
  }
  auto finding = waiting_tool(state, *id, *call_id);
  auto tool = co_await std::move(finding);
  if (!tool) co_return not_found("tool_ui_respond_failed");
  if (*tool != body->tool_name) {
    co_return error_response(400, "tool_ui_respond_failed",
                             "toolName `" + body->tool_name + "` does not match the waiting tool `" + *tool + "`");
  }
  auto responding = answer_tool_call(state, server::handler::ToolAnswer{*id, *call_id, std::move(body->answers)});
  auto responded = co_await std::move(responding);
  if (!responded) co_return not_found("tool_ui_respond_failed");
  co_return json_reply(ToolUiAcceptedReply{});
}

}  // namespace quorvane::http::routes::sessions
