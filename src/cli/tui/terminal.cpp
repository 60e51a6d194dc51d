// The inline terminal's frame cycle, cell diff, history insertion and teardown. All bytes of
// one operation are gathered in `out_` and written with one call.
#include "cli/tui/terminal.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::cli::tui {

namespace {

constexpr std::string_view kBeginSync = "\x1b[?2026h";
constexpr std::string_view kEndSync = "\x1b[?2026l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kResetAttributes = "\x1b[0m";

// Modifiers a blank cell shows (a line through it, or its foreground as its background).
constexpr std::uint16_t kShownOnBlanks = modifier::underlined | modifier::crossed_out | modifier::reversed;

bool is_blank_run(std::string_view text) { return !text.empty() && text.find_first_not_of(' ') == std::string_view::npos; }

std::uint16_t sat16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }

// A character that may stand in a cell: controls (which the text layer has already
// cleaned away) become a blank, so nothing but printable text reaches the terminal.
bool printable(char32_t cp) { return !(cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)); }

bool printable_cluster(std::string_view bytes) {
  for (const auto& c : text_chars(bytes))
    if (!printable(c.cp)) return false;
  return true;
}

void append_color_params(std::string& out, const Color& color, bool foreground) {
  switch (color.kind) {
    case Color::Kind::Reset: out += foreground ? "39" : "49"; break;
    case Color::Kind::Indexed: fmt::format_to(std::back_inserter(out), "{};5;{}", foreground ? 38 : 48, color.index); break;
    case Color::Kind::Rgb:
      fmt::format_to(std::back_inserter(out), "{};2;{};{};{}", foreground ? 38 : 48, color.r, color.g, color.b);
      break;
  }
}

// Prints the text of a span with every control character dropped but tab; the text layer
// cleaned it already, this makes sure of it.
void append_printable(std::string& out, std::string_view text) {
  if (is_terminal_clean(text) && text.find('\n') == std::string_view::npos) {
    out += text;
    return;
  }
  for (const auto& c : text_chars(text))
    if (printable(c.cp) || c.cp == '\t') out.append(c.bytes);
}

}  // namespace

void append_relative_move(std::string& out, const InlineTerminal::CursorAt& from, std::uint16_t x, std::uint16_t y) {
  if (y < from.y) fmt::format_to(std::back_inserter(out), "\x1b[{}A", from.y - y);
  if (y > from.y) fmt::format_to(std::back_inserter(out), "\x1b[{}B", y - from.y);
  if (y == from.y && from.column_known && x == from.x) return;
  if (x == 0) {
    out += '\r';
  } else {
    fmt::format_to(std::back_inserter(out), "\x1b[{}G", static_cast<unsigned>(x) + 1);
  }
}

void append_colors(std::string& out, const std::optional<Color>& fg, const std::optional<Color>& bg) {
  if (!fg && !bg) return;
  out += "\x1b[";
  if (fg) append_color_params(out, *fg, true);
  if (fg && bg) out += ';';
  if (bg) append_color_params(out, *bg, false);
  out += 'm';
}

void append_modifier_changes(std::string& out, std::uint16_t from, std::uint16_t to) {
  auto removed = static_cast<std::uint16_t>(from & ~to);
  auto added = static_cast<std::uint16_t>(to & ~from);
  auto sgr = [&](int n) { fmt::format_to(std::back_inserter(out), "\x1b[{}m", n); };
  if (removed & modifier::reversed) sgr(27);
  if (removed & modifier::bold) {
    sgr(22);
    if (to & modifier::dim) sgr(2);
  }
  if (removed & modifier::italic) sgr(23);
  if (removed & modifier::underlined) sgr(24);
  if (removed & modifier::dim) sgr(22);
  if (removed & modifier::crossed_out) sgr(29);
  if (removed & (modifier::slow_blink | modifier::rapid_blink)) sgr(25);
  if (added & modifier::reversed) sgr(7);
  if (added & modifier::bold) sgr(1);
  if (added & modifier::italic) sgr(3);
  if (added & modifier::underlined) sgr(4);
  if (added & modifier::dim) sgr(2);
  if (added & modifier::crossed_out) sgr(9);
  if (added & modifier::slow_blink) sgr(5);
  if (added & modifier::rapid_blink) sgr(6);
}

