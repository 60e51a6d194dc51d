// Preparing, wrapping and falling back for compaction.
#include "context/compaction/assemble.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "context/compaction/parse.hpp"
#include "context/text.hpp"

namespace quorvane::context::compaction {
namespace {

using core::llm::LlmRole;

// The wrapper lines are both written by parse_compact_response and stripped again by
// previous_summary_of through exact prefix tests. After a change of wording, summaries already in
// a conversation no longer match, and the old line is carried along as part of the previous
// summary.
constexpr std::string_view kIntroLine =
    "This session is being continued from a previous conversation that ran out of context. The summary below "
    "covers the earlier portion of the conversation.";
constexpr std::string_view kContinuationLine =
    "Continue the conversation from where it left off without asking the user any further questions. Resume "
    "directly: do not acknowledge this summary, do not recap it, and do not preface your response with \"I'll "
    "continue\" or similar. Pick up the last task as if the context break never happened.";
// Ends in a space because the path is appended directly behind it.
constexpr std::string_view kTranscriptPrefix =
    "If you need specific details from before compaction (like exact code snippets, error messages, or content "
    "you generated), read the full transcript at ";

LlmMessage text_message(LlmRole role, std::string text) { return LlmMessage::text(role, std::move(text)); }

// Adds without wrapping: the comparison uses the room left above b, so the sum is formed only when
// it fits, and otherwise the maximum is returned.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Undoes the wrapping done by parse_compact_response to recover the bare summary text. The walk
// runs from the newest message back, so the latest summary wins when several are present; nullopt
// means that none with any text was found.
std::optional<std::string> previous_summary_of(const std::vector<LlmMessage>& to_summarize) {
  for (auto it = to_summarize.rbegin(); it != to_summarize.rend(); ++it) {
    if (it->role != LlmRole::User) continue;
    for (const auto& part : it->content) {
      const auto* text = part.get_if<LlmContent::Text>();
      if (!text || !trim_start(text->text).starts_with(kSummaryOpenTag)) continue;
      std::string_view t = trim(text->text);
      auto inner = trim(t.substr(kSummaryOpenTag.size()));
      if (inner.ends_with(kSummaryCloseTag)) t = trim(inner.substr(0, inner.size() - kSummaryCloseTag.size()));
      t = trim_start(t);
      // The intro and the continuation line are each tested at the very start of what is left, so
      // they must come off in the order in which they were written.
      if (t.starts_with(kIntroLine)) t = trim(t.substr(kIntroLine.size()));
      if (t.starts_with(kContinuationLine)) t = trim(t.substr(kContinuationLine.size()));
      t = trim_end(t);
      // The transcript pointer is looked for on the last line only. A text without a newline is
      // left whole, so a one-line summary cannot be removed by this step.
      auto nl = t.rfind('\n');
      if (nl != std::string_view::npos && trim_start(t.substr(nl + 1)).starts_with(kTranscriptPrefix))
        t = trim_end(t.substr(0, nl));
      t = trim_start(t);
      if (t.starts_with("Summary:")) t.remove_prefix(8);
      t = trim(t);
      // A wrapper with nothing inside does not end the search; the next part, and then older
      // messages, are still tried.
      if (t.empty()) continue;
      return redact_runtime_ids(t);
    }
  }
  return std::nullopt;
}

std::string_view role_text(LlmRole role) { return core::llm::role_name(role); }

}  // namespace

std::string_view skip_reason_name(CompactSkipReason reason) {
  return reason == CompactSkipReason::Empty ? "Empty" : "NothingToCompact";
}

// One matching text part is enough, and leading whitespace is ignored. Turn counting, flattening
// and the removed-message count all rely on this test to tell inserted context from real user
// input.
bool is_compaction_message(const LlmMessage& message) {
  if (message.role != LlmRole::User) return false;
  for (const auto& part : message.content) {
    const auto* text = part.get_if<LlmContent::Text>();
    if (!text) continue;
    auto t = trim_start(text->text);
    if (t.starts_with(kSummaryOpenTag) || t.starts_with(kPostCompactTag)) return true;
  }
  return false;
}

// The indices come out in ascending order, which the binary search in prepare_compaction depends
// on.
std::vector<std::size_t> turn_start_indices(const std::vector<LlmMessage>& messages) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == LlmRole::User && !is_compaction_message(messages[i])) out.push_back(i);
  }
  return out;
}

