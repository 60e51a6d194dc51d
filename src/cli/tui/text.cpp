// Wrapping, the Markdown subset and render nodes.
#include "cli/tui/text.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/tool_ui/ui_node.hpp"

namespace quorvane::cli::tui {

namespace ui = core::tool_ui;

// Turns plain text, Markdown source and render nodes into styled lines cut to a column width.
// Wrapped output goes through `push_wrapped`, which asks `wrap_plain` for the room left beside the
// prefix. `render_ui_node` walks a tree and hands its Markdown nodes to `render_markdown_spans`,
// which feeds a fresh `MarkdownRenderer` one source line after another. That renderer remembers
// between calls whether a fence is open and whether a blank line is owed, so its lines must arrive
// in source order.
WrapResult wrap_plain(std::string_view text, std::size_t width, bool track, std::size_t cursor) {
  WrapResult result;
  if (width == 0) {
    result.cursor = std::pair<std::size_t, std::size_t>{0, 0};
    return result;
  }
  // A newline is below 0x20, so text with breaks takes the loop below, as does any byte from 0x80
  // up, whether `char` is signed or not. Tracking needs the loop too, which keeps the row and
  // column.
  if (!track && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    // Printable ASCII (most of an answer): one column a byte, cut every `width` bytes.
    for (std::size_t at = 0; at < text.size(); at += width) result.lines.emplace_back(text.substr(at, width));
    if (text.empty()) result.lines.emplace_back();
    return result;
  }
  std::string line;
  std::size_t row = 0, col = 0;
  // Empty text never enters the loop, so position 0 is set here. A cursor beyond the end is never
  // matched and leaves `result.cursor` unset.
  if (track && cursor == 0) result.cursor = std::pair<std::size_t, std::size_t>{0, 0};
  // `k` counts code points (the cursor's unit); a cursor inside a cluster stands before it.
  std::size_t k = 0;
  for (const auto& g : graphemes(text)) {
    bool here = track && k <= cursor && cursor < k + g.chars;
    if (here) result.cursor = std::pair{row, col};
    if (g.bytes == "\n") {
      result.lines.push_back(std::move(line));
      line.clear();
      ++row;
      col = 0;
    } else {
      // Without the `!line.empty()` test, a cluster wider than the whole width, such as a
      // two-column character at width 1, would leave an empty line before it. It stands on a line
      // of its own instead and passes the width.
      if (col + g.width > width && !line.empty()) {
        result.lines.push_back(std::move(line));
        line.clear();
        ++row;
        col = 0;
        // The wrapped cluster takes the cursor with it. For "abcde" at width 4 with cursor 4, the
        // position is first (0, 4) and becomes (1, 0) as "e" wraps.
        if (here) result.cursor = std::pair{row, col};
      }
      line.append(g.bytes);
      col += g.width;
    }
    k += g.chars;
    // Places a cursor that stands after the last cluster: "abcd" at width 4 with cursor 4 ends as
    // (0, 4), a column equal to the width.
    if (track && k == cursor) result.cursor = std::pair{row, col};
  }
  result.lines.push_back(std::move(line));
  return result;
}

void push_wrapped(std::vector<StyledLine>& out, std::string_view prefix, const TextStyle& prefix_style,
                  std::string_view text, const TextStyle& text_style, std::size_t width) {
  std::size_t g = text_width(prefix);
  // Falls back to 1 column when the prefix fills the width: the unsigned subtraction would wrap
  // round, and a width of 0 would give no lines and lose the prefix. At width 20 a 4-column prefix
  // leaves 16.
  auto wrapped = wrap_plain(text, width > g ? width - g : 1);
  bool first = true;
  for (auto& piece : wrapped.lines) {
    StyledLine line;
    line.spans.push_back({first ? std::string(prefix) : std::string(g, ' '), prefix_style});
    line.spans.push_back({std::move(piece), text_style});
    out.push_back(std::move(line));
    first = false;
  }
}

StyledLine bullet_line(std::string_view text, const Theme& theme) {
  StyledLine line;
  line.spans.push_back({"  * ", theme.muted});
  line.spans.push_back({std::string(text), theme.accent});
  return line;
}

namespace {

// Lines of a text: split at "\n"; a final "\n" starts no further line; none for "".
std::vector<std::string_view> source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool starts_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  auto c = base::utf8_decode(text, 0);
  return c.valid && base::is_white_space(c.code_point);
}

std::string strip_white_space(std::string_view text) {
  std::string out;
  for (const auto& c : text_chars(text))
    if (!base::is_white_space(c.cp)) out.append(c.bytes);
  return out;
}

std::optional<std::string> heading_text(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // White space must follow the hashes, so "#tag" stays ordinary text.
  if (hashes < 1 || hashes > 6) return std::nullopt;
  std::string_view rest = line.substr(hashes);
  if (!starts_with_white_space(rest)) return std::nullopt;
  std::string_view trimmed = base::trim_white_space(rest);
  if (trimmed.empty()) return std::nullopt;
  // Drops a closing run of hashes: "## Plan ##" gives "Plan". When nothing else is left, as in "#
  // ###", the hashes themselves are the heading.
  std::string_view text = trimmed;
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  text = base::trim_end_white_space(text);
  return std::string(text.empty() ? trimmed : text);
}

bool is_rule(std::string_view line) {
  // Most lines are no rule, and their first character already says so.
  for (std::size_t i = 0; i < line.size();) {
    auto c = base::utf8_decode(line, i);
    if (c.valid && base::is_white_space(c.code_point)) {
      i += c.length;
      continue;
    }
    if (line[i] != '*' && line[i] != '-' && line[i] != '_') return false;
    break;
  }
  // White space between the marks does not count, so "- - -" becomes "---" and is a rule, while
  // "--" is too short and "--*" mixes marks.
  std::string bare = strip_white_space(line);
  if (bare.size() < 3) return false;
  char first = bare[0];
  if (first != '*' && first != '-' && first != '_') return false;
  return std::all_of(bare.begin(), bare.end(), [&](char c) { return c == first; });
}

// "12.   Build" gives "12. Build", with one space whatever the source had. "1.5 x" is refused
// because no white space follows the dot.
std::optional<std::string> numbered_text(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0 || digits >= line.size() || line[digits] != '.') return std::nullopt;
  std::string_view rest = line.substr(digits + 1);
  if (!starts_with_white_space(rest)) return std::nullopt;
  return fmt::format("{} {}", line.substr(0, digits + 1), base::trim_start_white_space(rest));
}