std::size_t display_width(std::string_view symbol) {
  if (symbol.find('\x1b') == std::string_view::npos) return text_width(symbol);
  std::string rest;
  for (std::size_t i = 0; i < symbol.size();) {
    if (symbol[i] == '\x1b' && i + 1 < symbol.size() && symbol[i + 1] == ']') {
      auto bel = symbol.find('\x07', i + 2);
      i = bel == std::string_view::npos ? symbol.size() : bel + 1;
      continue;
    }
    rest.push_back(symbol[i]);
    ++i;
  }
  return text_width(rest);
}

void CellBuffer::resize(ScreenRect area) {
  area_ = area;
  cells_.assign(static_cast<std::size_t>(area.width) * area.height, ScreenCell{});
}

void CellBuffer::reset() { std::fill(cells_.begin(), cells_.end(), ScreenCell{}); }

void CellBuffer::set_line(std::uint16_t col, std::uint16_t row, const StyledLine& line, std::uint16_t max_width) {
  if (row >= area_.height) return;
  std::size_t limit = std::min<std::size_t>(area_.width, static_cast<std::size_t>(col) + max_width);
  std::size_t x = col;
  for (const auto& span : line.spans) {
    TextStyle style = line.style.patch(span.style);
    for (const auto& g : graphemes(span.text)) {
      if (g.width == 0) {
        // A zero-width cluster on its own (a joiner, a mark after a control) belongs to the
        // cell before it; at the start of a line it has no cell to go to.
        if (x > col) {
          ScreenCell& before = at(static_cast<std::uint16_t>(x - 1), row);
          if (!before.skip && printable_cluster(g.bytes)) before.symbol.append(g.bytes);
        }
        continue;
      }
      std::size_t w = g.width;
      if (x + w > limit) return;
      ScreenCell& cell = at(static_cast<std::uint16_t>(x), row);
      cell.symbol = printable_cluster(g.bytes) ? std::string(g.bytes) : std::string(" ");
      cell.fg = style.fg.value_or(Color::reset());
      cell.bg = style.bg.value_or(Color::reset());
      cell.underline = style.underline.value_or(Color::reset());
      cell.modifiers = style.effective();
      cell.skip = false;
      for (std::size_t k = 1; k < w; ++k) {
        ScreenCell& covered = at(static_cast<std::uint16_t>(x + k), row);
        covered = ScreenCell{};
        covered.symbol.clear();
        covered.bg = cell.bg;
        covered.skip = true;
      }
      x += w;
    }
  }
}

InlineTerminal::InlineTerminal(TerminalIo& io, std::pair<std::uint16_t, std::uint16_t> cursor,
                               std::pair<std::uint16_t, std::uint16_t> screen)
    : io_(io), viewport_{0, cursor.second, 0, 0}, screen_(screen), cursor_{cursor.first, cursor.second} {}

std::pair<std::uint16_t, std::uint16_t> InlineTerminal::size() { return screen_; }

bool InlineTerminal::screen_changed() {
  auto read = io_.screen_size();
  return read && *read != screen_;
}

std::expected<void, std::string> InlineTerminal::send() {
  if (out_.empty()) return {};
  auto written = io_.write(out_);
  out_.clear();
  return written;
}

void InlineTerminal::set_viewport_area(ScreenRect area) {
  viewport_ = area;
  buffers_[0].resize(area);
  buffers_[1].resize(area);
}

void InlineTerminal::move_to(std::uint16_t x, std::uint16_t y) {
  append_relative_move(out_, cursor_, x, y);
  cursor_ = {x, y, true};
}

void InlineTerminal::clear_viewport() {
  if (viewport_.width == 0 || viewport_.height == 0) return;
  move_to(0, viewport_.y);
  out_ += "\x1b[J";
  buffers_[1 - current_].reset();
}

void InlineTerminal::set_viewport_height(std::uint16_t height, std::uint16_t cols, std::uint16_t rows) {
  // One row stays above the viewport: the latest history line stays on screen, and only
  // history scrolls into the scrollback, never the viewport's own rows.
  std::uint16_t h = std::min<std::uint16_t>(height, rows > 1 ? rows - 1 : rows);
  std::uint16_t top = viewport_.y;
  const bool past_bottom = static_cast<std::size_t>(viewport_.y) + h > rows;
  if (past_bottom) top = static_cast<std::uint16_t>(rows - h);
  // A shrinking viewport keeps its top row: what is above it stays where it is.
  if (h == viewport_.height && top == viewport_.y && cols == viewport_.width) return;
  // Cleared from its top row down (the first frame: from the start row, keeping what the
  // shell printed above).
  move_to(0, viewport_.y);
  out_ += "\x1b[J";
  if (past_bottom) {
    // Not enough room below: line feeds open the rows, and the terminal scrolls what is
    // above the viewport into its scrollback.
    for (std::uint16_t k = 1; k < h; ++k) out_ += "\r\n";
    cursor_ = {0, static_cast<std::uint16_t>(rows - 1), true};
  }
  set_viewport_area({0, top, cols, h});
}

