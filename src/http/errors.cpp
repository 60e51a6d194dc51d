// The error bodies and the handler-error table of the HTTP API.
#include "http/errors.hpp"

#include <type_traits>
#include <variant>

#include "http/http.hpp"
#include "server/errors.hpp"

namespace quorvane::http {

// Builds the JSON error replies in layers: code and message are serialized with status 200,
// error_response then overwrites that status, and the other functions here only choose what to
// pass to error_response. Handler errors are sorted by the type their variant currently holds,
// while session-manager errors just hand over their text. Strings come in by value and are moved
// from layer to layer.
Response api_error_body(std::string code, std::string message) {
  return json_text_response(core::json::to_compact(ApiErrorBody{std::move(code), std::move(message)}));
}

Response service_unavailable(std::string code, std::string what) {
  // Answers 500, not 503, and completes the sentence itself: "search" becomes "search
  // unavailable".
  return error_response(500, std::move(code), std::move(what) + " unavailable");
}

Response error_response(unsigned status, std::string code, std::string message) {
  auto reply = api_error_body(std::move(code), std::move(message));
  reply.status = status;
  return reply;
}

Response map_session_error(const server::HandlerError& error, std::string_view route_code) {
  return std::visit(
      [&](const auto& kind) -> Response {
        using K = std::decay_t<decltype(kind)>;
        // The branch is picked at compile time for each alternative, so a new error kind without a
        // branch still compiles and falls through to the 500 at the end.
        if constexpr (std::is_same_v<K, server::HandlerError::TurnAlreadyRunning> ||
                      std::is_same_v<K, server::HandlerError::CompactWhileRunning>) {
          return error_response(409, "turn_running", "A turn is already running");
        } else if constexpr (std::is_same_v<K, server::HandlerError::NoActiveTurn>) {
          return error_response(404, "no_active_turn", "No active turn");
        } else if constexpr (std::is_same_v<K, server::HandlerError::NoActiveSession> ||
                             std::is_same_v<K, server::HandlerError::SessionNotFound>) {
          return error_response(404, "session_not_found", "Session not found");
        } else if constexpr (std::is_same_v<K, server::HandlerError::UnknownCommand>) {
          return error_response(400, "unknown_command", error.to_string());
        } else if constexpr (std::is_same_v<K, server::HandlerError::InvalidRequest>) {
          return error_response(400, std::string(route_code), kind.text);
        } else {
          return error_response(500, std::string(route_code), error.to_string());
        }
      },
      error.value);
}

Response session_error_response(unsigned status, std::string code, const server::SessionManagerError& error) {
  return error_response(status, std::move(code), error.to_string());
}

}  // namespace quorvane::http
