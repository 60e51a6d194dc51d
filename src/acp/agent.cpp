// The agent's method table, its handlers and the connection loop.
#include "acp/agent.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "acp/connection.hpp"
#include "acp/permission.hpp"
#include "core/event.hpp"
#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/keys.hpp"
#include "core/version.hpp"
#include "log/log.hpp"
#include "support/async/exception_text.hpp"
#include "acp/prompt.hpp"
#include "acp/updates.hpp"
#include "server/api/actor_handle.hpp"
#include "server/api/session_access.hpp"
#include "server/api/working_dir.hpp"
#include "core/server_message.hpp"
#include "server/api/client_fanout.hpp"
#include "support/async/cancel.hpp"
#include "support/async/group.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/event_fanout.hpp"
#include "support/home.hpp"

namespace quorvane::acp {
namespace {

// The parameters of the methods that carry any: other keys are skipped.
struct NewSessionParams {
  std::string cwd;
  /// The servers the editor offers (only counted, for the notice that they are not used).
  nlohmann::json mcp_servers;
};
struct PromptParams {
  std::string session_id;
  /// The content blocks, converted one by one.
  nlohmann::json prompt;
};
struct CancelParams {
  std::string session_id;
};

}  // namespace
}  // namespace quorvane::acp

namespace quorvane::core::json {

template <>
struct Record<acp::NewSessionParams> {
  using P = acp::NewSessionParams;
  static constexpr std::string_view name = "NewSessionRequest";
  static constexpr auto fields =
      std::make_tuple(field("cwd", &P::cwd), field("mcpServers", &P::mcp_servers, defaulted));
};

template <>
struct Record<acp::PromptParams> {
  using P = acp::PromptParams;
  static constexpr std::string_view name = "PromptRequest";
  static constexpr auto fields = std::make_tuple(field("sessionId", &P::session_id), field("prompt", &P::prompt));
};

template <>
struct Record<acp::CancelParams> {
  static constexpr std::string_view name = "CancelNotification";
  static constexpr auto fields = std::make_tuple(field("sessionId", &acp::CancelParams::session_id));
};

}  // namespace quorvane::core::json

namespace quorvane::acp {

using nlohmann::json;
using support::Awaitable;

namespace {

constexpr std::string_view kTarget = "quorvane_server::acp";

/// One running `session/prompt`, reachable by its session id so that a cancel can mark it.
struct RunningPrompt {
  std::atomic<bool> cancel_requested{false};
  /// The permission requests of its turn; a cancel ends them.
  std::shared_ptr<PermissionAsks> asks;
};

/// What every handler shares: the actor, the client fan-out, the outbox, the agent's own
/// requests to the editor, the running prompts.
struct AgentState {
  server::handler::ActorHandle actor;
  std::shared_ptr<server::ClientFanout> fanout;
  Outbox outbox;
  std::shared_ptr<ClientRequests> requests = std::make_shared<ClientRequests>();
  AgentOptions options;
  std::mutex mutex;
  std::multimap<std::string, std::shared_ptr<RunningPrompt>> prompts;

  /// Marks the session's prompts cancelled and ends their open permission requests, so that
  /// no answer the editor still gives reaches the turn being stopped.
  void mark_cancelled(const std::string& session_id) {
    std::lock_guard lock(mutex);
    auto [first, last] = prompts.equal_range(session_id);
    for (auto it = first; it != last; ++it) {
      it->second->cancel_requested = true;
      if (it->second->asks) it->second->asks->close();
    }
  }

