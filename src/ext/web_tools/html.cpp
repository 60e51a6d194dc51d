// HTML pages as the web tools read them, over the streaming reader (html_reader.hpp): the
// plain-text renderer of fetched pages (blocks on lines of their own, paragraphs apart, white
// space collapsed, lines wrapped at the width, list markers, headings marked with "#", table
// cells apart, emphasis and code decorated) and the hit extraction of the DuckDuckGo HTML
// results page. Both keep a stack of their own per open element, never recurse, and are
// bounded in what they keep: the renderer's indentation stops growing at a small depth and
// its text stops at a multiple of the page's size; a hit's texts stop at a fixed size.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/terminal_text.hpp"
#include "ext/web_tools/html_reader.hpp"
#include "ext/web_tools/internal.hpp"

namespace quorvane::ext::web_tools {

namespace {

using html::Tag;

// The indentation of nested lists, definitions and quotes stops growing here (columns).
constexpr std::size_t kMaxIndentColumns = 16;

// The rendered text of a page stops at this multiple of the page's size plus a fixed slack:
// markup that renders to more text than it takes (rules, list markers, indentation) cannot
// make a small page into a large text.
constexpr std::size_t kRenderedTextFactor = 2;
constexpr std::size_t kRenderedTextSlack = 64 * 1024;

bool is_skipped(Tag tag) {
  switch (tag) {
    case Tag::Script:
    case Tag::Style:
    case Tag::Head:
    case Tag::Template:
    case Tag::Noscript:
    case Tag::Title:
    case Tag::Iframe:
    case Tag::Object:
    case Tag::Svg:
      return true;
    default:
      return false;
  }
}

bool is_block(Tag tag) {
  switch (tag) {
    case Tag::P:
    case Tag::Div:
    case Tag::Section:
    case Tag::Article:
    case Tag::Header:
    case Tag::Footer:
    case Tag::Main:
    case Tag::Nav:
    case Tag::Aside:
    case Tag::H1:
    case Tag::H2:
    case Tag::H3:
    case Tag::H4:
    case Tag::H5:
    case Tag::H6:
    case Tag::Ul:
    case Tag::Ol:
    case Tag::Li:
    case Tag::Table:
    case Tag::Tr:
    case Tag::Blockquote:
    case Tag::Pre:
    case Tag::Dl:
    case Tag::Dt:
    case Tag::Dd:
    case Tag::Form:
    case Tag::Figure:
    case Tag::Figcaption:
    case Tag::Address:
    case Tag::Body:
    case Tag::Html:
      return true;
    default:
      return false;
  }
}

class TextRenderer final : public html::Sink {
 public:
  TextRenderer(std::size_t width, std::size_t limit) : width_(width == 0 ? 1 : width), limit_(limit) {}

  std::string finish() {
    flush();
    // The last event may have gone past the limit; the text stops at it.
    if (out_.size() > limit_) {
      cut_ = true;
      out_.resize(base::utf8_floor(out_, limit_));
    }
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    if (cut_) out_ += "\n\n[Rest of the page cut: it renders to more text than the page is long]";
    out_ += '\n';
    if (out_ == "\n") out_.clear();
    return std::move(out_);
  }

  bool done() const override { return cut_; }

  void open(const html::Element& element) override {
    if (skipping_ > 0 || is_skipped(element.tag)) {
      ++skipping_;
      return;
    }
    Frame frame{element.tag};
    enter(element, frame);
    frames_.push_back(frame);
    check_limit();
  }

  void close(Tag) override {
    if (skipping_ > 0) {
      --skipping_;
      return;
    }
    Frame frame = frames_.back();
    frames_.pop_back();
    leave(frame);
    check_limit();
  }

  void text(std::string_view text) override {
    if (skipping_ > 0) return;
    if (pre_depth_ > 0) {
      if (unwritten_marks_ > 0 && !text.empty()) write_marks();
      line_ += text;
    } else {
      add_text(text);
    }
    check_limit();
  }

 private:
  // What an open element did on entry, for its exit.
  enum class Action : std::uint8_t { None, Mark, Pre, Heading, List, Item, Term, Indented, Row, Table, Quote, Block };

  struct Frame {
    Tag tag;
    Action action = Action::None;
    bool paragraph = false;
    bool marked = false;  // opened a decoration (none when one of its kind was open)
    bool saved_ordered = false;
    int saved_number = 0;
    std::size_t saved_indent = 0;
  };

