// Handler-error replies with a status and code chosen by the route.
#include "http/routes/handler_reply.hpp"

#include <variant>

#include "http/errors.hpp"
#include "http/http.hpp"
#include "server/api/actor_handle.hpp"

namespace quorvane::http {

Response handler_error_response(unsigned status, std::string code, server::HandlerError error) {
  return error_response(status, std::move(code), error.to_string());
}

bool is_actor_unavailable(const server::HandlerError& error) {
  return std::holds_alternative<server::HandlerError::ActorUnavailable>(error.value);
}

}  // namespace quorvane::http