// The separator depends on the part's index, not on its text, so an empty part still leaves an
// empty line. A call to grep with arguments {"q":"x"} renders as: requested tool grep with
// {"q":"x"}.
std::string render_content_text(const std::vector<LlmContent>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\n');
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, LlmContent::Text>) out.append(p.text);
          else if constexpr (std::is_same_v<T, LlmContent::Image>) out.append("[image]");
          else if constexpr (std::is_same_v<T, LlmContent::ToolCall>)
            out.append(fmt::format("requested tool {} with {}", p.name, p.arguments.dump()));
          else out.append(p.content);
        },
        parts[i].value);
  }
  return out;
}

// Reduces the history to user and assistant text, so the request carries no structured tool calls
// or results. System messages are dropped, and so are earlier summaries, because
// prepare_compaction extracts the latest one separately. Messages whose text normalises to nothing
// vanish too, so the result can be empty for non-empty input.
std::vector<LlmMessage> flatten_for_summary(const std::vector<LlmMessage>& messages) {
  std::vector<LlmMessage> out;
  for (const auto& m : messages) {
    switch (m.role) {
      case LlmRole::System: break;
      case LlmRole::User: {
        if (is_compaction_message(m)) break;
        auto text = normalize_text(render_content_text(m.content));
        if (!text.empty()) out.push_back(text_message(LlmRole::User, std::move(text)));
        break;
      }
      case LlmRole::Assistant: {
        auto text = normalize_text(render_content_text(m.content));
        if (!text.empty()) out.push_back(text_message(LlmRole::Assistant, std::move(text)));
        break;
      }
      case LlmRole::Tool: {
        auto body = normalize_text(render_content_text(m.content));
        // One failed result marks the whole message as an error, while the id shown is that of the
        // first result. A successful grep result with id c1 gets the heading "tool grep result
        // (c1):" with the body below it.
        bool error = false;
        const LlmContent::ToolResult* first = nullptr;
        for (const auto& part : m.content) {
          if (const auto* r = part.get_if<LlmContent::ToolResult>()) {
            error = error || r->is_error;
            if (!first) first = r;
          }
        }
        std::string name = m.name.value_or("tool");
        std::string outcome = error ? "error" : "result";
        auto text = first ? fmt::format("tool {} {} ({}):\n{}", name, outcome, first->tool_call_id, body)
                          : fmt::format("tool {} {}:\n{}", name, outcome, body);
        auto normalized = normalize_text(text);
        // Tool output is sent under the user role, so turn_groups later sees each such message as
        // the start of a group.
        if (!normalized.empty()) out.push_back(text_message(LlmRole::User, std::move(text)));
        break;
      }
    }
  }
  return out;
}

std::uint64_t estimate_conversation_tokens(const std::vector<LlmMessage>& messages,
                                           const std::optional<std::string>& system_prompt) {
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum = sat_add(sum, estimate_message_tokens(m.content));
  if (system_prompt) sum = sat_add(sum, estimate_text_tokens(*system_prompt));
  // Multiplying 2^62 by 4 would overflow 64 bits, so larger sums saturate first. The division then
  // rounds up: a sum of 10 gives 40, and 40 / 3 is 13 with a remainder, so the estimate is 14.
  std::uint64_t four = sum >= (std::uint64_t{1} << 62) ? std::numeric_limits<std::uint64_t>::max() : 4 * sum;
  return four / 3 + (four % 3 != 0);
}

