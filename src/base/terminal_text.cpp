// The terminal-control filter.
#include "base/terminal_text.hpp"

namespace quorvane::base {

// Copies text to out without terminal controls, moving runs of harmless bytes at once and looking
// closer only at low bytes, 0x7F and 0xC2, which may begin a two-byte control.
std::size_t append_without_terminal_controls(std::string& out, std::string_view text, bool hold_partial) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the run of bytes that needs no look.
    std::size_t run = i;
    while (run < n) {
      auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b == 0x7F || b == 0xC2) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xC2) {
      if (i + 1 >= n) {
        // The held byte is not in out; the caller must put it before the next piece.
        if (hold_partial) return 1;
        out += text[i];
        break;
      }
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        i += 2;
      } else {
        // Copies only 0xC2; the next round judges the byte after it.
        out += text[i++];
      }
      continue;
    }
    if (!is_terminal_control(b)) out += text[i];
    ++i;
  }
  return 0;
}

std::string without_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_without_terminal_controls(out, text);
  return out;
}

}  // namespace quorvane::base