  void check_limit() {
    if (out_.size() + line_.size() > limit_) cut_ = true;
  }

  void grow_indent() { indent_ = std::min(indent_ + 2, kMaxIndentColumns); }

  // Adds inline text, collapsing white space.
  void add_text(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; };
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
      if (is_space(text[i])) {
        pending_space_ = !line_.empty();
        ++i;
        continue;
      }
      std::size_t word = i;
      while (i < n && !is_space(text[i])) ++i;
      if (pending_space_) line_ += ' ';
      pending_space_ = false;
      if (unwritten_marks_ > 0) write_marks();
      line_.append(text.data() + word, i - word);
    }
  }

  // Decorations stick to the text inside them: one opens before its element's first visible
  // character (so an empty element leaves none) and closes after its last. One that spans
  // blocks is closed at the end of each line it decorates and opened again on the next. One
  // inside another of its kind adds nothing, so at most one of each kind is open.
  bool open_mark(std::string_view mark) {
    if (std::any_of(marks_.begin(), marks_.end(), [&](const OpenMark& m) { return m.text == mark; })) return false;
    marks_.push_back({mark, false});
    ++unwritten_marks_;
    return true;
  }

  void close_mark() {
    const OpenMark& mark = marks_.back();
    if (mark.written) {
      line_ += mark.text;
    } else {
      --unwritten_marks_;
    }
    marks_.pop_back();
  }

  void write_marks() {
    for (OpenMark& mark : marks_) {
      if (mark.written) continue;
      line_ += mark.text;
      mark.written = true;
    }
    unwritten_marks_ = 0;
  }

