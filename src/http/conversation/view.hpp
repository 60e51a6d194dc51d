// The conversation view that desktop and browser front ends draw: an ordered list of blocks
// (user messages, assistant answers, tool calls, errors, notes, compaction summaries), the
// control state that says what the user may do now, and the child agent sessions. The stream
// sends it as deltas, the snapshot sends it whole; both write the records below as compact
// JSON through the JSON engine (tag `kind` first, absent optional members left out).
//
//   ConversationDelta d = delta::PatchBlock{"m1", "Hel"};
//   core::json::to_compact(d);   // {"kind":"patchBlock","blockId":"m1","textDelta":"Hel"}
#pragma once

#include "core/payload_turn.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/server_message.hpp"
#include "core/session_state.hpp"

namespace quorvane::http::conversation {

using core::AgentSessionStatus;
using core::SessionPhase;

/// How far a block has come.
enum class BlockStatus { Streaming, Complete, Error };

/// A position in a session's event log, as the decimal text of a sequence number ("0": none).
struct Cursor {
  std::string value = "0";
  bool operator==(const Cursor&) const = default;
};

/// What the user may do now.
struct ControlState {
  SessionPhase phase = SessionPhase::Idle;
  bool can_submit_prompt = true;
  bool can_request_compact = false;
  /// Always false from the stream and the snapshot.
  bool compact_pending = false;
  bool compacting = false;
  /// Always absent from the stream and the snapshot.
  std::optional<std::string> current_mode_id;
  std::optional<std::string> active_turn_id;
  bool operator==(const ControlState&) const = default;
};

/// One child agent session as the view shows it (camelCase members, only `childSessionId`
/// always present).
using ConversationAgentSession = core::AgentSessionView;

namespace block {

/// A user message; `attachments` is set only when the message has some.
struct User {
  std::string id;
  std::string text;
  std::optional<std::vector<core::MessageAttachment>> attachments;
  std::optional<std::string> source;
  bool operator==(const User&) const = default;
};

/// An assistant answer, streaming or finished.
struct Assistant {
  std::string id;
  std::string text;
  std::optional<std::string> reasoning_content;
  BlockStatus status = BlockStatus::Streaming;
  bool operator==(const Assistant&) const = default;
};

/// One tool call; `id` is the call id.
struct ToolCall {
  std::string id;
  std::string name;
  /// The one-line summary of the arguments (or the stored argument text).
  std::string arguments;
  /// The tool's output text.
  std::string text;
  BlockStatus status = BlockStatus::Streaming;
  std::optional<nlohmann::json> metadata;
  /// The arguments the model sent.
  std::optional<nlohmann::json> arguments_json;
  bool operator==(const ToolCall&) const = default;
};

/// An error the session reported.
struct Error {
  std::string id;
  std::string message;
  bool operator==(const Error&) const = default;
};

/// A note (recap, extension command output, system message).
struct SystemNote {
  std::string id;
  std::string text;
  bool operator==(const SystemNote&) const = default;
};

/// The summary a compaction left.
struct CompactSummary {
  std::string id;
  std::string summary;
  std::string trigger;
  std::uint64_t pre_tokens = 0;
  std::uint64_t post_tokens = 0;
  std::optional<std::string> transcript_path;
  bool operator==(const CompactSummary&) const = default;
};

}  // namespace block

/// One block of the view, tagged by `kind`.
using ConversationBlock = std::variant<block::User, block::Assistant, block::ToolCall, block::Error,
                                       block::SystemNote, block::CompactSummary>;

/// The id by which deltas address a block.
const std::string& block_id(const ConversationBlock& block);

namespace delta {

/// A new block at the end of the list.
struct AppendBlock {
  ConversationBlock block;
  bool operator==(const AppendBlock&) const = default;
};
/// Text appended to an assistant block.
struct PatchBlock {
  std::string block_id;
  std::string text_delta;
  bool operator==(const PatchBlock&) const = default;
};
/// The finished form of the block with the same id.
struct FinalizeBlock {
  ConversationBlock block;
  bool operator==(const FinalizeBlock&) const = default;
};
/// A new control state.
struct UpdateControlState {
  ControlState control;
  bool operator==(const UpdateControlState&) const = default;
};
/// The client must fetch the snapshot again.
struct RehydrateRequired {
  bool operator==(const RehydrateRequired&) const = default;
};
/// The conversation continues in another (or the same) session after a compaction.
struct SessionContinued {
  std::string parent_session_id;
  std::string new_session_id;
  Cursor parent_cursor;
  bool operator==(const SessionContinued&) const = default;
};
/// A tool block's argument summary.
struct PatchArguments {
  std::string block_id;
  std::string arguments;
  std::optional<nlohmann::json> arguments_json;
  bool operator==(const PatchArguments&) const = default;
};
/// Output appended to a tool call; `stream` is "stdout" or "stderr".
struct ToolOutput {
  std::string call_id;
  std::string stream;
  std::string delta;
  bool operator==(const ToolOutput&) const = default;
};
/// Reasoning text appended to an assistant block.
struct ThinkingDelta {
  std::string block_id;
  std::string delta;
  bool operator==(const ThinkingDelta&) const = default;
};
/// A child agent session's reported fields.
struct AgentSessionUpdated {
  ConversationAgentSession agent_session;
  bool operator==(const AgentSessionUpdated&) const = default;
};
/// A child agent session left the view.
struct AgentSessionRemoved {
  std::string child_session_id;
  bool operator==(const AgentSessionRemoved&) const = default;
};
/// An extension status item's text.
struct StatusItemUpdate {
  std::string id;
  std::string text;
  bool operator==(const StatusItemUpdate&) const = default;
};
/// The extension set changed.
struct ExtensionRegistryChanged {
  bool operator==(const ExtensionRegistryChanged&) const = default;
};
/// A tool block's metadata, replaced.
struct PatchToolMetadata {
  std::string block_id;
  nlohmann::json metadata;
  bool operator==(const PatchToolMetadata&) const = default;
};
/// A tool block's shown output and metadata.
struct PatchToolCall {
  std::string block_id;
  std::string text;
  std::optional<nlohmann::json> metadata;
  bool operator==(const PatchToolCall&) const = default;
};

}  // namespace delta

/// One change to the view, tagged by `kind`.
using ConversationDelta =
    std::variant<delta::AppendBlock, delta::PatchBlock, delta::FinalizeBlock, delta::UpdateControlState,
                 delta::RehydrateRequired, delta::SessionContinued, delta::PatchArguments, delta::ToolOutput,
                 delta::ThinkingDelta, delta::AgentSessionUpdated, delta::AgentSessionRemoved,
                 delta::StatusItemUpdate, delta::ExtensionRegistryChanged, delta::PatchToolMetadata,
                 delta::PatchToolCall>;

/// The data of one stream event: the session, the cursor the client resumes from, the delta.
struct ConversationEnvelope {
  std::string session_id;
  Cursor cursor;
  ConversationDelta delta;
  bool operator==(const ConversationEnvelope&) const = default;
};

/// The decimal text of a sequence number.
std::string cursor_text(std::uint64_t seq);

}  // namespace quorvane::http::conversation