std::expected<void, std::string> InlineTerminal::draw_frame(std::uint16_t desired_height, std::vector<StyledLine> history,
                                                            const std::function<void(Frame&)>& render) {
  // Whatever is still unsent (a viewport move after a resize) goes into the same update.
  out_.insert(0, kBeginSync);
  if (!history.empty()) append_history(std::move(history));
  auto [cols, rows] = size();
  set_viewport_height(desired_height, cols, rows);
  CellBuffer& next = buffers_[current_];
  CellBuffer& prev = buffers_[1 - current_];
  Frame frame{next, viewport_, std::nullopt};
  render(frame);
  auto commands = diff(next, prev, viewport_);
  emit(commands, out_, cursor_);
  if (frame.cursor) {
    if (cursor_style_ != 0) {
      out_ += "\x1b[0 q";
      cursor_style_ = 0;
    }
    if (cursor_hidden_) out_ += kShowCursor;
    cursor_hidden_ = false;
    move_to(frame.cursor->first, frame.cursor->second);
  } else if (!cursor_hidden_) {
    out_ += kHideCursor;
    cursor_hidden_ = true;
  }
  prev.reset();
  current_ = 1 - current_;
  out_ += kEndSync;
  return send();
}

std::vector<InlineTerminal::DrawCommand> InlineTerminal::diff(const CellBuffer& next, const CellBuffer& prev,
                                                              ScreenRect area) {
  std::vector<DrawCommand> commands;
  const std::uint16_t width = area.width;
  std::vector<std::uint16_t> last_of_row(area.height, 0);
  for (std::uint16_t row = 0; row < area.height && width > 0; ++row) {
    Color bg = next.at(width - 1, row).bg;
    std::size_t last = 0;
    for (std::size_t col = 0; col < width;) {
      const ScreenCell& cell = next.at(static_cast<std::uint16_t>(col), row);
      std::size_t w = std::max<std::size_t>(display_width(cell.symbol), 1);
      bool blank = cell.symbol == " " && cell.bg == bg && cell.modifiers == 0;
      if (!blank) last = col + w - 1;
      col += w;
    }
    last_of_row[row] = sat16(last);
    if (last + 1 >= width) continue;
    // The clear is only sent when the screen's tail (the previous frame) is not blank in
    // that background already.
    bool tail_blank = prev.area().width == width && prev.area().height == area.height;
    for (std::size_t col = last + 1; tail_blank && col < width; ++col) {
      const ScreenCell& old = prev.at(static_cast<std::uint16_t>(col), row);
      tail_blank = !old.skip && old.symbol == " " && old.bg == bg && old.modifiers == 0;
    }
    if (!tail_blank) commands.push_back({DrawCommand::Kind::ClearToEnd, sat16(last + 1), row, nullptr, bg});
  }
  std::size_t count = std::min(next.cells().size(), prev.cells().size());
  std::size_t to_skip = 0, invalidated = 0;
  for (std::size_t i = 0; i < count && width > 0; ++i) {
    const ScreenCell& n = next.cells()[i];
    const ScreenCell& p = prev.cells()[i];
    auto col = static_cast<std::uint16_t>(i % width);
    auto row = static_cast<std::uint16_t>(i / width);
    bool differ = p.skip || n.symbol != p.symbol || n.fg != p.fg || n.bg != p.bg || n.underline != p.underline ||
                  n.modifiers != p.modifiers;
    if (!n.skip && to_skip == 0 && (differ || invalidated > 0) && col <= last_of_row[row])
      commands.push_back({DrawCommand::Kind::Put, static_cast<std::uint16_t>(col + area.x),
                          static_cast<std::uint16_t>(row + area.y), &n, {}});
    std::size_t wn = display_width(n.symbol), wp = display_width(p.symbol);
    to_skip = wn > 0 ? wn - 1 : 0;
    std::size_t affected = std::max({wn, wp, invalidated});
    invalidated = affected > 0 ? affected - 1 : 0;
  }
  // Clear commands are in viewport coordinates until here.
  for (auto& c : commands) {
    if (c.kind == DrawCommand::Kind::ClearToEnd) {
      c.x = static_cast<std::uint16_t>(c.x + area.x);
      c.y = static_cast<std::uint16_t>(c.y + area.y);
    }
  }
  return commands;
}

