// The read model of one session: the projection of its stored events that the turn engine
// and the front ends query (conversation, settings, pending tool calls and interactions,
// child-session links, compaction boundaries, an index of extension events). It is rebuilt
// by folding a session's events in log order and kept current by folding each new one; the
// fold is a pure function of the model and one event. JSON forms: storage/snapshot_json.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/event.hpp"
#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"
#include "core/session_state.hpp"

namespace quorvane::storage {

/// What a session is doing, and the state of a child-session link (shared with the client
/// records).
using core::AgentSessionStatus;
using core::SessionPhase;

/// One conversation message with the `seq` of the event that created or last extended it.
struct SequencedLlmMessage {
  /// The message itself.
  core::llm::LlmMessage message;
  /// `seq` of the event that created the message or last added to it (0 without one).
  std::uint64_t updated_seq = 0;
  /// "turn_aborted" on the note an aborted turn leaves, else absent.
  std::optional<std::string> source;
  bool operator==(const SequencedLlmMessage&) const = default;
};

/// A JSON value that must be an object (members kept in name order).
struct JsonObject {
  /// The object.
  nlohmann::json value = nlohmann::json::object();
  bool operator==(const JsonObject&) const = default;
};

/// A tool-UI interaction waiting for an answer.
struct PendingToolInteractionView {
  /// The question text.
  std::string content;
  /// Its metadata object.
  JsonObject metadata;
  bool operator==(const PendingToolInteractionView&) const = default;
};

/// A tool approval the user has not answered yet.
struct PendingApprovalView {
  /// The question text.
  std::string prompt;
  /// The key an "always" answer is remembered under, when the question has one.
  std::optional<std::string> rule_key;
  bool operator==(const PendingApprovalView&) const = default;
};

/// A child session spawned from this session.
struct AgentSessionLinkView {
  std::string child_session_id;
  std::optional<std::string> tool_call_id;
  std::string agent_name;
  std::string task;
  AgentSessionStatus status = AgentSessionStatus::Running;
  std::optional<std::string> final_session_id;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<SessionPhase> phase;
  std::optional<std::string> current_tool;
  bool operator==(const AgentSessionLinkView&) const = default;
};

/// One compaction boundary.
struct CompactBoundaryView {
  std::string trigger;
  std::uint64_t pre_tokens = 0;
  std::uint64_t post_tokens = 0;
  std::string summary;
  std::optional<std::string> transcript_path;
  /// `seq` of the boundary event (0 without one).
  std::uint64_t seq = 0;
  std::uint64_t base_event_seq = 0;
  core::CompactStrategy strategy;
  bool operator==(const CompactBoundaryView&) const = default;
};

/// One indexed extension event (its payload is not kept).
struct ExtensionEventEntry {
  std::uint64_t seq = 0;
  std::string extension_id;
  std::string event_type;
  std::uint32_t schema_version = 0;
  bool operator==(const ExtensionEventEntry&) const = default;
};

/// The extension events folded, with each extension's positions in `entries`.
struct ExtensionEventIndex {
  std::vector<ExtensionEventEntry> entries;
  std::map<std::string, std::vector<std::uint64_t>> by_extension;
  bool operator==(const ExtensionEventIndex&) const = default;
};

/// One (call id, tool name) pair of `unresolved_tool_calls`.
using UnresolvedToolCall = std::pair<std::string, std::string>;

/// The in-memory projection of one session's event log.
struct SessionReadModel {
  std::string session_id;
  std::vector<SequencedLlmMessage> messages;
  std::vector<SequencedLlmMessage> context_messages;
  std::string working_dir;
  std::string model_id;
  SessionPhase phase = SessionPhase::Idle;
  std::optional<std::string> system_prompt;
  std::optional<std::string> extra_system_prompt;
  std::optional<std::string> system_prompt_fingerprint;
  std::unordered_set<std::string> pending_tool_calls;
  std::map<std::string, PendingToolInteractionView> pending_tool_interactions;
  /// Open approval questions by tool call id.
  std::map<std::string, PendingApprovalView> pending_approvals;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> parent_session_id;
  std::optional<core::ChildToolPolicy> tool_policy;
  std::optional<std::string> source_extension;
  std::vector<AgentSessionLinkView> agent_sessions;
  std::vector<CompactBoundaryView> compact_boundaries;
  std::optional<std::uint64_t> latest_seq;
  ExtensionEventIndex extension_events;

  /// The empty model of session `session_id`.
  static SessionReadModel create(std::string session_id);
  /// `create(session_id)` after folding every event of `events` in order.
  static SessionReadModel from_events(std::string session_id, const std::vector<core::Event>& events);
  /// Folds one stored event into the model; never fails.
  void apply_event(const core::Event& event);
  /// Tool calls that never got a result: pending ones in conversation order, then the
  /// unanswered calls of the last tool-calling reply.
  std::vector<UnresolvedToolCall> unresolved_tool_calls() const;

  bool operator==(const SessionReadModel&) const = default;
};

/// An event time stamp in the store's form (RFC 3339, UTC written as "+00:00").
std::string store_time_text(const core::Timestamp& timestamp);

/// The text of the note an aborted turn leaves in the conversation.
std::string turn_aborted_note();

}  // namespace quorvane::storage