const TextStyle& tone_slot(ui::UiTone tone, const Theme& theme) {
  switch (tone) {
    case ui::UiTone::Default: return theme.text;
    case ui::UiTone::Muted: return theme.muted;
    case ui::UiTone::Accent: return theme.accent;
    case ui::UiTone::Success: return theme.success;
    case ui::UiTone::Warning: return theme.success;  // no warning slot
    case ui::UiTone::Error: return theme.error;
  }
  return theme.text;
}

}  // namespace

MarkdownStyles answer_styles(const Theme& theme) { return {theme.text, theme.accent, theme.muted, theme.text}; }

// `code_prefix_` is built from the member, which is declared and so initialised before it; by then
// the parameter has been moved from.
MarkdownRenderer::MarkdownRenderer(std::size_t width, std::string prefix, const MarkdownStyles& styles)
    : width_(width), prefix_(std::move(prefix)), code_prefix_(prefix_ + "    "), styles_(styles) {}

// Outside code a blank source line is only remembered in `pending_blank_`, and each branch that
// prints flushes it first. Runs of blanks therefore shrink to one, and those at the start or end
// of the text give none: the lines "", "a", "", "", "b", "" come out as "a", an empty line and
// "b".
void MarkdownRenderer::line(std::string_view line, std::vector<StyledLine>& out) {
  auto flush_blank = [&] {
    if (pending_blank_) out.push_back(StyledLine{});
  };
  std::string_view trimmed = base::trim_white_space(line);
  // Tested before the code branch, so that a line inside a block can close it. Any line that
  // starts with three backticks does, even with a word after them.
  if (trimmed.starts_with("```")) {
    if (in_code_) {
      in_code_ = false;
      return;
    }
    in_code_ = true;
    std::string_view language = base::trim_white_space(trimmed.substr(3));
    if (!language.empty()) {
      flush_blank();
      push_wrapped(out, prefix_, styles_.marker, fmt::format("code {}", language), styles_.marker, width_);
      emitted_ = true;
      pending_blank_ = false;
    }
    return;
  }
  if (in_code_) {
    flush_blank();
    std::string_view right = base::trim_end_white_space(line);
    // Inside a fence blank lines are kept one for one, each as the bare prefix, so the block keeps
    // its spacing.
    if (right.empty()) {
      StyledLine blank;
      blank.spans.push_back({code_prefix_, styles_.code});
      out.push_back(std::move(blank));
    } else {
      push_wrapped(out, code_prefix_, styles_.code, right, styles_.code, width_);
    }
    emitted_ = true;
    pending_blank_ = false;
    return;
  }
  if (trimmed.empty()) {
    pending_blank_ = emitted_;
    return;
  }
  flush_blank();
  // Leading white space of an ordinary line is kept: it is how an answer indents.
  std::string_view kept = base::trim_end_white_space(line);
  // The order of these tests matters: "- - -" also starts like a bullet, so rules are tried before
  // bullets.
  if (auto heading = heading_text(trimmed)) {
    push_wrapped(out, prefix_, styles_.marker, *heading, styles_.heading, width_);
  } else if (is_rule(trimmed)) {
    std::size_t g = text_width(prefix_);
    // The rule fills the room beside the prefix within 3 to 40 dashes: width 30 with a 2-column
    // prefix gives 28, width 100 gives 40.
    std::size_t room = width_ > g ? width_ - g : 0;
    push_wrapped(out, prefix_, styles_.marker, std::string(std::min<std::size_t>(std::max<std::size_t>(room, 3), 40), '-'),
                 styles_.marker, width_);
  } else if (trimmed.starts_with("- ") || trimmed.starts_with("* ") || trimmed.starts_with("+ ")) {
    // Both views end at the same byte, so the difference in size is the leading white space: "  -
    // a" has 5 and 3 bytes, which gives an indent of 2 and the text "  * a".
    std::string indent(kept.substr(0, kept.size() - trimmed.size()));
    push_wrapped(out, prefix_, styles_.marker,
                 fmt::format("{}* {}", indent, base::trim_start_white_space(trimmed.substr(2))), styles_.body, width_);
  } else if (auto numbered = numbered_text(trimmed)) {
    std::string indent(kept.substr(0, kept.size() - trimmed.size()));
    push_wrapped(out, prefix_, styles_.marker, indent + *numbered, styles_.body, width_);
  } else if (trimmed.starts_with(">")) {
    // One ">" is taken off, so ">> a" becomes "| > a".
    push_wrapped(out, prefix_, styles_.marker, fmt::format("| {}", base::trim_start_white_space(trimmed.substr(1))),
                 styles_.body, width_);
  } else {
    push_wrapped(out, prefix_, styles_.marker, kept, styles_.body, width_);
  }
  emitted_ = true;
  pending_blank_ = false;
}

