// The HTML reader of the web tools and what reads pages through it: the open, close and text
// events it gives for the markup that decides a page's text, and the bounds every page meets
// (open elements, events, rendered text and time) on the shapes built to exhaust a parser.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ext/web_tools/html_reader.hpp"
#include "ext/web_tools/internal.hpp"

namespace quorvane::ext::web_tools {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Writes the events as markup again: "<p>text</p>", with the kept attributes.
class TraceSink final : public html::Sink {
 public:
  void open(const html::Element& e) override {
    out += "<" + std::string(e.name);
    if (e.alt) out += " alt=" + std::string(*e.alt);
    if (e.class_list) out += " class=" + std::string(*e.class_list);
    if (e.href) out += " href=" + std::string(*e.href);
    out += ">";
    names.emplace_back(e.name);
  }
  void close(html::Tag) override {
    out += "</" + names.back() + ">";
    names.pop_back();
  }
  void text(std::string_view t) override { out += t; }

  std::string out;
  std::vector<std::string> names;
};

std::string trace(std::string_view page) {
  TraceSink sink;
  html::read(page, sink);
  return sink.out;
}

TEST(HtmlReader, BuildsTheElementsThatDecideAPagesText) {
  struct Case {
    std::string page;
    std::string events;
  };
  const std::vector<Case> cases = {
      // Implied end tags.
      {"<p>one<p>two", "<p>one</p><p>two</p>"},
      {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"<dl><dt>t<dd>d<dt>u</dl>", "<dl><dt>t</dt><dd>d</dd><dt>u</dt></dl>"},
      {"<h1>a<h2>b", "<h1>a</h1><h2>b</h2>"},
      {"<a>1<a>2", "<a>1</a><a>2</a>"},
      {"<select><option>1<option>2<optgroup><option>3</select>",
       "<select><option>1</option><option>2</option><optgroup><option>3</option></optgroup></select>"},
      {"<div><span><p>a</div>b", "<div><span><p>a</p></span></div>b"},
      {"</p>x", "<p></p>x"},
      // Tables: implied body and row; cells outside a table are text.
      {"<table><td>x<td>y<tr><td>z</table>",
       "<table><tbody><tr><td>x</td><td>y</td></tr><tr><td>z</td></tr></tbody></table>"},
      {"<td>x</td>", "x"},
      // End tags: a non-special one stops at a special element; a formatting one closes
      // through it; names of their own match themselves.
      {"<span><div>a</span>b</div>", "<span><div>ab</div></span>"},
      {"<b>x<p>y</b>z", "<b>x<p>y</p></b>z"},
      {"<my-x><my-y>a</my-x>b", "<my-x><my-y>a</my-y></my-x>b"},
      {"<DIV CLASS=C>x</Div>", "<div class=C>x</div>"},
      // Void elements and their end-tag forms.
      {"a<br>b</br>c<hr/>d<img alt='A &amp; B' src=x>", "a<br></br>b<br></br>c<hr></hr>d<img alt=A & B></img>"},
      // Raw text ends only at its own end tag; RCDATA decodes references.
      {"<script>if (a<b) x = '</scr' + 'ipt>';</script>after",
       "<script>if (a<b) x = '</scr' + 'ipt>';</script>after"},
      {"<title>A &amp; B</title><style>p{} &amp;</style>", "<title>A & B</title><style>p{} &amp;</style>"},
      {"<textarea>\n&lt;x</textarea>", "<textarea><x</textarea>"},
      {"<plaintext><b>x</b>", "<plaintext><b>x</b></plaintext>"},
      {"<pre>\nx\n</pre>", "<pre>x\n</pre>"},
      // Comments, declarations, processing instructions, "</>".
      {"x<!-- c -->y<!-->z<!--->w<!-- a --!>v<!-- open", "xyzwv"},
      {"<!DOCTYPE html><?php x ?>a</>b<![CDATA[c]]>d", "abd"},
      // Character references: named, legacy without ";", numeric (windows-1252 for
      // 0x80-0x9F, U+FFFD for 0 and past U+10FFFF), and the attribute rule.
      {"&amp;&lt;&#65;&#x42;&#0;&#x110000;&#128;&notit;&notin;&copy &bogus; & x &#;",
       "&<AB\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC\xC2\xACit;\xE2\x88\x89\xC2\xA9 &bogus; & x &#;"},
      {"<a href=\"?a=1&copy=2&amp;b=&copy;\">l</a>", "<a href=?a=1&copy=2&b=\xC2\xA9>l</a>"},
      {std::string("a\r\nb\rc\0d", 9), "a\nb\ncd"},
      // The head ends where the body starts; a head after body content is ignored.
      {"<head><title>t</title>text<p>p", "<head><title>t</title></head>text<p>p</p>"},
      {"<p>x</head><head><title>t</title>", "<p>x<title>t</title></p>"},
      // Foreign content: HTML elements leave it; "/>" closes; CDATA is text there.
      {"<svg><g><p>x</svg>y", "<svg><g></g></svg><p>xy</p>"},
      {"<svg><path/><text>t</text></svg>", "<svg><path></path><text>t</text></svg>"},
      {"<math><mi>x</mi><![CDATA[c<]]></math>", "<math><mi>x</mi>c<</math>"},
      // A tag cut by the end of the page is dropped.
      {"a<div class='x", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace(c.page), c.events) << c.page;
}

// Counts what a page costs the reader: events and the deepest nesting of open elements.
class CountingSink final : public html::Sink {
 public:
  void open(const html::Element&) override {
    ++events;
    deepest = std::max(deepest, ++depth);
  }
  void close(html::Tag) override {
    ++events;
    --depth;
  }
  void text(std::string_view t) override {
    ++events;
    text_bytes += t.size();
    if (depth == 0) outside += t;
  }
  std::size_t events = 0, depth = 0, deepest = 0, text_bytes = 0;
  std::string outside;
};

TEST(HtmlReader, FlattensElementsBelowTheDepthBoundAndKeepsTheirText) {
  std::string page = repeat("<div>", 300) + "deep" + repeat("</div>", 300) + "after";
  CountingSink sink;
  html::read(page, sink);
  EXPECT_EQ(sink.deepest, html::kMaxOpenElements);
  EXPECT_EQ(sink.depth, 0u);
  EXPECT_EQ(sink.outside, "after") << "the flattened elements' end tags close nothing above them";
  EXPECT_NE(html_to_text(page).find("deep"), std::string::npos);
}

// Shapes that crashed or exhausted a parser that recursed per element, kept a copy of the
// open elements per parse error, answered scope questions by walking the stack, or re-opened
// every formatting element in each paragraph. Each is read in bounded depth, events, text
// and time.
TEST(HtmlReader, HostilePagesAreBoundedInDepthEventsTextAndTime) {
  std::string formatting;
  for (int i = 0; i < 1000; ++i) formatting += fmt::format("<b class=c{}>", i);
  formatting += repeat("<p>x", 10000);
  struct Case {
    std::string name;
    std::string page;
    std::string text_holds;
  };
  const std::vector<Case> cases = {
      {"50,000 nested div", repeat("<div>", 50000) + "deep text" + repeat("</div>", 50000), "deep text"},
      {"200,000 nested span", repeat("<span>", 200000) + "x", "x"},
      {"20,000 open div and text", repeat("<div>", 20000) + "x", "x"},
      {"button and template", repeat("<button><template>w ", 1000), ""},
      {"200,000 closed div", repeat("<div>", 200000) + repeat("</div>", 200000), ""},
      {"1,000 formatting elements over 10,000 paragraphs", formatting, "x"},
      {"6,000 nested lists", repeat("<ul><li>x", 6000), "x"},
      {"100,000 rules", repeat("<hr>", 100000), "[Rest of the page cut"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    CountingSink sink;
    html::read(c.page, sink);
    std::string text = html_to_text(c.page);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t n = c.page.size();
    EXPECT_LE(sink.deepest, html::kMaxOpenElements + 1) << c.name;
    EXPECT_LE(sink.events, 2 * n) << c.name;
    EXPECT_LE(text.size(), 2 * n + 64 * 1024 + 100) << c.name;
    EXPECT_LT(seconds, 30.0) << c.name;
    EXPECT_NE(text.find(c.text_holds), std::string::npos) << c.name << ": " << text.substr(0, 300);
  }
}

TEST(HtmlToText, IndentationStopsGrowingAndControlsAreNoText) {
  std::string text = html_to_text(repeat("<ul><li>item", 50) + repeat("<blockquote><dd>q", 50));
  std::size_t widest = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl - start);
    if (!line.empty()) widest = std::max(widest, line.find_first_not_of(' '));
    start = nl + 1;
  }
  EXPECT_LE(widest, 16u) << text.substr(0, 2000);

  // Escapes, bells and OSC strings arrive as characters and as references.
  std::string page = "<p>a\x1b[31mred\x07 &#27;]52;c;SGVsbG8=&#7; &#x9b;2J\xC2\x9b" "b\x7f\tc</p>";
  EXPECT_EQ(html_to_text(page), "a[31mred ]52;c;SGVsbG8= \xE2\x80\xBA" "2Jb c\n");
}

TEST(DuckDuckGo, NestedBlocksDeepPagesAndLongTextsAreBounded) {
  std::string hit = "<div class='result'><a class='result__a' href='https://a.example/'>Title</a>"
                    "<div class='result__snippet'>snip</div></div>";
  std::string page = hit + "<div class='result'>" + hit + "</div>" +
                     "<div class='result'><a class='result__a' href='https://b.example/'>" + std::string(10000, 't') +
                     "</a><div class='result__snippet'>" + repeat("<span>", 200000) + "deep</div></div>";
  auto hits = extract_duckduckgo_results(page, 10);
  ASSERT_EQ(hits.size(), 4u);
  SearchResult first{"Title", "https://a.example/", "snip"};
  // The outer block's first link and snippet are those of the block inside it.
  EXPECT_EQ(hits[0], first);
  EXPECT_EQ(hits[1], first);
  EXPECT_EQ(hits[2], first);
  EXPECT_EQ(hits[3], (SearchResult{std::string(kMaxHitTextBytes, 't'), "https://b.example/", "deep"}));
  EXPECT_EQ(extract_duckduckgo_results("<div class=result><a class=result__a href='u\x1b[2J'>t\x07</a>", 1),
            (std::vector<SearchResult>{{"t", "u[2J", ""}}));
}

}  // namespace
}  // namespace quorvane::ext::web_tools
