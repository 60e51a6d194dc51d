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

TEST(WebToolsConfig, StrictReaderFallsBackAsAWhole) {
  WebToolsConfig defaults;
  struct Case {
    const char* name;
    json value;
    bool valid;
  };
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
    if (!c.valid) EXPECT_EQ(got, defaults) << c.name;
  }
  auto brave = parse_web_tools_config({{"search", {{"provider", "brave"}, {"braveApiKey", nullptr}}}});
  EXPECT_EQ(brave.search.provider, SearchProvider::brave);
  EXPECT_FALSE(brave.search.brave_api_key);
  EXPECT_EQ(parse_web_tools_config({{"search", {{"defaultMaxResults", 0}}}}).search.default_max_results, 0u);
  auto arr = parse_web_tools_config(json::array({json::array({"serper"}), json::array({7})}));
  EXPECT_EQ(arr.search.provider, SearchProvider::serper);
  EXPECT_EQ(arr.fetch.request_timeout_secs, 7u);
  EXPECT_EQ(arr.fetch.max_content_bytes, 10485760u);
}

TEST(WebToolsExtension, RegistersBothReadOnlyToolsAndConfigureEmptiesTheCache) {
  auto extension = create_web_tools_extension();
  testing::Harness h(extension);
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
  auto extra = h.call_tool("fetch-url", {{"url", "u"}, {"prompt", "p"}, {"timeout", 1}});
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().to_string().find("unknown field `timeout`"), std::string::npos);
  auto search_extra = h.call_tool("web-search", {{"query", "abc"}, {"maxResults", 2.5}});
  ASSERT_FALSE(search_extra);
  EXPECT_NE(search_extra.error().to_string().find("invalid args for web-search: "), std::string::npos);
}

TEST(FetchCache, ExpiryLimitsAndReplacement) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto clock = [&now] { return now; };
  {
    FetchCache cache(900, 64, 50 << 20, clock);
    cache.put("a", "text", "text/html", 10, 200);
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
    now += std::chrono::seconds(1);
    cache.put("2", "", "", 1, 200);
    now += std::chrono::seconds(1);
    cache.put("3", "", "", 1, 200);
    EXPECT_FALSE(cache.get("1"));
    EXPECT_TRUE(cache.get("2"));
    EXPECT_TRUE(cache.get("3"));
    cache.put("2", "again", "", 5, 200);
    EXPECT_EQ(cache.total_bytes(), 6u) << "a replaced key counts once";
  }
  {
    FetchCache cache(900, 64, 100, clock);
    cache.put("old", "", "", 10, 200);
    now += std::chrono::seconds(1);
    cache.put("big", "", "", 150, 200);
    EXPECT_EQ(cache.size(), 0u) << "an entry above the byte limit evicts everything, itself last";
    EXPECT_EQ(cache.total_bytes(), 0u);
  }
  {
    FetchCache cache(0, 0, 0, clock);
    cache.put("x", "", "", 1, 200);
    cache.put("y", "", "", 1, 200);
    EXPECT_EQ(cache.size(), 1u) << "zero limits behave as 1";
    now += std::chrono::seconds(2);
    EXPECT_FALSE(cache.get("y"));
  }
}

TEST(UrlNormaliser, CanonicalForms) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a b?q=1 2#f g", "https://example.com/a%20b?q=1%202#f%20g"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://EXAMPLE.com/%7Euser", "https://example.com/%7Euser"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://[::FFFF:169.254.169.254]/", "https://[::ffff:a9fe:a9fe]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.expected) << c.input;
  }
  EXPECT_FALSE(parse_url("example.com/path"));
  EXPECT_FALSE(parse_url("http://256.0.0.1/"));
  EXPECT_FALSE(parse_url("http://example.com:99999/"));
  EXPECT_FALSE(parse_url("http://exa mple.com/"));

  auto base = *parse_url("https://example.com/docs/page?x=1");
  EXPECT_EQ(resolve_url(base, "/other")->serialize(), "https://example.com/other");
  EXPECT_EQ(resolve_url(base, "next")->serialize(), "https://example.com/docs/next");
  EXPECT_EQ(resolve_url(base, "../up")->serialize(), "https://example.com/up");
  EXPECT_EQ(resolve_url(base, "?y=2")->serialize(), "https://example.com/docs/page?y=2");
  EXPECT_EQ(resolve_url(base, "//www.example.com/a")->serialize(), "https://www.example.com/a");
  EXPECT_EQ(resolve_url(base, "http://other.org")->serialize(), "http://other.org/");
}