void InlineTerminal::emit(const std::vector<DrawCommand>& commands, std::string& out, CursorAt& cursor) {
  Color fg = Color::reset(), bg = Color::reset();
  std::uint16_t modifiers = 0;
  bool styled = false;
  for (const auto& c : commands) {
    append_relative_move(out, cursor, c.x, c.y);
    cursor = {c.x, c.y, true};
    if (c.kind == DrawCommand::Kind::Put) {
      const ScreenCell& cell = *c.cell;
      if (cell.modifiers != modifiers) {
        append_modifier_changes(out, modifiers, cell.modifiers);
        modifiers = cell.modifiers;
        styled = true;
      }
      std::optional<Color> set_fg, set_bg;
      if (cell.fg != fg) set_fg = cell.fg;
      if (cell.bg != bg) set_bg = cell.bg;
      if (set_fg || set_bg) {
        append_colors(out, set_fg, set_bg);
        fg = cell.fg;
        bg = cell.bg;
        styled = true;
      }
      append_printable(out, cell.symbol);
      // A cell of one column leaves the cursor on the next; how far a wider one takes it is
      // the terminal's to decide.
      if (display_width(cell.symbol) == 1) {
        cursor.x = sat16(c.x + 1u);
      } else {
        cursor.column_known = false;
      }
    } else {
      if (styled) out += kResetAttributes;
      if (c.bg != Color::reset()) append_colors(out, std::nullopt, c.bg);
      out += "\x1b[K";
      modifiers = 0;
      fg = Color::reset();
      bg = c.bg;
      styled = bg != Color::reset();
    }
  }
  if (styled) out += kResetAttributes;
}

std::expected<void, std::string> InlineTerminal::insert_history_lines(std::vector<StyledLine> lines) {
  append_history(std::move(lines));
  return send();
}

