// Small UTF-8 routines shared by the file tools: lossy conversion of bytes to text, validity,
// counting and cutting by characters (Unicode scalar values), and cutting at a byte limit on
// a character boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::tools::files {

/// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Whether `bytes` is valid UTF-8.
bool utf8_valid(std::string_view bytes);

/// The byte offset of the character with index `chars` in valid UTF-8 `text` (its size
/// when the text is shorter).
std::size_t utf8_advance(std::string_view text, std::uint64_t chars, std::size_t from = 0);

/// The largest character boundary of valid UTF-8 `text` at or before `limit`.
std::size_t utf8_floor(std::string_view text, std::size_t limit);

}  // namespace quorvane::tools::files
