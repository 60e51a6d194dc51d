// The viewport's frame: blocks built from the state, then laid out into the cell buffer.
#include <algorithm>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/render.hpp"
#include "cli/tui/text.hpp"
#include "support/text.hpp"

namespace quorvane::cli::tui {

namespace {

// Rows of the completion list shown at once, and of the question and session pickers.
constexpr std::size_t kCompletionWindow = 8;
constexpr std::size_t kPickerWindow = 10;
// Characters of a completion row's description before it is cut.
constexpr std::size_t kDescriptionChars = 40;
// Lines of an approval prompt shown in the viewport.
constexpr std::size_t kApprovalPromptLines = 6;

StyledLine one(std::string text, const TextStyle& style) {
  StyledLine line;
  line.spans.push_back({std::move(text), style});
  return line;
}

// Pads by character count rather than bytes, so a name with multi-byte characters still gets its
// full padding. Text already at or over `chars` comes back uncut; the `n < chars` test also keeps
// the unsigned subtraction from wrapping.
std::string pad_right(std::string_view text, std::size_t chars) {
  std::string out(text);
  auto n = static_cast<std::size_t>(base::utf8_count(text));
  if (n < chars) out.append(chars - n, ' ');
  return out;
}

// The ellipsis counts toward the limit: with a limit of 40, a 41-character text keeps 39
// characters and gains "…". `max_chars` must be at least 1, since `max_chars - 1` is unsigned.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  if (base::utf8_count(text) <= max_chars) return std::string(text);
  return std::string(text.substr(0, base::utf8_advance(text, max_chars - 1))) + "…";
}

// The first row of a scrolling window of at most `window` rows with `s` selected of `n`.
std::size_t window_start(std::size_t s, std::size_t n, std::size_t window) {
  // Keeps the selection near the middle and pins the window at either end. With n = 20 and window
  // = 8, half is 4: s = 3 starts at 0, s = 10 starts at 6, and s = 16 starts at 12, the last full
  // window.
  std::size_t half = window / 2;
  // This test must come first: past it n is larger than the window, so neither `n - half` nor `n -
  // window` can wrap below zero.
  if (s < half || n <= window) return 0;
  if (s < n - half) return s - half;
  return n - window;
}

// Both results are one column wide, so a row's text does not shift when the selection moves.
const char* marker(bool selected) { return selected ? "▸" : " "; }

// A scrolling window of `n` rows around the selection, with "↑ k more" and "↓ m more" lines
// for what it leaves out; `row` appends row i (selected or not).
void windowed(std::size_t n, std::size_t selected, std::size_t window, const Theme& theme, std::vector<StyledLine>& out,
              const std::function<void(std::size_t, bool)>& row) {
  // A selection past the end falls back to the last row. `n` must not be zero, or `n - 1` wraps;
  // the popups return before calling when they have no rows.
  std::size_t s = std::min(selected, n - 1);
  std::size_t start = window_start(s, n, window);
  std::size_t end = std::min(n, start + window);
  if (start > 0) out.push_back(one(fmt::format("    ↑ {} more", start), theme.muted));
  for (std::size_t i = start; i < end; ++i) row(i, i == s);
  if (end < n) out.push_back(one(fmt::format("    ↓ {} more", n - end), theme.muted));
}

void completion_popup(const App& app, const Theme& theme, std::vector<StyledLine>& out) {
  auto rows = slash_command_matches(app.completion_query, app.commands);
  // With no match nothing is appended, so render_frame sees an empty popup and leaves the status
  // line alone.
  if (rows.empty()) return;
  windowed(rows.size(), app.completion_selected, kCompletionWindow, theme, out, [&](std::size_t i, bool selected) {
    const auto& row = rows[i];
    // Names are padded to 16 characters and a space so that descriptions line up. A longer name is
    // not cut and pushes its own description to the right.
    std::string name = pad_right(clean_terminal_text(row.name), 16) + " ";
    std::string description = cut_chars(clean_terminal_text(row.description), kDescriptionChars);
    StyledLine line;
    if (selected) {
      // Both branches lay out the same text; only the styles differ, with the selected row in one
      // style throughout.
      line.spans.push_back({fmt::format("  {} /{}", marker(true), name), theme.selected});
      line.spans.push_back({std::move(description), theme.selected});
    } else {
      line.spans.push_back({fmt::format("  {} /", marker(false)), theme.muted});
      line.spans.push_back({std::move(name), theme.text});
      line.spans.push_back({std::move(description), theme.muted});
    }
    out.push_back(std::move(line));
  });
}

void question_popup(const ToolQuestion& question, const Theme& theme, std::vector<StyledLine>& out) {
  // This header stays the popup's first line, because render_frame compares the status text with
  // it to avoid saying the same thing twice.
  out.push_back(one(fmt::format("  {} (↑↓ Enter Esc):", clean_terminal_text(question.message)), theme.muted));
  std::size_t n = question.options.size();
  if (n == 0) {
    out.push_back(one("    No options", theme.muted));
    return;
  }
  windowed(n, question.selected, kPickerWindow, theme, out, [&](std::size_t i, bool selected) {
    out.push_back(one(fmt::format("  {} {}", marker(selected), clean_terminal_text(question.options[i])),
                      selected ? theme.selected : theme.text));
  });
}

void session_popup(const SessionPicker& picker, const Theme& theme, long long now, std::vector<StyledLine>& out) {
  out.push_back(one("  Select session (↑↓ Enter Esc):", theme.muted));
  if (!picker.dir.empty()) out.push_back(one(fmt::format("    in {}", clean_terminal_text(shorten_path(picker.dir))), theme.muted));
  std::size_t n = picker.entries.size();
  if (n == 0) {
    out.push_back(one("    No other sessions in this project", theme.muted));
    return;
  }
  windowed(n, picker.selected, kPickerWindow, theme, out, [&](std::size_t i, bool selected) {
    const auto& entry = picker.entries[i];
    const TextStyle& style = selected ? theme.selected : theme.text;
    StyledLine line;
    line.spans.push_back({fmt::format("  {} {}  ", marker(selected), clean_terminal_text(short_id(entry.id))), style});
    // The age is right-aligned in four columns so that labels line up. An unreadable time gives an
    // empty age, which still fills the four columns.
    line.spans.push_back({fmt::format("{:>4}", relative_age(entry.last_active_at, now)), theme.muted});
    line.spans.push_back({fmt::format("  {}", clean_terminal_text(entry.label)), style});
    out.push_back(std::move(line));
  });
}

// The longest start of `text` that fits `columns` columns.
std::string fit_columns(std::string_view text, std::size_t columns) {
  // Measures display width grapheme by grapheme, so no character is split. It stops at the first
  // one that does not fit, which can leave a column unused: three columns hold only one of two
  // double-width graphemes.
  std::string out;
  std::size_t used = 0;
  for (const auto& g : graphemes(text)) {
    if (used + g.width > columns) break;
    out.append(g.bytes);
    used += g.width;
  }
  return out;
}

void approval_popup(const PendingApproval& approval, const Theme& theme, std::size_t width, std::vector<StyledLine>& out) {
  out.push_back(one(fmt::format("  ⚠ Approval required: {}", clean_terminal_text(approval.tool_name)), theme.selected));
  // A command takes precedence over the prompt text; the prompt is shown only when there is no
  // command.
  const bool command = !approval.command.empty();
  std::string_view lead = command ? "$ " : "";
  auto lines = text_lines(command ? approval.command : approval.prompt);
  // Columns for the text after the indent and the lead.
  const std::size_t indent = 4 + lead.size();
  // Width 80 with the "$ " lead gives an indent of 6 and a room of 74. On a very narrow screen the
  // room stays at 1 instead of wrapping below zero.
  const std::size_t room = width > indent + 1 ? width - indent : 1;
  const std::size_t shown = std::min(lines.size(), kApprovalPromptLines);
  std::vector<StyledLine> rows;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < shown; ++i) {
    // Cleaned before it is measured, so the width test applies to the text that is really drawn.
    std::string line = clean_terminal_text(lines[i]);
    if (text_width(line) > room) {
      // One column is kept back for the ellipsis. With a room of 1 only "…" is left.
      line = fit_columns(line, room > 1 ? room - 1 : 0) + "…";
      ++cut;
    }
    rows.push_back(one(fmt::format("    {}{}", lead, line), theme.text));
  }
  // What the user approves must be seen whole: say what is not shown, and where it is.
  const std::size_t hidden = lines.size() - shown;
  // The note is pushed ahead of the collected rows because layout_regions drops popup lines from
  // the bottom. It therefore outlasts the command text on a short screen. A command of 9 lines
  // shows 6 and reports 3 not shown.
  if (hidden > 0 || cut > 0) {
    std::string what = command ? "command" : "request";
    std::string note;
    if (hidden > 0 && cut > 0) {
      note = fmt::format("{} more line(s) not shown, {} cut short", hidden, cut);
    } else if (hidden > 0) {
      note = fmt::format("{} more line(s) not shown", hidden);
    } else {
      note = fmt::format("{} line(s) cut short", cut);
    }
    out.push_back(one(fmt::format("    ⚠ {}; the whole {} is printed above", note, what), theme.error));
  }
  for (auto& row : rows) out.push_back(std::move(row));
  out.push_back(one("    y allow once · n deny", theme.muted));
}

