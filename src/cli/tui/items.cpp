// Queued transcript items as the styled lines printed above the viewport. Every text that
// came from the model, a tool, an extension or a session is cleaned of terminal controls
// here, before it is measured and wrapped.
#include <algorithm>

#include "base/utf8.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/render.hpp"
#include "cli/tui/text.hpp"

namespace quorvane::cli::tui {

namespace {

// Builds a cell's heading: two spaces, the glyph and a space in the muted style, then the title in
// its own style. With a one-column glyph the title starts four columns in.
StyledLine header(std::string_view glyph, std::string_view title, const TextStyle& title_style, const Theme& theme) {
  StyledLine line;
  line.spans.push_back({"  " + std::string(glyph) + " ", theme.muted});
  line.spans.push_back({std::string(title), title_style});
  return line;
}

// Without a newline, `find` returns npos and `substr` takes the whole body. "ok\r\nmore" gives
// "ok".
std::string first_body_line(std::string_view body) {
  auto nl = body.find('\n');
  std::string_view line = body.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(base::trim_white_space(line));
}

}  // namespace

// Blank, Line and Rendered items return from the first switch. A cell goes on to get a heading,
// then its body, then a marker if still open, then perhaps a spacer line. A width of 0 is treated
// as 1.
std::vector<StyledLine> render_history_item(const HistoryItem& item, const Theme& theme, std::size_t width) {
  std::vector<StyledLine> out;
  const std::size_t w = std::max<std::size_t>(width, 1);
  switch (item.kind) {
    case HistoryItem::Kind::Blank: out.push_back(StyledLine{}); return out;
    case HistoryItem::Kind::Line: {
      std::string text = clean_terminal_text(base::trim_start_white_space(item.text));
      // Leaves two columns for the indent; the guard stops the unsigned subtraction wrapping.
      // Width 80 wraps at 78, width 2 at 1.
      for (auto& piece : wrap_plain(text, std::max<std::size_t>(w > 2 ? w - 2 : 0, 1)).lines) {
        StyledLine line;
        line.spans.push_back({"  ", theme.muted});
        line.spans.push_back({std::move(piece), theme.text});
        out.push_back(std::move(line));
      }
      return out;
    }
    case HistoryItem::Kind::Rendered: out.push_back(item.rendered); return out;
    case HistoryItem::Kind::Cell: break;
  }
  const TranscriptCell& cell = item.cell;
  std::string title = clean_terminal_text(cell.title);
  // A tool cell without a render tree collapses to one line, its title and first body line. It
  // returns early, so it gets no open marker; a tool cell with a tree continues below.
  if (cell.kind == CellKind::Tool && !cell.render) {
    StyledLine line;
    line.spans.push_back({"  ⎿ ", theme.muted});
    line.spans.push_back({title, theme.success});
    line.spans.push_back({"  ", theme.muted});
    line.spans.push_back({clean_terminal_text(first_body_line(cell.body)), theme.muted});
    out.push_back(std::move(line));
    return out;
  }
  std::string_view prefix = "  ";
  TextStyle body_style = theme.text;
  switch (cell.kind) {
    case CellKind::User:
      out.push_back(header("❯", title, user_first_style(theme), theme));
      body_style = user_body_style(theme);
      break;
    case CellKind::Assistant:
    case CellKind::Tool: out.push_back(bullet_line(title, theme)); break;
    case CellKind::System:
      out.push_back(header("─", title, system_first_style(theme), theme));
      prefix = "    ";
      body_style = system_body_style(theme);
      break;
    case CellKind::Error:
      out.push_back(header("✗", title, error_style(theme), theme));
      prefix = "    ";
      body_style = error_style(theme);
      break;
  }
  // Taking at least g + 1 below leaves one column for text however narrow the terminal: a
  // four-column prefix at width 3 is laid out as 5.
  const std::size_t g = text_width(prefix);
  // A render tree replaces the body text, and its indent is two spaces whatever prefix the kind
  // chose.
  if (cell.render) {
    render_ui_node(*cell.render, out, w, theme, "  ");
  } else if (!base::is_blank(cell.body)) {
    std::string body = clean_terminal_text(cell.body);
    // Only a finished assistant cell is rendered as Markdown; while open, its text is wrapped as
    // plain text like that of other kinds.
    if (cell.kind == CellKind::Assistant && !cell.open) {
      render_markdown_spans(body, out, std::max(w, g + 1), prefix, answer_styles(theme));
    } else {
      push_wrapped(out, prefix, body_style, body, body_style, std::max(w, g + 1));
    }
  }
  if (cell.open) {
    StyledLine dots;
    dots.spans.push_back({"  ⋯", theme.muted});
    out.push_back(std::move(dots));
  }
  // Only user and assistant cells end with an empty line; other kinds sit directly against the
  // next item.
  if (cell.kind == CellKind::User || cell.kind == CellKind::Assistant) out.push_back(StyledLine{});
  return out;
}

}  // namespace quorvane::cli::tui
