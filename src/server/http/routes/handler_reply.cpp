// Handler-error replies with a status and code chosen by the route.
#include "server/http/routes/handler_reply.hpp"

#include <variant>

#include "server/http/errors.hpp"

namespace quorvane::server::http {

Response handler_error_response(unsigned status, std::string code, HandlerError error) {
  return error_response(status, std::move(code), error.to_string());
}

bool is_actor_unavailable(const HandlerError& error) {
  return std::holds_alternative<HandlerError::ActorUnavailable>(error.value);
}

}  // namespace quorvane::server::http
