// The encoder of single code points under its older name, kept until its last users in the
// file tools move to base/utf8.hpp (base::utf8_append).
#pragma once

#include "base/utf8.hpp"

namespace quorvane::core {

/// Appends the UTF-8 encoding of `cp` to `out` (base::utf8_append).
inline void append_utf8(std::string& out, char32_t cp) { base::utf8_append(out, cp); }

}  // namespace quorvane::core