  // Closes the decorations written on the current line, innermost first.
  void end_marks_of_line() {
    for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
      if (!it->written) continue;
      line_ += it->text;
      it->written = false;
      ++unwritten_marks_;
    }
  }

  // Wraps the collected inline text onto lines with the current prefix.
  void flush() {
    if (line_.empty()) return;
    end_marks_of_line();
    const std::size_t prefix_chars = indent_ + char_count(marker_);
    out_.append(indent_, ' ');
    out_ += marker_;
    marker_.clear();
    std::size_t column = prefix_chars;
    std::string_view line = line_;
    std::size_t i = 0;
    while (true) {
      std::size_t space = line.find(' ', i);
      std::string_view word = line.substr(i, space == std::string_view::npos ? std::string_view::npos : space - i);
      std::size_t chars = char_count(word);
      if (column > prefix_chars && column + 1 + chars > width_) {
        out_ += '\n';
        out_.append(prefix_chars, ' ');
        column = prefix_chars;
      }
      if (column > prefix_chars) {
        out_ += ' ';
        ++column;
      }
      out_ += word;
      column += chars;
      if (space == std::string_view::npos) break;
      i = space + 1;
    }
    out_ += '\n';
    line_.clear();
    pending_space_ = false;
  }

  void block_break(bool blank) {
    flush();
    if (out_.empty()) return;
    if (blank && !out_.ends_with("\n\n")) out_ += '\n';
  }

  void enter(const html::Element& element, Frame& frame) {
    Tag tag = element.tag;
    switch (tag) {
      case Tag::Br:
        if (pre_depth_ > 0) {
          line_ += '\n';
        } else {
          flush();
          if (out_.empty()) out_ += '\n';
        }
        return;
      case Tag::Hr:
        block_break(true);
        out_.append(std::min<std::size_t>(width_, 40), '-');
        out_ += "\n\n";
        return;
      case Tag::Em:
        frame.action = Action::Mark;
        frame.marked = open_mark("*");
        return;
      case Tag::Strong:
      case Tag::B:
        frame.action = Action::Mark;
        frame.marked = open_mark("**");
        return;
      case Tag::Code:
        if (pre_depth_ > 0) return;
        frame.action = Action::Mark;
        frame.marked = open_mark("`");
        return;
      case Tag::Pre:
        frame.action = Action::Pre;
        block_break(true);
        ++pre_depth_;
        return;
      case Tag::H1:
      case Tag::H2:
      case Tag::H3:
      case Tag::H4:
      case Tag::H5:
      case Tag::H6:
        frame.action = Action::Heading;
        block_break(true);
        marker_.assign(1 + static_cast<std::size_t>(tag) - static_cast<std::size_t>(Tag::H1), '#');
        marker_ += ' ';
        return;
      case Tag::Ul:
      case Tag::Ol:
        frame.action = Action::List;
        block_break(list_depth_ == 0);
        frame.saved_ordered = ordered_;
        frame.saved_number = number_;
        frame.saved_indent = indent_;
        if (list_depth_ > 0) grow_indent();
        ordered_ = tag == Tag::Ol;
        number_ = 0;
        ++list_depth_;
        return;
      case Tag::Li:
        frame.action = Action::Item;
        flush();
        marker_ = ordered_ ? fmt::format("{}. ", ++number_) : "* ";
        return;
      case Tag::Dt:
        frame.action = Action::Term;
        flush();
        frame.marked = open_mark("*");
        return;
      case Tag::Dd:
        frame.action = Action::Indented;
        flush();
        frame.saved_indent = indent_;
        grow_indent();
        return;
      case Tag::Tr:
        frame.action = Action::Row;
        flush();
        first_cell_ = true;
        return;
      case Tag::Td:
      case Tag::Th:
        if (!first_cell_) {
          add_text(" ");
          line_ += " |";
          pending_space_ = true;
        }
        first_cell_ = false;
        return;
      case Tag::Table:
        frame.action = Action::Table;
        block_break(true);
        return;
      case Tag::Blockquote:
        frame.action = Action::Quote;
        block_break(true);
        frame.saved_indent = indent_;
        grow_indent();
        return;
      case Tag::Img:
        if (element.alt && !element.alt->empty()) {
          add_text(" ");
          add_text(*element.alt);
          add_text(" ");
        }
        return;
      default:
        break;
    }
    if (is_block(tag)) {
      frame.action = Action::Block;
      frame.paragraph = tag == Tag::P;
      block_break(frame.paragraph);
    }
  }

  void leave(const Frame& frame) {
    switch (frame.action) {
      case Action::None:
        return;
      case Action::Mark:
        if (frame.marked) close_mark();
        return;
      case Action::Pre:
        --pre_depth_;
        end_pre();
        return;
      case Action::Heading:
      case Action::Table:
        block_break(true);
        return;
      case Action::List:
        --list_depth_;
        flush();
        ordered_ = frame.saved_ordered;
        number_ = frame.saved_number;
        indent_ = frame.saved_indent;
        if (list_depth_ == 0) block_break(true);
        return;
      case Action::Item:
      case Action::Row:
        flush();
        return;
      case Action::Term:
        if (frame.marked) close_mark();
        flush();
        return;
      case Action::Indented:
        flush();
        indent_ = frame.saved_indent;
        return;
      case Action::Quote:
        flush();
        indent_ = frame.saved_indent;
        block_break(true);
        return;
      case Action::Block:
        block_break(frame.paragraph);
        if (!frame.paragraph) flush();
        return;
    }
  }

  // Writes the preformatted text collected since the `pre` opened, line by line.
  void end_pre() {
    std::string_view text = line_;
    if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::size_t start = 0;
    while (start <= text.size()) {
      auto nl = text.find('\n', start);
      out_.append(indent_, ' ');
      out_ += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out_ += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    out_ += '\n';
    line_.clear();
  }

  std::size_t width_;
  std::size_t limit_;
  bool cut_ = false;
  std::string out_;
  std::string line_;
  std::string marker_;
  bool pending_space_ = false;
  std::size_t indent_ = 0;
  int pre_depth_ = 0;
  int list_depth_ = 0;
  bool ordered_ = false;
  int number_ = 0;
  bool first_cell_ = true;
  // Open elements inside a skipped one (their content is not text of the page).
  std::size_t skipping_ = 0;
  std::vector<Frame> frames_;
  struct OpenMark {
    std::string_view text;
    bool written = false;
  };
  std::vector<OpenMark> marks_;
  std::size_t unwritten_marks_ = 0;
};

// ---------------------------------------------------------------------------------------

bool has_class(const html::Element& element, std::string_view name) {
  if (!element.class_list) return false;
  std::string_view v = *element.class_list;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' || v[i] == '\f')) ++i;
    std::size_t j = i;
    while (j < v.size() && !(v[j] == ' ' || v[j] == '\t' || v[j] == '\n' || v[j] == '\r' || v[j] == '\f')) ++j;
    if (j > i && v.substr(i, j - i) == name) return true;
    i = j;
  }
  return false;
}

