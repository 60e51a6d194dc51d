// Small text helpers of the process tools: lossy UTF-8 decoding, blank tests and trimming
// by Unicode white space, and a random version 4 UUID.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::tools::process {

/// `bytes` decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

/// Whether nothing but Unicode white space is left after trimming.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

/// A random version 4 UUID in lower-case hyphenated form (36 characters).
std::string random_uuid_v4();

}  // namespace quorvane::tools::process
