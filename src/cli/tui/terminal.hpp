// The inline terminal: the front end draws into a band of rows (the viewport) at the bottom
// of the user's ordinary screen and prints finished output above it into the terminal's own
// scrollback, which it never clears. Frames are double-buffered; each frame writes only the
// cells that changed, inside one synchronized update. Everything is written to a
// `TerminalIo`, so the byte output can be checked without a terminal.
//
// Every cursor move is relative to where the cursor stands: a terminal that is resized
// moves its rows (pulls some back from its scrollback, or pushes some into it) and the
// cursor with them, possibly while bytes written for the old size are still on their way.
// Relative moves land those bytes next to the rows they were meant for; an absolute row
// (a cursor position, a scroll region) would put them on other rows and wipe what is there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/style.hpp"

namespace quorvane::cli::tui {

/// Where the bytes go and where the screen size comes from.
class TerminalIo {
 public:
  virtual ~TerminalIo() = default;
  /// Writes all of `bytes`; the error text on failure.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  /// The screen size (columns, rows), or nullopt when it cannot be read.
  virtual std::optional<std::pair<std::uint16_t, std::uint16_t>> screen_size() = 0;
};

/// A rectangle in screen cells.
struct ScreenRect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

/// One screen cell.
struct ScreenCell {
  /// One character; a single space by default.
  std::string symbol = " ";
  Color fg;
  Color bg;
  Color underline;
  std::uint16_t modifiers = 0;
  /// Covered by a wide character to its left; never written.
  bool skip = false;
  bool operator==(const ScreenCell&) const = default;
};

/// A rectangle and its cells, row by row.
class CellBuffer {
 public:
  void resize(ScreenRect area);
  void reset();
  const ScreenRect& area() const { return area_; }
  ScreenCell& at(std::uint16_t col, std::uint16_t row) { return cells_[static_cast<std::size_t>(row) * area_.width + col]; }
  const ScreenCell& at(std::uint16_t col, std::uint16_t row) const {
    return cells_[static_cast<std::size_t>(row) * area_.width + col];
  }
  const std::vector<ScreenCell>& cells() const { return cells_; }

  /// Draws `line` from (col, row) relative to the buffer, clipped at `max_width` columns and
  /// at the buffer's edge; control characters become blanks.
  void set_line(std::uint16_t col, std::uint16_t row, const StyledLine& line, std::uint16_t max_width);

 private:
  ScreenRect area_;
  std::vector<ScreenCell> cells_;
};

/// What a render callback draws into.
struct Frame {
  CellBuffer& buffer;
  /// The viewport in screen coordinates.
  ScreenRect area;
  /// Where to show the cursor (screen coordinates); hidden when not set.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
};

/// The display width of a cell symbol; OSC sequences (ESC "]" up to BEL) count nothing.
std::size_t display_width(std::string_view symbol);

/// The band of rows the front end owns, and the writes around it.
class InlineTerminal {
 public:
  /// A viewport of no rows at `cursor_row` on a screen of `screen` (columns, rows).
  InlineTerminal(TerminalIo& io, std::pair<std::uint16_t, std::uint16_t> cursor,
                 std::pair<std::uint16_t, std::uint16_t> screen);

  /// One frame: print `history` above the viewport, make the viewport `desired_height` rows
  /// tall, let `render` draw, write the changed cells and place the cursor, all between
  /// ESC "[?2026h" and ESC "[?2026l" and written at once.
  std::expected<void, std::string> draw_frame(std::uint16_t desired_height, std::vector<StyledLine> history,
                                              const std::function<void(Frame&)>& render);

  /// Prints `lines` above the viewport into the scrollback: they are printed from the
  /// viewport's top and push it down while there is free room below it, and the terminal
  /// scrolls the whole screen once there is none. The viewport is drawn whole again in the
  /// next frame.
  std::expected<void, std::string> insert_history_lines(std::vector<StyledLine> lines);

  /// After the screen was resized: `cursor_row` is where the terminal now has the cursor
  /// that was left at `last_known_cursor_pos` (nullopt when it did not say). Moves the
  /// viewport with the content and clears it, in the next frame's update, which redraws it
  /// whole; nothing above it is touched.
  void relocate_after_resize(std::optional<std::uint16_t> cursor_row);

  /// Whether the terminal now reports a size other than the one the viewport was laid out
  /// for. Frames and history keep using the old size until `relocate_after_resize` takes
  /// the new one.
  bool screen_changed();

  /// Shows the cursor, turns bracketed paste off, resets the cursor shape and leaves the
  /// cursor on a fresh line below the viewport. Errors are ignored.
  void restore();

  const ScreenRect& viewport_area() const { return viewport_; }
  /// The screen size (columns, rows) the viewport is laid out for.
  std::pair<std::uint16_t, std::uint16_t> screen() const { return screen_; }
  std::pair<std::uint16_t, std::uint16_t> last_known_cursor_pos() const { return {cursor_.x, cursor_.y}; }
  bool cursor_hidden() const { return cursor_hidden_; }

  /// Where the cursor stands as far as the bytes written so far tell; its column is not
  /// known after a wide cell (the terminal decides its width) or a resize.
  struct CursorAt {
    std::uint16_t x = 0, y = 0;
    bool column_known = true;
  };

  /// Commands a diff turns into (exposed for tests).
  struct DrawCommand {
    enum class Kind { Put, ClearToEnd } kind = Kind::Put;
    std::uint16_t x = 0, y = 0;
    const ScreenCell* cell = nullptr;
    Color bg;
  };
  /// The commands that turn `prev` into `next` (both over `area`), in order.
  static std::vector<DrawCommand> diff(const CellBuffer& next, const CellBuffer& prev, ScreenRect area);
  /// Appends the bytes of `commands` to `out`, moving from `cursor`, which is left where
  /// they leave the cursor.
  static void emit(const std::vector<DrawCommand>& commands, std::string& out, CursorAt& cursor);

 private:
  std::expected<void, std::string> send();
  void append_history(std::vector<StyledLine> lines);
  void set_viewport_area(ScreenRect area);
  void set_viewport_height(std::uint16_t height, std::uint16_t cols, std::uint16_t rows);
  void clear_viewport();
  void move_to(std::uint16_t x, std::uint16_t y);
  std::pair<std::uint16_t, std::uint16_t> size();

  TerminalIo& io_;
  std::string out_;
  CellBuffer buffers_[2];
  int current_ = 0;
  ScreenRect viewport_;
  std::pair<std::uint16_t, std::uint16_t> screen_;
  CursorAt cursor_;
  bool cursor_hidden_ = false;
  int cursor_style_ = -1;
};

/// Appends the SGR changes from modifier set `from` to `to`.
void append_modifier_changes(std::string& out, std::uint16_t from, std::uint16_t to);
/// Appends one SGR command setting the foreground and/or background (nothing when neither).
void append_colors(std::string& out, const std::optional<Color>& fg, const std::optional<Color>& bg);
/// Appends the moves that take the cursor from `from` to zero-based (x, y): up or down by
/// the rows between, then to the column (carriage return for the first).
void append_relative_move(std::string& out, const InlineTerminal::CursorAt& from, std::uint16_t x, std::uint16_t y);

}  // namespace quorvane::cli::tui
