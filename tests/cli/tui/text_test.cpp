// The text layer: wrapping with cursor tracking, wrapped prefixes, the Markdown subset,
// render nodes, the terminal-text cleaning rule and the themes.
#include <algorithm>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "cli/tui/line_texts.hpp"
#include "cli/tui/text.hpp"
#include "core/tool_ui/ui_node.hpp"

namespace quorvane::cli::tui {
namespace {

using core::tool_ui::UiNode;
using Cursor = std::optional<std::pair<std::size_t, std::size_t>>;

TEST(WrapPlain, BreaksAtWidthAndLineEndsAndTracksTheCursor) {
  struct Case {
    std::string text;
    std::size_t width;
    // An offset into `text`; `at` is the row and column it ends up at, both counted from 0.
    std::size_t cursor;
    std::vector<std::string> lines;
    Cursor at;
  };
  // An offset on a wrap boundary belongs to the next row: in "abcdef" at width 3, offset 3 is row
  // 1, column 0. Offset 6 ends the text on a full row, so it stays at column 3 of row 1 and opens
  // no empty row. A final line feed does open one. A character wider than the width still gets its
  // own row, and width 0 gives no rows at all.
  const Case cases[] = {
      {"abcdef", 3, 3, {"abc", "def"}, std::pair<std::size_t, std::size_t>{1, 0}},
      {"abcdef", 3, 6, {"abc", "def"}, std::pair<std::size_t, std::size_t>{1, 3}},
      {"abcdefg", 3, 7, {"abc", "def", "g"}, std::pair<std::size_t, std::size_t>{2, 1}},
      {"ab\n", 10, 3, {"ab", ""}, std::pair<std::size_t, std::size_t>{1, 0}},
      {"", 10, 0, {""}, std::pair<std::size_t, std::size_t>{0, 0}},
      {"界界", 1, 0, {"界", "界"}, std::pair<std::size_t, std::size_t>{0, 0}},
      {"abc", 0, 2, {}, std::pair<std::size_t, std::size_t>{0, 0}},
  };
  for (const auto& c : cases) {
    auto result = wrap_plain(c.text, c.width, true, c.cursor);
    EXPECT_EQ(result.lines, c.lines) << c.text;
    EXPECT_EQ(result.cursor, c.at) << c.text << " cursor " << c.cursor;
    // The rows must not depend on whether a cursor is being tracked.
    EXPECT_EQ(wrap_plain(c.text, c.width).lines, c.lines) << c.text << " without a cursor";
  }
}

// The 6-column prefix already exceeds the width of 4, yet each row still takes one column of text,
// so wrapping always advances. The second row repeats the prefix as 6 spaces.
TEST(PushWrapped, NarrowWidthWrapsAtOneColumnUnderBlankPrefix) {
  std::vector<StyledLine> out;
  push_wrapped(out, "123456", {}, "ab", {}, 4);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text(), "123456a");
  EXPECT_EQ(out[1].text(), "      b");
}

// Styles are dropped here, so the cases compare text only; the default prefix is why each expected
// line starts with two spaces.
std::vector<std::string> markdown(const std::string& text, std::size_t width = 80, const std::string& prefix = "  ") {
  std::vector<StyledLine> out;
  render_markdown_spans(text, out, width, prefix, {});
  return texts(out);
}

TEST(Markdown, SubsetFormsAsTheyPrint) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Blank lines at either end vanish and runs between blocks shrink to one, but a blank line
  // inside a fence is kept and still gets its indent. "- - -" must be taken as a rule before it
  // can match as a list item, and "## ##" keeps its last hashes because they are all the text it
  // has.
  const Case cases[] = {
      {"\n\nfirst\n\n\n\nsecond\n\n\n", {"  first", "", "  second"}},
      {"# word ##", {"  word"}},
      {"#word", {"  #word"}},
      {"####### seven", {"  ####### seven"}},
      {"## ##", {"  ##"}},
      {"---", {"  " + std::string(40, '-')}},
      {"* * *", {"  " + std::string(40, '-')}},
      {"___", {"  " + std::string(40, '-')}},
      {"- - -", {"  " + std::string(40, '-')}},
      {"-word", {"  -word"}},
      {"- item", {"  * item"}},
      {"12. twelve", {"  12. twelve"}},
      {"1) not a list", {"  1) not a list"}},
      {"> quoted", {"  | quoted"}},
      {"```json\n{}\n\n```", {"  code json", "      {}", "      "}},
      {"```\nx\n```", {"      x"}},
      {"`code` and **bold**", {"  `code` and **bold**"}},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown(c.text), c.lines) << c.text;
  // The prefix leaves only 2 of the 4 columns, so the dashes are counted over all rows joined
  // together.
  std::string narrow;
  for (const auto& line : markdown("---", 4)) narrow += line;
  EXPECT_EQ(std::count(narrow.begin(), narrow.end(), '-'), 3) << "the rule never has fewer than 3 dashes";
}

