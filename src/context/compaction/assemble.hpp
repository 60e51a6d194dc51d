// Compacted message assembly: which messages a compaction summarises and which it keeps,
// the plain-text request copy of the summarised part, the summary message that replaces
// them, the context-overflow classifier and the deterministic fallback summary.
// Pure functions over in-memory messages.
#pragma once

#include "core/llm/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/compaction/compact_error.hpp"

namespace quorvane::context::compaction {

using core::llm::LlmContent;
using core::llm::LlmMessage;

/// What the caller adds to the summary message.
struct CompactExtras {
  std::vector<std::string> instructions;
  std::optional<std::string> transcript_path;
};

/// A conversation prepared for compaction.
struct CompactionInput {
  std::vector<LlmMessage> to_summarize;
  std::vector<LlmMessage> request_messages;
  std::optional<std::string> previous_summary;
  std::vector<LlmMessage> kept_messages;
  std::uint64_t pre_tokens = 0;
  std::uint64_t messages_removed = 0;
};

/// The outcome of one successful compaction.
struct CompactResult {
  std::string summary;
  std::vector<LlmMessage> summary_messages;
  std::vector<LlmMessage> kept_messages;
  std::optional<std::string> transcript_path;
  std::uint64_t pre_tokens = 0;
  std::uint64_t post_tokens = 0;
  std::uint64_t messages_removed = 0;
};

inline constexpr std::string_view kSummaryOpenTag = "<compact_summary>";
inline constexpr std::string_view kSummaryCloseTag = "</compact_summary>";
inline constexpr std::string_view kPostCompactTag = "<post_compact_context>";

/// True for a user message that an earlier compaction inserted (summary or restored context).
bool is_compaction_message(const LlmMessage& message);

/// Indices of the user messages that start a turn (compaction messages never do).
std::vector<std::size_t> turn_start_indices(const std::vector<LlmMessage>& messages);

/// One text for a list of parts, one line per part.
std::string render_content_text(const std::vector<LlmContent>& parts);

/// The plain-text request messages that stand for `messages` in a compaction request.
std::vector<LlmMessage> flatten_for_summary(const std::vector<LlmMessage>& messages);

/// The conversation estimate: ceil(4/3 of the messages' and system prompt's token estimates).
std::uint64_t estimate_conversation_tokens(const std::vector<LlmMessage>& messages,
                                           const std::optional<std::string>& system_prompt);

/// Splits a conversation into the part to summarise and the recent turns to keep.
std::expected<CompactionInput, CompactSkipReason> prepare_compaction(const std::vector<LlmMessage>& messages,
                                                                     const std::optional<std::string>& system_prompt,
                                                                     std::optional<std::uint64_t> keep_recent_turns);

/// Wraps a summary text into the summary message and computes the result; never fails.
CompactResult parse_compact_response(std::string summary, std::vector<LlmMessage> kept_messages,
                                     std::uint64_t pre_tokens, std::uint64_t messages_removed,
                                     const std::optional<std::string>& system_prompt, const CompactExtras& extras);

/// Whether a model error text reports a context overflow (and not a rate limit or time-out).
bool is_context_overflow_error(std::string_view error_text);

/// The summary made without the model, from the last messages of the summarised part.
std::expected<CompactResult, CompactSkipReason> deterministic_compact_summary(
    const std::vector<LlmMessage>& messages, const std::optional<std::string>& system_prompt,
    const CompactExtras& extras, std::optional<std::uint64_t> keep_recent_turns);

/// At most 320 characters, trimmed, with "..." appended when cut.
std::string truncate_for_fallback(std::string_view text);

}  // namespace quorvane::context::compaction