  std::vector<std::string> running_sessions() {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (const auto& [id, prompt] : prompts)
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    return ids;
  }
};

using State = std::shared_ptr<AgentState>;

/// A handler's success: the reply's result, and the `session/update` params sent right after
/// the reply (for a session the reply has only just named).
struct Answer {
  // Implicit: most handlers return their plain result.
  Answer(json result_value) : result(std::move(result_value)) {}
  json result;
  std::vector<json> updates_after;
};
using RequestResult = std::expected<Answer, RpcError>;

// ---- parameters ----

/// `params` read as the method's record; a fault is the client's ("Invalid params" with the
/// reader's message).
template <class T>
std::expected<T, RpcError> read_params(const json& params) {
  auto read = core::json::from_value<T>(params);
  if (!read) return std::unexpected(RpcError::invalid_params(read.error().to_string()));
  return std::move(*read);
}

/// The session id of a request, checked by the storage-id rules before anything reaches the
/// actor (and through it the session files).
std::expected<void, RpcError> check_session_id(const std::string& id) {
  auto valid = core::validate_session_id(id);
  if (!valid) return std::unexpected(RpcError::invalid_params(valid.error().to_string()));
  return {};
}

/// The core's answer to an approval, on the road every front end answers approvals on (the
/// command actor).
Awaitable<bool> answer_approval(server::handler::ActorHandle actor, std::string session_id, std::string call_id,
                                core::ApprovalDecision decision) {
  auto answering = actor.answer_tool_call(server::handler::ToolAnswer{std::move(session_id), std::move(call_id), decision});
  auto answered = co_await std::move(answering);
  co_return answered && answered->kind == server::handler::ToolAnswerOutcome::Kind::taken;
}

/// What the editor is told when it sends MCP servers with `session/new`: they are not used,
/// and where the agent reads its own. None when it sends none.
std::optional<std::string> mcp_servers_notice(const json& servers) {
  if (!servers.is_array() || servers.empty()) return std::nullopt;
  const auto user_file = support::resolve_home_dir() / ".quorvane" / "mcp.json";
  return fmt::format(
      "quorvane does not use MCP servers sent by the editor ({} ignored). It reads its MCP servers from {} "
      "(and from .quorvane/mcp.json in the project folder when QUORVANE_ENABLE_PROJECT_MCP=1).",
      servers.size(), user_file.string());
}

// ---- handlers ----

Awaitable<RequestResult> handle_initialize(State state, json params) { co_return initialize_result(); }

Awaitable<RequestResult> handle_new_session(State state, json params) {
  auto read = read_params<NewSessionParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::string cwd = std::move(read->cwd);
  // The folder is checked as for every front end; nothing is created for a refused one.
  auto checking = server::check_working_dir(cwd);
  std::optional<std::string> problem = co_await std::move(checking);
  if (problem) co_return std::unexpected(RpcError::invalid_params(std::move(*problem)));
  auto creating = state->actor.create_session(std::move(cwd));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(RpcError::internal(created.error().to_string()));
  Answer answer(json{{"sessionId", *created}});
  if (auto notice = mcp_servers_notice(read->mcp_servers)) {
    log::warn(kTarget, "ACP session/new: MCP servers sent by the editor are not used",
              {{"session_id", *created}, {"text", *notice}});
    answer.updates_after.push_back(
        json{{"sessionId", *created},
             {"update", json{{"sessionUpdate", "agent_message_chunk"},
                             {"content", json{{"type", "text"}, {"text", std::move(*notice)}}}}}});
  }
  co_return answer;
}

Awaitable<RequestResult> handle_prompt(State state, json params) {
  auto read = read_params<PromptParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto valid = check_session_id(read->session_id); !valid) co_return std::unexpected(std::move(valid.error()));
  std::string session_id = std::move(read->session_id);
  auto text = prompt_text_from_blocks(read->prompt);
  if (!text) co_return std::unexpected(std::move(text.error()));

