// The pieces of a `session/prompt` that need no connection: turning the editor's content
// blocks into one prompt text, following the turn's events to its end, and choosing the stop
// reason (or the failure) the prompt is answered with.
//
// Following a turn ends only once the turn's own `turn_completed` event has been seen (or a
// grace time after the turn's end has passed): the completion notice can overtake the last
// events on their way through the client fan-out, and those must still reach the editor.
#pragma once

#include "server/api/turn_outcome.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/async/awaitable.hpp"

namespace quorvane::core {
struct Event;
struct ServerMessage;
}  // namespace quorvane::core
namespace quorvane::support {
template <class T>
class OneshotReceiver;
template <class T>
class Receiver;
}  // namespace quorvane::support

namespace quorvane::acp {

struct RpcError;

/// The prompt text of the editor's content blocks: text parts and resource-link parts joined
/// with "\n\n"; an image, audio or embedded resource, a malformed block, or nothing to say is
/// an "Invalid params" error.
std::expected<std::string, RpcError> prompt_text_from_blocks(const nlohmann::json& blocks);

/// The stop reason of a turn that completed with `finish_reason`.
std::string stop_reason_for_finish(const std::string& finish_reason);

/// How following a turn ended.
struct FollowedTurn {
  /// The turn's outcome; none when its completion handle closed without one (or never came).
  std::optional<server::TurnOutcome> outcome;
  /// The finish reason of the turn's own `turn_completed` event, when it was seen.
  std::optional<std::string> stored_finish_reason;
  /// The client fan-out ended before the turn did.
  bool subscription_ended = false;
};

/// The answer to a prompt: a stop reason, or the error reply of a failed turn. A turn that
/// failed because it was cancelled (the editor asked for it, or the turn stored itself as
/// aborted) is `cancelled`; any other failure is an "Internal error" with the failure's text.
std::expected<std::string, RpcError> prompt_answer(const FollowedTurn& followed, bool cancel_requested);

/// Which events belong to the prompt: its sessions (the prompt's own and those its turn
/// continued in after a compaction) and its turn. Apart from those it knows the sessions of
/// the sub-agents the turn started (and the sub-agents those started in turn), whose events
/// are not the prompt's updates but whose approvals are still the editor's to answer.
class TurnTracker {
 public:
  TurnTracker(std::string session_id, std::string turn_id);
  /// Whether `event` is the prompt's; a relevant compaction boundary adds the continued
  /// session, a sub-agent's start adds the sub-agent's session.
  bool admit(const core::Event& event);
  /// Whether `event` (not the prompt's) comes from a sub-agent session of the turn; the
  /// sub-agents it starts and the sessions it continues in are added.
  bool admit_child(const core::Event& event);
  /// Whether `event` is the turn's own `turn_completed` (call after `admit`).
  std::optional<std::string> own_turn_end(const core::Event& event) const;

 private:
  std::set<std::string> sessions_;
  std::set<std::string> children_;
  std::string turn_id_;
};

/// Follows the turn `turn_id` of `session_id`: every relevant event of `subscription` goes to
/// `forward`, in order, until both the completion handle `done` has answered and the turn's
/// `turn_completed` has been forwarded, or `grace` after the first of the two. The events of
/// the turn's sub-agent sessions go to `forward_child` (when given) meanwhile.
support::Awaitable<FollowedTurn> follow_turn(support::Receiver<core::ServerMessage> subscription,
                                             support::OneshotReceiver<server::TurnOutcome> done, std::string session_id,
                                             std::string turn_id, std::function<void(const core::Event&)> forward,
                                             std::chrono::steady_clock::duration grace,
                                             std::function<void(const core::Event&)> forward_child = {});

}  // namespace quorvane::acp
