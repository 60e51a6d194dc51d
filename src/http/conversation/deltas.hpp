// From stored session events to the conversation view: the deltas one event of a stream's
// own session stands for, the finished block it stands for, the control state it implies,
// and the bookkeeping of child agent sessions that a stream keeps. All pure.
//
//   auto deltas = deltas_for_event(event, /*conversation_has_content=*/true);
//   // assistant_message_started -> appendBlock (streaming assistant block), updateControlState
#pragma once

#include "core/event.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/conversation/view.hpp"

namespace quorvane::http::conversation {

/// The id every compaction summary block carries (a client keeps only the latest one).
inline constexpr std::string_view kCompactSummaryBlockId = "compact-current";

/// The child agent sessions a stream follows.
struct AgentTracking {
  /// Child session id to the id of the session the child now runs in.
  std::unordered_map<std::string, std::string> current;
  /// Session id to the child session id it belongs to (the reverse of `current`).
  std::unordered_map<std::string, std::string> owner;
  /// Child session id to the phase last reported for it.
  std::unordered_map<std::string, SessionPhase> phase;
};

/// The deltas for one stored event of the stream's own session, in sending order (0-2).
std::vector<ConversationDelta> deltas_for_event(const core::Event& event, bool conversation_has_content);

/// The finished block an event stands for, if any.
std::optional<ConversationBlock> block_for_event(const core::Event& event);

/// The control state an event implies.
ControlState control_state_for_event(const core::Event& event, bool conversation_has_content);

/// Follows spawned, completed, failed and recycled child sessions; other events change nothing.
void track_agent_session(AgentTracking& tracking, const core::Event& event);

/// A `user` block; `attachments` only when there are some.
block::User user_block(std::string id, std::string text, std::vector<core::MessageAttachment> attachments,
                       std::optional<std::string> source);

/// A `toolCall` block that is still running, with the summary line of its arguments.
block::ToolCall requested_tool_block(std::string call_id, std::string tool_name, const nlohmann::json& arguments);

/// The tool metadata of an approval that waits for the user: `toolGateApproval` with
/// `pending` true, the question and its rule key (null without one). The stream patches a
/// tool block with it and the snapshot shows it on the block, so both views offer the answer.
nlohmann::json pending_approval_metadata(const std::string& prompt, const std::optional<std::string>& rule_key);

/// `metadata` when it is an object with at least one member, else none.
std::optional<nlohmann::json> non_empty_object(const nlohmann::json& metadata);

}  // namespace quorvane::http::conversation