// Days since 1970-01-01 of a civil date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes y = -1, which must land in era
  // -1 and not era 0.
  long long era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. Adding -3 to an unsigned month relies on well-defined wraparound:
  // March becomes month 0, and February, through +9, becomes month 11.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 shifts day zero to 1970-01-01. For that date y
  // = 1969, era = 4, yoe = 369, doy = 306 and doe = 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Returns Unix seconds in UTC, or nothing if any part of the text does not fit the format.
std::optional<long long> parse_rfc3339(std::string_view t) {
  // Reads exactly `n` digits at a fixed position. Text that ends too early gives no value, so
  // callers need no length check of their own before using it.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  // The date and time take 19 characters and a zone must follow, hence at least 20. This test must
  // precede the separator checks below, which index `t` directly.
  if (!year || !month || !day || !hour || !minute || !second || t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // Second 60 is accepted because the format allows leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t i = 19;
  // A fraction needs at least one digit after the point. Its value is dropped, as the result is in
  // whole seconds.
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == from) return std::nullopt;
  }
  long long offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= t.size() || t[i + 3] != ':') return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted at the end: 12:00:00+02:00 has an
    // offset of 7200 and means 10:00:00 UTC.
    offset = (*oh * 3600LL + *om * 60LL) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (i != t.size()) return std::nullopt;
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + *hour * 3600LL +
         *minute * 60LL + *second - offset;
}

}  // namespace