// Picks a split index, then derives everything else from the two halves. Messages before the split
// are summarised and the rest are kept verbatim. It refuses when the conversation is empty, has no
// assistant message, or leaves nothing to summarise.
std::expected<CompactionInput, CompactSkipReason> prepare_compaction(const std::vector<LlmMessage>& messages,
                                                                     const std::optional<std::string>& system_prompt,
                                                                     std::optional<std::uint64_t> keep_recent_turns) {
  if (messages.empty()) return std::unexpected(CompactSkipReason::Empty);
  bool any_assistant = std::any_of(messages.begin(), messages.end(),
                                   [](const LlmMessage& m) { return m.role == LlmRole::Assistant; });
  if (!any_assistant) return std::unexpected(CompactSkipReason::NothingToCompact);
  auto turns = turn_start_indices(messages);
  // An absent value keeps one turn; an explicit 0 keeps none and summarises the whole
  // conversation.
  std::uint64_t keep = keep_recent_turns.value_or(1);
  std::size_t split = messages.size();
  if (keep != 0) {
    // At least one turn must remain before the kept ones, and this check also stops the unsigned
    // subtraction below from wrapping. With turns starting at 0, 4 and 9, keeping 1 splits at 9,
    // while keeping 3 is refused.
    if (keep >= turns.size()) return std::unexpected(CompactSkipReason::NothingToCompact);
    split = turns[turns.size() - keep];
    // Moves the split to earlier turn starts until it is a clean boundary. An assistant tool call
    // just before it would be cut off from its result, and a user message just before it would be
    // cut off from its answer. With turns at 0, 4 and 5 and a split at 5, message 4 is an
    // unanswered user message, so the split becomes 4 and more than the requested turn is kept.
    while (true) {
      if (split == 0) return std::unexpected(CompactSkipReason::NothingToCompact);
      const auto& before = messages[split - 1];
      bool has_call = before.role == LlmRole::Assistant &&
                      std::any_of(before.content.begin(), before.content.end(),
                                  [](const LlmContent& p) { return p.is<LlmContent::ToolCall>(); });
      bool open_user = before.role == LlmRole::User && !is_compaction_message(before);
      if (!has_call && !open_user) break;
      // lower_bound finds the first turn at or after the split, so its predecessor lies strictly
      // before it. The split therefore shrinks on each pass and the loop ends.
      auto it = std::lower_bound(turns.begin(), turns.end(), split);
      if (it == turns.begin()) return std::unexpected(CompactSkipReason::NothingToCompact);
      split = *std::prev(it);
    }
  }
  CompactionInput input;
  input.to_summarize.assign(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(split));
  input.kept_messages.assign(messages.begin() + static_cast<std::ptrdiff_t>(split), messages.end());
  // Read from the original messages, since the flattened copy no longer contains the earlier
  // summary.
  input.previous_summary = previous_summary_of(input.to_summarize);
  input.request_messages = flatten_for_summary(input.to_summarize);
  if (input.request_messages.empty()) return std::unexpected(CompactSkipReason::NothingToCompact);
  // Covers the whole conversation, kept turns and system prompt included, so that it can be
  // compared with post_tokens, which is computed on the same basis.
  input.pre_tokens = estimate_conversation_tokens(messages, system_prompt);
  // Earlier summaries are not counted: ten summarised messages of which one is a summary give 9.
  input.messages_removed = static_cast<std::uint64_t>(std::count_if(
      input.to_summarize.begin(), input.to_summarize.end(), [](const LlmMessage& m) { return !is_compaction_message(m); }));
  return input;
}

CompactResult parse_compact_response(std::string summary, std::vector<LlmMessage> kept_messages,
                                     std::uint64_t pre_tokens, std::uint64_t messages_removed,
                                     const std::optional<std::string>& system_prompt, const CompactExtras& extras) {
  auto text = extract_summary_text(summary);
  // This order is the one previous_summary_of expects when a later compaction unwraps the message.
  std::vector<std::string> lines = {std::string(kIntroLine), std::string(kContinuationLine), "", text};
  if (extras.transcript_path && !is_blank(*extras.transcript_path)) {
    lines.emplace_back();
    lines.push_back(std::string(kTranscriptPrefix) + std::string(trim(*extras.transcript_path)));
  }
  if (!extras.instructions.empty()) {
    lines.emplace_back();
    lines.emplace_back("Extension instructions to preserve:");
    for (const auto& i : extras.instructions) lines.push_back("- " + i);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(lines[i]);
  }
  CompactResult result;
  result.summary_messages.push_back(
      text_message(LlmRole::User, fmt::format("{}\n{}\n{}", kSummaryOpenTag, joined, kSummaryCloseTag)));
  // The estimate needs the summary and the kept messages together, so it is made on a copy before
  // kept_messages is moved into the result.
  std::vector<LlmMessage> after = result.summary_messages;
  after.insert(after.end(), kept_messages.begin(), kept_messages.end());
  result.post_tokens = estimate_conversation_tokens(after, system_prompt);
  // The result stores the summary as it was passed in, whereas the message above holds the text
  // extracted from it.
  result.summary = std::move(summary);
  result.kept_messages = std::move(kept_messages);
  result.transcript_path = extras.transcript_path;
  result.pre_tokens = pre_tokens;
  result.messages_removed = messages_removed;
  return result;
}

