// What the front end puts on screen: the lines of a queued item printed above the viewport,
// and the viewport's frame (attachments, composer, one popup, status line, footer) with the
// composer cursor, laid out into a cell buffer.
#pragma once

#include "cli/tui/style.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/terminal.hpp"

namespace quorvane::cli::tui {

struct App;
struct HistoryItem;
struct Theme;

/// The lines of one queued item at viewport width `width`.
std::vector<StyledLine> render_history_item(const HistoryItem& item, const Theme& theme, std::size_t width);

/// The blocks of one frame.
struct FrameView {
  std::vector<StyledLine> attachment_lines;
  std::vector<StyledLine> composer_lines;
  std::vector<StyledLine> popup_lines;
  StyledLine status_line;
  StyledLine footer_line;
  std::uint16_t cursor_x = 2;
  std::uint16_t cursor_y = 0;

  /// The viewport height the frame asks for.
  std::uint16_t desired_height() const;
};

/// Builds the frame from the state; `columns` is the terminal width (nullopt: unknown) and
/// `now_utc_seconds` the current time for session ages.
FrameView render_frame(const App& app, std::optional<std::uint16_t> columns, long long now_utc_seconds);

/// Draws `view` into `frame`, one region per block, and asks for the composer cursor.
void layout_regions(Frame& frame, const FrameView& view);

/// A long path shortened to its first part, "...", and its last two parts.
std::string shorten_path(std::string_view path);

/// "now", "5m", "3h", "2d", "1w", "4mo", "1y" for an RFC 3339 time; "" when it does not parse.
std::string relative_age(std::string_view rfc3339, long long now_utc_seconds);

}  // namespace quorvane::cli::tui
