// How a route that works through the command actor turns the actor's failure into a reply.
// The request itself is one typed operation of `handler::ActorHandle` (create_session,
// list_commands, delete_project, ...): it queues the command with its one-shot reply and
// waits for the answer; a closed queue or a reply dropped unanswered is the handler error
// "Command actor is unavailable". A route answers a failure either by the kind of error
// (`map_session_error`, errors.hpp) or, where the route fixes status and code itself, with
// `handler_error_response`:
//
//   auto listing = state.actor.list_commands(id);
//   auto commands = co_await std::move(listing);
//   if (!commands) co_return handler_error_response(404, "session_not_found", std::move(commands.error()));
#pragma once

#include <string>

namespace quorvane::server {
struct HandlerError;
}

namespace quorvane::http {

struct Response;

/// A reply with `status` and the body {code, message}, the message being the error's
/// display text; the error's kind never changes status or code.
Response handler_error_response(unsigned status, std::string code, server::HandlerError error);

/// Whether `error` says the command actor could not be reached.
bool is_actor_unavailable(const server::HandlerError& error);

}  // namespace quorvane::http