std::vector<std::string> node(const UiNode& n, std::size_t width = 80, const std::string& prefix = "") {
  std::vector<StyledLine> out;
  render_ui_node(n, out, width, theme_for(std::nullopt), prefix);
  return texts(out);
}

TEST(RenderUiNode, KindsAsThePartDescribes) {
  // Fractions are clamped to 0 through 1 before they become a percentage; without a fraction no
  // percentage is printed.
  EXPECT_EQ(node(UiNode::progress("build", std::nullopt, 1.5f)), std::vector<std::string>{"* build · 100%"});
  EXPECT_EQ(node(UiNode::progress("build", std::nullopt, -0.2f)), std::vector<std::string>{"* build · 0%"});
  EXPECT_EQ(node(UiNode::progress("build")), std::vector<std::string>{"* build"});
  EXPECT_EQ(node(UiNode::list(true, {UiNode::text("a"), UiNode::text("b")})), (std::vector<std::string>{"* a", "* b"}));
  // Each box adds "  | " after the prefix it was given, so two boxes under a 2-column prefix put
  // the text at column 10.
  EXPECT_EQ(node(UiNode::box(std::nullopt, {UiNode::box(std::nullopt, {UiNode::text("deep")})}), 80, "  "),
            std::vector<std::string>{"    |   | deep"});
  EXPECT_EQ(node(UiNode::raw_ansi_limited("\x1b[31mred\x1b[0m wo\rrd\ttab")), std::vector<std::string>{"red word\ttab"});
  EXPECT_EQ(node(UiNode::diff("-old\n+new\n\nctx")), (std::vector<std::string>{"-old", "+new", "", "ctx"}));
  EXPECT_EQ(node(UiNode::code(std::string("rs"), "fn main")), (std::vector<std::string>{"```rs", "fn main"}));
  EXPECT_EQ(node(UiNode::image_ref("file:///x.png")), std::vector<std::string>{"[image: file:///x.png]"});
}

