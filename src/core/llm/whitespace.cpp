// Unicode white-space tests over UTF-8 text.
#include "core/llm/whitespace.hpp"

#include <cstddef>

namespace quorvane::core::llm {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point at a time and stops at the first that is not white space or cannot be
// decoded. The result is a view into the caller's bytes, so it lives no longer than they do.
std::string_view trim_start_unicode(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      break;
    }
    // Keeps the reads below in range when the text ends inside a sequence.
    if (i + len > s.size()) break;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Six bits per continuation byte: E3 80 80 gives 0x3, 0xC0, then 0x3000, a space.
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok || !is_unicode_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

}  // namespace quorvane::core::llm
