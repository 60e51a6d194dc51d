// The text layer: plain text, a small Markdown subset and the render nodes of tool results
// turned into styled lines that fit a width in terminal columns. Every function is pure: it
// appends lines to an output list and keeps nothing. Widths are whole line widths, prefix
// included.
#pragma once

#include "cli/tui/theme.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/style.hpp"

namespace quorvane::core::tool_ui {
struct UiNode;
}

namespace quorvane::cli::tui {

/// Wrapped text lines and, when asked for, where a cursor lands (row, column).
struct WrapResult {
  std::vector<std::string> lines;
  std::optional<std::pair<std::size_t, std::size_t>> cursor;
};

/// Wraps `text` at `width` columns, breaking at "\n" and before a character that would pass
/// the width; tracks the cursor at character index `cursor` when `track` is set.
WrapResult wrap_plain(std::string_view text, std::size_t width, bool track = false, std::size_t cursor = 0);

/// Appends `text` wrapped under `prefix` (continuation lines get blanks of its width).
void push_wrapped(std::vector<StyledLine>& out, std::string_view prefix, const TextStyle& prefix_style,
                  std::string_view text, const TextStyle& text_style, std::size_t width);

/// "  * " in `muted`, then `text` in `accent`.
StyledLine bullet_line(std::string_view text, const Theme& theme);

/// The styles of rendered Markdown.
struct MarkdownStyles {
  TextStyle body;
  TextStyle heading;
  TextStyle marker;
  TextStyle code;
};

/// The Markdown styles of an answer.
MarkdownStyles answer_styles(const Theme& theme);

/// Appends the Markdown subset of `text` (headings, rules, bullets, numbered items, quotes,
/// fenced code; no inline markup), each source line wrapped under `prefix`.
void render_markdown_spans(std::string_view text, std::vector<StyledLine>& out, std::size_t width,
                           std::string_view prefix, const MarkdownStyles& styles);

/// The Markdown subset one source line at a time, for text that arrives in pieces (a
/// streamed answer): the lines it gives are those `render_markdown_spans` gives for the
/// whole text, in the same order.
class MarkdownRenderer {
 public:
  MarkdownRenderer(std::size_t width, std::string prefix, const MarkdownStyles& styles);
  /// Renders one source line (without its "\n") into `out`.
  void line(std::string_view line, std::vector<StyledLine>& out);

 private:
  std::size_t width_;
  std::string prefix_;
  std::string code_prefix_;
  MarkdownStyles styles_;
  bool in_code_ = false;
  bool emitted_ = false;
  bool pending_blank_ = false;
};

/// Appends a tool result's render node.
void render_ui_node(const core::tool_ui::UiNode& node, std::vector<StyledLine>& out, std::size_t width,
                    const Theme& theme, std::string_view prefix);

/// Header and body styles of the transcript cell kinds.
TextStyle user_first_style(const Theme& theme);
TextStyle user_body_style(const Theme& theme);
TextStyle system_first_style(const Theme& theme);
TextStyle system_body_style(const Theme& theme);
TextStyle error_style(const Theme& theme);

}  // namespace quorvane::cli::tui
