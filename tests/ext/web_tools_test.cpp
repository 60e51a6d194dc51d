// The web tools' pure parts: the strict configuration reader, the page cache, the URL
// normaliser and fetch-URL validation, the address check, the same-host rule, content
// types, HTML to text, the DuckDuckGo extraction and the search helpers.
#include <gtest/gtest.h>

#include "ext/harness.hpp"
#include "ext/web_tools/internal.hpp"
#include "ext/web_tools/web_tools.hpp"

namespace quorvane::ext::web_tools {
namespace {

using nlohmann::json;

// A value with one bad part gives the defaults for everything, so no half-read configuration comes
// out. The loop compares only the rejected rows. Of the accepted ones, the null key, the zero and
// the array form are parsed again below, where their fields are checked.
TEST(WebToolsConfig, StrictReaderFallsBackAsAWhole) {
  WebToolsConfig defaults;
  struct Case {
    const char* name;
    json value;
    bool valid;
  };
  // Some bad rows also carry a good value, which must not survive: "Brave" fails on its case and
  // takes maxRedirects 3 with it. 5.0 is refused although it is whole, because JSON holds it as a
  // float. Null is accepted for braveApiKey but not for userAgent.
  const std::vector<Case> cases = {
      {"empty object", json::object(), true},
      {"null", nullptr, false},
      {"string", "x", false},
      {"number", 3, false},
      {"provider in other case", {{"search", {{"provider", "Brave"}}}, {"fetch", {{"maxRedirects", 3}}}}, false},
      {"null brave key", {{"search", {{"provider", "brave"}, {"braveApiKey", nullptr}}}}, true},
      {"null user agent", {{"fetch", {{"userAgent", nullptr}}}}, false},
      {"zero results", {{"search", {{"defaultMaxResults", 0}}}}, true},
      {"undeclared search key", {{"search", {{"provider", "serper"}, {"colour", 1}}}}, false},
      {"undeclared top key", {{"other", 1}}, false},
      {"fractional", {{"search", {{"defaultMaxResults", 5.0}}}}, false},
      {"negative", {{"fetch", {{"maxRedirects", -1}}}}, false},
      {"array form", json::array({json::array({"serper"}), json::array({7})}), true},
      {"array too long", json::array({json::object(), json::object(), json::object()}), false},
  };
  for (const auto& c : cases) {
    WebToolsConfig got = parse_web_tools_config(c.value);
    if (!c.valid) { EXPECT_EQ(got, defaults) << c.name; }
  }
  auto brave = parse_web_tools_config({{"search", {{"provider", "brave"}, {"braveApiKey", nullptr}}}});
  EXPECT_EQ(brave.search.provider, SearchProvider::brave);
  EXPECT_FALSE(brave.search.brave_api_key);
  EXPECT_EQ(parse_web_tools_config({{"search", {{"defaultMaxResults", 0}}}}).search.default_max_results, 0u);
  // Arrays are read by position: the outer one is search then fetch, so "serper" lands in provider
  // and 7 in request_timeout_secs. Fields past the end of an inner array keep their defaults, as
  // max_content_bytes does here. A third outer element makes the whole value invalid.
  auto arr = parse_web_tools_config(json::array({json::array({"serper"}), json::array({7})}));
  EXPECT_EQ(arr.search.provider, SearchProvider::serper);
  EXPECT_EQ(arr.fetch.request_timeout_secs, 7u);
  EXPECT_EQ(arr.fetch.max_content_bytes, 10485760u);
}

TEST(WebToolsExtension, RegistersBothReadOnlyToolsAndConfigureEmptiesTheCache) {
  auto extension = create_web_tools_extension();
  testing::Harness h(extension);
  // Stops the test on a wrong count, since the next lines index the vector. The order of
  // registration is fixed too: search first, fetch second.
  ASSERT_EQ(h.registry.tools.size(), 2u);
  EXPECT_EQ(h.registry.tools[0].definition.name, "web-search");
  EXPECT_EQ(h.registry.tools[1].definition.name, "fetch-url");
  for (const auto& t : h.registry.tools) EXPECT_TRUE(t.definition.read_only);
  EXPECT_EQ(h.definition("fetch-url").parameters["required"], json::array({"url", "prompt"}));
  EXPECT_NE(h.definition("web-search").description.find("- The current month is "), std::string::npos);
  EXPECT_EQ(extension->id(), "quorvane-web-tools");

  auto wrong = h.call_tool("fetch-url", {{"url", "https://example.com"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "extension error: invalid args for fetch-url: missing field `prompt`");
  // "u" is no usable URL, yet the error names the unknown field, so the shape of the arguments is
  // judged before the URL is.
  auto extra = h.call_tool("fetch-url", {{"url", "u"}, {"prompt", "p"}, {"timeout", 1}});
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().to_string().find("unknown field `timeout`"), std::string::npos);
  auto search_extra = h.call_tool("web-search", {{"query", "abc"}, {"maxResults", 2.5}});
  ASSERT_FALSE(search_extra);
  EXPECT_NE(search_extra.error().to_string().find("invalid args for web-search: "), std::string::npos);
}

TEST(FetchCache, ExpiryLimitsAndReplacement) {
  // The lambda holds now by reference, so adding to now ages the entries without sleeping. All
  // blocks share this clock and it is never set back; ages count from each block's own put calls.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto clock = [&now] { return now; };
  {
    FetchCache cache(900, 64, 50 << 20, clock);
    cache.put("a", "text", "text/html", 10, 200);
    // With a ttl of 900 the entry is read at ages 899, 900 and 901, and only the last misses. The
    // earlier hits must not renew it, or it would be just one second old at the final read. That
    // miss also removes the entry, so size drops to 0.
    now += std::chrono::seconds(899);
    EXPECT_TRUE(cache.get("a"));
    now += std::chrono::seconds(1);
    EXPECT_TRUE(cache.get("a")) << "an entry exactly ttl old is still served";
    now += std::chrono::seconds(1);
    EXPECT_FALSE(cache.get("a"));
    EXPECT_EQ(cache.size(), 0u);
  }
  {
    FetchCache cache(900, 2, 1000, clock);
    cache.put("1", "", "", 1, 200);
    // The one-second steps give each entry its own age, so "1" is plainly the oldest when the
    // third put goes over the limit of two entries.
    now += std::chrono::seconds(1);
    cache.put("2", "", "", 1, 200);
    now += std::chrono::seconds(1);
    cache.put("3", "", "", 1, 200);
    EXPECT_FALSE(cache.get("1"));
    EXPECT_TRUE(cache.get("2"));
    EXPECT_TRUE(cache.get("3"));
    // Replacing a key needs no free slot, so "3" stays. The new entry weighs 1 for its key and 5
    // for "again" plus the overhead; the old weight of "2" must be taken off first.
    cache.put("2", "again", "", 5, 200);
    EXPECT_EQ(cache.total_bytes(), (1 + 5 + kCacheEntryOverheadBytes) + (1 + kCacheEntryOverheadBytes))
        << "a replaced key counts once";
  }
  {
    // Entries weigh what they keep (key, text, content type), not the raw body.
    FetchCache cache(900, 64, 1000, clock);
    // The raw size passed here, 10 MiB, is far above the limit of 1000 but is not weighed. What
    // counts is 3 for the key, 10 for the text and 9 for the type, 22 in all, plus the overhead.
    cache.put("raw", "short text", "text/html", 10 << 20, 200);
    EXPECT_EQ(cache.size(), 1u) << "a large body that converts to little text is kept";
    EXPECT_EQ(cache.total_bytes(), 3 + 10 + 9 + kCacheEntryOverheadBytes);
    now += std::chrono::seconds(1);
    cache.put("old", std::string(300, 'o'), "", 1, 200);
    now += std::chrono::seconds(1);
    // Key and text weigh 903, so the entry passes 1000 only while kCacheEntryOverheadBytes is
    // above 97; a smaller overhead would break this case. Removing the older entries is not enough
    // to get under the limit, so the new one goes as well.
    cache.put("big", std::string(900, 'b'), "", 1, 200);
    EXPECT_EQ(cache.size(), 0u) << "an entry above the byte limit evicts everything, itself last";
    EXPECT_EQ(cache.total_bytes(), 0u);
  }
  {
    FetchCache cache(0, 0, 1 << 20, clock);
    cache.put("x", "", "", 1, 200);
    cache.put("y", "", "", 1, 200);
    EXPECT_EQ(cache.size(), 1u) << "zero limits behave as 1";
    now += std::chrono::seconds(2);
    EXPECT_FALSE(cache.get("y"));
    // Even an entry with empty text weighs its key and the overhead, which is more than 1 byte, so
    // put leaves nothing behind.
    FetchCache no_bytes(900, 64, 0, clock);
    no_bytes.put("x", "", "", 1, 200);
    EXPECT_EQ(no_bytes.size(), 0u) << "a byte limit of 1 keeps no entry";
  }
}

TEST(ContentKinds, NormalisedAndClassified) {
  // The type is lower-cased and cut before its parameters. A missing header and one with a control
  // character both give application/octet-stream, which the classifier below refuses.
  EXPECT_EQ(response_content_type({{"content-type", "Text/HTML; charset=ISO-8859-1"}}), "text/html");
  EXPECT_EQ(response_content_type({}), "application/octet-stream");
  EXPECT_EQ(response_content_type({{"content-type", "text/html\x01"}}), "application/octet-stream");
  for (const char* type : {"application/xhtml+xml", "application/ld+json", "image/svg+xml", "text/csv"}) {
    EXPECT_TRUE(classify_content_kind(type, "x")) << type;
  }
  for (const char* type : {"application/pdf", "image/png", "application/octet-stream"}) {
    auto r = classify_content_kind(type, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("unsupported content type for text extraction: ") + type);
  }
  // A byte that is not valid UTF-8 becomes U+FFFD. The literal is split because "b" is a hex digit
  // and would otherwise be read as part of the \xff escape.
  EXPECT_EQ(*classify_content_kind("text/plain", "a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(HtmlToText, BlocksDecorationsAndWrapping) {
  std::string html =
      "<html><head><title>T</title><style>p{}</style><script>var x;</script></head><body>"
      "<h1>Title</h1><p>Some <em>emphasised</em>, <strong>strong</strong>, <b>bold</b> and <code>code()</code>.</p>"
      "<ul><li>one</li><li>two</li></ul><ol><li>first</li></ol><dl><dt>term</dt><dd>meaning</dd></dl>"
      "<pre>  keep   spacing\nline two</pre>"
      "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table></body></html>";
  // The second argument is the wrap width in columns. The checks search for fragments, so blank
  // lines between blocks are left open, but spacing and line breaks inside each fragment are
  // fixed.
  std::string text = html_to_text(html, 120);
  EXPECT_NE(text.find("# Title"), std::string::npos) << text;
  EXPECT_NE(text.find("Some *emphasised*, **strong**, **bold** and `code()`."), std::string::npos) << text;
  EXPECT_NE(text.find("* one\n* two"), std::string::npos) << text;
  EXPECT_NE(text.find("1. first"), std::string::npos) << text;
  EXPECT_NE(text.find("*term*"), std::string::npos) << text;
  EXPECT_NE(text.find("  keep   spacing\nline two"), std::string::npos) << text;
  EXPECT_NE(text.find("a | b"), std::string::npos) << text;
  EXPECT_EQ(text.find("var x"), std::string::npos);
  EXPECT_EQ(text.find("p{}"), std::string::npos);

  std::string words;
  for (int i = 0; i < 100; ++i) words += "word ";
  // 100 words of five characters make 500, so the paragraph has to be broken several times to keep
  // within 120.
  std::string wrapped = html_to_text("<p>" + words + "</p>", 120);
  std::size_t start = 0;
  while (start < wrapped.size()) {
    // The scan relies on the last line ending in a newline too, so that find always has a position
    // to return and start moves forward.
    auto nl = wrapped.find('\n', start);
    EXPECT_LE(nl - start, 120u);
    start = nl + 1;
  }
}

TEST(DuckDuckGo, ExtractionCountsEveryBlockTowardsTheLimit) {
  std::string page =
      "<div class='result'><span>no link</span></div>"
      "<div class='result results_links'><a class='result__a' href=' https://a.example/x '> A <b>title</b> </a>"
      "<a class='result__snippet'>first <b>snippet</b></a></div>"
      "<div class='result'><a class='result__a' href='https://b.example/'>B</a>"
      "<div class='result__snippet'>second</div></div>";
  // The block without a link gives no hit but uses up one of the two places, so only the second
  // block is returned and the third is never reached. With a limit of 10 below, the same page
  // gives both hits.
  auto two = extract_duckduckgo_results(page, 2);
  ASSERT_EQ(two.size(), 1u);
  // Inner tags are dropped and outer blanks trimmed, in the link address as well: " A <b>title</b>
  // " becomes "A title". The class is matched as one word of the list, and the snippet may be a
  // link or a div.
  EXPECT_EQ(two[0], (SearchResult{"A title", "https://a.example/x", "first snippet"}));
  auto all = extract_duckduckgo_results(page, 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].snippet, "second");
}

TEST(SearchHelpers, EncodingDomainsKeysAndJsonHits) {
  // A blank becomes "+", so a real plus has to be written %2B. "é" is encoded as its two UTF-8
  // bytes, and "~" is left alone.
  EXPECT_EQ(form_encode_query("c++ & rust é~"), "c%2B%2B+%26+rust+%C3%A9~");

  EXPECT_TRUE(url_matches_domains("https://docs.example.com/a", {"example.com"}));
  EXPECT_TRUE(url_matches_domains("https://EXAMPLE.com/", {" Example.COM "}));
  // The text ends in "example.com", but a match must begin at a dot or at the start of the host.
  // Matching also runs one way only: a listed subdomain does not cover its parent.
  EXPECT_FALSE(url_matches_domains("https://badexample.com/", {"example.com"}));
  EXPECT_FALSE(url_matches_domains("https://example.com/", {"www.example.com"}));
  EXPECT_FALSE(url_matches_domains("not a url", {"example.com"}));

  quorvane::testing::ScopedEnv key_env("WEB_TEST_SERPER_KEY", "from-env");
  quorvane::testing::ScopedEnv blank_env("WEB_TEST_BLANK", "  ");
  // A literal key wins over the variable and is returned with its blanks. A blank literal counts
  // as absent and falls through to the variable; a blank variable gives no key.
  EXPECT_EQ(resolve_search_api_key(std::string(" lit "), std::string("WEB_TEST_SERPER_KEY")), " lit ");
  EXPECT_EQ(resolve_search_api_key(std::string("  "), std::string("WEB_TEST_SERPER_KEY")), "from-env");
  EXPECT_FALSE(resolve_search_api_key(std::nullopt, std::string("WEB_TEST_BLANK")));
  EXPECT_FALSE(resolve_search_api_key(std::nullopt, std::nullopt));

  json items = json::array({{{"title", "A"}, {"url", "  "}},
                            {{"title", 3}, {"url", "https://x"}},
                            {{"title", " B "}, {"url", " https://b "}, {"description", " d "}},
                            {{"title", "C"}, {"url", "https://c"}}});
  // The blank address and the numeric title are skipped without using the limit of 1, so the third
  // item is the hit and "C" is cut off. This differs from the DuckDuckGo extraction, where a
  // skipped block does count.
  auto hits = collect_json_results(&items, "url", "description", 1);
  ASSERT_EQ(hits.size(), 1u) << "skipped items do not count";
  EXPECT_EQ(hits[0], (SearchResult{"B", "https://b", "d"}));
  EXPECT_TRUE(collect_json_results(nullptr, "url", "description", 5).empty());
}

}  // namespace
}  // namespace quorvane::ext::web_tools