  // Listed before the turn starts, so that a cancel sent meanwhile is not lost, and
  // subscribed before it starts, so that none of its events is missed.
  auto running = std::make_shared<RunningPrompt>();
  ApprovalAnswer to_core = [actor = state->actor](std::string session_id, std::string call_id,
                                                  core::ApprovalDecision decision) {
    return answer_approval(actor, std::move(session_id), std::move(call_id), decision);
  };
  running->asks = std::make_shared<PermissionAsks>(state->outbox, state->requests, std::move(to_core), session_id);
  {
    std::lock_guard lock(state->mutex);
    state->prompts.emplace(session_id, running);
  }
  auto unlist = [&state, &session_id, &running] {
    std::lock_guard lock(state->mutex);
    auto [first, last] = state->prompts.equal_range(session_id);
    for (auto it = first; it != last; ++it) {
      if (it->second == running) {
        state->prompts.erase(it);
        break;
      }
    }
  };
  auto subscription = state->fanout->subscribe();
  auto starting = state->actor.start_turn(session_id, std::move(*text), {});
  auto started = co_await std::move(starting);
  if (!started) {
    unlist();
    running->asks->close();
    co_return std::unexpected(prompt_start_error(started.error(), session_id));
  }
  if (running->cancel_requested) {
    auto aborting = state->actor.abort_turn(session_id);
    (void)co_await std::move(aborting);
  }
  std::string prompt_session = session_id;
  Outbox outbox = state->outbox;
  std::shared_ptr<PermissionAsks> asks = running->asks;
  auto forward = [outbox, prompt_session, asks](const core::Event& event) {
    send_acp_session_update(event, prompt_session, outbox);
    asks->on_event(event);
  };
  // A sub-agent's events are not the prompt's updates, but its approvals are asked as the
  // turn's own are: nobody else is there to answer them.
  auto forward_child = [asks](const core::Event& event) { asks->on_event(event); };
  auto following = follow_turn(std::move(subscription), std::move(started->done), session_id, started->turn_id,
                               std::move(forward), state->options.turn_end_grace, std::move(forward_child));
  FollowedTurn followed = co_await std::move(following);
  unlist();
  // The turn is over: a permission request still open has nothing left to decide.
  asks->close();
  auto asking = asks->wait();
  co_await std::move(asking);
  if (followed.outcome) {
    if (const auto* failed = std::get_if<server::TurnOutcome::Failed>(&followed.outcome->value))
      log::warn(kTarget, "ACP prompt turn failed", {{"error", failed->error}});
  }
  auto answer = prompt_answer(followed, running->cancel_requested);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json{{"stopReason", std::move(*answer)}};
}

Awaitable<void> handle_cancel(State state, json params) {
  auto read = read_params<CancelParams>(params);
  if (!read || !check_session_id(read->session_id)) co_return;
  std::string session_id = std::move(read->session_id);
  state->mark_cancelled(session_id);
  auto aborting = state->actor.abort_turn(session_id);
  (void)co_await std::move(aborting);
}

// ---- the method table: the only place the served method names appear ----

using RequestHandler = Awaitable<RequestResult> (*)(State, json);
using NotificationHandler = Awaitable<void> (*)(State, json);

struct Method {
  std::string_view name;
  RequestHandler request = nullptr;
  NotificationHandler notification = nullptr;
};

const Method kMethods[] = {
    {"initialize", handle_initialize, nullptr},
    {"session/new", handle_new_session, nullptr},
    {"session/prompt", handle_prompt, nullptr},
    {"session/cancel", nullptr, handle_cancel},
};

const Method* find_method(std::string_view name) {
  for (const auto& method : kMethods)
    if (method.name == name) return &method;
  return nullptr;
}

// ---- dispatch ----

/// Serves one request and sends exactly one reply, whatever the handler does.
Awaitable<void> serve_request(State state, RequestHandler handler, json id, json params) {
  RequestResult result = std::unexpected(RpcError::internal("request was not answered"));
  try {
    auto handling = handler(state, std::move(params));
    result = co_await std::move(handling);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    result = std::unexpected(RpcError::internal(support::exception_text(e)));
  } catch (const std::exception& e) {
    result = std::unexpected(RpcError::internal(support::exception_text(e)));
  }
  if (result) {
    state->outbox.reply(id, std::move(result->result));
    for (auto& update : result->updates_after) state->outbox.notify(kSessionUpdateMethod, std::move(update));
  } else {
    state->outbox.reply_error(id, result.error());
  }
}

Awaitable<void> serve_notification(State state, NotificationHandler handler, json params) {
  try {
    auto handling = handler(state, std::move(params));
    co_await std::move(handling);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log::warn(kTarget, "ACP notification handler failed", {{"error", support::exception_text(e)}});
  } catch (const std::exception& e) {
    log::warn(kTarget, "ACP notification handler failed", {{"error", support::exception_text(e)}});
  }
}

/// Reads one line and starts its handler task (or answers a malformed message at once).
void dispatch_line(const State& state, support::TaskGroup& tasks, const std::string& line) {
  IncomingMessage message = read_incoming_message(line);
  switch (message.kind) {
    case IncomingMessage::Kind::Nothing: return;
    case IncomingMessage::Kind::Reply: state->outbox.reply_error(message.id, message.error); return;
    case IncomingMessage::Kind::Response:
      // An answer nobody waits for any more (or never did) is dropped.
      (void)state->requests->answer(message.id, std::move(message.params));
      return;
    case IncomingMessage::Kind::Request: {
      const Method* method = find_method(message.method);
      if (!method || !method->request) {
        state->outbox.reply_error(message.id, RpcError::method_not_found());
        return;
      }
      if (!message.params.is_object()) {
        state->outbox.reply_error(message.id, RpcError::invalid_params("params must be an object"));
        return;
      }
      tasks.spawn("acp_request",
                  serve_request(state, method->request, std::move(message.id), std::move(message.params)));
      return;
    }
    case IncomingMessage::Kind::Notification: {
      // Notifications are never answered; an unknown one is ignored.
      const Method* method = find_method(message.method);
      if (!method || !method->notification || !message.params.is_object()) return;
      tasks.spawn("acp_notification", serve_notification(state, method->notification, std::move(message.params)));
      return;
    }
  }
}

}  // namespace

