// Terminal input as the front end reads it from the tty in raw mode: bytes turned into key
// presses (with Control, Alt and Shift), bracketed pastes and cursor position reports
// (ESC [ row ; col R). A
// lone ESC is told from the start of a sequence by the reader's short wait: when nothing
// follows, `flush` makes it the Esc key.
#pragma once

#include "cli/tui/tui_event.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::cli::tui {

/// Bytes in, events out; keeps an unfinished sequence for the next bytes.
class InputParser {
 public:
  /// Parses what `bytes` completes; events get `read_at` as their read time.
  void feed(std::string_view bytes, Clock::time_point read_at, std::vector<TuiEvent>& out);
  /// Whether an unfinished sequence is held.
  bool pending() const { return !buffer_.empty() || in_paste_ || discarding_; }
  /// Nothing followed: a held ESC is the Esc key (with what follows parsed again); an
  /// unfinished sequence is dropped. A paste in progress is kept.
  void flush(Clock::time_point read_at, std::vector<TuiEvent>& out);

 private:
  // Parses one unit at the start of buffer_; returns the bytes used, 0 when unfinished.
  std::size_t parse_one(Clock::time_point read_at, std::vector<TuiEvent>& out);
  std::size_t parse_csi(Clock::time_point read_at, std::vector<TuiEvent>& out);
  void paste_bytes(Clock::time_point read_at, std::vector<TuiEvent>& out);

  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
  bool paste_truncated_ = false;
  // Inside an over-long escape sequence whose start was dropped: its remaining bytes go too.
  bool discarding_ = false;
};

}  // namespace quorvane::cli::tui
