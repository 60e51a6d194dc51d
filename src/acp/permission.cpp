// The permission request of an approval, the decision of the editor's answer, and the asks
// of one prompt.
#include "acp/permission.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "acp/connection.hpp"
#include "core/event.hpp"
#include "core/json/nlohmann.hpp"
#include "core/payload_tool.hpp"
#include "log/log.hpp"
#include "support/async/cancel.hpp"
#include "support/async/group.hpp"

namespace quorvane::acp {

using nlohmann::json;
namespace payload = core::payload;

namespace {

// Turns approval events of a prompt into requests to the editor and carries each usable reply back
// to the core as a decision. on_event builds the params and spawns an ask_editor task, which waits
// for the reply or for its cancellation, decodes the reply and passes the decision to the
// ApprovalAnswer callback. The tokens that cancel these tasks sit in a map shared under one mutex
// with the closed flag. The same option table is walked when offering and when decoding, so the
// two cannot disagree. Call close before wait, because an ask left unanswered and uncancelled
// keeps wait from completing.
constexpr std::string_view kPermissionTarget = "quorvane_server::acp";

/// One option the editor may offer: its id (also its protocol kind), its label, the decision.
struct PermissionOption {
  std::string_view id;
  std::string_view name;
  core::ApprovalDecision decision;
  // True for the options that are left out, of both the request and the decoding, when the
  // question has no rule key.
  bool always;
};

// In the order the editor shows them.
constexpr PermissionOption kOptions[] = {
    {"allow_once", "Allow once", core::ApprovalDecision::allow_once, false},
    {"allow_always", "Allow always", core::ApprovalDecision::allow_always, true},
    {"reject_once", "Reject once", core::ApprovalDecision::deny_once, false},
    {"reject_always", "Reject always", core::ApprovalDecision::deny_always, true},
};

// Takes its arguments by value because the task runs on after on_event has returned and the event
// is gone.
support::Awaitable<void> ask_editor(Outbox outbox, std::shared_ptr<ClientRequests> requests, ApprovalAnswer answer,
                                    std::string session_id, std::string call_id, json params, bool always_offered,
                                    support::CancellationToken stop) {
  auto open = requests->send(outbox, kRequestPermissionMethod, std::move(params));
  if (!open) co_return;
  auto receiving = open->answer.recv();
  auto received = co_await support::with_cancellation(stop, std::move(receiving));
  // Runs on both paths, answered or cancelled, so that no request id stays registered after its
  // ask.
  requests->forget(open->id);
  // Settled some other way, the prompt is over, or the editor is gone.
  if (!received || !*received || stop.is_cancelled()) co_return;
  const json& response = **received;
  // An error is only logged here. The response then goes on to the decoding below, which finds no
  // result and yields deny_once, so the core still gets an answer.
  if (auto error = response.find("error"); error != response.end()) {
    log::warn(kPermissionTarget, "ACP permission request failed; the tool call is refused",
              {{"call_id", call_id}, {"error", error->dump()}});
  }
  core::ApprovalDecision decision = decision_for_permission_response(response, always_offered);
  // The call id is copied, not moved, because the log line below still needs it.
  auto answering = answer(std::move(session_id), call_id, decision);
  bool taken = co_await std::move(answering);
  if (!taken) log::debug(kPermissionTarget, "ACP permission answer found no waiting approval", {{"call_id", call_id}});
}

}  // namespace

// A rule key that is present but empty counts as no key.
bool offers_always(const payload::ToolApprovalRequested& request) {
  return request.rule_key && !request.rule_key->empty();
}

// The session id sent is the prompt's, even for a sub-agent's call, while the decision later goes
// back under the event's own session id.
json permission_request_params(const payload::ToolApprovalRequested& request, const std::string& prompt_session_id) {
  const bool always = offers_always(request);
  json options = json::array();
  for (const auto& option : kOptions) {
    if (option.always && !always) continue;
    options.push_back(json{{"optionId", option.id}, {"name", option.name}, {"kind", option.id}});
  }
  json question = json::array(
      {json{{"type", "content"}, {"content", json{{"type", "text"}, {"text", request.prompt}}}}});
  json tool_call{{"toolCallId", request.call_id}, {"title", request.tool_name}, {"kind", "other"},
                 {"status", "pending"},          {"content", std::move(question)},  {"rawInput", request.arguments}};
  return json{{"sessionId", prompt_session_id}, {"toolCall", std::move(tool_call)}, {"options", std::move(options)}};
}

// Looks for a result object, inside it an outcome object, and inside that an outcome of "selected"
// with a string optionId; a miss at any step gives deny_once. For example, a selected
// "allow_always" with always_offered false skips that table row, matches no other and ends as
// deny_once, while "allow_once" is accepted either way.
core::ApprovalDecision decision_for_permission_response(const json& response, bool always_offered) {
  auto refused = core::ApprovalDecision::deny_once;
  auto result = response.find("result");
  if (result == response.end() || !result->is_object()) return refused;
  auto outcome = result->find("outcome");
  if (outcome == result->end() || !outcome->is_object()) return refused;
  auto kind = outcome->find("outcome");
  auto picked = outcome->find("optionId");
  if (kind == outcome->end() || *kind != "selected" || picked == outcome->end() || !picked->is_string()) return refused;
  for (const auto& option : kOptions) {
    if (option.always && !always_offered) continue;
    if (*picked == option.id) return option.decision;
  }
  return refused;
}

struct PermissionAsks::Shared {
  Outbox outbox;
  std::shared_ptr<ClientRequests> requests;
  ApprovalAnswer answer;
  std::string prompt_session_id;
  // Guards closed and open. The fields above are set once in the constructor and only read
  // afterwards.
  mutable std::mutex mutex;
  bool closed = false;
  // The open ask of each call, by session id and call id (a sub-agent's calls are asked
  // too, and their ids need not differ from the turn's own).
  std::map<std::pair<std::string, std::string>, support::CancellationToken> open;
  support::TaskGroup tasks;
};

PermissionAsks::PermissionAsks(const Outbox& outbox, std::shared_ptr<ClientRequests> requests, ApprovalAnswer answer,
                               std::string prompt_session_id)
    : shared_(std::make_shared<Shared>()) {
  shared_->outbox = outbox;
  shared_->requests = std::move(requests);
  shared_->answer = std::move(answer);
  shared_->prompt_session_id = std::move(prompt_session_id);
}

PermissionAsks::~PermissionAsks() { close(); }

void PermissionAsks::on_event(const core::Event& event) {
  // Takes the mutex itself, so it must not be called while the lock is held. An unknown call is
  // ignored, which lets both a resolved and a completed event arrive for one call.
  auto end_ask = [this, &event](const std::string& call_id) {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->open.find({event.session_id, call_id});
    if (found == shared_->open.end()) return;
    found->second.cancel();
    shared_->open.erase(found);
  };
  if (const auto* requested = std::get_if<payload::ToolApprovalRequested>(&event.payload)) {
    // Held until the task is spawned, so close cannot slip in between the closed check and the new
    // entry.
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || !shared_->requests) return;
    support::CancellationToken stop;
    auto [slot, fresh] = shared_->open.try_emplace({event.session_id, requested->call_id}, stop);
    if (!fresh) {
      // Asked again for the same call: the newer question replaces the older one.
      slot->second.cancel();
      // The slot must hold the newer token; otherwise the end of the approval would cancel the old
      // ask again and leave the new one running.
      slot->second = stop;
    }
    shared_->tasks.spawn("acp_permission_request",
                         ask_editor(shared_->outbox, shared_->requests, shared_->answer, event.session_id,
                                    requested->call_id, permission_request_params(*requested, shared_->prompt_session_id),
                                    offers_always(*requested), stop));
  } else if (const auto* resolved = std::get_if<payload::ToolApprovalResolved>(&event.payload)) {
    end_ask(resolved->call_id);
  } else if (const auto* completed = std::get_if<payload::ToolCallCompleted>(&event.payload)) {
    end_ask(completed->call_id);
  }
}

void PermissionAsks::close() {
  std::map<std::pair<std::string, std::string>, support::CancellationToken> open;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    // Done in the same locked section as setting closed, so no ask can be added that this call
    // would miss. A second close finds an empty map and does nothing.
    open.swap(shared_->open);
  }
  // Cancels after the lock is released, so nothing that a cancellation sets going runs under the
  // mutex.
  for (auto& [call, stop] : open) stop.cancel();
}

support::Awaitable<void> PermissionAsks::wait() const { return shared_->tasks.wait_all(); }

std::size_t PermissionAsks::open() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open.size();
}

}  // namespace quorvane::acp
