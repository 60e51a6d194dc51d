// The session management routes: run a slash command, compact, abort the running turn,
// fork, delete a session and delete a whole project's sessions. Each hands one command to
// the command actor and turns its answer into a reply; ids from the path and the project
// directory from the query are checked before anything reaches storage.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "log/log.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/handler_reply.hpp"
#include "http/routes/routes.hpp"
#include "http/routes/sessions_records.hpp"
#include "server/api/session_access.hpp"

namespace quorvane::http::routes::lifecycle_view {

// With both fields present, fork_session uses storage_seq and ignores turn_id. With neither, it
// hands the actor an empty cursor.
struct ForkSessionRequest {
  std::optional<std::uint64_t> storage_seq;
  std::optional<std::string> turn_id;
};
struct CompactSessionRequest {
  std::optional<std::uint64_t> keep_recent_turns;
  std::optional<std::string> instructions;
};
// accepted stays false when the actor skipped the compaction, and message then carries the actor's
// reason.
struct CompactSessionReply {
  bool accepted = false;
  bool deferred = false;
  std::optional<std::string> new_session_id;
  std::string message;
};
// Both fields hold the text as the client sent it; execute_command trims them and lowers only the
// command.
struct ExecuteExtensionCommandRequest {
  std::string command;
  std::string arguments;
};
struct DeleteProjectReply {
  std::uint64_t deleted_count = 0;
};

}  // namespace quorvane::http::routes::lifecycle_view

namespace lv = quorvane::http::routes::lifecycle_view;

// An explicit specialization must stand in a namespace enclosing its template and be declared
// before the first use that would instantiate it. That is why the view types sit in a named
// namespace closed above, and why these records come before the handlers that read and write JSON.
template <>
struct quorvane::core::json::Record<lv::ForkSessionRequest> {
  static constexpr std::string_view name = "ForkSessionRequest";
  static constexpr auto fields = std::make_tuple(json::field("storageSeq", &lv::ForkSessionRequest::storage_seq),
                                                 json::field("turnId", &lv::ForkSessionRequest::turn_id));
};
template <>
struct quorvane::core::json::Record<lv::CompactSessionRequest> {
  static constexpr std::string_view name = "CompactSessionRequest";
  static constexpr auto fields =
      std::make_tuple(json::field("keepRecentTurns", &lv::CompactSessionRequest::keep_recent_turns),
                      json::field("instructions", &lv::CompactSessionRequest::instructions));
};
template <>
struct quorvane::core::json::Record<lv::CompactSessionReply> {
  static constexpr std::string_view name = "CompactSessionReply";
  static constexpr auto fields = std::make_tuple(json::field("accepted", &lv::CompactSessionReply::accepted),
                                                 json::field("deferred", &lv::CompactSessionReply::deferred),
                                                 json::field("newSessionId", &lv::CompactSessionReply::new_session_id),
                                                 json::field("message", &lv::CompactSessionReply::message));
};
template <>
struct quorvane::core::json::Record<lv::ExecuteExtensionCommandRequest> {
  static constexpr std::string_view name = "ExecuteExtensionCommandRequest";
  // Only arguments is marked json::defaulted. Blank arguments are a normal case: execute_command
  // then sends the bare command.
  static constexpr auto fields =
      std::make_tuple(json::field("command", &lv::ExecuteExtensionCommandRequest::command),
                      json::field("arguments", &lv::ExecuteExtensionCommandRequest::arguments, json::defaulted));
};
template <>
struct quorvane::core::json::Record<lv::DeleteProjectReply> {
  static constexpr std::string_view name = "DeleteProjectReply";
  static constexpr auto fields = std::make_tuple(json::field("deletedCount", &lv::DeleteProjectReply::deleted_count));
};