TEST(FetchUrlValidation, RefusalTable) {
  struct Case {
    std::string input;
    std::string expected;  // "" for a pass
  };
  std::string wide;  // 2000 characters, most of them outside ASCII
  wide = "https://example.com/";
  while (char_count(wide) < 2000) wide += "é";
  const std::vector<Case> cases = {
      {"   ", "URL must not be empty"},
      {"https://example.com/" + std::string(1981, 'a'), "URL exceeds maximum length of 2000 characters"},
      {wide, ""},
      {"ftp://example.com/file", "only http and https URLs are supported"},
      {"https://user:pw@example.com/", "URLs with embedded credentials are not supported"},
      {"https://user@example.com/", "URLs with embedded credentials are not supported"},
      {"http://localhost/", "URL host is not allowed: localhost"},
      {"http://LOCALHOST:8080/", "URL host is not allowed: localhost"},
      {"https://printer.local/", "URL host is not allowed: printer.local"},
      {"https://db.internal/", "URL host is not allowed: db.internal"},
      {"http://10.1.2.3/", "URL host is not allowed: 10.1.2.3"},
      {"http://127.8.8.8/", "URL host is not allowed: 127.8.8.8"},
      {"http://127.1/", "URL host is not allowed: 127.0.0.1"},
      {"http://0x7f.0.0.1/", "URL host is not allowed: 127.0.0.1"},
      {"http://172.20.0.1/", "URL host is not allowed: 172.20.0.1"},
      {"http://192.168.1.1/", "URL host is not allowed: 192.168.1.1"},
      {"http://169.254.1.1/", "URL host is not allowed: 169.254.1.1"},
      {"http://255.255.255.255/", "URL host is not allowed: 255.255.255.255"},
      {"http://0.0.0.0/", "URL host is not allowed: 0.0.0.0"},
      {"http://172.32.0.1/", ""},
      {"http://8.8.8.8/", ""},
      {"https://intranet/", "invalid URL: hostname must contain a public domain"},
      {"https://[2001:db8::1]/", "invalid URL: hostname must contain a public domain"},
      {"not a url", "invalid URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto v = validate_fetch_url(c.input);
    if (c.expected.empty()) {
      EXPECT_TRUE(v) << c.input << ": " << v.error().to_string();
    } else {
      ASSERT_FALSE(v) << c.input;
      EXPECT_EQ(v.error().to_string(), c.expected) << c.input;
    }
  }
  auto http = *validate_fetch_url("http://Example.com");
  auto https = *validate_fetch_url("https://example.com/");
  EXPECT_EQ(http.url_text, "http://example.com/");
  EXPECT_EQ(http.request_text, "https://example.com/");
  EXPECT_EQ(http.request_text, https.request_text);
}

TEST(AddressCheck, RefusesEveryNonPublicRange) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", false},       {"10.0.0.1", false},         {"172.16.0.1", false},     {"172.31.255.255", false},
      {"192.168.0.1", false},     {"169.254.169.254", false},  {"100.64.0.1", false},     {"100.127.255.255", false},
      {"0.1.2.3", false},         {"224.0.0.1", false},        {"240.0.0.1", false},      {"255.255.255.255", false},
      {"::1", false},             {"::", false},               {"fe80::1", false},        {"fc00::1", false},
      {"fd12:3456::1", false},    {"ff02::1", false},          {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:169.254.169.254", false},
      {"8.8.8.8", true},          {"100.128.0.1", true},       {"172.32.0.1", true},      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},   {"not-an-address", false},
  };
  for (const auto& [address, allowed] : cases) EXPECT_EQ(is_public_address(address), allowed) << address;

  // Names are resolved and each address checked; a name pointing inside is refused.
  auto fake = [](std::vector<std::string> addresses) {
    return [addresses](const std::string&) -> std::expected<std::vector<std::string>, std::string> { return addresses; };
  };
  auto url = *parse_url("https://metadata.example.com/");
  auto inside = pin_host(url, fake({"169.254.169.254"}));
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().not_allowed);
  EXPECT_EQ(inside.error().message, "metadata.example.com");
  EXPECT_FALSE(pin_host(url, fake({"127.0.0.1"})));
  EXPECT_FALSE(pin_host(url, fake({"93.184.216.34", "10.0.0.5"}))) << "one inside address is enough to refuse";
  auto outside = pin_host(url, fake({"93.184.216.34"}));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->addresses, std::vector<std::string>{"93.184.216.34"});
  EXPECT_EQ(outside->port, 443);
}

