// The two session-facing interfaces the tools need from the session orchestration: the
// session API through which a background shell reports its end into its owning session,
// and the clean-up hook that ends a session's processes when the session is released or
// deleted. The session orchestration implements `SessionControl` (checking the target
// session against the caller) and runs every registered `SessionCleanupHook`.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvane::tools {

/// The failure of a `SessionControl` operation, carrying its display text.
struct SessionControlError {
  /// The display text of the failure.
  std::string message;

  /// The display text (the message unchanged).
  const std::string& to_string() const { return message; }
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