std::string relative_age(std::string_view rfc3339, long long now) {
  auto at = parse_rfc3339(rfc3339);
  // An unreadable time gives an empty string rather than an error.
  if (!at) return "";
  long long s = now - *at;
  // A time in the future makes `s` negative and so also reads as "now".
  if (s < 60) return "now";
  // Each unit rounds down: 200 seconds is "3m" and 90000 seconds is "1d". A month counts as 30
  // days and a year as 365, so 360 days reads "12mo".
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h", s / 3600);
  if (s < 604800) return fmt::format("{}d", s / 86400);
  if (s < 2592000) return fmt::format("{}w", s / 604800);
  if (s < 31536000) return fmt::format("{}mo", s / 2592000);
  return fmt::format("{}y", s / 31536000);
}

std::string shorten_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  // The parts are views into `text`, which must not change from here on. Empty parts from doubled
  // or leading slashes are skipped.
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Three parts or fewer are returned whole, though with forward slashes. Longer paths keep the
  // last two: "/home/me/src/app" becomes "/.../src/app", and "C:\Users\me\src\app" becomes
  // "C:/.../src/app".
  if (parts.size() < 4) return text;
  std::string tail = fmt::format("{}/{}", parts[parts.size() - 2], parts.back());
  if (text.find(":/") != std::string::npos) return fmt::format("{}/.../{}", parts.front(), tail);
  if (text.starts_with("/")) return fmt::format("/.../{}", tail);
  return fmt::format("{}/.../{}", parts.front(), tail);
}

std::uint16_t FrameView::desired_height() const {
  // The 2 is the status and footer rows. An empty composer still counts as one row, matching the
  // row layout_regions reserves for it.
  std::size_t h = std::max<std::size_t>(composer_lines.size(), 1) + attachment_lines.size() + popup_lines.size() + 2;
  return static_cast<std::uint16_t>(std::min<std::size_t>(h, 65535));
}