// Matches fixed phrases after lowering ASCII letters. An excluded phrase outweighs an overflow
// phrase: "Too many tokens, rate limit reached" returns false, so it does not lead to a retry with
// less history.
bool is_context_overflow_error(std::string_view error_text) {
  std::string lower(error_text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kOverflow[] = {"prompt too long", "context length", "maximum context",
                                                   "too many tokens", "input is too long"};
  static constexpr std::string_view kExcluded[] = {"rate limit", "quota", "throttle", "timeout"};
  auto has = [&](std::string_view p) { return lower.find(p) != std::string::npos; };
  return std::any_of(std::begin(kOverflow), std::end(kOverflow), has) &&
         std::none_of(std::begin(kExcluded), std::end(kExcluded), has);
}

std::string truncate_for_fallback(std::string_view text) {
  if (char_count(text) <= 320) return std::string(trim(text));
  // Trimming comes before the dots, so no blank separates them from the text; a cut text has at
  // most 323 characters.
  return std::string(trim(prefix_chars(text, 320))) + "...";
}

// Uses the same split as the model path, then fills a fixed nine-section outline from the messages
// themselves. A refusal by prepare_compaction is passed on unchanged.
std::expected<CompactResult, CompactSkipReason> deterministic_compact_summary(
    const std::vector<LlmMessage>& messages, const std::optional<std::string>& system_prompt,
    const CompactExtras& extras, std::optional<std::uint64_t> keep_recent_turns) {
  auto prepared = prepare_compaction(messages, system_prompt, keep_recent_turns);
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<std::string> lines = {
      "1. Primary Request and Intent:",
      fmt::format("   - Compacted {} earlier messages.", prepared->to_summarize.size()),
      "",
      "2. Key Technical Concepts:",
      "   - (unknown from deterministic fallback)",
      "",
      "3. Files and Code Sections:",
      "   - (none)",
      "",
      "4. Errors and fixes:",
      "   - (none)",
      "",
      "5. Problem Solving:",
      "   - Deterministic fallback summary was used because provider-backed compact was unavailable.",
      "",
      "6. All user messages:",
  };
  const auto& summarized = prepared->to_summarize;
  // Only the last 12 messages are quoted, and the test avoids unsigned wrap for shorter input: 20
  // messages start at index 8, 5 start at 0. Blank ones are skipped without a replacement, so
  // fewer lines may appear.
  std::size_t first = summarized.size() > 12 ? summarized.size() - 12 : 0;
  for (std::size_t i = first; i < summarized.size(); ++i) {
    auto rendered = render_content_text(summarized[i].content);
    if (is_blank(rendered)) continue;
    auto shortened = truncate_for_fallback(rendered);
    // User text is listed bare; text from other roles is labelled with the role name.
    if (summarized[i].role == LlmRole::User) lines.push_back("   - " + shortened);
    else lines.push_back(fmt::format("   - {}: {}", role_text(summarized[i].role), shortened));
  }
  for (auto l : {"", "7. Pending Tasks:", "   - (unknown)", "", "8. Current Work:", "   - (unknown)", "",
                 "9. Optional Next Step:", "   - (none)"})
    lines.emplace_back(l);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(lines[i]);
  }
  // Going through the same wrapper as a model summary lets the next compaction recognise this
  // message.
  return parse_compact_response(std::move(joined), std::move(prepared->kept_messages), prepared->pre_tokens,
                                prepared->messages_removed, system_prompt, extras);
}

}  // namespace quorvane::context::compaction
