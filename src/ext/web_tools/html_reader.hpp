// A streaming reader of HTML pages for the web tools: it tokenizes a page (tags, attributes,
// comments, raw text, character references) and builds the tree of open elements the way
// browsers do for the cases that decide a page's text (implied end tags of paragraphs, list
// items, table parts and options; void and raw-text elements; foreign content; the head
// closing before the body), and hands the result to a sink as open, close and text events in
// document order. It keeps no tree: memory is the stack of open elements and one text run.
//
// Bounds, for pages from anywhere: every token costs constant time (scope questions are
// answered from indexes kept on the stack, never by walking it), no step recurses, and at
// most `kMaxOpenElements` elements are open at once; an element deeper than that is
// flattened into the one above it (its text stays, its structure goes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::ext::web_tools::html {

/// The elements the reader or its sinks treat specially; every other name is `Other`.
enum class Tag : std::uint16_t {
  Other,
  A, Address, Applet, Area, Article, Aside, B, Base, Basefont, Bgsound, Big, Blockquote, Body, Br, Button,
  Caption, Center, Code, Col, Colgroup, Dd, Details, Dialog, Dir, Div, Dl, Dt, Em, Embed, Fieldset, Figcaption,
  Figure, Font, Footer, Form, Frame, Frameset, H1, H2, H3, H4, H5, H6, Head, Header, Hgroup, Hr, Html, I,
  Iframe, Image, Img, Input, Keygen, Li, Link, Listing, Main, Marquee, Math, Menu, Meta, Nav, Nobr, Noembed,
  Noframes, Noscript, Object, Ol, Optgroup, Option, P, Param, Plaintext, Pre, Ruby, S, Script, Search, Section,
  Select, Small, Source, Span, Strike, Strong, Style, Sub, Summary, Sup, Svg, Table, Tbody, Td, Template,
  Textarea, Tfoot, Th, Thead, Title, Tr, Track, Tt, U, Ul, Var, Wbr, Xmp,
  Count
};

/// One element as a sink sees it opening. The attribute texts are decoded and valid only
/// during the call; only the attributes the web tools read are kept (the first of a name).
struct Element {
  Tag tag = Tag::Other;
  /// The lower-case tag name.
  std::string_view name;
  /// Inside `svg` or `math`.
  bool foreign = false;
  std::optional<std::string_view> alt;
  std::optional<std::string_view> class_list;
  std::optional<std::string_view> href;
};

/// What the reader calls, in document order. Every `open` is matched by one `close`.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void open(const Element& element) = 0;
  virtual void close(Tag tag) = 0;
  /// A run of text (character references decoded, line ends made "\n", NUL removed).
  virtual void text(std::string_view text) = 0;
  /// Whether the sink wants nothing more; the reader then stops at the next token.
  virtual bool done() const { return false; }
};

/// How many elements may be open at once. Real pages stay below a hundred; deeper ones are
/// built to exhaust a parser.
inline constexpr std::size_t kMaxOpenElements = 256;

/// Reads `page` (UTF-8) into `sink`; at the end every element still open is closed.
void read(std::string_view page, Sink& sink);

/// The text of the named character reference `name` ("amp;", or a legacy form such as
/// "amp"), if it is one.
std::optional<std::string_view> named_reference(std::string_view name);

}  // namespace quorvane::ext::web_tools::html
