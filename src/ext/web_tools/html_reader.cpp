// The HTML reader: a tokenizer over the page and a builder of open elements that emits events
// to a sink. Scope questions ("is a p open in button scope?", "which li closes?") are answered
// from indexes each stack entry keeps (the nearest boundary of each scope below it, the
// previous open element of its name), so no token walks the stack.
#include "ext/web_tools/html_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/utf8.hpp"

namespace quorvane::ext::web_tools::html {

namespace {

// What the builder needs to know of a tag.
enum TagFlag : std::uint16_t {
  // Outside svg and math such a tag is reported as an open followed at once by a close and takes
  // no place on the stack, so no end tag is awaited for it.
  kVoid = 1 << 0,
  kSpecial = 1 << 1,
  kFormatting = 1 << 2,
  // The start tag first closes a p that is open in button scope, as `<p>a<div>` does.
  kClosesP = 1 << 3,
  kScopeBoundary = 1 << 4,  // ends "in scope" searches
  kBreaksForeign = 1 << 5,  // a start tag that leaves svg or math
  kHeadContent = 1 << 6,    // may stand in the head
};

// How the text after a start tag is read up to its end tag.
enum class TextMode : std::uint8_t { Data, Raw, Escapable, Plain };

// One row of the tag table. `mode` defaults to Data, so only elements whose content is not markup
// name another one.
struct TagInfo {
  std::string_view name;
  Tag tag;
  std::uint16_t flags;
  TextMode mode = TextMode::Data;
};

constexpr std::uint16_t kSp = kSpecial;
constexpr std::uint16_t kBlock = kSpecial | kClosesP;

// Every known tag with its properties (kept in the order of `Tag`).
constexpr TagInfo kTagInfo[] = {
    {"", Tag::Other, 0},
    {"a", Tag::A, kFormatting},
    {"address", Tag::Address, kBlock},
    {"applet", Tag::Applet, kSp | kScopeBoundary},
    {"area", Tag::Area, kSp | kVoid},
    {"article", Tag::Article, kBlock},
    {"aside", Tag::Aside, kBlock},
    {"b", Tag::B, kFormatting | kBreaksForeign},
    {"base", Tag::Base, kSp | kVoid | kHeadContent},
    {"basefont", Tag::Basefont, kSp | kVoid | kHeadContent},
    {"bgsound", Tag::Bgsound, kSp | kVoid | kHeadContent},
    {"big", Tag::Big, kFormatting | kBreaksForeign},
    {"blockquote", Tag::Blockquote, kBlock | kBreaksForeign},
    {"body", Tag::Body, kSp | kBreaksForeign},
    {"br", Tag::Br, kSp | kVoid | kBreaksForeign},
    {"button", Tag::Button, kSp},
    {"caption", Tag::Caption, kSp | kScopeBoundary},
    {"center", Tag::Center, kBlock | kBreaksForeign},
    {"code", Tag::Code, kFormatting | kBreaksForeign},
    {"col", Tag::Col, kSp | kVoid},
    {"colgroup", Tag::Colgroup, kSp},
    {"dd", Tag::Dd, kSp | kBreaksForeign},
    {"details", Tag::Details, kBlock},
    {"dialog", Tag::Dialog, kBlock},
    {"dir", Tag::Dir, kBlock},
    {"div", Tag::Div, kBlock | kBreaksForeign},
    {"dl", Tag::Dl, kBlock | kBreaksForeign},
    {"dt", Tag::Dt, kSp | kBreaksForeign},
    {"em", Tag::Em, kFormatting | kBreaksForeign},
    {"embed", Tag::Embed, kSp | kVoid | kBreaksForeign},
    {"fieldset", Tag::Fieldset, kBlock},
    {"figcaption", Tag::Figcaption, kBlock},
    {"figure", Tag::Figure, kBlock},
    {"font", Tag::Font, kFormatting},
    {"footer", Tag::Footer, kBlock},
    {"form", Tag::Form, kBlock},
    {"frame", Tag::Frame, kSp | kVoid},
    {"frameset", Tag::Frameset, kSp},
    {"h1", Tag::H1, kBlock | kBreaksForeign},
    {"h2", Tag::H2, kBlock | kBreaksForeign},
    {"h3", Tag::H3, kBlock | kBreaksForeign},
    {"h4", Tag::H4, kBlock | kBreaksForeign},
    {"h5", Tag::H5, kBlock | kBreaksForeign},
    {"h6", Tag::H6, kBlock | kBreaksForeign},
    {"head", Tag::Head, kSp | kBreaksForeign | kHeadContent},
    {"header", Tag::Header, kBlock},
    {"hgroup", Tag::Hgroup, kBlock},
    {"hr", Tag::Hr, kBlock | kVoid | kBreaksForeign},
    {"html", Tag::Html, kSp | kScopeBoundary},
    {"i", Tag::I, kFormatting | kBreaksForeign},
    {"iframe", Tag::Iframe, kSp, TextMode::Raw},
    {"image", Tag::Image, kSp | kVoid},
    {"img", Tag::Img, kSp | kVoid | kBreaksForeign},
    {"input", Tag::Input, kSp | kVoid},
    {"keygen", Tag::Keygen, kSp | kVoid},
    {"li", Tag::Li, kSp | kBreaksForeign},
    {"link", Tag::Link, kSp | kVoid | kHeadContent},
    {"listing", Tag::Listing, kBlock | kBreaksForeign},
    {"main", Tag::Main, kBlock},
    {"marquee", Tag::Marquee, kSp | kScopeBoundary},
    {"math", Tag::Math, 0},
    {"menu", Tag::Menu, kBlock | kBreaksForeign},
    {"meta", Tag::Meta, kSp | kVoid | kBreaksForeign | kHeadContent},
    {"nav", Tag::Nav, kBlock},
    {"nobr", Tag::Nobr, kFormatting | kBreaksForeign},
    {"noembed", Tag::Noembed, kSp, TextMode::Raw},
    {"noframes", Tag::Noframes, kSp | kHeadContent, TextMode::Raw},
    {"noscript", Tag::Noscript, kSp | kHeadContent},
    {"object", Tag::Object, kSp | kScopeBoundary},
    {"ol", Tag::Ol, kBlock | kBreaksForeign},
    {"optgroup", Tag::Optgroup, 0},
    {"option", Tag::Option, 0},
    {"p", Tag::P, kBlock | kBreaksForeign},
    {"param", Tag::Param, kSp | kVoid},
    {"plaintext", Tag::Plaintext, kBlock, TextMode::Plain},
    {"pre", Tag::Pre, kBlock | kBreaksForeign},
    {"ruby", Tag::Ruby, kBreaksForeign},
    {"s", Tag::S, kFormatting | kBreaksForeign},
    {"script", Tag::Script, kSp | kHeadContent, TextMode::Raw},
    {"search", Tag::Search, kBlock},
    {"section", Tag::Section, kBlock},
    {"select", Tag::Select, kSp},
    {"small", Tag::Small, kFormatting | kBreaksForeign},
    {"source", Tag::Source, kSp | kVoid},
    {"span", Tag::Span, kBreaksForeign},
    {"strike", Tag::Strike, kFormatting | kBreaksForeign},
    {"strong", Tag::Strong, kFormatting | kBreaksForeign},
    {"style", Tag::Style, kSp | kHeadContent, TextMode::Raw},
    {"sub", Tag::Sub, kBreaksForeign},
    {"summary", Tag::Summary, kBlock},
    {"sup", Tag::Sup, kBreaksForeign},
    {"svg", Tag::Svg, 0},
    {"table", Tag::Table, kBlock | kScopeBoundary | kBreaksForeign},
    {"tbody", Tag::Tbody, kSp},
    {"td", Tag::Td, kSp | kScopeBoundary},
    {"template", Tag::Template, kSp | kScopeBoundary | kHeadContent},
    {"textarea", Tag::Textarea, kSp, TextMode::Escapable},
    {"tfoot", Tag::Tfoot, kSp},
    {"th", Tag::Th, kSp | kScopeBoundary},
    {"thead", Tag::Thead, kSp},
    {"title", Tag::Title, kSp | kHeadContent, TextMode::Escapable},
    {"tr", Tag::Tr, kSp},
    {"track", Tag::Track, kSp | kVoid},
    {"tt", Tag::Tt, kFormatting | kBreaksForeign},
    {"u", Tag::U, kFormatting | kBreaksForeign},
    {"ul", Tag::Ul, kBlock | kBreaksForeign},
    {"var", Tag::Var, kBreaksForeign},
    {"wbr", Tag::Wbr, kSp | kVoid},
    {"xmp", Tag::Xmp, kBlock, TextMode::Raw},
};
// info_of indexes the table by the numeric value of the tag. These checks stop the build when a
// tag is added to the enum without its row, or when a row stands in the wrong place.
static_assert(std::size(kTagInfo) == static_cast<std::size_t>(Tag::Count));
static_assert([] {
  for (std::size_t i = 0; i < std::size(kTagInfo); ++i) {
    if (kTagInfo[i].tag != static_cast<Tag>(i)) return false;
  }
  return true;
}(), "kTagInfo is in the order of Tag");

const TagInfo& info_of(Tag tag) { return kTagInfo[static_cast<std::size_t>(tag)]; }

// The known tags by first letter (names are lower case), for a short scan.
struct TagsByLetter {
  std::array<std::vector<const TagInfo*>, 26> lists;
};

// Built on first use and kept for the life of the program; the pointers stay valid because
// kTagInfo is static. The loop starts at 1 because row 0 (Tag::Other) has an empty name and so no
// first letter to index by.
const TagsByLetter& tags_by_letter() {
  static const TagsByLetter table = [] {
    TagsByLetter t;
    for (std::size_t i = 1; i < std::size(kTagInfo); ++i) t.lists[kTagInfo[i].name[0] - 'a'].push_back(&kTagInfo[i]);
    return t;
  }();
  return table;
}

// Expects a name already in lower case, as read_tag makes it. Anything else gives Tag::Other,
// including names that do not start with a letter, which the first check keeps from indexing
// outside the 26 lists.
Tag tag_named(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return Tag::Other;
  for (const TagInfo* info : tags_by_letter().lists[name[0] - 'a']) {
    if (info->name.size() == name.size() && std::memcmp(info->name.data(), name.data(), name.size()) == 0) return info->tag;
  }
  return Tag::Other;
}

// Relies on H1 to H6 standing next to each other in the Tag enum.
bool is_heading(Tag tag) { return tag >= Tag::H1 && tag <= Tag::H6; }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool all_space(std::string_view text) {
  for (char c : text) {
    if (!is_html_space(c)) return false;
  }
  return true;
}

// Whether `text` at `at` begins with `word`, ASCII letters compared without case.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  // The min keeps the subtraction from wrapping when `at` lies past the end; the remaining length
  // is then 0. Only the text is lowered, so `word` must be given in lower case.
  if (text.size() - std::min(at, text.size()) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower_ascii(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Code points 0x80-0x9F of a numeric reference, read as windows-1252 (0: kept as is).
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Distinct names of unknown elements that get an id of their own; later ones share one, so
// a page of made-up names cannot grow the name table without bound.
constexpr std::size_t kMaxOtherNames = 4096;

// Lower than every stack index, which the comparisons rely on: as a limit it lets any open element
// pass, and in std::max it loses to any real index.
constexpr std::int32_t kNone = -1;

// One open element with the indexes that answer scope questions in constant time: for each
// kind of boundary, the index of the nearest one at or below this entry.
struct OpenElement {
  // Identifies the element's name. It differs from `tag` for unknown names, which all have
  // Tag::Other but mostly ids of their own, and for foreign elements, whose tag is replaced while
  // the id stays.
  std::uint32_t id = 0;
  Tag tag = Tag::Other;
  bool foreign = false;
  bool integration = false;  // svg foreignObject/desc/title, MathML text: HTML inside
  // Links the open elements of one id into a chain from the top down. `last_` holds its head, and
  // pop restores the head from here.
  std::int32_t previous_same = kNone;
  std::int32_t scope = kNone;
  std::int32_t button_scope = kNone;
  std::int32_t list_scope = kNone;
  std::int32_t table_scope = kNone;
  std::int32_t special = kNone;
  std::int32_t list_item_stop = kNone;  // special, but not address, div or p
  std::int32_t html = kNone;            // not foreign
};

// One tag as read, with the few attributes the sinks use.
struct TagToken {
  bool end = false;
  bool self_closing = false;
  std::string name;
  Tag tag = Tag::Other;
  bool has_alt = false, has_class = false, has_href = false, has_font_attribute = false;
  std::string alt, class_list, href;

  // Leaves the old strings in place so that their memory is reused. The `has_` flags say whether a
  // string belongs to the current tag, so none may be read without its flag.
  void reset(bool is_end) {
    end = is_end;
    self_closing = false;
    has_alt = has_class = has_href = has_font_attribute = false;
  }
};

// Turns the page into balanced open, text and close events in one pass. The tokenizer half moves
// `pos_` and fills `token_`; the tree half applies start_tag or end_tag to the stack, and push and
// pop tell the sink. A start tag may set `mode_`, which decides how run reads what follows.
class Reader {
 public:
  Reader(std::string_view page, Sink& sink) : s_(page), sink_(sink) {
    stack_.reserve(64);
    // One slot more than there are known tags: the last one, at index Tag::Count, is the id shared
    // by unknown names beyond the table's bound. The first unknown name therefore gets the id
    // Tag::Count + 1.
    last_.assign(static_cast<std::size_t>(Tag::Count) + 1, kNone);
    flattened_.assign(last_.size(), 0);
  }

  // Each round reads a stretch of text and the markup after it, or the content of one raw-text
  // element. The sink's `done` is asked only between rounds. Elements still open at the end, or
  // when the sink stops early, are closed by the last loop, so every open gets its close.
  void run() {
    const std::size_t n = s_.size();
    while (pos_ < n && !sink_.done()) {
      if (mode_ != TextMode::Data) {
        read_raw_text();
        continue;
      }
      std::size_t start = pos_;
      std::size_t lt = find_markup(pos_);
      if (lt > start) on_text(decode(start, lt, true, false));
      pos_ = lt;
      if (pos_ < n) read_markup();
    }
    while (!stack_.empty()) pop();
  }

 private:
  // ---- tokenizer -------------------------------------------------------------------

  // The next "<" that begins markup (a tag, an end tag, a comment or a declaration), or the
  // end; every other "<" is text.
  std::size_t find_markup(std::size_t from) const {
    const std::size_t n = s_.size();
    while (from < n) {
      const void* hit = std::memchr(s_.data() + from, '<', n - from);
      if (!hit) return n;
      std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
      // A "<" as the very last character has nothing after it and stays text. This also guarantees
      // read_markup a character at `pos_ + 1`.
      if (lt + 1 >= n) return n;
      char c = s_[lt + 1];
      if (is_ascii_alpha(c) || c == '/' || c == '!' || c == '?') return lt;
      from = lt + 1;
    }
    return n;
  }

  // Without a closing character the rest of the page is consumed, so an unfinished declaration
  // swallows everything after it.
  void skip_past(char c, std::size_t from) {
    const std::size_t n = s_.size();
    const void* hit = from < n ? std::memchr(s_.data() + from, c, n - from) : nullptr;
    pos_ = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data()) + 1 : n;
  }

  void read_markup() {
    // The line feed dropped after `pre` or `textarea` must follow the start tag directly, so any
    // markup in between cancels it. This has to happen before the tag is read, since start_tag may
    // set the flag again.
    drop_line_feed_ = false;
    const std::size_t n = s_.size();
    char c = s_[pos_ + 1];
    if (c == '!') return read_declaration(pos_ + 2);
    if (c == '?') return skip_past('>', pos_ + 2);
    if (c == '/') {
      if (pos_ + 2 >= n) {
        on_text("</");
        pos_ = n;
        return;
      }
      // After "</" a letter begins an end tag, "</>" disappears, and anything else, such as "</3
      // >", is skipped as a comment up to the next ">".
      char d = s_[pos_ + 2];
      if (is_ascii_alpha(d)) return read_tag(pos_ + 2, true);
      if (d == '>') {
        pos_ += 3;
        return;
      }
      return skip_past('>', pos_ + 2);
    }
    read_tag(pos_ + 1, false);
  }

  void read_declaration(std::size_t at) {
    if (s_.substr(at, 2) == "--") return read_comment(at + 2);
    if (starts_with_nocase(s_, at, "doctype")) return skip_past('>', at);
    // A CDATA section holds text only inside svg or math; elsewhere it falls through and is
    // skipped to the first ">". Its content is decoded without character references, so "&amp;"
    // stays as written.
    if (s_.substr(at, 7) == "[CDATA[" && in_foreign()) {
      std::size_t start = at + 7;
      std::size_t end = s_.find("]]>", start);
      if (end == std::string_view::npos) end = s_.size();
      on_text(decode(start, end, false, false));
      // An unclosed section has `end` at the end of the page, and adding the three characters of
      // "]]>" would go past it.
      pos_ = std::min(s_.size(), end + 3);
      return;
    }
    skip_past('>', at);
  }

  void read_comment(std::size_t at) {
    const std::size_t n = s_.size();
    // `at` is just after "<!--", so this is "<!-->", and the next case is "<!--->". Both are
    // complete, empty comments, although the search below would not find their end.
    if (at < n && s_[at] == '>') {
      pos_ = at + 1;
      return;
    }
    if (at + 1 < n && s_[at] == '-' && s_[at + 1] == '>') {
      pos_ = at + 2;
      return;
    }
    while (true) {
      std::size_t dashes = s_.find("--", at);
      if (dashes == std::string_view::npos) {
        pos_ = n;
        return;
      }
      // Takes in extra dashes, so "--->" ends a comment as well. In "a--b-->" the first pair is
      // followed by "b", the search goes on from there, and the second pair is followed by ">".
      // Going on from `j` means no character is scanned twice.
      std::size_t j = dashes + 2;
      while (j < n && s_[j] == '-') ++j;
      if (j < n && s_[j] == '>') {
        pos_ = j + 1;
        return;
      }
      if (j + 1 < n && s_[j] == '!' && s_[j + 1] == '>') {
        pos_ = j + 2;
        return;
      }
      if (j >= n) {
        pos_ = n;
        return;
      }
      at = j;
    }
  }

  // Reads a tag from its name at `at`; a tag cut by the end of the page is dropped.
  void read_tag(std::size_t at, bool end) {
    const std::size_t n = s_.size();
    token_.reset(end);
    std::size_t i = at;
    token_.name.clear();
    // The name runs to a space, "/" or ">", so characters such as ":" or "-" belong to it:
    // "my-tag" is one unknown name.
    while (i < n && !is_html_space(s_[i]) && s_[i] != '/' && s_[i] != '>') {
      char c = s_[i++];
      if (c == '\0') {
        token_.name += base::kReplacementCharacter;
      } else {
        token_.name += lower_ascii(c);
      }
    }
    while (true) {
      while (i < n && is_html_space(s_[i])) ++i;
      if (i >= n) {
        pos_ = n;
        return;
      }
      char c = s_[i];
      if (c == '>') {
        ++i;
        break;
      }
      // A "/" counts as self-closing only directly before ">"; anywhere else between attributes it
      // is skipped.
      if (c == '/') {
        ++i;
        if (i < n && s_[i] == '>') {
          token_.self_closing = true;
          ++i;
          break;
        }
        continue;
      }
      // An attribute: its name (a leading "=" belongs to it), then maybe "=" and a value.
      std::size_t name_start = i++;
      while (i < n && !is_html_space(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') ++i;
      std::string_view name = s_.substr(name_start, i - name_start);
      while (i < n && is_html_space(s_[i])) ++i;
      // Equal bounds are an empty value. They stay so for an attribute without "=", and for "="
      // followed directly by ">".
      std::size_t value_start = i, value_end = i;
      if (i < n && s_[i] == '=') {
        ++i;
        while (i < n && is_html_space(s_[i])) ++i;
        if (i >= n) {
          pos_ = n;
          return;
        }
        // A quoted value may contain ">" and spaces, so only the same quote ends it. When that
        // quote is missing, the tag and the rest of the page are dropped.
        if (s_[i] == '"' || s_[i] == '\'') {
          char quote = s_[i++];
          const void* close = std::memchr(s_.data() + i, quote, n - i);
          if (!close) {
            pos_ = n;
            return;
          }
          value_start = i;
          value_end = static_cast<std::size_t>(static_cast<const char*>(close) - s_.data());
          i = value_end + 1;
        } else if (s_[i] != '>') {
          // An unquoted value does not stop at "/": `href=/a/b/` keeps its last slash, and in `<a
          // href=x/>` the value is "x/" and the tag is not self-closing.
          value_start = i;
          while (i < n && !is_html_space(s_[i]) && s_[i] != '>') ++i;
          value_end = i;
        }
      }
      if (!end) keep_attribute(name, value_start, value_end);
    }
    // Set before the handlers run, because a start tag that switches `mode_` expects the raw text
    // to begin here.
    pos_ = i;
    token_.tag = tag_named(token_.name);
    if (token_.tag == Tag::Image) token_.tag = Tag::Img;
    if (end) {
      end_tag();
    } else {
      start_tag();
    }
  }

  void keep_attribute(std::string_view name, std::size_t value_start, std::size_t value_end) {
    // The longest names looked for, "class" and "color", have five letters, so longer ones are
    // passed over without a comparison.
    if (name.size() > 5) return;
    auto is = [&](std::string_view word) { return name.size() == word.size() && starts_with_nocase(name, 0, word); };
    auto keep = [&](bool& has, std::string& value) {
      // The first of several attributes with the same name wins; later ones are not even decoded.
      if (has) return;
      has = true;
      // The decoded view may point into `attribute_buffer_`, which the next attribute overwrites,
      // so the value is copied into the token.
      value.assign(decode(value_start, value_end, true, true));
    };
    if (is("alt")) {
      keep(token_.has_alt, token_.alt);
    } else if (is("class")) {
      keep(token_.has_class, token_.class_list);
    } else if (is("href")) {
      keep(token_.has_href, token_.href);
    } else if (is("color") || is("face") || is("size")) {
      token_.has_font_attribute = true;
    }
  }

  // Reads the text of a raw-text element up to its end tag (which is read as markup next).
  void read_raw_text() {
    const std::size_t n = s_.size();
    std::size_t start = pos_;
    std::size_t end = n;
    // Plain text has no end tag and runs to the end of the page.
    if (mode_ != TextMode::Plain) {
      std::size_t from = start;
      while (from < n) {
        const void* hit = std::memchr(s_.data() + from, '<', n - from);
        if (!hit) break;
        std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
        // The index of the character after the name. With "</script>" at 10 it is 18, where the
        // ">" stands. "</scripts>" has an "s" there and stays part of the script, as does an end
        // tag cut off by the end of the page.
        std::size_t after = lt + 2 + raw_end_name_.size();
        if (lt + 1 < n && s_[lt + 1] == '/' && starts_with_nocase(s_, lt + 2, raw_end_name_) && after < n &&
            (is_html_space(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
          end = lt;
          break;
        }
        from = lt + 1;
      }
    }
    // Has to be read before `mode_` is reset. The reset also guarantees progress: for an empty
    // element `pos_` does not move, but the next round reads its end tag as markup.
    bool references = mode_ == TextMode::Escapable;
    mode_ = TextMode::Data;
    if (end > start) on_text(decode(start, end, references, false));
    pos_ = end;
  }

  // The text of [start, end): character references decoded when `references`, line ends
  // made "\n", NUL dropped (in attribute values made U+FFFD).
  std::string_view decode(std::size_t start, std::size_t end, bool references, bool attribute) {
    auto stops = [&](char c) { return (c == '&' && references) || c == '\r' || c == '\0'; };
    std::size_t i = start;
    while (i < end && !stops(s_[i])) ++i;
    // Text with nothing to change is returned as a view of the page, without a copy. Otherwise the
    // view points into a buffer and holds only until the next decode that uses the same one.
    if (i == end) return s_.substr(start, end - start);
    std::string& out = attribute ? attribute_buffer_ : text_buffer_;
    out.assign(s_.data() + start, i - start);
    while (i < end) {
      char c = s_[i];
      if (c == '&' && references) {
        i = read_reference(i, end, attribute, out);
      } else if (c == '\r') {
        out += '\n';
        // "\r\n" counts as one line end and takes two characters; a lone "\r" takes one.
        i += i + 1 < end && s_[i + 1] == '\n' ? 2 : 1;
      } else if (c == '\0') {
        if (attribute) out += base::kReplacementCharacter;
        ++i;
      } else {
        std::size_t run = i + 1;
        while (run < end && !stops(s_[run])) ++run;
        out.append(s_.data() + i, run - i);
        i = run;
      }
    }
    return out;
  }

  // Decodes the character reference at `at` ("&") into `out`; gives the index after it.
  std::size_t read_reference(std::size_t at, std::size_t end, bool attribute, std::string& out) {
    std::size_t j = at + 1;
    if (j < end && s_[j] == '#') {
      std::size_t k = j + 1;
      bool hex = k < end && (s_[k] == 'x' || s_[k] == 'X');
      if (hex) ++k;
      std::size_t digits = k;
      std::uint32_t value = 0;
      while (k < end) {
        char c = s_[k];
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
          d = static_cast<std::uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
          break;
        }
        // Capped just above the last code point, so a long run of digits cannot overflow 32 bits:
        // 0x110000 * 16 + 15 still fits. A capped value can only stay capped, and the range check
        // below turns it into U+FFFD.
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
        ++k;
      }
      // "&#" or "&#x" without digits is no reference. Only the "&" is written and reading goes on
      // right after it, so the "#" follows as ordinary text.
      if (k == digits) {
        out += '&';
        return at + 1;
      }
      if (k < end && s_[k] == ';') ++k;
      char32_t cp = value;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
      } else if (cp >= 0x80 && cp <= 0x9F && kWindows1252[cp - 0x80] != 0) {
        // `&#128;` has the value 0x80, so entry 0 applies and the result is U+20AC, the euro sign.
        cp = kWindows1252[cp - 0x80];
      }
      base::utf8_append(out, cp);
      return k;
    }
    std::size_t k = j;
    while (k < end && k - j < 32 && is_ascii_alnum(s_[k])) ++k;
    if (k == j) {
      out += '&';
      return at + 1;
    }
    if (k < end && s_[k] == ';') {
      // The name is looked up together with its ";" first, so a full name takes precedence over a
      // shorter legacy name it begins with.
      if (auto text = named_reference(s_.substr(j, k + 1 - j))) {
        out += *text;
        return k + 1;
      }
    }
    // The legacy names without ";" are at most six letters; the longest one that fits wins.
    for (std::size_t len = std::min<std::size_t>(6, k - j); len >= 2; --len) {
      // For "&notit;" the name has five characters, so "notit", "noti" and "not" are tried in
      // turn. The last one matches, and "it;" is left to be read as text.
      auto text = named_reference(s_.substr(j, len));
      if (!text) continue;
      std::size_t after = j + len;
      // In an attribute such as `href="?a=1&copy=2"` the "&copy" is followed by "=", so it is part
      // of a query string and stays as it is.
      if (attribute && after < end && (s_[after] == '=' || is_ascii_alnum(s_[after]))) break;
      out += *text;
      return after;
    }
    out += '&';
    return at + 1;
  }

  // ---- tree of open elements -------------------------------------------------------

  const OpenElement* top() const { return stack_.empty() ? nullptr : &stack_.back(); }
  Tag top_tag() const { return stack_.empty() ? Tag::Other : stack_.back().tag; }
  // Looks at the current node only. Inside an integration element such as foreignObject the
  // content is read as HTML again, although svg is still open below.
  bool in_foreign() const { return !stack_.empty() && stack_.back().foreign && !stack_.back().integration; }
  bool head_is_current() const { return top_tag() == Tag::Head && !stack_.back().foreign; }

  // The index of the nearest boundary of a scope kind below the current node.
  std::int32_t boundary(std::int32_t OpenElement::*field) const { return stack_.empty() ? kNone : stack_.back().*field; }

  // The index of the top-most open element of `id`, when it lies at or above `limit`.
  std::int32_t open_above(std::uint32_t id, std::int32_t limit) const {
    // `last_` holds the highest index of this id, so when that one lies below the limit, all
    // others do too and no walk is needed.
    std::int32_t at = last_[id];
    return at != kNone && at >= limit ? at : kNone;
  }

  std::uint32_t id_of(const TagToken& token) {
    if (token.tag != Tag::Other) return static_cast<std::uint32_t>(token.tag);
    auto it = other_ids_.find(token.name);
    if (it != other_ids_.end()) return it->second;
    // Every name beyond the table's bound shares the id just past the known tags.
    if (other_ids_.size() >= kMaxOtherNames) return static_cast<std::uint32_t>(Tag::Count);
    // Ids are indexes into `last_` and `flattened_`, so the next free id is their size, and both
    // must grow together.
    auto id = static_cast<std::uint32_t>(last_.size());
    other_ids_.emplace(token.name, id);
    last_.push_back(kNone);
    flattened_.push_back(0);
    return id;
  }

  // Tells the sink of an element; `attributes`: those of the current token are its own.
  void emit_open(Tag tag, std::string_view name, bool foreign, bool attributes) {
    Element element;
    element.tag = tag;
    element.name = name;
    element.foreign = foreign;
    // An implied element takes no attributes: for `<table><td class=x>` the implied tbody and tr
    // must not show the class of the td.
    if (attributes && token_.has_alt) element.alt = token_.alt;
    if (attributes && token_.has_class) element.class_list = token_.class_list;
    if (attributes && token_.has_href) element.href = token_.href;
    sink_.open(element);
  }

  // Opens an element: the current token's, or one the builder implies (`implied`). Beyond the
  // depth bound it is flattened (false), unless `always` (raw-text elements, which hold no
  // elements of their own).
  bool push(Tag tag, std::uint32_t id, bool foreign, std::string_view name, bool implied, bool always) {
    // Foreign elements lose their tag so that an svg `title` or `a` is not handled as the HTML
    // one. The id still follows the name, which lets the end tag find its element.
    if (foreign && tag != Tag::Svg && tag != Tag::Math) tag = Tag::Other;
    if (stack_.size() >= kMaxOpenElements && !always) {
      // The element gets no event and its content goes to the element around it. The count lets
      // end_tag swallow the matching end tag, which would otherwise close an outer element of the
      // same name.
      ++flattened_[id];
      return false;
    }
    const auto index = static_cast<std::int32_t>(stack_.size());
    const OpenElement* below = top();
    OpenElement e;
    e.id = id;
    e.tag = tag;
    e.foreign = foreign;
    if (foreign) {
      // The names are compared in lower case because read_tag has lowered them, "foreignObject"
      // included.
      e.integration = name == "foreignobject" || name == "desc" || name == "title" || name == "mi" || name == "mo" ||
                      name == "mn" || name == "ms" || name == "mtext";
    }
    std::uint16_t flags = foreign ? (e.integration ? kSpecial | kScopeBoundary : 0) : info_of(tag).flags;
    bool scope = (flags & kScopeBoundary) != 0;
    // Each index is this entry when it is a boundary of that kind, and otherwise the value of the
    // entry below. For table 0, tbody 1, tr 2, td 3, p 4 the p gets scope 3, table_scope 0 and
    // special 4, but list_item_stop 3, since p does not count there.
    auto set = [&](std::int32_t OpenElement::*field, bool here) { e.*field = here ? index : (below ? below->*field : kNone); };
    set(&OpenElement::scope, scope);
    set(&OpenElement::button_scope, scope || tag == Tag::Button);
    set(&OpenElement::list_scope, scope || tag == Tag::Ol || tag == Tag::Ul);
    set(&OpenElement::table_scope, !foreign && (tag == Tag::Table || tag == Tag::Template || tag == Tag::Html));
    set(&OpenElement::special, (flags & kSpecial) != 0);
    set(&OpenElement::list_item_stop,
        (flags & kSpecial) != 0 && tag != Tag::Address && tag != Tag::Div && tag != Tag::P);
    set(&OpenElement::html, !foreign);
    // The old head of the chain must be saved here before `last_` is overwritten.
    e.previous_same = last_[id];
    last_[id] = index;
    stack_.push_back(e);
    emit_open(tag, name, foreign, !implied);
    return true;
  }

  bool push_token(bool foreign = false) {
    std::uint32_t id = id_of(token_);
    return push(token_.tag, id, foreign, token_.name, false, info_of(token_.tag).mode != TextMode::Data && !foreign);
  }

  void push_implied(Tag tag) { push(tag, static_cast<std::uint32_t>(tag), false, info_of(tag).name, true, false); }

  // A foreign element opened with "/>" closes at once.
  void push_foreign_token() {
    // Pops only when the push took place. After a flattened one the top is the surrounding
    // element, which must stay open.
    if (push_token(true) && token_.self_closing) pop();
  }

  void emit_void(Tag tag, std::string_view name, bool attributes) {
    emit_open(tag, name, false, attributes);
    sink_.close(tag);
  }

  void pop() {
    // `e` refers into the stack, so the chain is restored and the tag copied before pop_back
    // invalidates it. The stack must not be empty.
    const OpenElement& e = stack_.back();
    last_[e.id] = e.previous_same;
    Tag tag = e.tag;
    stack_.pop_back();
    sink_.close(tag);
  }

  // Closes the element at `index` as well as everything above it, innermost first.
  void pop_to(std::int32_t index) {
    while (static_cast<std::int32_t>(stack_.size()) > index) pop();
  }

  // A button shields the p around it: in `<p><button><p>` the boundary is 1 and the open p is at
  // 0, so the outer p stays open.
  void close_p() {
    std::int32_t at = open_above(static_cast<std::uint32_t>(Tag::P), boundary(&OpenElement::button_scope));
    if (at != kNone) pop_to(at);
  }

  // Takes the innermost open heading of any level, so `<h2>x</h3>` closes the h2.
  std::int32_t heading_in_scope() const {
    std::int32_t at = kNone;
    for (Tag h : {Tag::H1, Tag::H2, Tag::H3, Tag::H4, Tag::H5, Tag::H6}) at = std::max(at, last_[static_cast<std::size_t>(h)]);
    return at != kNone && at >= boundary(&OpenElement::scope) ? at : kNone;
  }

  bool table_in_scope() const {
    return open_above(static_cast<std::uint32_t>(Tag::Table), boundary(&OpenElement::table_scope)) != kNone;
  }

  // The callers check table_in_scope first and include Tag::Table in their lists, so the loop ends
  // at the innermost table at the latest.
  void pop_until_top_in(std::initializer_list<Tag> tags) {
    while (!stack_.empty() && std::find(tags.begin(), tags.end(), top_tag()) == tags.end()) pop();
  }

  void start_tag() {
    Tag tag = token_.tag;
    const TagInfo& info = info_of(tag);
    if (in_foreign()) {
      // A font tag leaves svg or math only with a color, face or size attribute; without one it is
      // a foreign element like others.
      bool leaves = (info.flags & kBreaksForeign) != 0 || (tag == Tag::Font && token_.has_font_attribute);
      if (!leaves) {
        push_foreign_token();
        return;
      }
      while (in_foreign()) pop();
    }
    // The head ends where the body's content starts; a head after that is ignored.
    bool body_content = tag != Tag::Html && (info.flags & kHeadContent) == 0;
    // Runs before the switch, so the cases below see a stack without the head on top.
    if (body_content && head_is_current()) pop();
    if (body_content) head_done_ = true;
    switch (tag) {
      case Tag::Html:
      case Tag::Body:
      case Tag::Frameset:
        // These get no event, so a sink sees their content without them.
        return;
      case Tag::Head:
        if (head_done_) return;
        head_done_ = true;
        push_token();
        return;
      case Tag::Li:
      case Tag::Dd:
      case Tag::Dt: {
        // With ul 0 and li 1 open, the stop is 1 and the new li closes the old one. With li 0 and
        // ul 1 the stop is the inner ul, so the outer li stays open and the new item nests in it.
        std::int32_t stop = boundary(&OpenElement::list_item_stop);
        std::int32_t at = tag == Tag::Li ? open_above(static_cast<std::uint32_t>(Tag::Li), stop)
                                         : std::max(open_above(static_cast<std::uint32_t>(Tag::Dd), stop),
                                                    open_above(static_cast<std::uint32_t>(Tag::Dt), stop));
        if (at != kNone) pop_to(at);
        close_p();
        push_token();
        return;
      }
      case Tag::H1:
      case Tag::H2:
      case Tag::H3:
      case Tag::H4:
      case Tag::H5:
      case Tag::H6:
        close_p();
        // A heading directly inside another closes it, whatever their levels.
        if (is_heading(top_tag())) pop();
        push_token();
        return;
      case Tag::Pre:
      case Tag::Listing:
        close_p();
        push_token();
        drop_line_feed_ = true;
        return;
      case Tag::Textarea:
        push_token();
        // Leaves the switch by `break`, unlike `pre`, because the text mode still has to be set
        // below it.
        drop_line_feed_ = true;
        break;
      case Tag::Button: {
        std::int32_t at = open_above(static_cast<std::uint32_t>(Tag::Button), boundary(&OpenElement::scope));
        if (at != kNone) pop_to(at);
        push_token();
        return;
      }
      case Tag::A:
      case Tag::Nobr: {
        // Links do not nest: a new `a` closes the open one in scope and everything inside it.
        std::int32_t at = open_above(static_cast<std::uint32_t>(tag), boundary(&OpenElement::scope));
        if (at != kNone) pop_to(at);
        push_token();
        return;
      }
      case Tag::Caption:
      case Tag::Colgroup:
      case Tag::Tbody:
      case Tag::Thead:
      case Tag::Tfoot:
        // Outside a table the tag is dropped, but the text after it is still reported.
        if (!table_in_scope()) return;
        pop_until_top_in({Tag::Table});
        push_token();
        return;
      case Tag::Tr:
        if (!table_in_scope()) return;
        pop_until_top_in({Tag::Table, Tag::Tbody, Tag::Thead, Tag::Tfoot});
        if (top_tag() == Tag::Table) push_implied(Tag::Tbody);
        push_token();
        return;
      case Tag::Td:
      case Tag::Th:
        if (!table_in_scope()) return;
        pop_until_top_in({Tag::Table, Tag::Tbody, Tag::Thead, Tag::Tfoot, Tag::Tr});
        if (top_tag() == Tag::Table) push_implied(Tag::Tbody);
        // Fills in the missing levels: `<table><td>` becomes table 0, tbody 1, tr 2, td 3, the
        // first two steps of which are implied here and above.
        if (top_tag() != Tag::Tr) push_implied(Tag::Tr);
        push_token();
        return;
      case Tag::Option:
        if (top_tag() == Tag::Option) pop();
        push_token();
        return;
      case Tag::Optgroup:
        if (top_tag() == Tag::Option) pop();
        if (top_tag() == Tag::Optgroup) pop();
        push_token();
        return;
      case Tag::Svg:
      case Tag::Math:
        push_foreign_token();
        return;
      default:
        // Comes before the void check so that `hr`, which has both flags, closes an open p first.
        if (info.flags & kClosesP) close_p();
        if (info.flags & kVoid) {
          emit_void(tag, token_.name, true);
          return;
        }
        push_token();
        break;
    }
    if (info.mode != TextMode::Data) {
      // Reached only through `break`, so by the default case and textarea. The end name is a view
      // into the static table and stays valid when the token is reused.
      mode_ = info.mode;
      raw_end_name_ = info.name;
    }
  }

  void end_tag() {
    Tag tag = token_.tag;
    std::uint32_t id = id_of(token_);
    // Checked first because flattened elements are deeper than any on the stack, so an end tag
    // belongs to them before it belongs to an entry of the same id.
    if (flattened_[id] > 0) {
      --flattened_[id];
      return;
    }
    if (in_foreign()) {
      // Searches only the foreign elements above the nearest HTML one. In `<div><svg><g></div>`
      // the limit is 1 and the div is at 0, so the tag goes on to the HTML rules below, which
      // close the div and the svg with it.
      std::int32_t at = open_above(id, boundary(&OpenElement::html) + 1);
      if (at != kNone) {
        pop_to(at);
        return;
      }
      if (tag == Tag::Br || tag == Tag::P) {
        while (in_foreign()) pop();
      }
    }
    if (head_is_current()) {
      if (tag == Tag::Head) {
        pop();
        return;
      }
      // In the head other end tags are ignored. These three end the head and are then handled as
      // in the body.
      if (tag != Tag::Body && tag != Tag::Html && tag != Tag::Br) return;
      pop();
    }
    const TagInfo& info = info_of(tag);
    switch (tag) {
      case Tag::Body:
      case Tag::Html:
        return;
      case Tag::Br:
        emit_void(Tag::Br, "br", false);
        return;
      case Tag::P: {
        std::int32_t at = open_above(id, boundary(&OpenElement::button_scope));
        if (at != kNone) {
          pop_to(at);
        } else {
          // An end tag without an open p stands for an empty paragraph, so the sink still sees its
          // break.
          emit_void(Tag::P, "p", false);
        }
        return;
      }
      case Tag::Li:
        if (std::int32_t at = open_above(id, boundary(&OpenElement::list_scope)); at != kNone) pop_to(at);
        return;
      case Tag::H1:
      case Tag::H2:
      case Tag::H3:
      case Tag::H4:
      case Tag::H5:
      case Tag::H6:
        if (std::int32_t at = heading_in_scope(); at != kNone) pop_to(at);
        return;
      case Tag::Table:
        if (std::int32_t at = open_above(id, boundary(&OpenElement::table_scope)); at != kNone) pop_to(at);
        return;
      case Tag::Caption:
      case Tag::Colgroup:
      case Tag::Tbody:
      case Tag::Thead:
      case Tag::Tfoot:
      case Tag::Tr:
      case Tag::Td:
      case Tag::Th: {
        // Keeps an inner table apart: with an outer td at 3 and a table at 4 the limit is 4, so a
        // stray `</td>` in the inner table does not close the outer cell.
        std::int32_t limit = std::max(boundary(&OpenElement::table_scope), last_[static_cast<std::size_t>(Tag::Table)]);
        if (std::int32_t at = open_above(id, limit); at != kNone) pop_to(at);
        return;
      }
      case Tag::Template:
        // Closes the innermost template with everything in it, without regard to scope.
        if (last_[id] != kNone) pop_to(last_[id]);
        return;
      default:
        break;
    }
    // Decides how far an end tag may reach. `<b><div></b>` closes both, since only a scope
    // boundary stops a formatting element. In `<span><div></span>` the div is special and stops
    // the search, so the end tag is ignored.
    std::int32_t limit = (info.flags & (kSpecial | kFormatting)) != 0 ? boundary(&OpenElement::scope)
                                                                        : boundary(&OpenElement::special);
    if (std::int32_t at = open_above(id, limit); at != kNone) pop_to(at);
  }

  void on_text(std::string_view text) {
    if (text.empty()) return;
    if (drop_line_feed_) {
      drop_line_feed_ = false;
      if (text.front() == '\n') text.remove_prefix(1);
      if (text.empty()) return;
    }
    // Visible text begins the body: it closes the head when that is the current node, and a later
    // head tag is ignored. White space alone changes nothing, so line breaks between head elements
    // do no harm.
    if ((head_is_current() || !head_done_) && !all_space(text)) {
      if (head_is_current()) pop();
      head_done_ = true;
    }
    // The view may point into `text_buffer_`, which later text overwrites, so a sink that keeps
    // the text has to copy it.
    sink_.text(text);
  }

  // A view, so the page must outlive the reader.
  std::string_view s_;
  Sink& sink_;
  std::size_t pos_ = 0;
  TextMode mode_ = TextMode::Data;
  std::string_view raw_end_name_;
  bool drop_line_feed_ = false;
  bool head_done_ = false;
  TagToken token_;
  std::string text_buffer_;
  std::string attribute_buffer_;
  std::vector<OpenElement> stack_;
  // Per element id: the index of its top-most open element, and how many of its elements
  // were flattened at the depth bound (their end tags are then taken by nothing).
  std::vector<std::int32_t> last_;
  std::vector<std::uint32_t> flattened_;
  std::unordered_map<std::string, std::uint32_t> other_ids_;
};

}  // namespace

// The events are delivered during this call, and both the page and the sink need to live only
// until it returns.
void read(std::string_view page, Sink& sink) {
  Reader reader(page, sink);
  reader.run();
}

}  // namespace quorvane::ext::web_tools::html