namespace quorvane::core::json {

template <>
struct EnumNames<http::conversation::BlockStatus> {
  static constexpr std::array<std::string_view, 3> names{"streaming", "complete", "error"};
};

template <>
struct Record<http::conversation::Cursor> {
  static constexpr std::string_view name = "Cursor";
  static constexpr auto fields = std::make_tuple(field("value", &http::conversation::Cursor::value));
};

template <>
struct Record<http::conversation::ControlState> {
  using T = http::conversation::ControlState;
  static constexpr std::string_view name = "ControlState";
  static constexpr auto fields = std::make_tuple(
      field("phase", &T::phase), field("canSubmitPrompt", &T::can_submit_prompt),
      field("canRequestCompact", &T::can_request_compact), field("compactPending", &T::compact_pending),
      field("compacting", &T::compacting), field("currentModeId", &T::current_mode_id),
      field("activeTurnId", &T::active_turn_id));
};

template <>
struct Record<http::conversation::block::User> {
  using T = http::conversation::block::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("text", &T::text),
                                                 field("attachments", &T::attachments), field("source", &T::source));
};

template <>
struct Record<http::conversation::block::Assistant> {
  using T = http::conversation::block::Assistant;
  static constexpr std::string_view name = "Assistant";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("text", &T::text),
                                                 field("reasoningContent", &T::reasoning_content),
                                                 field("status", &T::status));
};

template <>
struct Record<http::conversation::block::ToolCall> {
  using T = http::conversation::block::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("arguments", &T::arguments), field("text", &T::text),
      field("status", &T::status), field("metadata", &T::metadata), field("argumentsJson", &T::arguments_json));
};

template <>
struct Record<http::conversation::block::Error> {
  using T = http::conversation::block::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("message", &T::message));
};

template <>
struct Record<http::conversation::block::SystemNote> {
  using T = http::conversation::block::SystemNote;
  static constexpr std::string_view name = "SystemNote";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("text", &T::text));
};

template <>
struct Record<http::conversation::block::CompactSummary> {
  using T = http::conversation::block::CompactSummary;
  static constexpr std::string_view name = "CompactSummary";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("summary", &T::summary), field("trigger", &T::trigger),
      field("preTokens", &T::pre_tokens), field("postTokens", &T::post_tokens),
      field("transcriptPath", &T::transcript_path));
};

template <>
struct Union<http::conversation::ConversationBlock> {
  static constexpr std::string_view name = "ConversationBlock";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 6> tags{"user",  "assistant",  "toolCall",
                                                        "error", "systemNote", "compactSummary"};
};