TEST(RenderUiNode, NestingDeeperThanTheWidthAllowsIsDrawnFlat) {
  // At 4 columns a box, 30 levels would need 122 columns with the prefix, well over the 80
  // available. The body has no spaces, so wrapping has none to drop and the rows can be joined
  // back exactly.
  const std::string body(100'000, 'x');
  for (int depth : {30, 3000}) {
    UiNode node = UiNode::text(body);
    for (int i = 0; i < depth; ++i) {
      // Filled by push_back because an initializer list would copy the whole subtree, body
      // included, at every level.
      std::vector<UiNode> children;
      children.push_back(std::move(node));
      node = UiNode::box(std::nullopt, std::move(children));
    }
    std::vector<StyledLine> out;
    render_ui_node(node, out, 80, theme_for(std::nullopt), "  ");
    std::string seen;
    for (const auto& line : out) {
      ASSERT_EQ(line.spans.size(), 2u);
      EXPECT_LE(text_width(line.spans[0].text), 40u) << "the indent keeps to half the width";
      EXPECT_LE(text_width(line.text()), 80u);
      seen += line.spans[1].text;
    }
    EXPECT_EQ(seen, body) << "nothing of the text is lost";
    // With the indent held to 40 columns each row has at least 40 for text, so 100,000 characters
    // need at most 2,500 rows.
    EXPECT_LE(out.size(), body.size() / 40 + 1) << depth << " levels";
  }
}

TEST(CleanTerminalText, DropsEveryControlButLineFeedAndTab) {
  struct Case {
    std::string in, out;
  };
  // A CSI sequence goes whole, in its ESC [ form or as U+009B, while other escapes lose just their
  // control characters and leave the rest as text. Dropping the ESC between \xc2 and \x9b must not
  // join them into U+009B, so each stray byte becomes U+FFFD. Some literals are split because a
  // hex escape would swallow the digits after it.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b]52;c;aGk=\x07z", "a]52;c;aGk=z"},
      {"\x1b[2J\x1b[3J\x1b[?1049hx", "x"},
      {"\xc2\x9b" "2Jy", "y"},
      {"c1\xc2\x85here", "c1here"},
      {"cr\r\nlf\ttab\x7f\x01", "cr\nlf\ttab"},
      {"end\x1b", "end"},
      {"\x1b" "7keep", "7keep"},
      {"wide 界 stays", "wide 界 stays"},
      {"\xc2\x1b\x9b" "31m", "\xEF\xBF\xBD\xEF\xBF\xBD" "31m"},
      {"cut \xe2\x82", "cut \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_terminal_text(c.in), c.out) << c.in;
    EXPECT_TRUE(is_terminal_clean(clean_terminal_text(c.in)));
  }
}

// Whatever bytes come in, what comes out is valid UTF-8 with no control but "\n" and "\t".
TEST(CleanTerminalText, AnyBytesGiveValidUtf8WithoutControls) {
  std::mt19937 random(20261217);
  // Multi-byte characters come in separate pieces so that random joins build whole, cut and
  // interrupted sequences.
  const std::string pieces[] = {"\x1b", "[", "\xc2", "\x9b", "\x85", "\xe2\x82", "\xac", "31m", "a", "\n", "\x07", "\xff", "é"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) in += pieces[random() % std::size(pieces)];
    std::string out = clean_terminal_text(in);
    for (std::size_t i = 0; i < out.size();) {
      auto c = base::utf8_decode(out, i);
      ASSERT_TRUE(c.valid) << "from " << ::testing::PrintToString(in);
      char32_t cp = c.code_point;
      // Covers the C0 controls, DEL and the C1 range, checked on decoded code points because bytes
      // 0x80 to 0x9F are also ordinary continuation bytes.
      ASSERT_FALSE((cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) << ::testing::PrintToString(in);
      i += c.length;
    }
    ASSERT_TRUE(is_terminal_clean(out));
  }
}

TEST(Theme, AppleTerminalGetsTheLightSchemeExactly) {
  EXPECT_EQ(theme_for(std::string_view("Apple_Terminal")).text.fg, Color::rgb(35, 35, 32));
  // The name is compared whole: one trailing space is enough to miss the light scheme.
  EXPECT_EQ(theme_for(std::string_view("Apple_Terminal ")).text.fg, Color::rgb(205, 205, 196));
  EXPECT_EQ(theme_for(std::nullopt).user_background.bg, Color::rgb(45, 45, 52));
  EXPECT_EQ(theme_for(std::nullopt).accent.add, modifier::bold);
}

TEST(StylePatch, ColoursOfThePatchWinAndModifiersStack) {
  TextStyle a{Color::rgb(1, 1, 1), Color::rgb(2, 2, 2), std::nullopt, modifier::bold | modifier::italic, 0};
  // The last two fields are the modifiers to add and to remove. Removing italic here cancels the
  // one `a` added, bold carries through, and the unset foreground leaves that of `a` in place.
  TextStyle b{std::nullopt, Color::rgb(3, 3, 3), std::nullopt, modifier::dim, modifier::italic};
  TextStyle p = a.patch(b);
  EXPECT_EQ(p.fg, Color::rgb(1, 1, 1));
  EXPECT_EQ(p.bg, Color::rgb(3, 3, 3));
  EXPECT_EQ(p.effective(), modifier::bold | modifier::dim);
}

}  // namespace
}  // namespace quorvane::cli::tui
