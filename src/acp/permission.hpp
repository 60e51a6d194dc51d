// Asking the editor's user before a tool runs. Every approval the core asks for in a prompt's
// turn, or in a sub-agent that turn started, goes to the editor as a
// `session/request_permission` request carrying the tool call and its options, and the option the user picks becomes the core's decision, handed over on the
// road every front end answers approvals on (the session access's approval answer). The
// options are allow once and reject once and, when the question has a rule key that an
// "always" answer is remembered under, allow always and reject always.
//
// An ask ends without an answer when the approval is settled some other way (the core's own
// time-out, which denies the call as for any front end, or another front end's answer), when
// the prompt's turn ends, or when the editor cancels the prompt: a late answer then changes
// nothing. An editor's answer that cannot be read, an error, a cancelled outcome or an option
// that was not offered refuses the call once.
//
//   auto asks = std::make_shared<PermissionAsks>(outbox, requests, answer, prompt_session_id);
//   asks->on_event(event);   // for every event of the prompt's turn and of its sub-agents
//   asks->close();           // the turn has ended
//   co_await asks->wait();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/async/awaitable.hpp"

namespace quorvane::core {
enum class ApprovalDecision;
struct Event;
namespace payload {
struct ToolApprovalRequested;
}
}  // namespace quorvane::core

namespace quorvane::acp {

class ClientRequests;
class Outbox;

/// The `session/request_permission` params for `request` under `prompt_session_id` (the
/// session the editor asked about, as for every update).
nlohmann::json permission_request_params(const core::payload::ToolApprovalRequested& request,
                                         const std::string& prompt_session_id);

/// Whether the request offers the two "always" options (its question has a rule key).
bool offers_always(const core::payload::ToolApprovalRequested& request);

/// The core's decision for the editor's `response` message to a permission request: the
/// decision of the option picked, when it was offered; deny once otherwise.
core::ApprovalDecision decision_for_permission_response(const nlohmann::json& response, bool always_offered);

/// Hands a decision to the core: (session id, call id, decision), true when it was taken.
using ApprovalAnswer = std::function<support::Awaitable<bool>(std::string, std::string, core::ApprovalDecision)>;

/// The permission requests of one prompt.
class PermissionAsks {
 public:
  PermissionAsks(const Outbox& outbox, std::shared_ptr<ClientRequests> requests, ApprovalAnswer answer,
                 std::string prompt_session_id);
  ~PermissionAsks();
  PermissionAsks(const PermissionAsks&) = delete;
  PermissionAsks& operator=(const PermissionAsks&) = delete;

  /// An approval request starts an ask; the approval's end or the call's result ends the ask
  /// of that call; other events change nothing.
  void on_event(const core::Event& event);
  /// Ends every open ask and starts none after; later answers of the editor change nothing.
  void close();
  /// Completes once every ask has ended.
  support::Awaitable<void> wait() const;
  /// The number of asks not yet ended.
  std::size_t open() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::acp