TEST(AddressCheck, TestOverrideAdmitsNamedLoopbackPortsOnly) {
  quorvane::testing::ScopedEnv env("QUORVANE_TEST_WEB_LOOPBACK", "fetch.quorvane.test:4443,127.0.0.1:4443,bare:4443");
  auto never = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto admitted = pin_host(*parse_url("https://fetch.quorvane.test:4443/"), never);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(pin_host(*parse_url("https://fetch.quorvane.test:4444/"), never)) << "other port";
  EXPECT_FALSE(pin_host(*parse_url("https://127.0.0.1:4443/"), never)) << "IP literal";
  EXPECT_FALSE(pin_host(*parse_url("https://bare:4443/"), never)) << "name without a dot";
}

TEST(SameHostRedirect, Rule) {
  struct Case {
    const char* from;
    const char* to;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a", "https://example.com/b", true},
      {"https://example.com/", "https://www.example.com/", true},
      {"https://www.example.com/", "https://EXAMPLE.com/", true},
      {"https://example.com/", "http://example.com/", false},
      {"https://example.com/", "https://example.com:8443/", false},
      {"https://example.com/", "https://example.com:443/", true},
      {"https://example.com/", "https://u@example.com/", false},
      {"https://example.com/", "https://other.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_host_redirect(*parse_url(c.from), *parse_url(c.to)), c.same) << c.from << " -> " << c.to;
  }
}

TEST(ContentKinds, NormalisedAndClassified) {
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
  EXPECT_EQ(*classify_content_kind("text/plain", "a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(HtmlToText, BlocksDecorationsAndWrapping) {
  std::string html =
      "<html><head><title>T</title><style>p{}</style><script>var x;</script></head><body>"
      "<h1>Title</h1><p>Some <em>emphasised</em>, <strong>strong</strong>, <b>bold</b> and <code>code()</code>.</p>"
      "<ul><li>one</li><li>two</li></ul><ol><li>first</li></ol><dl><dt>term</dt><dd>meaning</dd></dl>"
      "<pre>  keep   spacing\nline two</pre>"
      "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table></body></html>";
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
  std::string wrapped = html_to_text("<p>" + words + "</p>", 120);
  std::size_t start = 0;
  while (start < wrapped.size()) {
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
  auto two = extract_duckduckgo_results(page, 2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0], (SearchResult{"A title", "https://a.example/x", "first snippet"}));
  auto all = extract_duckduckgo_results(page, 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].snippet, "second");
}

TEST(SearchHelpers, EncodingDomainsKeysAndJsonHits) {
  EXPECT_EQ(form_encode_query("c++ & rust é~"), "c%2B%2B+%26+rust+%C3%A9~");

  EXPECT_TRUE(url_matches_domains("https://docs.example.com/a", {"example.com"}));
  EXPECT_TRUE(url_matches_domains("https://EXAMPLE.com/", {" Example.COM "}));
  EXPECT_FALSE(url_matches_domains("https://badexample.com/", {"example.com"}));
  EXPECT_FALSE(url_matches_domains("https://example.com/", {"www.example.com"}));
  EXPECT_FALSE(url_matches_domains("not a url", {"example.com"}));

  quorvane::testing::ScopedEnv key_env("WEB_TEST_SERPER_KEY", "from-env");
  quorvane::testing::ScopedEnv blank_env("WEB_TEST_BLANK", "  ");
  EXPECT_EQ(resolve_search_api_key(std::string(" lit "), std::string("WEB_TEST_SERPER_KEY")), " lit ");
  EXPECT_EQ(resolve_search_api_key(std::string("  "), std::string("WEB_TEST_SERPER_KEY")), "from-env");
  EXPECT_FALSE(resolve_search_api_key(std::nullopt, std::string("WEB_TEST_BLANK")));
  EXPECT_FALSE(resolve_search_api_key(std::nullopt, std::nullopt));

  json items = json::array({{{"title", "A"}, {"url", "  "}},
                            {{"title", 3}, {"url", "https://x"}},
                            {{"title", " B "}, {"url", " https://b "}, {"description", " d "}},
                            {{"title", "C"}, {"url", "https://c"}}});
  auto hits = collect_json_results(&items, "url", "description", 1);
  ASSERT_EQ(hits.size(), 1u) << "skipped items do not count";
  EXPECT_EQ(hits[0], (SearchResult{"B", "https://b", "d"}));
  EXPECT_TRUE(collect_json_results(nullptr, "url", "description", 5).empty());
}

}  // namespace
}  // namespace quorvane::ext::web_tools
