// The session routes of the local HTTP API: list and create, the conversation snapshot,
// prompt and inject, tool-approval and tool-UI answers, and the command listing. Each
// handler takes the request's path parameters first and its JSON body second, checks every
// id before it reaches the store, and reaches the core only through the command actor, the
// session manager and the session control service. `session_routes()` (routes.hpp) lists
// them for the router.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/async/awaitable.hpp"

namespace quorvane::http {
struct HttpState;
struct Request;
struct Response;
}

namespace quorvane::http::routes::sessions {

/// The log target of these routes.
inline constexpr std::string_view kLogTarget = "quorvane_server::http::routes::sessions";

/// GET /api/sessions.
support::Awaitable<Response> list_sessions(HttpState state, Request request);
/// POST /api/sessions.
support::Awaitable<Response> create_session(HttpState state, Request request);
/// GET /api/sessions/{id}/conversation.
support::Awaitable<Response> get_conversation_snapshot(HttpState state, Request request);
/// POST /api/sessions/{id}/prompt.
support::Awaitable<Response> submit_prompt(HttpState state, Request request);
/// POST /api/sessions/{id}/inject.
support::Awaitable<Response> inject_prompt(HttpState state, Request request);
/// POST /api/sessions/{id}/approve.
support::Awaitable<Response> approve_tool_call(HttpState state, Request request);
/// POST /api/sessions/{id}/tool-calls/{call_id}/tool-ui/respond.
support::Awaitable<Response> submit_tool_ui_response(HttpState state, Request request);
/// GET /api/sessions/{id}/commands.
support::Awaitable<Response> list_session_commands(HttpState state, Request request);

/// A tool call id checked before it is used: non-empty, at most 256 bytes of visible ASCII,
/// without "/", "\" or "..". 400 {"code":"invalid_call_id","message":"Invalid call ID: …"}.
std::expected<std::string, Response> checked_call_id(std::string id);

}  // namespace quorvane::http::routes::sessions
