// Unicode white space as message cleaning and snapshots judge it (the White_Space
// property); bytes that are not well-formed UTF-8 count as content.
#pragma once

#include <string_view>

namespace quorvane::core::llm {

/// Whether `c` has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

/// `s` without its leading Unicode white space.
std::string_view trim_start_unicode(std::string_view s);

/// Whether `s` holds nothing but Unicode white space.
inline bool is_blank(std::string_view s) { return trim_start_unicode(s).empty(); }

}  // namespace quorvane::core::llm
