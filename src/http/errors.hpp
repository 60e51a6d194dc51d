// The error replies of the local HTTP API. Every error reply has the one body
// {"code":"…","message":"…"} (compact, code first) with content type application/json; the
// status comes from the caller or from the handler-error table (errors.cpp):
//
//   HandlerError                         status  code                message
//   TurnAlreadyRunning / CompactWhile…   409     "turn_running"      "A turn is already running"
//   NoActiveTurn                         404     "no_active_turn"    "No active turn"
//   NoActiveSession / SessionNotFound    404     "session_not_found" "Session not found"
//   UnknownCommand                       400     "unknown_command"   "Unknown command: /{name}"
//   InvalidRequest                       400     route code          the carried text
//   anything else                        500     route code          the error's display text
#pragma once

#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace quorvane::server {
struct HandlerError;
struct SessionManagerError;
}

namespace quorvane::http {

struct Response;

/// The body of every error reply.
struct ApiErrorBody {
  /// Machine-readable, snake_case ("unauthorized", "turn_running", ...).
  std::string code;
  /// Human-readable.
  std::string message;
  bool operator==(const ApiErrorBody&) const = default;
};

/// A reply with the body {code, message}; the caller sets the status (default 200).
Response api_error_body(std::string code, std::string message);
/// The same body with `status`.
Response error_response(unsigned status, std::string code, std::string message);
/// The 500 of a route whose front-end service the actor's handle does not carry.
Response service_unavailable(std::string code, std::string what);
/// A handler error as a reply by the table above; `route_code` fills the rows that name it.
Response map_session_error(const server::HandlerError& error, std::string_view route_code);
/// A reply with `status` and `code` whose message is the session-manager error's text.
Response session_error_response(unsigned status, std::string code, const server::SessionManagerError& error);

}  // namespace quorvane::http

template <>
struct quorvane::core::json::Record<quorvane::http::ApiErrorBody> {
  static constexpr std::string_view name = "ApiErrorBody";
  static constexpr auto fields = std::make_tuple(json::field("code", &quorvane::http::ApiErrorBody::code),
                                                 json::field("message", &quorvane::http::ApiErrorBody::message));
};