FrameView render_frame(const App& app, std::optional<std::uint16_t> columns, long long now) {
  const Theme& theme = app.theme;
  FrameView view;
  // Four columns are held back, two of them for the "> " prefix: 80 columns wrap at 76, also the
  // value when the width is unknown. At 4 columns or fewer `wrap` is 0 and no composer lines are
  // made.
  std::size_t wrap = !columns ? 76 : (*columns > 4 ? *columns - 4u : 0);
  for (std::size_t i = 0; i < app.attachments.size(); ++i) {
    const auto& attachment = app.attachments[i];
    StyledLine line;
    line.spans.push_back({"  ", theme.muted});
    line.spans.push_back({"▣ ", theme.selected});
    line.spans.push_back({attachment.filename.empty() ? fmt::format("图片 {}", i + 1) : clean_terminal_text(attachment.filename),
                          theme.input});
    view.attachment_lines.push_back(std::move(line));
  }
  // The placeholder needs both input and attachments to be empty. With only an attachment, the
  // empty input goes through the wrapping branch and gets a bare prompt.
  if (app.input.empty() && app.attachments.empty()) {
    StyledLine line;
    line.spans.push_back({"> ", theme.accent});
    line.spans.push_back({"Ask quorvane to inspect, edit, or explain...", theme.placeholder});
    view.composer_lines.push_back(std::move(line));
    view.cursor_x = 2;
    view.cursor_y = static_cast<std::uint16_t>(view.attachment_lines.size());
  } else {
    auto wrapped = wrap_plain(app.input, wrap, true, app.cursor);
    if (wrap > 0) {
      bool first = true;
      for (auto& piece : wrapped.lines) {
        StyledLine line;
        line.spans.push_back({first ? "> " : "  ", theme.accent});
        line.spans.push_back({std::move(piece), theme.input});
        view.composer_lines.push_back(std::move(line));
        first = false;
      }
    }
    auto [row, col] = wrapped.cursor.value_or(std::pair<std::size_t, std::size_t>{0, 0});
    // The 2 skips the "> " or "  " prefix in front of each wrapped line.
    view.cursor_x = static_cast<std::uint16_t>(std::min<std::size_t>(col + 2, 65535));
    // The row is counted from the top of the attachment lines; layout_regions subtracts them again
    // to find the composer row.
    view.cursor_y = static_cast<std::uint16_t>(std::min<std::size_t>(view.attachment_lines.size() + row, 65535));
  }
  view.status_line = one(fmt::format("  {}", clean_terminal_text(app.status)), theme.muted);
  // Only one popup shows at a time, and a pending approval comes before the others.
  if (app.pending_approval) {
    approval_popup(*app.pending_approval, theme, columns.value_or(80), view.popup_lines);
  } else if (app.completion_active) {
    completion_popup(app, theme, view.popup_lines);
  } else if (app.tool_question) {
    question_popup(*app.tool_question, theme, view.popup_lines);
  } else if (app.session_picker) {
    session_popup(*app.session_picker, theme, now, view.popup_lines);
  }
  // The status line does not repeat what the popup's first line already says.
  if (!view.popup_lines.empty()) {
    std::string header = view.popup_lines.front().text();
    std::string_view status = base::trim_white_space(app.status);
    // Compares only the part before " — ", or the whole status if there is no dash. For example,
    // "Approval required: shell — waiting" is blanked under a popup headed "⚠ Approval required:
    // shell". The empty line keeps its row, so the height does not change.
    std::string_view said = status.substr(0, status.find(" — "));
    if (!said.empty() && header.find(clean_terminal_text(said)) != std::string::npos) view.status_line = StyledLine{};
  }
  std::string model = app.model_id.empty() ? "model: pending" : app.model_id;
  std::string dir = app.working_dir.empty() ? "cwd pending" : shorten_path(app.working_dir);
  std::string session = app.session_id ? short_id(*app.session_id) : "none";
  std::string_view hint = app.turn_active ? "Esc stop" : "Enter send · /help";
  std::string footer;
  if (app.status_items.empty()) {
    footer = fmt::format("  {} · {} · {}   {}", model, dir, session, hint);
  } else {
    std::string items;
    for (const auto& [id, text] : app.status_items) {
      if (!items.empty()) items += " · ";
      items += text;
    }
    footer = fmt::format("  [{}] {} · {} · {}   {}", items, model, dir, session, hint);
  }
  // The finished footer is cleaned in one go, which covers the model, path, session and status
  // items added above as they came.
  view.footer_line = one(clean_terminal_text(footer), theme.footer);
  return view;
}

