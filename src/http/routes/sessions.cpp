// The session route table, and the list, create and command-listing routes.
#include "http/routes/sessions.hpp"

#include "core/extension/registry.hpp"
#include "log/log.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/handler_reply.hpp"
#include "http/routes/routes.hpp"
#include "http/routes/sessions_records.hpp"
#include "server/api/extension_view.hpp"
#include "server/api/session_access.hpp"
#include "server/api/working_dir.hpp"

namespace quorvane::http::routes {

// Pairs each method and path with a coroutine handler, and defines three of those handlers. Each
// of the three takes its own HttpState and Request, awaits the core, and turns a failed result
// into an error response before it builds the JSON reply. Creating a session and listing commands
// call the actor directly, while the session list comes from the session manager that the actor
// hands out.
std::vector<Route> session_routes() {
  return {
      Route{"POST", "/api/sessions", sessions::create_session, {}},
      Route{"GET", "/api/sessions", sessions::list_sessions, {}},
      Route{"GET", "/api/sessions/{id}/conversation", sessions::get_conversation_snapshot, {}},
      Route{"POST", "/api/sessions/{id}/prompt", sessions::submit_prompt, {}},
      Route{"POST", "/api/sessions/{id}/inject", sessions::inject_prompt, {}},
      Route{"POST", "/api/sessions/{id}/approve", sessions::approve_tool_call, {}},
      Route{"POST", "/api/sessions/{id}/tool-calls/{call_id}/tool-ui/respond", sessions::submit_tool_ui_response, {}},
      Route{"GET", "/api/sessions/{id}/commands", sessions::list_session_commands, {}},
  };
}

}  // namespace quorvane::http::routes

namespace quorvane::http::routes::sessions {

support::Awaitable<Response> list_sessions(HttpState state, Request request) {
  (void)request;
  auto listing = state.actor.sessions()->list_sessions();
  auto listed = co_await std::move(listing);
  // A failed listing ends the request here, so the client gets an error body and not a partial
  // list.
  if (!listed) co_return session_error_response(500, "list_failed", listed.error());
  SessionListReply reply;
  reply.sessions.reserve(listed->size());
  for (const auto& summary : *listed) reply.sessions.push_back(list_item_of(summary));
  co_return json_reply(reply);
}

support::Awaitable<Response> create_session(HttpState state, Request request) {
  auto body = read_json_body<CreateSessionRequest>(request);
  // On failure the body reader has already built the response, so it is passed on unchanged.
  if (!body) co_return std::move(body.error());
  std::string working_dir = std::move(body->working_dir);
  log::info(kLogTarget, "POST /api/sessions \u2014 create_session", {{"working_dir", working_dir}});
  auto checking = server::check_working_dir(working_dir);
  // A value here is the refusal text and none means the directory passed, the reverse of the
  // expected results around it.
  std::optional<std::string> problem = co_await std::move(checking);
  if (problem) {
    log::warn(kLogTarget, "create_session rejected", {{"working_dir", working_dir}, {"error", *problem}});
    // Both failures carry the code "create_failed"; the status separates them, 400 for a directory
    // that was refused and 500 for a creation that failed.
    co_return error_response(400, "create_failed", std::move(*problem));
  }
  auto creating = state.actor.create_session(working_dir);
  auto created = co_await std::move(creating);
  if (!created) {
    // Log first: the next statement moves the error out of `created`.
    log::error(kLogTarget, "create_session failed", {{"error", created.error().to_string()}});
    co_return handler_error_response(500, "create_failed", std::move(created.error()));
  }
  log::info(kLogTarget, "session created", {{"session_id", *created}});
  co_return json_text_response(write_session_id_reply(*created));
}

support::Awaitable<Response> list_session_commands(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto listing = state.actor.list_commands(*id);
  auto commands = co_await std::move(listing);
  if (!commands) {
    // An unreachable actor says nothing about the session: it is a server failure, not a
    // missing session.
    if (is_actor_unavailable(commands.error())) {
      co_return handler_error_response(500, "list_commands_failed", std::move(commands.error()));
    }
    co_return handler_error_response(404, "session_not_found", std::move(commands.error()));
  }
  // Both lists start empty, so without an extension registry the reply still carries the session's
  // commands beside two empty lists.
  std::vector<core::extension::Keybinding> keybindings;
  std::vector<core::extension::StatusItemRegistration> status_items;
  // The reference declared in the condition stays valid for the whole block, even if the call
  // returns a temporary.
  if (const auto& extensions = state.actor.extensions()) {
    keybindings = extensions->keybindings();
    status_items = extensions->status_items();
  }
  co_return json_reply(command_list_of(*commands, keybindings, status_items));
}

}  // namespace quorvane::http::routes::sessions