void InlineTerminal::append_history(std::vector<StyledLine> lines) {
  // The size the viewport was laid out for: a size the terminal reports but the viewport
  // has not taken yet (a resize still being measured) must not move anything.
  std::uint16_t rows = screen_.second;
  const ScreenRect area = viewport_;
  const std::size_t wrap = std::max<std::size_t>(area.width, 1);

  // Lines wider than the viewport are cut character by character, each a span of its own.
  std::vector<StyledLine> wrapped;
  for (auto& line : lines) {
    std::size_t total = 0;
    for (const auto& span : line.spans) total += text_width(span.text);
    if (total <= wrap) {
      wrapped.push_back(std::move(line));
      continue;
    }
    StyledLine current;
    current.style = line.style;
    std::size_t width = 0;
    for (const auto& span : line.spans) {
      for (const auto& g : graphemes(span.text)) {
        if (!current.spans.empty() && width + g.width > wrap) {
          wrapped.push_back(std::move(current));
          current = StyledLine{};
          current.style = line.style;
          width = 0;
        }
        current.spans.push_back({std::string(g.bytes), span.style});
        width += g.width;
      }
    }
    wrapped.push_back(std::move(current));
  }
  // A line takes more than one row only when a single character is wider than the screen
  // (the terminal wraps it onto the next row).
  std::size_t total_rows = 0;
  for (const auto& line : wrapped) {
    std::size_t w = 0;
    for (const auto& span : line.spans) w += text_width(span.text);
    total_rows += (std::max<std::size_t>(w, 1) + wrap - 1) / wrap;
  }

  if (wrapped.empty()) return;
  // The attributes the terminal holds while the lines are printed. Only the foreground is
  // carried over a line break: a line feed that scrolls fills the new row with the
  // background, and a clear takes the background (and, in some terminals, the modifiers),
  // so both are back at the default before each line feed; a foreground affects neither.
  // Consecutive lines in one colour (an answer) so get no colour command per line.
  Color pen_fg = Color::reset(), pen_bg = Color::reset();
  std::uint16_t pen_modifiers = 0;
  auto reset_pen = [&] {
    if (pen_fg == Color::reset() && pen_bg == Color::reset() && pen_modifiers == 0) return;
    out_ += kResetAttributes;
    pen_fg = pen_bg = Color::reset();
    pen_modifiers = 0;
  };
  auto before_line_feed = [&] {
    if (pen_bg != Color::reset() || pen_modifiers != 0) reset_pen();
  };
  auto set_colors = [&](const Color& fg, const Color& bg) {
    if (fg == pen_fg && bg == pen_bg) return;
    append_colors(out_, fg != pen_fg ? std::optional<Color>(fg) : std::nullopt,
                  bg != pen_bg ? std::optional<Color>(bg) : std::nullopt);
    pen_fg = fg;
    pen_bg = bg;
  };
  auto print_line = [&](const StyledLine& line) {
    Color line_fg = line.style.fg.value_or(Color::reset());
    Color line_bg = line.style.bg.value_or(Color::reset());
    // The row is cleared in the line's background, its colours set in one command.
    if ((line.style.fg || line.style.bg) && (line_fg != pen_fg || line_bg != pen_bg)) {
      append_colors(out_, line_fg, line_bg);
      pen_fg = line_fg;
      pen_bg = line_bg;
    } else if (line_bg != pen_bg) {
      set_colors(pen_fg, line_bg);
    }
    out_ += "\x1b[K";
    for (const auto& span : line.spans) {
      TextStyle style = span.style.patch(line.style);
      std::uint16_t effective = style.effective();
      // Blanks show no foreground: printed in the pen's, an answer's indent does not switch
      // the colour away and back on every line (a terminal pays for every colour command).
      if (effective == pen_modifiers && !(effective & kShownOnBlanks) &&
          style.bg.value_or(Color::reset()) == pen_bg && is_blank_run(span.text)) {
        out_ += span.text;
        continue;
      }
      if (effective != pen_modifiers) {
        append_modifier_changes(out_, pen_modifiers, effective);
        pen_modifiers = effective;
      }
      set_colors(style.fg.value_or(Color::reset()), style.bg.value_or(Color::reset()));
      append_printable(out_, span.text);
    }
  };
  // The lines are printed from the viewport's top down, over the viewport (cleared first),
  // and as many rows as the viewport has are opened below the last: line feeds, which
  // scroll the whole screen once the cursor is on its last row, the top rows going into
  // the terminal's scrollback. No scroll region is set: its rows would be absolute.
  move_to(0, area.y);
  out_ += "\x1b[J";
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    if (i > 0) {
      before_line_feed();
      out_ += "\r\n";
    }
    print_line(wrapped[i]);
  }
  reset_pen();
  const std::size_t opened = std::max<std::uint16_t>(area.height, 1);
  for (std::size_t k = 0; k < opened; ++k) out_ += "\r\n";
  // Where that leaves the cursor and the viewport on the screen the viewport is laid out for.
  std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(area.y) + total_rows - 1 + opened,
                                           rows > 0 ? rows - 1u : 0u);
  viewport_.y = sat16(last + 1 - opened);
  cursor_ = {0, sat16(last), true};
  buffers_[1 - current_].reset();
}

void InlineTerminal::relocate_after_resize(std::optional<std::uint16_t> cursor_row) {
  if (auto read = io_.screen_size()) screen_ = *read;
  auto [cols, rows] = screen_;
  long y = viewport_.y;
  if (cursor_row) {
    long d = static_cast<long>(*cursor_row) - static_cast<long>(cursor_.y);
    y = std::clamp<long>(y + d, 0, 65535 - static_cast<long>(viewport_.height));
    cursor_.y = *cursor_row;
  }
  // The terminal may have rewrapped the rows: the column is found again by the move.
  cursor_.column_known = false;
  if (rows > 0) {
    y = std::min<long>(y, rows - 1);
    cursor_.y = std::min<std::uint16_t>(cursor_.y, static_cast<std::uint16_t>(rows - 1));
  }
  move_to(0, static_cast<std::uint16_t>(y));
  out_ += "\x1b[J";
  set_viewport_area({0, static_cast<std::uint16_t>(y), cols, viewport_.height});
}

void InlineTerminal::restore() {
  out_ += kShowCursor;
  out_ += "\x1b[?2004l";
  out_ += "\x1b[0 q";
  // The shell's prompt goes on a fresh line below the last frame.
  if (viewport_.height > 0) {
    move_to(0, static_cast<std::uint16_t>(viewport_.y + viewport_.height - 1));
    out_ += "\r\n";
  }
  (void)send();
  cursor_hidden_ = false;
}

}  // namespace quorvane::cli::tui
