// Event payload kinds around the conversation: compaction (start, outcomes, the boundary it
// leaves), a session continuing a compacted one, forks, errors, free named records and
// extension events; with CompactStrategy, how a compaction chose what to keep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"

namespace quorvane::core {

/// Compaction chose by the conversation's limit.
struct CompactAuto {
  // With no members, two values always compare equal, so strategies holding this kind differ from
  // others only by the variant's alternative.
  bool operator==(const CompactAuto&) const = default;
};
/// Manual compaction, optionally keeping the most recent turns as they are.
struct CompactManual {
  // Empty is distinct from zero: a strategy without a count does not compare equal to one that
  // keeps 0 turns.
  std::optional<std::uint64_t> keep_recent_turns;
  bool operator==(const CompactManual&) const = default;
};
/// Compaction after the provider refused a request as too long.
struct CompactReactivePromptTooLong {
  bool operator==(const CompactReactivePromptTooLong&) const = default;
};

/// How a compaction chose what to keep, tagged by "type".
using CompactStrategy = std::variant<CompactAuto, CompactManual, CompactReactivePromptTooLong>;

/// Texts of the compaction trigger.
inline constexpr std::string_view kTriggerAutoThreshold = "auto_threshold";
// These trigger texts are not the strategy tags: here it is "manual_command", while the tag of
// CompactManual is "manual". Only the text for a too long prompt is the same in both.
inline constexpr std::string_view kTriggerManualCommand = "manual_command";
inline constexpr std::string_view kTriggerReactivePromptTooLong = "reactive_prompt_too_long";

namespace payload {

/// A compaction began.
struct CompactionStarted {
  bool operator==(const CompactionStarted&) const = default;
};

/// A compaction finished.
struct CompactionCompleted {
  // Stays 0 unless the writer sets it, so a default-built event reads as a compaction that removed
  // nothing.
  std::uint64_t messages_removed = 0;
  bool operator==(const CompactionCompleted&) const = default;
};

/// A compaction was skipped.
struct CompactionSkipped {
  std::string reason;
  bool operator==(const CompactionSkipped&) const = default;
};

/// A compaction failed.
struct CompactionFailed {
  std::string reason;
  bool operator==(const CompactionFailed&) const = default;
};

/// The boundary a compaction leaves.
struct CompactBoundaryCreated {
  // A plain string, so the type does not hold it to the kTrigger constants above, nor does
  // anything here tie it to the alternative held in strategy.
  std::string trigger;
  std::uint64_t pre_tokens = 0;
  std::uint64_t post_tokens = 0;
  std::string summary;
  std::optional<std::string> transcript_path;
  std::string continued_session_id;
  std::uint64_t base_event_seq = 0;
  // A default-built boundary holds CompactAuto, the variant's first alternative. Reordering
  // CompactStrategy would change that default as well as the pairing with its tags.
  CompactStrategy strategy;
  bool operator==(const CompactBoundaryCreated&) const = default;
};

/// This session continues a compacted parent session.
struct SessionContinuedFromCompaction {
  std::string parent_session_id;
  std::string parent_cursor;
  std::string summary;
  std::optional<std::string> transcript_path;
  // Kept apart from retained_messages, and equality compares each list in order: the same messages
  // split differently between the two make unequal events.
  std::vector<llm::LlmMessage> context_messages;
  std::vector<llm::LlmMessage> retained_messages;
  bool operator==(const SessionContinuedFromCompaction&) const = default;
};

/// This session was forked from another at a cursor.
struct SessionForked {
  std::string source_session_id;
  std::string source_cursor;
  std::vector<llm::LlmMessage> context_messages;
  std::vector<llm::LlmMessage> retained_messages;
  bool operator==(const SessionForked&) const = default;
};

/// An error the session records.
struct ErrorOccurred {
  std::int32_t code = 0;
  std::string message;
  // An error counts as not recoverable unless the writer says otherwise.
  bool recoverable = false;
  bool operator==(const ErrorOccurred&) const = default;
};

/// A named record with free JSON data.
struct Custom {
  std::string name;
  // JSON null until set. When it is an object, validate_extension_event_payload refuses envelope
  // keys at its top level only: {"seq": 1} is refused, while {"x": {"seq": 1}} passes, as do
  // arrays, plain values and null.
  nlohmann::json data;
  bool operator==(const Custom&) const = default;
};

/// An event declared and emitted by an extension.
struct ExtensionEvent {
  std::string extension_id;
  std::string event_type;
  std::uint32_t schema_version = 0;
  // Comes under the same envelope key check as Custom's data; the extension_id and event_type
  // beside it are not looked at.
  nlohmann::json payload;
  bool operator==(const ExtensionEvent&) const = default;
};

}  // namespace payload
}  // namespace quorvane::core

