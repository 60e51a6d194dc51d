// UTF-8 text and Unicode white space, once for the whole program: decoding one character,
// validity, lossy conversion of bytes (each maximal invalid sequence becomes one U+FFFD, the
// replacement that every stored or shown text uses), encoding a code point, counting and
// cutting by characters, and trimming by the White_Space property. Bytes that are not
// well-formed UTF-8 are content, never white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::base {

/// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// One decoding step: the code point and the bytes it took. For an ill-formed sequence
/// `valid` is false, `code_point` is U+FFFD and `length` is the maximal invalid subpart
/// (at least 1), so that lossy decoding resumes where a strict decoder would; `truncated`
/// tells that the text ended inside an otherwise well-formed start of a character (what a
/// streaming decoder keeps for the next chunk).
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
  bool truncated = false;
};

/// Decodes the character that starts at byte `pos` (< text.size()) of `text`.
Utf8Char utf8_decode(std::string_view text, std::size_t pos);

/// The length of the longest well-formed prefix of `bytes` (its size when all is valid).
std::size_t utf8_valid_up_to(std::string_view bytes);

/// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool utf8_valid(std::string_view bytes) { return utf8_valid_up_to(bytes) == bytes.size(); }

/// Appends `bytes` to `out`, each maximal invalid sequence replaced by U+FFFD.
void utf8_lossy_append(std::string& out, std::string_view bytes);

/// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Appends the UTF-8 encoding of `cp` (a Unicode scalar value) to `out`.
void utf8_append(std::string& out, char32_t cp);

/// The number of characters of UTF-8 text (bytes that are not continuation bytes).
std::uint64_t utf8_count(std::string_view text);

/// The byte offset `chars` characters after byte `from` (the text's size when it ends first).
std::size_t utf8_advance(std::string_view text, std::uint64_t chars, std::size_t from = 0);

/// The largest character boundary at or before byte `limit` (the text's size past its end).
std::size_t utf8_floor(std::string_view text, std::size_t limit);

/// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
inline std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, utf8_floor(text, max_bytes));
}

/// Whether `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp);

/// `text` without White_Space at its start.
std::string_view trim_start_white_space(std::string_view text);
/// `text` without White_Space at its end.
std::string_view trim_end_white_space(std::string_view text);
/// `text` without White_Space at either end.
std::string_view trim_white_space(std::string_view text);
/// Whether `text` holds nothing but White_Space.
inline bool is_blank(std::string_view text) { return trim_start_white_space(text).empty(); }

}  // namespace quorvane::base
