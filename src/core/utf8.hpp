// Small UTF-8 helpers shared by the components that build text from code points.
#pragma once

#include <string>

namespace quorvane::core {

/// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quorvane::core
