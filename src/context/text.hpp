// Text utilities of prompt assembly and compaction: Unicode white space, trimming, the
// character-based token estimate, cutting texts to a budget and blank-line normalisation.
// Characters are Unicode scalar values; every cut falls on a character boundary. The UTF-8 and
// white-space helpers here are base/utf8.hpp's under the names prompt assembly uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {
namespace llm { struct LlmContent; }
}

namespace quorvane::context {

/// Whether `cp` has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

/// `text` without Unicode white space at its start.
std::string_view trim_start(std::string_view text);
/// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text);
/// `text` without Unicode white space at both ends.
std::string_view trim(std::string_view text);
/// Whether `text` is empty after trimming.
bool is_blank(std::string_view text);

/// The number of characters (non-continuation bytes) of a UTF-8 text.
std::uint64_t char_count(std::string_view text);

/// The longest prefix of `text` holding at most `chars` characters.
std::string_view prefix_chars(std::string_view text, std::uint64_t chars);

/// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t bytes);

/// Splits at "\n"; a final line feed does not open an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

/// Character count divided by 4, rounded up, at least 1.
std::uint64_t estimate_text_tokens(std::string_view text);

/// The estimate of one message's content parts: the parts' estimates plus 6.
std::uint64_t estimate_message_tokens(const std::vector<core::llm::LlmContent>& parts);

/// The text when it fits `token_budget`, else its head cut to fit followed by `notice`.
std::string truncate_with_notice(std::string_view text, std::uint64_t token_budget, std::string_view notice);

/// The text when it has at most `char_budget` characters, else its head and a truncation notice.
std::string truncate_post_compact_text(std::string_view text, std::uint64_t char_budget);

/// Trailing white space removed per line, runs of blank lines collapsed to one, trimmed.
std::string normalize_text(std::string_view text);

}  // namespace quorvane::context
