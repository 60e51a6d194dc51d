// Token estimate, truncation and white-space helpers of prompt assembly.
#include "context/text.hpp"

#include "base/utf8.hpp"
#include "core/llm/message.hpp"

namespace quorvane::context {
// Measures, cuts and tidies prompt text, leaving UTF-8 and white-space rules to the base helpers.
// Sizes are estimated at four characters per token, and both truncating functions measure first,
// returning a fitting text unchanged. `prefix_chars` and `split_lines` return views into their
// argument, which must outlive them; the truncating and normalising functions return strings of
// their own.
bool is_unicode_space(char32_t cp) { return base::is_white_space(cp); }
std::string_view trim_start(std::string_view text) { return base::trim_start_white_space(text); }
std::string_view trim_end(std::string_view text) { return base::trim_end_white_space(text); }
std::string_view trim(std::string_view text) { return base::trim_white_space(text); }
bool is_blank(std::string_view text) { return base::is_blank(text); }
std::uint64_t char_count(std::string_view text) { return base::utf8_count(text); }
std::string_view prefix_chars(std::string_view text, std::uint64_t chars) {
  return text.substr(0, base::utf8_advance(text, chars));
}
std::string_view prefix_bytes(std::string_view text, std::size_t bytes) { return base::utf8_prefix(text, bytes); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The strict bound means "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    // Drops one carriage return, and only before a line feed; a last line without a line feed
    // keeps its own.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::uint64_t estimate_text_tokens(std::string_view text) {
  auto chars = char_count(text);
  // Adding 3 rounds the division up: 4 characters give 1 token, 5 give 2.
  auto tokens = (chars + 3) / 4;
  return tokens == 0 ? 1 : tokens;
}

std::uint64_t estimate_message_tokens(const std::vector<core::llm::LlmContent>& parts) {
  // A message without parts still costs 6.
  std::uint64_t total = 6;
  for (const auto& part : parts) {
    total += std::visit(
        [](const auto& p) -> std::uint64_t {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, core::llm::LlmContent::Text>) {
            return estimate_text_tokens(p.text);
          } else if constexpr (std::is_same_v<T, core::llm::LlmContent::Image>) {
            return estimate_text_tokens(p.base64);
          } else if constexpr (std::is_same_v<T, core::llm::LlmContent::ToolCall>) {
            // For an 8-character id, the name "read" and empty arguments dumped as {}, this is 2 +
            // 1 + 1 + 12 = 16, making 22 for a message with just that call.
            return estimate_text_tokens(p.call_id) + estimate_text_tokens(p.name) +
                   estimate_text_tokens(p.arguments.dump()) + 12;
          } else {
            // Takes the remaining alternative by its members; a new one lacking them fails to
            // compile here.
            return estimate_text_tokens(p.tool_call_id) + estimate_text_tokens(p.content);
          }
        },
        part.value);
  }
  return total;
}

std::string truncate_with_notice(std::string_view text, std::uint64_t token_budget, std::string_view notice) {
  if (estimate_text_tokens(text) <= token_budget) return std::string(text);
  auto notice_chars = char_count(notice);
  auto budget = token_budget * 4;
  // Reserves room for the notice: 10 tokens and a 12-character notice leave 40 - 12 = 28
  // characters. The comparison keeps the unsigned subtraction from wrapping; with a longer notice,
  // the notice alone is returned.
  budget = budget > notice_chars ? budget - notice_chars : 0;
  std::string out(prefix_chars(text, budget));
  out.append(notice);
  return out;
}

std::string truncate_post_compact_text(std::string_view text, std::uint64_t char_budget) {
  if (char_count(text) <= char_budget) return std::string(text);
  std::string out(prefix_chars(text, char_budget));
  // The budget covers only the kept head, so the result is longer than it by this notice.
  out.append("\n\n[... post-compact context truncated]");
  return out;
}

std::string normalize_text(std::string_view text) {
  std::string out;
  bool seen_content = false;
  bool pending_blank = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = trim_end(line);
    if (line.empty()) {
      // Blank lines are only remembered, and written once more content follows, so leading and
      // trailing ones vanish.
      if (seen_content) pending_blank = true;
    } else {
      if (seen_content) out.append(pending_blank ? "\n\n" : "\n");
      out.append(line);
      seen_content = true;
      pending_blank = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Also strips the first line's indentation, while later lines keep theirs: "  a\n  b" becomes
  // "a\n  b".
  return std::string(trim(out));
}

}  // namespace quorvane::context