void layout_regions(Frame& frame, const FrameView& view) {
  const ScreenRect area = frame.area;
  // With no rows nothing is drawn and the frame's cursor is left as it was.
  if (area.height == 0) return;
  if (area.height < 3) {
    // A terminal too short for the whole frame: the composer line, then the status.
    std::size_t cursor_row = view.cursor_y >= view.attachment_lines.size() ? view.cursor_y - view.attachment_lines.size() : 0;
    if (cursor_row < view.composer_lines.size())
      frame.buffer.set_line(0, 0, view.composer_lines[cursor_row], area.width);
    if (area.height == 2) frame.buffer.set_line(0, 1, view.status_line, area.width);
    std::size_t cx = std::min<std::size_t>(view.cursor_x, area.width > 0 ? area.width - 1u : 0);
    // Drawing uses coordinates that start at 0, while the cursor is offset by the area's own
    // position.
    frame.cursor = std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(area.x + cx), area.y};
    return;
  }
  // Status and footer always get their rows; the composer next, then attachments, then the
  // popup, each cut to what is left when the screen is too short for the whole frame.
  std::size_t avail = area.height - 2u;
  // `avail` is at least 1 here, so the composer has at least one row. Taking each share from what
  // remains keeps the subtractions below from wrapping: height 10 leaves 8, and a composer of 3,
  // attachments of 2 and a popup of 5 get 3, 2 and 3.
  std::size_t composer_h = std::min<std::size_t>(std::max<std::size_t>(view.composer_lines.size(), 1), avail);
  std::size_t attach_h = std::min(view.attachment_lines.size(), avail - composer_h);
  std::size_t popup_h = std::min(view.popup_lines.size(), avail - composer_h - attach_h);
  std::size_t y = 0;
  // `y` is shared by the calls, so their order sets the order on screen. It advances by the full
  // height even when there are fewer lines, which keeps the composer's row when it has none.
  auto draw = [&](const std::vector<StyledLine>& lines, std::size_t height, std::size_t skip) {
    for (std::size_t i = 0; i < height && skip + i < lines.size(); ++i)
      frame.buffer.set_line(0, static_cast<std::uint16_t>(y + i), lines[skip + i], area.width);
    y += height;
  };
  draw(view.attachment_lines, attach_h, 0);
  std::size_t cursor_row = view.cursor_y >= view.attachment_lines.size() ? view.cursor_y - view.attachment_lines.size() : 0;
  // A composer taller than its region scrolls so that the cursor's line stays in view.
  std::size_t skip = cursor_row >= composer_h ? cursor_row - composer_h + 1 : 0;
  // Must be saved before the composer is drawn, since `draw` moves `y` past it and the cursor
  // needs the region's top.
  std::size_t composer_y = y;
  draw(view.composer_lines, composer_h, skip);
  draw(view.popup_lines, popup_h, 0);
  // The status and footer follow directly after the last region, so spare rows stay below them.
  frame.buffer.set_line(0, static_cast<std::uint16_t>(y), view.status_line, area.width);
  frame.buffer.set_line(0, static_cast<std::uint16_t>(y + 1), view.footer_line, area.width);
  std::size_t cx = std::min<std::size_t>(view.cursor_x, area.width > 0 ? area.width - 1u : 0);
  // With the cursor on row 6 of a composer given 4 rows, `skip` is 3 and the cursor lands on row
  // 3, the region's last. `composer_h` is at least 1, so the subtraction cannot wrap.
  std::size_t cy = std::min(cursor_row - skip, composer_h - 1);
  frame.cursor = std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(area.x + cx),
                                                         static_cast<std::uint16_t>(area.y + composer_y + cy)};
}

}  // namespace quorvane::cli::tui