void render_markdown_spans(std::string_view text, std::vector<StyledLine>& out, std::size_t width,
                           std::string_view prefix, const MarkdownStyles& styles) {
  MarkdownRenderer renderer(width, std::string(prefix), styles);
  for (std::string_view line : source_lines(text)) renderer.line(line, out);
}

void render_ui_node(const ui::UiNode& root, std::vector<StyledLine>& out, std::size_t width, const Theme& theme,
                    std::string_view root_prefix) {
  // Nested boxes and lists indent their content; past half the width they are drawn flat,
  // so that the text keeps room however deep the nesting goes. The walk keeps its own
  // stack: a tree from an extension may be as deep as it likes.
  const std::size_t max_indent = width / 2;
  // At width 20 the limit is 10: from an empty prefix, steps of 4 columns reach 4 and 8, and since
  // a third would reach 12 the prefix stays at 8.
  auto deeper = [&](const std::string& prefix, std::string_view step) {
    if (text_width(prefix) + text_width(step) > max_indent) return prefix;
    return prefix + std::string(step);
  };
  struct Work {
    const ui::UiNode* node;
    std::string prefix;
    bool list_item_text = false;
  };
  std::vector<Work> stack;
  stack.push_back({&root, std::string(root_prefix), false});
  while (!stack.empty()) {
    // Moved off the stack before the visit, because the pushes below may reallocate `stack` while
    // `prefix` is still in use.
    Work work = std::move(stack.back());
    stack.pop_back();
    const std::string& prefix = work.prefix;
    auto put = [&](std::string_view text, const TextStyle& style) { push_wrapped(out, prefix, style, text, style, width); };
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, ui::UiNode::Text>) {
            if (work.list_item_text) {
              put(fmt::format("* {}", clean_terminal_text(kind.text)), theme.text);
            } else {
              put(clean_terminal_text(kind.text), tone_slot(kind.tone, theme));
            }
          } else if constexpr (std::is_same_v<K, ui::UiNode::Markdown>) {
            MarkdownStyles styles;
            if (kind.tone == ui::UiTone::Default) {
              styles = {theme.text, theme.accent, theme.muted, theme.text};
            } else {
              const TextStyle& slot = tone_slot(kind.tone, theme);
              styles = {slot, slot, slot, slot};
            }
            render_markdown_spans(clean_terminal_text(kind.text), out, width, prefix, styles);
          } else if constexpr (std::is_same_v<K, ui::UiNode::Box>) {
            if (kind.title) put(fmt::format("* {}", clean_terminal_text(*kind.title)), theme.accent);
            std::string inner = deeper(prefix, "  | ");
            // Pushed in reverse, because the stack gives back the last one first. Children are
            // then drawn in their own order, each with its whole subtree before the next.
            for (auto it = kind.children.rbegin(); it != kind.children.rend(); ++it) stack.push_back({&*it, inner, false});
          } else if constexpr (std::is_same_v<K, ui::UiNode::List>) {
            std::string inner = deeper(prefix, "* ");
            // Text items are drawn as "* text" at the list's own indent; the rest nest.
            for (auto it = kind.items.rbegin(); it != kind.items.rend(); ++it) {
              bool text = std::holds_alternative<ui::UiNode::Text>(it->value);
              stack.push_back({&*it, text ? prefix : inner, text});
            }
          } else if constexpr (std::is_same_v<K, ui::UiNode::KeyValue>) {
            for (const auto& entry : kind.entries)
              put(clean_terminal_text(fmt::format("{}: {}", entry.key, entry.value)), tone_slot(entry.tone, theme));
          } else if constexpr (std::is_same_v<K, ui::UiNode::Progress>) {
            std::string text = fmt::format("* {}", kind.label);
            if (kind.status) text += fmt::format(" · {}", *kind.status);
            if (kind.value) {
              // NaN and the infinities show as 0%. Other values are held between 0 and 1, so 0.456
              // prints "46%" and 1.7 prints "100%".
              double v = std::isfinite(*kind.value) ? std::clamp<double>(*kind.value, 0.0, 1.0) : 0.0;
              text += fmt::format(" · {:.0f}%", v * 100.0);
            }
            put(clean_terminal_text(text), theme.text);
          } else if constexpr (std::is_same_v<K, ui::UiNode::Diff>) {
            // Kept in a named string because `source_lines` returns views into it.
            std::string cleaned = clean_terminal_text(kind.text);
            for (std::string_view line : source_lines(cleaned)) {
              const TextStyle& style = line.starts_with("-") ? theme.error : line.starts_with("+") ? theme.success : theme.text;
              put(line, style);
            }
          } else if constexpr (std::is_same_v<K, ui::UiNode::Code>) {
            if (kind.language) put(clean_terminal_text("```" + *kind.language), theme.muted);
            std::string cleaned = clean_terminal_text(kind.text);
            for (std::string_view line : source_lines(cleaned)) put(line, theme.text);
          } else if constexpr (std::is_same_v<K, ui::UiNode::ImageRef>) {
            put(clean_terminal_text(fmt::format("[image: {}]", kind.alt ? *kind.alt : kind.uri)), theme.text);
          } else {
            // The remaining alternatives land here and need a `text` member; a new one without it
            // does not compile until it has a branch above.
            std::string cleaned = clean_terminal_text(kind.text);
            for (std::string_view line : source_lines(cleaned)) put(line, theme.text);
          }
        },
        work.node->value);
  }
}

TextStyle user_first_style(const Theme& theme) { return theme.user_prefix.patch(theme.user_background); }
TextStyle user_body_style(const Theme& theme) { return theme.text.patch(theme.user_background); }
TextStyle system_first_style(const Theme& theme) { return theme.system; }
TextStyle system_body_style(const Theme& theme) { return theme.muted; }
TextStyle error_style(const Theme& theme) { return theme.error; }

}  // namespace quorvane::cli::tui
