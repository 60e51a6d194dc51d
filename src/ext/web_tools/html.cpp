// HTML over gumbo: the plain-text renderer of fetched pages (blocks on lines of their own,
// paragraphs apart, white space collapsed, lines wrapped at the width, list markers,
// headings marked with "#", table cells apart, emphasis and code decorated) and the hit
// extraction of the DuckDuckGo HTML results page.
#include <gumbo.h>

#include <fmt/format.h>

#include "ext/web_tools/internal.hpp"

namespace quorvane::ext::web_tools {

namespace {

bool is_skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SVG:
      return true;
    default:
      return false;
  }
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML:
      return true;
    default:
      return false;
  }
}

class TextRenderer {
 public:
  explicit TextRenderer(std::size_t width) : width_(width == 0 ? 1 : width) {}

  void render(const GumboNode* node) { visit(node); }

  std::string finish() {
    flush();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    out_ += '\n';
    if (out_ == "\n") out_.clear();
    return std::move(out_);
  }

 private:
  // Adds inline text, collapsing white space.
  void add_text(std::string_view text) {
    for (char c : text) {
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
        pending_space_ = !line_.empty();
      } else {
        if (pending_space_) line_ += ' ';
        pending_space_ = false;
        line_ += c;
      }
    }
  }
  // Adds a decoration: it sticks to the text that follows (or precedes, when closing).
  void add_mark(std::string_view mark, bool opening) {
    if (opening && pending_space_) {
      line_ += ' ';
      pending_space_ = false;
    }
    line_ += mark;
  }

  // Wraps the collected inline text onto lines with the current prefix.
  void flush() {
    if (line_.empty()) return;
    std::string indent(indent_, ' ');
    std::string first = indent + marker_;
    std::string rest = indent + std::string(char_count(marker_), ' ');
    marker_.clear();
    std::string current = first;
    std::size_t current_chars = char_count(current);
    std::size_t prefix_chars = current_chars;
    std::size_t i = 0;
    while (i < line_.size()) {
      std::size_t sp = line_.find(' ', i);
      std::string_view word = std::string_view(line_).substr(i, sp == std::string::npos ? std::string::npos : sp - i);
      std::size_t wc = char_count(word);
      if (current_chars > prefix_chars && current_chars + 1 + wc > width_) {
        out_ += current + "\n";
        current = rest;
        current_chars = prefix_chars = char_count(rest);
      }
      if (current_chars > prefix_chars) {
        current += ' ';
        ++current_chars;
      }
      current += word;
      current_chars += wc;
      if (sp == std::string::npos) break;
      i = sp + 1;
    }
    out_ += current + "\n";
    line_.clear();
    pending_space_ = false;
  }

  void block_break(bool blank) {
    flush();
    if (out_.empty()) return;
    if (blank) {
      if (!out_.ends_with("\n\n")) out_ += '\n';
    }
  }

  void visit_children(const GumboNode* node) {
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) visit(static_cast<const GumboNode*>(children.data[i]));
  }

  void visit(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (pre_depth_ > 0) {
          line_ += node->v.text.text;
        } else {
          add_text(node->v.text.text);
        }
        return;
      case GUMBO_NODE_DOCUMENT: {
        const GumboVector& children = node->v.document.children;
        for (unsigned i = 0; i < children.length; ++i) visit(static_cast<const GumboNode*>(children.data[i]));
        return;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
      default:
        return;
    }
    GumboTag tag = node->v.element.tag;
    if (is_skipped(tag)) return;
    switch (tag) {
      case GUMBO_TAG_BR:
        if (pre_depth_ > 0) {
          line_ += '\n';
        } else {
          flush();
          if (out_.empty()) out_ += '\n';
        }
        return;
      case GUMBO_TAG_HR:
        block_break(true);
        out_ += std::string(std::min<std::size_t>(width_, 40), '-') + "\n\n";
        return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        if (tag == GUMBO_TAG_I) break;
        add_mark("*", true);
        visit_children(node);
        add_mark("*", false);
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        add_mark("**", true);
        visit_children(node);
        add_mark("**", false);
        return;
      case GUMBO_TAG_CODE:
        if (pre_depth_ > 0) break;
        add_mark("`", true);
        visit_children(node);
        add_mark("`", false);
        return;
      case GUMBO_TAG_PRE: {
        block_break(true);
        ++pre_depth_;
        visit_children(node);
        --pre_depth_;
        std::string text = std::move(line_);
        line_.clear();
        if (!text.empty() && text.front() == '\n') text.erase(0, 1);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        std::string indent(indent_, ' ');
        std::size_t start = 0;
        while (start <= text.size()) {
          auto nl = text.find('\n', start);
          out_ += indent + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        out_ += '\n';
        return;
      }
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        block_break(true);
        int level = 1 + static_cast<int>(tag - GUMBO_TAG_H1);
        marker_ = std::string(level, '#') + " ";
        visit_children(node);
        block_break(true);
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL: {
        block_break(list_depth_ == 0);
        bool saved_ordered = ordered_;
        int saved_number = number_;
        std::size_t saved_indent = indent_;
        if (list_depth_ > 0) indent_ += 2;
        ordered_ = tag == GUMBO_TAG_OL;
        number_ = 0;
        ++list_depth_;
        visit_children(node);
        --list_depth_;
        flush();
        ordered_ = saved_ordered;
        number_ = saved_number;
        indent_ = saved_indent;
        if (list_depth_ == 0) block_break(true);
        return;
      }
      case GUMBO_TAG_LI:
        flush();
        marker_ = ordered_ ? fmt::format("{}. ", ++number_) : "* ";
        visit_children(node);
        flush();
        return;
      case GUMBO_TAG_DT:
        flush();
        add_mark("*", true);
        visit_children(node);
        add_mark("*", false);
        flush();
        return;
      case GUMBO_TAG_DD: {
        flush();
        std::size_t saved = indent_;
        indent_ += 2;
        visit_children(node);
        flush();
        indent_ = saved;
        return;
      }
      case GUMBO_TAG_TR:
        flush();
        first_cell_ = true;
        visit_children(node);
        flush();
        return;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (!first_cell_) {
          add_text(" ");
          line_ += " |";
          pending_space_ = true;
        }
        first_cell_ = false;
        visit_children(node);
        return;
      case GUMBO_TAG_TABLE:
        block_break(true);
        visit_children(node);
        block_break(true);
        return;
      case GUMBO_TAG_BLOCKQUOTE: {
        block_break(true);
        std::size_t saved = indent_;
        indent_ += 2;
        visit_children(node);
        flush();
        indent_ = saved;
        block_break(true);
        return;
      }
      case GUMBO_TAG_IMG: {
        const GumboAttribute* alt = gumbo_get_attribute(&node->v.element.attributes, "alt");
        if (alt && *alt->value) {
          add_text(" ");
          add_text(alt->value);
          add_text(" ");
        }
        return;
      }
      default:
        break;
    }
    if (is_block(tag)) {
      bool paragraph = tag == GUMBO_TAG_P;
      block_break(paragraph);
      visit_children(node);
      block_break(paragraph);
      if (!paragraph) flush();
      return;
    }
    visit_children(node);
  }

  std::size_t width_;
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
};