namespace quorvane::core::json {

// The Record specialisations below pair each JSON key with a pointer to the member it stands for.
// Equality takes in a new struct member by itself, but these tuples do not: it has to be added by
// hand. An empty tuple describes a kind without fields.
template <>
struct Record<CompactAuto> {
  static constexpr std::string_view name = "Auto";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<CompactManual> {
  static constexpr std::string_view name = "Manual";
  static constexpr auto fields = std::make_tuple(field("keep_recent_turns", &CompactManual::keep_recent_turns, as_usize));
};
template <>
struct Record<CompactReactivePromptTooLong> {
  static constexpr std::string_view name = "ReactivePromptTooLong";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Union<CompactStrategy> {
  static constexpr std::string_view name = "CompactStrategy";
  static constexpr std::string_view tag_key = "type";
  // Listed in the order of the variant's alternatives, so CompactManual, at index 1, lines up with
  // "manual". An alternative added or moved in CompactStrategy needs the same change here.
  static constexpr std::array<std::string_view, 3> tags{"auto", "manual", "reactive_prompt_too_long"};
};

// The event's tag is not set here but in Union<EventPayload>, at the kind's position in the
// variant: CompactionStarted has index 27, and so has "compaction_started". A new kind needs both
// entries at the same position, since payload_tag looks the tag up by index.
template <>
struct Record<payload::CompactionStarted> {
  static constexpr std::string_view name = "CompactionStarted";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<payload::CompactionCompleted> {
  static constexpr std::string_view name = "CompactionCompleted";
  static constexpr auto fields =
      std::make_tuple(field("messages_removed", &payload::CompactionCompleted::messages_removed, as_usize));
};
template <>
struct Record<payload::CompactionSkipped> {
  static constexpr std::string_view name = "CompactionSkipped";
  static constexpr auto fields = std::make_tuple(field("reason", &payload::CompactionSkipped::reason));
};
template <>
struct Record<payload::CompactionFailed> {
  static constexpr std::string_view name = "CompactionFailed";
  static constexpr auto fields = std::make_tuple(field("reason", &payload::CompactionFailed::reason));
};
template <>
struct Record<payload::CompactBoundaryCreated> {
  using T = payload::CompactBoundaryCreated;
  static constexpr std::string_view name = "CompactBoundaryCreated";
  // The two token counts carry as_usize, but base_event_seq does not, though all three are 64-bit
  // unsigned members.
  static constexpr auto fields = std::make_tuple(
      field("trigger", &T::trigger), field("pre_tokens", &T::pre_tokens, as_usize),
      field("post_tokens", &T::post_tokens, as_usize), field("summary", &T::summary),
      field("transcript_path", &T::transcript_path), field("continued_session_id", &T::continued_session_id),
      field("base_event_seq", &T::base_event_seq), field("strategy", &T::strategy));
};
template <>
struct Record<payload::SessionContinuedFromCompaction> {
  using T = payload::SessionContinuedFromCompaction;
  static constexpr std::string_view name = "SessionContinuedFromCompaction";
  static constexpr auto fields = std::make_tuple(
      field("parent_session_id", &T::parent_session_id), field("parent_cursor", &T::parent_cursor),
      field("summary", &T::summary), field("transcript_path", &T::transcript_path),
      field("context_messages", &T::context_messages), field("retained_messages", &T::retained_messages));
};
template <>
struct Record<payload::SessionForked> {
  using T = payload::SessionForked;
  static constexpr std::string_view name = "SessionForked";
  // Unlike a continuation after compaction, a fork has no summary or transcript path; its keys say
  // source where the other says parent.
  static constexpr auto fields =
      std::make_tuple(field("source_session_id", &T::source_session_id), field("source_cursor", &T::source_cursor),
                      field("context_messages", &T::context_messages), field("retained_messages", &T::retained_messages));
};
template <>
struct Record<payload::ErrorOccurred> {
  using T = payload::ErrorOccurred;
  static constexpr std::string_view name = "ErrorOccurred";
  static constexpr auto fields =
      std::make_tuple(field("code", &T::code), field("message", &T::message), field("recoverable", &T::recoverable));
};
template <>
struct Record<payload::Custom> {
  // Differs in case from the event's tag, which is "custom".
  static constexpr std::string_view name = "Custom";
  static constexpr auto fields =
      std::make_tuple(field("name", &payload::Custom::name), field("data", &payload::Custom::data));
};
template <>
struct Record<payload::ExtensionEvent> {
  using T = payload::ExtensionEvent;
  static constexpr std::string_view name = "ExtensionEvent";
  // The "payload" key here names the member that holds the extension's data; the reserved key
  // check applies to the keys inside that value, so this one does not trip it. Among the records
  // of this header, schema_version is the one field marked defaulted.
  static constexpr auto fields =
      std::make_tuple(field("extension_id", &T::extension_id), field("event_type", &T::event_type),
                      field("schema_version", &T::schema_version, defaulted), field("payload", &T::payload));
};

}  // namespace quorvane::core::json