namespace quorvane::http::routes {

namespace {

constexpr std::string_view kLifecycleSessionsTarget = "quorvane_server::http::routes::sessions";

// The command name as the actor expects it: trimmed, ASCII letters in lower case.
std::string command_name(std::string_view command) {
  // Trimming comes before the caller's emptiness test, so a command made of white space alone ends
  // up empty and is refused there.
  std::string name(base::trim_white_space(command));
  for (char& c : name) {
    // Only the bytes A to Z change, whatever the locale: 'C' is 67, and 67 - 65 + 97 gives 99,
    // 'c'. The bytes of a multi-byte UTF-8 character are all 0x80 or above, so they pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Why a project directory text cannot name a stored project, or none when it can.
std::optional<std::string> working_dir_problem(std::string_view dir) {
  if (dir.empty()) return "empty working directory";
  if (!base::utf8_valid(dir)) return "working directory is not valid UTF-8";
  // The unsigned type matters. Where plain char is signed, the bytes of a non-ASCII character
  // would be negative, fall below 0x20 and get every such directory refused; as unsigned, the 0xC3
  // 0xA9 of an accented e passes. 0x7f is the DEL character.
  for (unsigned char c : dir) {
    if (c < 0x20 || c == 0x7f) return "control character in working directory";
  }
  return std::nullopt;
}

// The fork cursor a turn id stands for: the position of the turn's last stored event, so
// the fork keeps the whole turn and nothing after it.
support::Awaitable<std::expected<std::string, server::HandlerError>> turn_cursor(
    std::shared_ptr<const server::SessionAccess> sessions, std::string session_id, std::string turn_id) {
  auto loading = sessions->load_events(session_id);
  auto events = co_await std::move(loading);
  if (!events) {
    // A missing session gets its own error kind, so that map_session_error can tell it from a
    // storage failure, which is passed on wrapped in the branch below.
    if (events.error().kind == core::StorageError::Kind::NotFound) {
      co_return std::unexpected(server::HandlerError{server::HandlerError::SessionNotFound{session_id}});
    }
    co_return std::unexpected(server::HandlerError{server::HandlerError::SessionManager{server::SessionManagerError::storage(events.error())}});
  }
  // The last match in list order wins, with no comparison of positions, so this relies on
  // load_events returning events in stored order. With positions 4 and 5 in turn "a" and 6 in turn
  // "b", asking for "a" gives "5". Events without a position or a turn id are passed over.
  std::optional<std::uint64_t> last;
  for (const auto& event : *events) {
    if (event.seq && event.turn_id && *event.turn_id == turn_id) last = *event.seq;
  }
  // A turn with no positioned event is an invalid request. An empty cursor must not be returned in
  // its place, since the fork would then go ahead without the requested limit.
  if (!last) co_return std::unexpected(server::HandlerError{server::HandlerError::InvalidRequest{"turn not found: " + turn_id}});
  co_return std::to_string(*last);
}

// A slash command has no actor operation of its own here: it is rebuilt as text and submitted as a
// prompt, and the reply is the one written for a prompt.
support::Awaitable<Response> execute_command(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_json_body<lv::ExecuteExtensionCommandRequest>(request);
  if (!body) co_return std::move(body.error());
  std::string name = command_name(body->command);
  // Tested on the normalised name, because a body of spaces is not empty until it has been
  // trimmed.
  if (name.empty()) {
    co_return map_session_error(server::HandlerError{server::HandlerError::InvalidRequest{"command must not be empty"}},
                                "command_execute_failed");
  }
  std::string_view arguments = base::trim_white_space(body->arguments);
  // The space is added only when arguments follow. " Review " with " Src/A.cpp " becomes "/review
  // Src/A.cpp", the arguments keeping their case; without arguments the text is "/review".
  std::string text = arguments.empty() ? "/" + name : "/" + name + " " + std::string(arguments);
  auto submitting = state.actor.submit_prompt(*id, std::move(text), {});
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return map_session_error(submitted.error(), "command_execute_failed");
  co_return json_text_response(sessions::write_prompt_reply(sessions::prompt_reply_of(*id, *submitted)));
}

support::Awaitable<Response> compact_session(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_json_body<lv::CompactSessionRequest>(request);
  if (!body) co_return std::move(body.error());
  server::handler::CompactOptions options;
  // An absent value is passed on as absent, not replaced by a number, so the choice of a default
  // is left to the actor's side.
  options.keep_recent_turns = body->keep_recent_turns;
  auto compacting = state.actor.compact(*id, options);
  auto compacted = co_await std::move(compacting);
  if (!compacted) co_return map_session_error(compacted.error(), "compact_failed");
  lv::CompactSessionReply reply;
  // A skipped compaction is an outcome, not a failure: it is answered with the normal reply and
  // accepted false, while map_session_error is kept for errors from the actor.
  if (auto* skipped = std::get_if<server::handler::CompactOutcome::Skipped>(&compacted->value)) {
    reply.message = skipped->reason;
  } else {
    reply.accepted = true;
    reply.message = "compact accepted";
  }
  co_return json_reply(reply);
}

support::Awaitable<Response> abort_session(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto aborting = state.actor.abort_turn(*id);
  auto aborted = co_await std::move(aborting);
  if (!aborted) co_return map_session_error(aborted.error(), "abort_failed");
  co_return no_content();
}

support::Awaitable<Response> fork_session(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_json_body<lv::ForkSessionRequest>(request);
  if (!body) co_return std::move(body.error());
  log::info(kLifecycleSessionsTarget, "POST fork session", {{"session_id", *id}});
  // A default-constructed expected holds a value, here an empty string, so it counts as success
  // until assigned. Each path below must therefore store either the fork's result or an error
  // before the check, or an empty session id would be sent as the reply.
  std::expected<std::string, server::HandlerError> forked;
  std::optional<std::string> cursor;
  bool resolved = true;
  // An explicit position is forwarded as decimal text without loading any events; only a turn id
  // costs a read of the session.
  if (body->storage_seq) {
    cursor = std::to_string(*body->storage_seq);
  } else if (body->turn_id) {
    // A turn id names a turn, never a position: it forks after that turn's last event.
    auto locating = turn_cursor(state.actor.sessions(), *id, *body->turn_id);
    auto located = co_await std::move(locating);
    if (located) {
      cursor = std::move(*located);
    } else {
      // A failed lookup is stored instead of answered at once, so it goes through the same log
      // line and error mapping as a failed fork.
      forked = std::unexpected(std::move(located.error()));
      resolved = false;
    }
  }
  // Without this guard a turn that was not found would fork with an empty cursor, as if the client
  // had named no position at all.
  if (resolved) {
    auto forking = state.actor.fork_session(*id, cursor);
    forked = co_await std::move(forking);
  }
  if (!forked) {
    log::error(kLifecycleSessionsTarget, "fork_session failed", {{"error", forked.error().to_string()}});
    co_return map_session_error(forked.error(), "fork_failed");
  }
  co_return json_text_response(sessions::write_session_id_reply(*forked));
}

support::Awaitable<Response> delete_session(HttpState state, Request request) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  // A session that does not exist is not found, as on every other session route; the
  // delete itself succeeds quietly for one that is gone meanwhile.
  auto looking = state.actor.sessions()->session_missing(*id);
  const bool missing = co_await std::move(looking);
  if (missing) {
    co_return map_session_error(server::HandlerError{server::HandlerError::SessionNotFound{*id}}, "delete_failed");
  }
  auto deleting = state.actor.delete_session(*id);
  auto deleted = co_await std::move(deleting);
  // Status and code are fixed here whatever the kind of error, unlike the missing session above,
  // which goes through map_session_error.
  if (!deleted) co_return handler_error_response(404, "delete_failed", std::move(deleted.error()));
  co_return no_content();
}

support::Awaitable<Response> delete_project(HttpState state, Request request) {
  auto dir = required_query_value(request, "workingDir");
  if (!dir) co_return std::move(dir.error());
  // The directory alone selects what is deleted, so a text that cannot name a project is refused
  // before the actor sees it. The reply names the first problem found: empty, then encoding, then
  // control characters.
  if (auto problem = working_dir_problem(*dir)) {
    co_return error_response(400, "invalid_working_dir", "Invalid working directory: " + *problem);
  }
  auto deleting = state.actor.delete_project(*dir);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return handler_error_response(500, "delete_failed", std::move(deleted.error()));
  co_return json_reply(lv::DeleteProjectReply{static_cast<std::uint64_t>(*deleted)});
}

}  // namespace

// Handlers of paths with {id} read it through session_id_param. The project route has no {id} and
// takes its directory from the workingDir query value instead.
std::vector<Route> session_lifecycle_routes() {
  return {
      Route{"POST", "/api/sessions/{id}/commands/execute", execute_command, {}},
      Route{"POST", "/api/sessions/{id}/compact", compact_session, {}},
      Route{"POST", "/api/sessions/{id}/abort", abort_session, {}},
      Route{"POST", "/api/sessions/{id}/fork", fork_session, {}},
      Route{"DELETE", "/api/sessions/{id}", delete_session, {}},
      Route{"DELETE", "/api/projects", delete_project, {}},
  };
}

}  // namespace quorvane::http::routes
