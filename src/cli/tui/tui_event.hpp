// One unit of terminal input as the front end reads it: a key press (with Control, Alt and
// Shift), a bracketed paste, a window-size change or a cursor position report, stamped with
// the time it was read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::cli::tui {

using Clock = std::chrono::steady_clock;

/// Keys the front end tells apart.
enum class KeyCode {
  Char, Backspace, Enter, Left, Right, Up, Down, Home, End, Tab, BackTab, Delete, Esc, PageUp, PageDown, Insert, Function
};

/// One key press.
struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool operator==(const KeyEvent&) const = default;
};

/// One unit of terminal input.
struct TuiEvent {
  enum class Kind { Key, Paste, Resize, CursorReport };
  Kind kind = Kind::Key;
  KeyEvent key;
  /// For `Paste`: the pasted text as received.
  std::string text;
  /// For `Paste`: the paste was larger than the front end takes; `text` is empty and
  /// nothing of it is used.
  bool refused = false;
  /// For `CursorReport`: the zero-based (column, row) the terminal reported.
  std::uint16_t column = 0, row = 0;
  /// When the input was read from the terminal.
  Clock::time_point read_at{};
};

}  // namespace quorvane::cli::tui
