// The session control service: the session API used outside the command actor by
// extensions, the `agent` tool, the chat channels and the approval and tool-UI routes.
// Every operation on a target session first checks it against the caller: the caller may
// act on itself and on the sessions below it in the parent chain, nothing else. That holds
// for answers to tool approvals and tool-UI questions too (the routes pass the session in
// the URL as both caller and target).
#pragma once

#include "tools/session_control.hpp"

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::core {
enum class ApprovalDecision;
}

namespace quorvane::server {

class ChildSessionHub;
class SessionManager;
class TurnScheduler;
struct ChildSessionSpec;

/// The reply of a status request.
struct SessionStatus {
  std::optional<std::string> detail;
  std::size_t message_count = 0;
  bool exists = true;
  bool turn_active = false;
  bool operator==(const SessionStatus&) const = default;
};

/// The server core's session control service.
class SessionOperations final : public tools::SessionControl {
 public:
  SessionOperations(std::shared_ptr<SessionManager> manager, std::shared_ptr<TurnScheduler> scheduler,
                    std::shared_ptr<ChildSessionHub> hub);

  template <class T>
  using Result = support::Awaitable<std::expected<T, core::SessionControlError>>;

  /// A new top-level session; its id. The label is not stored.
  Result<std::string> create_session(std::string working_dir, std::optional<std::string> label);
  /// A new child session of the caller; its id.
  Result<std::string> create_child(std::string caller_session_id, ChildSessionSpec spec);
  /// Delivers text into the target's running turn, or starts a turn with it.
  Result<void> deliver(std::string caller_session_id, std::string target_session_id, std::string text);
  /// Runs a turn in the target and waits for it, or leaves it running under a guard.
  Result<tools::SubmitTurnOutcome> submit(tools::SubmitTurnRequest request);
  /// The target's message count and whether a turn runs.
  Result<SessionStatus> status(std::string caller_session_id, std::string target_session_id);
  /// Recycles the target child session.
  Result<void> dispose(std::string caller_session_id, std::string target_session_id);
  /// Stops the target's turns (and its children's), cleans it up and deletes it.
  Result<void> delete_session(std::string caller_session_id, std::string target_session_id);
  /// Removes the target's stored data.
  Result<void> purge_session(std::string caller_session_id, std::string target_session_id);
  /// Answers a tool approval waiting in the target session.
  Result<void> respond_tool_approval(std::string caller_session_id, std::string target_session_id,
                                     std::string tool_call_id, core::ApprovalDecision decision);
  /// Answers a tool-UI question waiting in the target session.
  Result<void> respond_tool_ui(std::string caller_session_id, std::string target_session_id,
                               std::string tool_call_id, std::map<std::string, std::string> answers);

  // ---- tools::SessionControl ----
  support::Awaitable<std::expected<void, tools::SessionControlError>> deliver_input(
      std::string caller_session_id, std::string target_session_id, std::string text) override;
  support::Awaitable<std::expected<std::string, tools::SessionControlError>> create_session(
      tools::CreateSessionRequest request) override;
  support::Awaitable<std::expected<void, tools::SessionControlError>> abort_turn(
      std::string caller_session_id, std::string target_session_id) override;
  support::Awaitable<std::expected<std::string, tools::SessionControlError>> create_child_session(
      std::string parent_session_id, tools::ChildSessionRequest request) override;
  support::Awaitable<std::expected<tools::SubmitTurnOutcome, tools::SessionControlError>> submit_turn(
      tools::SubmitTurnRequest request) override;
  /// The target's phase name ("idle", "streaming", ...).
  support::Awaitable<std::expected<std::string, tools::SessionControlError>> session_status(
      std::string caller_session_id, std::string target_session_id) override;
  support::Awaitable<std::expected<void, tools::SessionControlError>> dispose_session(
      std::string caller_session_id, std::string target_session_id) override;
  /// The number of the target's calls waiting for an approval answer.
  support::Awaitable<std::expected<std::size_t, tools::SessionControlError>> pending_approvals(
      std::string caller_session_id, std::string target_session_id) override;
  /// False once the scheduler stopped taking turns (shutdown).
  bool accepts_turns() const override;

 private:
  std::shared_ptr<SessionManager> manager_;
  std::shared_ptr<TurnScheduler> scheduler_;
  std::shared_ptr<ChildSessionHub> hub_;
};

}  // namespace quorvane::server