json initialize_result() {
  return json{{"protocolVersion", 1},
              {"agentCapabilities",
               {{"loadSession", false},
                {"promptCapabilities", {{"image", false}, {"audio", false}, {"embeddedContext", false}}},
                {"mcpCapabilities", {{"http", false}, {"sse", false}}}}},
              {"authMethods", json::array()},
              {"agentInfo", {{"name", "quorvane"}, {"version", std::string(core::version())}}}};
}

RpcError prompt_start_error(const server::HandlerError& error, const std::string& session_id) {
  // The handler's own text carries the load failure after the id ("{id}: Storage error:
  // Session not found: {id}"); the editor is told the id once.
  if (std::holds_alternative<server::HandlerError::SessionNotFound>(error.value)) {
    return {40401, "Session not found: " + session_id, {}};
  }
  std::string text = error.to_string();
  if (std::holds_alternative<server::HandlerError::TurnAlreadyRunning>(error.value)) return {40900, std::move(text), {}};
  if (std::holds_alternative<server::HandlerError::NoActiveSession>(error.value)) return {40400, std::move(text), {}};
  if (std::holds_alternative<server::HandlerError::UnknownCommand>(error.value)) return RpcError::invalid_params(text);
  return RpcError::internal(std::move(text));
}

Awaitable<std::expected<void, std::string>> serve(server::handler::ActorHandle actor, std::shared_ptr<server::ClientFanout> client_fanout,
                                                  std::shared_ptr<LineSource> source, std::shared_ptr<LineSink> sink,
                                                  AgentOptions options) {
  auto [lines, queued] = support::unbounded_queue<std::string>();
  auto state = std::make_shared<AgentState>();
  state->actor = std::move(actor);
  state->fanout = std::move(client_fanout);
  state->outbox = Outbox(std::move(lines), options.max_queued_output);
  state->options = options;

  // The writer failing ends the connection as surely as the input ending does.
  support::CancellationToken writer_failed;
  auto writing = [](support::Receiver<std::string> queued, std::shared_ptr<LineSink> sink, Outbox outbox,
                    support::CancellationToken failed) -> Awaitable<std::expected<void, std::string>> {
    auto running = run_writer(std::move(queued), std::move(sink), std::move(outbox));
    auto ended = co_await std::move(running);
    if (!ended) failed.cancel();
    co_return ended;
  };
  auto writer = support::spawn_named("acp_writer", writing(std::move(queued), sink, state->outbox, writer_failed));

  support::TaskGroup tasks;
  std::expected<void, std::string> result;
  for (;;) {
    // An editor that leaves its output unread gets no further request taken from it until
    // it reads again: what it sends meanwhile waits in its own pipe.
    auto waiting_room = state->outbox.room();
    auto roomy = co_await support::with_cancellation(writer_failed, std::move(waiting_room));
    if (!roomy) break;
    auto reading = source->next_line();
    auto read = co_await support::with_cancellation(writer_failed, std::move(reading));
    if (!read) break;  // the writer failed; its error is the result below
    if (!*read) {
      result = std::unexpected(std::move(read->error()));
      break;
    }
    if (!**read) break;  // the input ended
    const InputLine& line = ***read;
    if (line.too_long) {
      // Only this line is lost; the connection and the prompts on it go on.
      state->outbox.reply_error(nullptr, RpcError{kParseError, "Parse error",
                                                  fmt::format("request line longer than {} bytes", options.max_line)});
      continue;
    }
    dispatch_line(state, tasks, line.text);
  }

  // The editor is gone: nothing it was asked will be answered, and the prompts still running
  // are cancelled, so that their turns end and the requests in flight can be answered before
  // the connection closes.
  state->requests->close();
  for (const auto& session_id : state->running_sessions()) {
    state->mark_cancelled(session_id);
    auto aborting = state->actor.abort_turn(session_id);
    (void)co_await std::move(aborting);
  }
  auto waiting = tasks.wait_all();
  auto waited = co_await support::with_timeout(options.input_end_grace, std::move(waiting));
  if (!waited) {
    log::warn(kTarget, "ACP requests still running when the connection closed", {{"running", tasks.running()}});
    tasks.cancel_all();
    auto stopping = tasks.wait_all();
    co_await std::move(stopping);
  }
  state->outbox.close();
  auto joining = writer.join();
  auto flushed = co_await support::with_timeout(options.flush_limit, std::move(joining));
  if (!flushed) {
    writer.abort();
  } else if (*flushed && !**flushed && result) {
    result = std::unexpected(std::move((*flushed)->error()));
  }
  co_return result;
}

}  // namespace quorvane::acp