// ---------------------------------------------------------------------------------------

bool has_class(const GumboNode* node, std::string_view name) {
  const GumboAttribute* cls = gumbo_get_attribute(&node->v.element.attributes, "class");
  if (!cls) return false;
  std::string_view v(cls->value);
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

bool is_element(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT; }

template <class F>
void for_each_element(const GumboNode* node, F&& f) {
  if (!is_element(node) && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (is_element(child) || child->type == GUMBO_NODE_TEMPLATE) {
      if (!f(child)) return;
      for_each_element(child, f);
    }
  }
}

// The first descendant for which `match` holds (document order), or null.
template <class M>
const GumboNode* find_first(const GumboNode* root, M match) {
  const GumboNode* found = nullptr;
  std::function<void(const GumboNode*)> walk = [&](const GumboNode* n) {
    const GumboVector& children = n->v.element.children;
    for (unsigned i = 0; i < children.length && !found; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (!is_element(child)) continue;
      if (match(child)) {
        found = child;
        return;
      }
      walk(child);
    }
  };
  walk(root);
  return found;
}

void collect_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (!is_element(node)) return;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) collect_text(static_cast<const GumboNode*>(children.data[i]), out);
}

}  // namespace

std::string html_to_text(std::string_view html, std::size_t width) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  TextRenderer renderer(width);
  renderer.render(output->document);
  std::string text = renderer.finish();
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return text;
}

std::vector<SearchResult> extract_duckduckgo_results(std::string_view html, std::size_t limit) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::vector<const GumboNode*> blocks;
  for_each_element(output->document, [&](const GumboNode* n) {
    if (blocks.size() >= limit) return false;
    if (n->v.element.tag == GUMBO_TAG_DIV && has_class(n, "result")) blocks.push_back(n);
    return true;
  });
  std::vector<SearchResult> results;
  for (const GumboNode* block : blocks) {
    const GumboNode* link =
        find_first(block, [](const GumboNode* n) { return n->v.element.tag == GUMBO_TAG_A && has_class(n, "result__a"); });
    if (!link) continue;
    std::string title;
    collect_text(link, title);
    title = trim_unicode(title);
    const GumboAttribute* href = gumbo_get_attribute(&link->v.element.attributes, "href");
    std::string url = href ? trim_unicode(href->value) : std::string();
    if (title.empty() || url.empty()) continue;
    const GumboNode* snippet_node = find_first(block, [](const GumboNode* n) {
      return (n->v.element.tag == GUMBO_TAG_A || n->v.element.tag == GUMBO_TAG_DIV) && has_class(n, "result__snippet");
    });
    std::string snippet;
    if (snippet_node) collect_text(snippet_node, snippet);
    results.push_back({std::move(title), std::move(url), trim_unicode(snippet)});
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return results;
}

}  // namespace quorvane::ext::web_tools