// The DuckDuckGo results page: each "div.result" in document order (at most `limit`), the
// text and href of its first "a.result__a" and the text of its first "a.result__snippet" or
// "div.result__snippet". A block, its link and its snippet end when the element that opened
// them closes, which the depth of open elements tells.
class ResultsReader final : public html::Sink {
 public:
  explicit ResultsReader(std::size_t limit) : limit_(limit) {}

  bool done() const override { return taken_ >= limit_ && active_ == 0; }

  void open(const html::Element& element) override {
    ++depth_;
    if (element.foreign) return;
    bool is_div = element.tag == Tag::Div;
    bool is_link = element.tag == Tag::A;
    if (is_div && taken_ < limit_ && has_class(element, "result")) {
      blocks_.push_back(Block{depth_});
      ++taken_;
      ++active_;
    }
    bool title = is_link && has_class(element, "result__a");
    bool snippet = (is_link || is_div) && has_class(element, "result__snippet");
    if (!title && !snippet) return;
    for (std::size_t i = blocks_.size() - active_; i < blocks_.size(); ++i) {
      Block& block = blocks_[i];
      if (block.closed) continue;
      if (title && block.title_state == Part::Waiting) {
        block.title_state = Part::Open;
        block.title_depth = depth_;
        block.has_link = true;
        block.href = element.href.value_or("");
      }
      if (snippet && block.snippet_state == Part::Waiting) {
        block.snippet_state = Part::Open;
        block.snippet_depth = depth_;
      }
    }
  }

  void close(Tag) override {
    for (std::size_t i = blocks_.size() - active_; i < blocks_.size(); ++i) {
      Block& block = blocks_[i];
      if (block.closed) continue;
      if (block.title_state == Part::Open && block.title_depth == depth_) block.title_state = Part::Done;
      if (block.snippet_state == Part::Open && block.snippet_depth == depth_) block.snippet_state = Part::Done;
      if (block.depth == depth_) block.closed = true;
    }
    // Blocks close innermost first; the active ones are the last of the list.
    while (active_ > 0 && blocks_[blocks_.size() - active_].closed) --active_;
    --depth_;
  }

  void text(std::string_view text) override {
    for (std::size_t i = blocks_.size() - active_; i < blocks_.size(); ++i) {
      Block& block = blocks_[i];
      if (block.closed) continue;
      if (block.title_state == Part::Open) append_bounded(block.title, text);
      if (block.snippet_state == Part::Open) append_bounded(block.snippet, text);
    }
  }

  std::vector<SearchResult> results() const {
    std::vector<SearchResult> out;
    for (const Block& block : blocks_) {
      if (!block.has_link) continue;
      std::string title = clean_hit_text(block.title);
      std::string url = clean_hit_text(block.href);
      if (title.empty() || url.empty()) continue;
      out.push_back({std::move(title), std::move(url), clean_hit_text(block.snippet)});
    }
    return out;
  }

 private:
  enum class Part : std::uint8_t { Waiting, Open, Done };

  struct Block {
    std::size_t depth = 0;
    bool closed = false;
    Part title_state = Part::Waiting;
    std::size_t title_depth = 0;
    bool has_link = false;
    std::string title;
    std::string href;
    Part snippet_state = Part::Waiting;
    std::size_t snippet_depth = 0;
    std::string snippet;
  };

  static void append_bounded(std::string& out, std::string_view text) {
    if (out.size() >= kMaxHitTextBytes) return;
    out += text.substr(0, kMaxHitTextBytes - out.size());
  }

  std::size_t limit_;
  std::size_t taken_ = 0;
  std::size_t depth_ = 0;
  // The blocks not yet closed are the last `active_` of `blocks_`: a block opens inside
  // every block still open, so they close in reverse order.
  std::size_t active_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace

std::string clean_hit_text(std::string_view text) {
  return trim_unicode(base::without_terminal_controls(base::utf8_prefix(text, kMaxHitTextBytes)));
}

std::string html_to_text(std::string_view page, std::size_t width) {
  TextRenderer renderer(width, kRenderedTextFactor * page.size() + kRenderedTextSlack);
  html::read(page, renderer);
  return base::without_terminal_controls(renderer.finish());
}

std::vector<SearchResult> extract_duckduckgo_results(std::string_view page, std::size_t limit) {
  ResultsReader reader(limit);
  std::string text = decode_utf8_lossy(page);
  html::read(text, reader);
  return reader.results();
}

}  // namespace quorvane::ext::web_tools
