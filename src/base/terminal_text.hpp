// Text that may reach a terminal: the control characters a terminal acts on (those that
// start escape sequences, bells, OSC strings that set the title or the clipboard) and the
// filter that leaves them out, piece by piece for streamed text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::base {

/// Whether `cp` is a control character a terminal acts on: C0 other than tab, line feed and
/// carriage return, DEL, and C1 (U+0080-U+009F). Escape sequences, bells and OSC strings all
/// start with one.
inline bool is_terminal_control(char32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F);
}

/// Appends `text` to `out` without its terminal controls (see `is_terminal_control`); every
/// other byte, invalid UTF-8 included, is kept. Returns how many bytes at the end of `text`
/// were held back because they may start a C1 control that the next piece completes (0 or
/// 1: a trailing 0xC2), so that a stream cleaned piece by piece loses nothing.
std::size_t append_without_terminal_controls(std::string& out, std::string_view text, bool hold_partial = false);

/// `text` without its terminal controls.
std::string without_terminal_controls(std::string_view text);

}  // namespace quorvane::base
