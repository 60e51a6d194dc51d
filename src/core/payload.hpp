// EventPayload, the tagged union of the 37 kinds of session event (tag key "type"), and the
// reserved-key check that every event writer runs before it writes anything.
#pragma once

#include "core/payload_compaction.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.hpp"
#include "core/payload_session.hpp"
#include "core/payload_tool.hpp"
#include "core/payload_turn.hpp"

namespace quorvane::core {

/// What happened, one of 37 kinds in declaration order (the order of the tag list).
using EventPayload = std::variant<
    payload::SessionStarted, payload::ModelIdChanged, payload::SystemPromptConfigured, payload::SessionDeleted,
    payload::AgentSessionSpawned, payload::AgentRunStarted, payload::AgentRunCompleted,
    payload::AgentSessionCompleted, payload::AgentSessionFailed, payload::AgentSessionRecycled,
    payload::TurnStarted, payload::TurnCompleted, payload::TurnAbortedContext, payload::UserMessage,
    payload::RecapGenerated, payload::AssistantMessageStarted, payload::AssistantTextDelta,
    payload::AssistantMessageCompleted, payload::ThinkingDelta, payload::ToolCallStarted,
    payload::ToolCallArgumentsDelta, payload::ToolCallRequested, payload::ToolOutputDelta,
    payload::ToolApprovalRequested, payload::ToolApprovalResolved, payload::ToolCallInteractionPending,
    payload::ToolCallCompleted, payload::CompactionStarted, payload::CompactionCompleted, payload::CompactionSkipped,
    payload::CompactionFailed, payload::CompactBoundaryCreated, payload::SessionContinuedFromCompaction,
    payload::SessionForked, payload::ErrorOccurred, payload::Custom, payload::ExtensionEvent>;

/// The "type" tag of a payload.
std::string_view payload_tag(const EventPayload& payload);

/// Refuses a `custom` or `extension_event` payload whose free data is an object holding one of
/// the envelope keys (id, seq, session_id, turn_id, timestamp, payload) at its top level; the
/// refusal text names the first such key in byte order. Every other payload passes.
std::expected<void, std::string> validate_extension_event_payload(const EventPayload& payload);

}  // namespace quorvane::core

namespace quorvane::core::json {

template <>
struct Union<EventPayload> {
  static constexpr std::string_view name = "EventPayload";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 37> tags{
      "session_started",
      "model_id_changed",
      "system_prompt_configured",
      "session_deleted",
      "agent_session_spawned",
      "agent_run_started",
      "agent_run_completed",
      "agent_session_completed",
      "agent_session_failed",
      "agent_session_recycled",
      "turn_started",
      "turn_completed",
      "turn_aborted_context",
      "user_message",
      "recap_generated",
      "assistant_message_started",
      "assistant_text_delta",
      "assistant_message_completed",
      "thinking_delta",
      "tool_call_started",
      "tool_call_arguments_delta",
      "tool_call_requested",
      "tool_output_delta",
      "tool_approval_requested",
      "tool_approval_resolved",
      "tool_call_interaction_pending",
      "tool_call_completed",
      "compaction_started",
      "compaction_completed",
      "compaction_skipped",
      "compaction_failed",
      "compact_boundary_created",
      "session_continued_from_compaction",
      "session_forked",
      "error_occurred",
      "custom",
      "extension_event",
  };
};

// The event payload's reader and writer are compiled once, in payload.cpp.
extern template struct Codec<EventPayload>;

}  // namespace quorvane::core::json
