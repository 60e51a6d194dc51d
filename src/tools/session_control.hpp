// The two session-facing interfaces the tools need from the session orchestration: the
// session API through which a background shell reports its end into its owning session,
// and the clean-up hook that ends a session's processes when the session is released or
// deleted. The session orchestration implements `SessionControl` (checking the target
// session against the caller) and runs every registered `SessionCleanupHook`.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace quorvane::tools {

/// The failure of a `SessionControl` operation: the shared session-API error.
using core::SessionControlError;

/// What a new child session is made with.
struct ChildSessionRequest {
  /// Display name of the child ("child" when the caller gives none).
  std::string name;
  /// The tool call that asked for it (empty when none).
  std::string tool_call_id;
  std::optional<std::string> working_dir;
  std::optional<std::string> system_prompt;
  std::optional<std::string> model_preference;
  /// Whether the child runs on the configuration's small model (its own profile and model),
  /// whatever `model_preference` says.
  bool small_model = false;
  /// The extension on whose behalf the child is made.
  std::string source_extension_id;
  /// Whether the child is disposed of once done.
  bool ephemeral = false;
  /// Tools the child may not use (a deny policy over the parent's tools); empty: no policy.
  std::vector<std::string> denied_tools;
};

/// What a new top-level session is made with.
struct CreateSessionRequest {
  std::string working_dir;
  /// The extension on whose behalf the session is made; recorded in its first event.
  std::optional<std::string> source_extension;
};

/// A turn submitted to a session on behalf of a caller session.
struct SubmitTurnRequest {
  std::string caller_session_id;
  std::string target_session_id;
  std::string user_prompt;
  /// Text to deliver to the parent when the turn completes.
  std::optional<std::string> notify_parent_on_complete;
  std::optional<std::string> tool_call_id;
  /// Wait for the turn's end (Completed) or return at once (Backgrounded).
  bool wait_for_result = true;
  bool recycle_on_complete = false;
};

/// How a submitted turn went.
struct SubmitTurnOutcome {
  /// The turn ran to its end; its final text.
  struct Completed {
    std::string content;
  };
  /// The turn runs in the background.
  struct Backgrounded {
    std::string task_id;
    std::string session_id;
  };
  std::variant<Completed, Backgrounded> value;
};

/// The session API offered to tools and extensions. Only the operations the tools use are
/// declared here; the session orchestration adds the rest of the interface.
class SessionControl {
 public:
  virtual ~SessionControl() = default;

  /// Delivers `text` as user input to `target_session_id` on behalf of `caller_session_id`:
  /// starts a turn when the target is idle, queues the text for the next turn, or injects it
  /// into the running turn.
  virtual boost::asio::awaitable<std::expected<void, SessionControlError>> deliver_input(
      std::string caller_session_id, std::string target_session_id, std::string text) = 0;

  /// Makes a new top-level session; its id.
  virtual boost::asio::awaitable<std::expected<std::string, SessionControlError>> create_session(
      CreateSessionRequest request) {
    co_return std::unexpected(SessionControlError::other("session operation not available: create_session"));
  }

  /// Stops the target's running turn (nothing when none runs), once authorised against the
  /// caller; the turn ends as aborted.
  virtual boost::asio::awaitable<std::expected<void, SessionControlError>> abort_turn(std::string caller_session_id,
                                                                                     std::string target_session_id) {
    co_return std::unexpected(SessionControlError::other("session operation not available: abort_turn"));
  }

  /// Makes a child session of `parent_session_id`; its id.
  virtual boost::asio::awaitable<std::expected<std::string, SessionControlError>> create_child_session(
      std::string parent_session_id, ChildSessionRequest request) {
    co_return std::unexpected(SessionControlError::other("session operation not available: create_child_session"));
  }

  /// Runs (or queues) a turn in the target, which must be the caller or its descendant.
  virtual boost::asio::awaitable<std::expected<SubmitTurnOutcome, SessionControlError>> submit_turn(
      SubmitTurnRequest request) {
    co_return std::unexpected(SessionControlError::other("session operation not available: submit_turn"));
  }

  /// The target's phase as text, once the target is authorised against the caller (the
  /// caller itself or a descendant).
  virtual boost::asio::awaitable<std::expected<std::string, SessionControlError>> session_status(
      std::string caller_session_id, std::string target_session_id) {
    co_return std::unexpected(SessionControlError::other("session operation not available: session_status"));
  }

  /// Recycles the target child session, once authorised against the caller.
  virtual boost::asio::awaitable<std::expected<void, SessionControlError>> dispose_session(
      std::string caller_session_id, std::string target_session_id) {
    co_return std::unexpected(SessionControlError::other("session operation not available: dispose_session"));
  }

  /// How many tool calls of the target wait for the user's approval, once the target is
  /// authorised against the caller.
  virtual boost::asio::awaitable<std::expected<std::size_t, SessionControlError>> pending_approvals(
      std::string caller_session_id, std::string target_session_id) {
    co_return std::unexpected(SessionControlError::other("session operation not available: pending_approvals"));
  }

  /// Whether turns are still taken: false once the server began to shut down (running turns
  /// are being stopped and no new one starts).
  virtual bool accepts_turns() const { return true; }
};

/// Run with a session's id when that session is released or deleted; synchronous, called on
/// the caller's thread inside the async runtime.
class SessionCleanupHook {
 public:
  virtual ~SessionCleanupHook() = default;

  /// Ends whatever the hook keeps for `session_id`.
  virtual void cleanup(const std::string& session_id) = 0;
};

}  // namespace quorvane::tools
