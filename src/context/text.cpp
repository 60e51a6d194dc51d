// Token estimate, truncation and white-space helpers of prompt assembly.
#include "context/text.hpp"

#include "core/llm/message.hpp"
#include "support/text.hpp"

namespace quorvane::context {
namespace {

// Decodes the character starting at `i` (lenient: a broken sequence yields its lead byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) { len = 1; return b; }
  if ((b & 0xE0) == 0xC0 && cont(1)) { len = 2; return ((b & 0x1F) << 6) | (s[i + 1] & 0x3F); }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  }
  len = 1;
  return b;
}

// Start offset of the character that ends just before `end`.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

bool is_unicode_space(char32_t cp) { return support::is_unicode_whitespace(cp); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t cp = decode_at(text, i, len);
    if (!is_unicode_space(cp)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = prev_char_start(text, end);
    std::size_t len = 1;
    char32_t cp = decode_at(text, start, len);
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return support::trim_unicode_whitespace(text); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view prefix_chars(std::string_view text, std::uint64_t chars) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string_view prefix_bytes(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::uint64_t estimate_text_tokens(std::string_view text) {
  auto chars = char_count(text);
  auto tokens = (chars + 3) / 4;
  return tokens == 0 ? 1 : tokens;
}

std::uint64_t estimate_message_tokens(const std::vector<core::llm::LlmContent>& parts) {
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
            return estimate_text_tokens(p.call_id) + estimate_text_tokens(p.name) +
                   estimate_text_tokens(p.arguments.dump()) + 12;
          } else {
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
  budget = budget > notice_chars ? budget - notice_chars : 0;
  std::string out(prefix_chars(text, budget));
  out.append(notice);
  return out;
}

std::string truncate_post_compact_text(std::string_view text, std::uint64_t char_budget) {
  if (char_count(text) <= char_budget) return std::string(text);
  std::string out(prefix_chars(text, char_budget));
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
  return std::string(trim(out));
}

}  // namespace quorvane::context
