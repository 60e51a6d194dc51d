// Small text helpers: one-line previews cut by character count and the 64-bit FNV-1a
// fingerprint of a text. UTF-8 and white space are base/utf8.hpp's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace quorvane::support {

/// Older names of base/utf8.hpp's routines, kept for their callers.
inline bool is_valid_utf8(std::string_view bytes) { return base::utf8_valid(bytes); }
inline bool is_unicode_whitespace(char32_t code_point) { return base::is_white_space(code_point); }
inline std::string_view trim_unicode_whitespace(std::string_view text) { return base::trim_white_space(text); }

/// Every run of white space (line breaks included) made one space, leading and trailing
/// white space dropped, then cut to `max_chars` characters followed by "…" when longer.
std::string single_line_preview(std::string_view text, std::size_t max_chars);

/// The text up to its first line feed (a carriage return right before it dropped too), cut
/// to `max_chars` characters followed by "…" when longer; white space is left as it is.
std::string first_line_preview(std::string_view text, std::size_t max_chars);

/// The 64-bit FNV-1a hash of the text's bytes as exactly 16 lower-case hexadecimal digits.
std::string fnv1a_fingerprint(std::string_view text);

}  // namespace quorvane::support