template <>
struct Record<http::conversation::delta::AppendBlock> {
  static constexpr std::string_view name = "AppendBlock";
  static constexpr auto fields = std::make_tuple(field("block", &http::conversation::delta::AppendBlock::block));
};

template <>
struct Record<http::conversation::delta::PatchBlock> {
  using T = http::conversation::delta::PatchBlock;
  static constexpr std::string_view name = "PatchBlock";
  static constexpr auto fields = std::make_tuple(field("blockId", &T::block_id), field("textDelta", &T::text_delta));
};

template <>
struct Record<http::conversation::delta::FinalizeBlock> {
  static constexpr std::string_view name = "FinalizeBlock";
  static constexpr auto fields = std::make_tuple(field("block", &http::conversation::delta::FinalizeBlock::block));
};

template <>
struct Record<http::conversation::delta::UpdateControlState> {
  static constexpr std::string_view name = "UpdateControlState";
  static constexpr auto fields =
      std::make_tuple(field("control", &http::conversation::delta::UpdateControlState::control));
};

template <>
struct Record<http::conversation::delta::RehydrateRequired> {
  static constexpr std::string_view name = "RehydrateRequired";
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Record<http::conversation::delta::SessionContinued> {
  using T = http::conversation::delta::SessionContinued;
  static constexpr std::string_view name = "SessionContinued";
  static constexpr auto fields =
      std::make_tuple(field("parentSessionId", &T::parent_session_id), field("newSessionId", &T::new_session_id),
                      field("parentCursor", &T::parent_cursor));
};

template <>
struct Record<http::conversation::delta::PatchArguments> {
  using T = http::conversation::delta::PatchArguments;
  static constexpr std::string_view name = "PatchArguments";
  static constexpr auto fields = std::make_tuple(field("blockId", &T::block_id), field("arguments", &T::arguments),
                                                 field("argumentsJson", &T::arguments_json));
};

template <>
struct Record<http::conversation::delta::ToolOutput> {
  using T = http::conversation::delta::ToolOutput;
  static constexpr std::string_view name = "ToolOutput";
  static constexpr auto fields =
      std::make_tuple(field("callId", &T::call_id), field("stream", &T::stream), field("delta", &T::delta));
};

template <>
struct Record<http::conversation::delta::ThinkingDelta> {
  using T = http::conversation::delta::ThinkingDelta;
  static constexpr std::string_view name = "ThinkingDelta";
  static constexpr auto fields = std::make_tuple(field("blockId", &T::block_id), field("delta", &T::delta));
};

template <>
struct Record<http::conversation::delta::AgentSessionUpdated> {
  static constexpr std::string_view name = "AgentSessionUpdated";
  static constexpr auto fields =
      std::make_tuple(field("agentSession", &http::conversation::delta::AgentSessionUpdated::agent_session));
};

template <>
struct Record<http::conversation::delta::AgentSessionRemoved> {
  static constexpr std::string_view name = "AgentSessionRemoved";
  static constexpr auto fields =
      std::make_tuple(field("childSessionId", &http::conversation::delta::AgentSessionRemoved::child_session_id));
};

template <>
struct Record<http::conversation::delta::StatusItemUpdate> {
  using T = http::conversation::delta::StatusItemUpdate;
  static constexpr std::string_view name = "StatusItemUpdate";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("text", &T::text));
};

template <>
struct Record<http::conversation::delta::ExtensionRegistryChanged> {
  static constexpr std::string_view name = "ExtensionRegistryChanged";
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Record<http::conversation::delta::PatchToolMetadata> {
  using T = http::conversation::delta::PatchToolMetadata;
  static constexpr std::string_view name = "PatchToolMetadata";
  static constexpr auto fields = std::make_tuple(field("blockId", &T::block_id), field("metadata", &T::metadata));
};

template <>
struct Record<http::conversation::delta::PatchToolCall> {
  using T = http::conversation::delta::PatchToolCall;
  static constexpr std::string_view name = "PatchToolCall";
  static constexpr auto fields =
      std::make_tuple(field("blockId", &T::block_id), field("text", &T::text), field("metadata", &T::metadata));
};

template <>
struct Union<http::conversation::ConversationDelta> {
  static constexpr std::string_view name = "ConversationDelta";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 15> tags{
      "appendBlock",         "patchBlock",          "finalizeBlock",    "updateControlState",
      "rehydrateRequired",   "sessionContinued",    "patchArguments",   "toolOutput",
      "thinkingDelta",       "agentSessionUpdated", "agentSessionRemoved", "statusItemUpdate",
      "extensionRegistryChanged", "patchToolMetadata", "patchToolCall"};
};

template <>
struct Record<http::conversation::ConversationEnvelope> {
  using T = http::conversation::ConversationEnvelope;
  static constexpr std::string_view name = "ConversationEnvelope";
  static constexpr auto fields =
      std::make_tuple(field("sessionId", &T::session_id), field("cursor", &T::cursor), field("delta", &T::delta));
};

}  // namespace quorvane::core::json
