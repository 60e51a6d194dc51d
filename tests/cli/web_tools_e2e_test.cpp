// The web tools end to end: the built binary over a temporary home and the scripted model
// server calls `fetch-url` and `web-search`; pages come from a TLS fake on loopback (test
// CA, dotted test names admitted by the test-only loopback override) and search answers
// from a plain loopback fake. The stored tool results are checked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/exec_fixture.hpp"
#include "testing/web_fake_server.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

// Tests here queue scripted model replies on the fixture, build addresses from the page server's
// port, and call `run()` once to execute the binary. The binary takes tool calls from the script
// and contacts the two fake servers, whose handlers are `page()` and `search_answer()`. Results
// are then read from the stored events by tool call id, and the servers' request logs show what
// was sent. Replies are served in order, so a digest reply must stand right after the turn whose
// fetch needs it.
std::vector<std::string> metadata_keys(const json& result) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : result["metadata"].items()) keys.push_back(k);
  return keys;
}

// The result is exactly `piece.size() * times` bytes, which the byte count of the large error page
// relies on.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Building the arguments through `dump()` escapes quotes, so a prompt such as `say "hi"` still
// yields valid JSON.
std::string fetch_args(const std::string& url, const std::string& prompt = "summarise") {
  return json{{"url", url}, {"prompt", prompt}}.dump();
}

class WebToolsEndToEnd : public ::testing::Test {
 protected:
  // The page handler captures `this` because its redirects need `pages.port()`, which it reads per
  // request, after construction is over. The search handler needs no fixture state.
  WebToolsEndToEnd()
      : pages(true, [this](const WebRequest& r) { return page(r); }),
        search(false, [](const WebRequest& r) { return search_answer(r); }) {
    fx.configure("openai_chat");
  }

  // Targets are matched exactly. Any other path, such as `/gone`, falls through to the last line,
  // whose 12-byte body is the `Bytes: 12` expected later.
  WebResponse page(const WebRequest& r) {
    if (r.target == "/doc") return {200, {{"Content-Type", "text/html"}}, "<h1>Doc</h1><p>Body text</p>"};
    // This host is not in the loopback list that `run()` sets. The tool is expected to report the
    // redirect, not follow it.
    if (r.target == "/away") {
      return {302, {{"Location", fmt::format("https://other.quorvane.test:{}/x", pages.port())}}, ""};
    }
    if (r.target == "/www") return {301, {{"Location", fmt::format("https://www.fetch.quorvane.test:{}/doc", pages.port())}}, ""};
    if (r.target == "/deep") return {200, {{"Content-Type", "text/html"}}, repeat("<div>", 50000) + "deep text" + repeat("</div>", 50000)};
    if (r.target == "/controls") {
      // The literal is split because a hex escape takes in every hex digit after it: `\x07` would
      // absorb the `a` of `after`, and `\x9b` the `2`. The bytes C2 9B are the UTF-8 form of the
      // control character U+009B.
      return {404, {{"Content-Type", "text/plain"}}, "before\x1b]52;c;SGVsbG8=\x07" "after\x1b[31m\xC2\x9b" "2J end"};
    }
    if (r.target == "/big-error") return {404, {{"Content-Type", "text/html"}}, repeat("<p>missing page text</p>", 20000)};
    return {404, {{"Content-Type", "text/plain"}}, "no such page"};
  }

  // The same two hits answer any query, and the body is never looked at, so a domain filter can
  // only take effect in the tool. The second hit has no snippet, to cover that form too.
  static WebResponse search_answer(const WebRequest& r) {
    if (!r.target.starts_with("/html/")) return {404, {}, ""};
    return {200, {{"Content-Type", "text/html"}},
            "<div class='result'><a class='result__a' href='https://docs.example.org/a'>First hit</a>"
            "<a class='result__snippet'>the snippet</a></div>"
            "<div class='result'><a class='result__a' href='https://blog.example.net/b'>Second hit</a></div>"};
  }

  // With scheme `http` the URL still names the TLS port, so such a fetch succeeds only if the tool
  // switches to https first.
  std::string page_url(const std::string& path, const std::string& scheme = "https") const {
    return fmt::format("{}://fetch.quorvane.test:{}{}", scheme, pages.port(), path);
  }

  ProgramResult run() {
    ProgramOptions options = fx.options({"exec", "--prompt", "use the web"});
    options.env.emplace_back("QUORVANE_TEST_WEB_LOOPBACK",
                             fmt::format("fetch.quorvane.test:{0},www.fetch.quorvane.test:{0}", pages.port()));
    options.env.emplace_back("QUORVANE_TEST_WEB_CA", WebFakeServer::ca_file().string());
    options.env.emplace_back("QUORVANE_TEST_WEB_SEARCH_BASE", fmt::format("http://127.0.0.1:{}", search.port()));
    return run_quorvane(options);
  }

  ExecFixture fx;
  WebFakeServer pages;
  WebFakeServer search;
};

TEST_F(WebToolsEndToEnd, RefusalsCarryTheirTextAndOnlyErrorPromptAndUrl) {
  struct Case {
    std::string url;
    std::string text;
  };
  // The long URL has 20 + 2000 = 2020 characters, over the limit of 2000. The hexadecimal host is
  // reported in its normal form, 127.0.0.1. The last case names the page server's real port: the
  // override admits names, so the bare address must still be refused.
  const std::vector<Case> cases = {
      {"  ", "URL must not be empty"},
      {"ftp://example.com/x", "only http and https URLs are supported"},
      {"http://localhost:8080/", "URL host is not allowed: localhost"},
      {"https://intranet/", "invalid URL: hostname must contain a public domain"},
      {"https://user:pw@example.com/", "URLs with embedded credentials are not supported"},
      {"https://example.com/" + std::string(2000, 'a'), "URL exceeds maximum length of 2000 characters"},
      {"http://0x7f.0.0.1/", "URL host is not allowed: 127.0.0.1"},
      {"https://100.64.1.2/", "URL host is not allowed: 100.64.1.2"},
      {"https://[::ffff:169.254.169.254]/", "invalid URL: hostname must contain a public domain"},
      {fmt::format("https://127.0.0.1:{}/doc", pages.port()), "URL host is not allowed: 127.0.0.1"},
  };
  // All cases go out in one turn, with the index in the call id tying each result to its case.
  // Refused calls ask for no digest, so a single closing reply completes the script.
  scripted::Turn calls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The spaces around `why` are deliberate: the metadata must hold the trimmed prompt.
    calls.tool_calls.push_back({fmt::format("call_{}", i), "fetch-url", fetch_args(cases[i].url, " why ")});
  }
  fx.enqueue(calls);
  fx.enqueue({.text = "Done."});
  auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  auto events = fx.stored_events();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json r = completed_result(events, fmt::format("call_{}", i));
    EXPECT_EQ(r["content"], cases[i].text) << cases[i].url;
    EXPECT_EQ(r["is_error"], true) << cases[i].url;
    // Iteration over a JSON object is in key order, so the expected names are sorted. Comparing
    // the whole list also rules out extra keys such as `cached` or `finalUrl`.
    EXPECT_EQ(metadata_keys(r), (std::vector<std::string>{"error", "prompt", "url"})) << cases[i].url;
    EXPECT_EQ(r["metadata"]["prompt"], "why");
  }
  EXPECT_TRUE(pages.requests().empty()) << "nothing reached the page server";
}

// The host always grants a small model (the main model when none is selected), so every
// page below 400 gets one digest request, served here from the script in order; the form
// without a small model is covered by the extension's own tests.
TEST_F(WebToolsEndToEnd, FetchesOverTlsWithCacheRedirectNoticeAndErrorPages) {
  // f1 asks over http and f2 over https for the same page. The second must hit the cache, which
  // therefore has to treat both forms as one entry.
  fx.enqueue({.tool_calls = {{"f1", "fetch-url", fetch_args(page_url("/doc", "http"))}}});
  fx.enqueue({.text = "Digest one."});
  fx.enqueue({.tool_calls = {{"f2", "fetch-url", fetch_args(page_url("/doc"))}}});
  fx.enqueue({.text = "Digest two."});
  // Of these three calls only f5 ends in a page below 400. The redirect notice and the 404 use no
  // digest, so one reply is enough and cannot go to the wrong call.
  fx.enqueue({.tool_calls = {{"f3", "fetch-url", fetch_args(page_url("/away"), "say \"hi\"")},
                             {"f4", "fetch-url", fetch_args(page_url("/gone"))},
                             {"f5", "fetch-url", fetch_args(page_url("/www"))}}});
  fx.enqueue({.text = "Digest five."});
  fx.enqueue({.text = "Done."});
  auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  auto events = fx.stored_events();

  json first = completed_result(events, "f1");
  std::string content = first["content"];
  EXPECT_TRUE(content.starts_with(fmt::format("Fetched `{}` (HTTP 200)\nFinal URL: {}\nContent-Type: text/html\n",
                                              page_url("/doc", "http"), page_url("/doc"))))
      << content;
  // The elapsed time varies between runs, so only the text before and after it is compared.
  EXPECT_TRUE(content.ends_with("ms\n\nDigest one.")) << content;
  EXPECT_EQ(first["metadata"]["cached"], false);
  bool digest_seen = false;
  for (const auto& r : fx.model.requests()) {
    // The request body is JSON, where a newline is a backslash followed by `n`; hence the doubled
    // backslashes in the search text.
    digest_seen = digest_seen || r.body.find("Web page content:\\n---\\n# Doc\\n\\nBody text") != std::string::npos;
  }
  EXPECT_TRUE(digest_seen);

  json second = completed_result(events, "f2");
  // A different digest on a cache hit shows that the page is cached, not the model's answer about
  // it.
  EXPECT_NE(second["content"].get<std::string>().find(" (cache hit)\n\nDigest two."), std::string::npos) << second.dump();
  EXPECT_EQ(second["metadata"]["cached"], true);

  json away = completed_result(events, "f3");
  EXPECT_EQ(away["is_error"], false);
  EXPECT_EQ(away["content"],
            fmt::format("REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: {0}\nRedirect URL: "
                        "{1}\nStatus: 302\n\nTo complete your request, fetch the redirected URL instead:\n- url: "
                        "\"{1}\"\n- prompt: \"say \\\"hi\\\"\"",
                        page_url("/away"), fmt::format("https://other.quorvane.test:{}/x", pages.port())));

  json gone = completed_result(events, "f4");
  // An HTTP error status is still a completed fetch: the result is no tool error and carries the
  // page's own text.
  EXPECT_EQ(gone["is_error"], false);
  EXPECT_NE(gone["content"].get<std::string>().find(
                fmt::format("Fetched `{}` returned HTTP 404.\nContent-Type: text/plain\nBytes: 12\n\nno such page",
                            page_url("/gone"))),
            std::string::npos)
      << gone.dump();

  json www = completed_result(events, "f5");
  EXPECT_EQ(www["metadata"]["finalUrl"], fmt::format("https://www.fetch.quorvane.test:{}/doc", pages.port()));
  EXPECT_TRUE(www["content"].get<std::string>().ends_with("Digest five."));

  // /doc once (the second call was a cache hit), /away, /gone, /www and its www. hop.
  EXPECT_EQ(pages.requests().size(), 5u);
}

// Pages built to exhaust a renderer are read within bounds: 50,000 nested elements (which
// crashed a renderer that recursed per element) give their text to the digest; terminal
// controls of a page stay out of the stored result; the render tree of a large error page
// holds a bounded share of its text.
TEST_F(WebToolsEndToEnd, HostilePagesAreReadWithinBounds) {
  // Only `/deep` answers 200, so the three calls use up one digest reply.
  fx.enqueue({.tool_calls = {{"deep", "fetch-url", fetch_args(page_url("/deep"))},
                             {"controls", "fetch-url", fetch_args(page_url("/controls"))},
                             {"big", "fetch-url", fetch_args(page_url("/big-error"))}}});
  fx.enqueue({.text = "Digest of the deep page."});
  fx.enqueue({.text = "Done."});
  auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  auto events = fx.stored_events();

  json deep = completed_result(events, "deep");
  EXPECT_EQ(deep["is_error"], false) << deep.dump().substr(0, 2000);
  EXPECT_TRUE(deep["content"].get<std::string>().ends_with("\n\nDigest of the deep page.")) << deep.dump().substr(0, 2000);
  bool digest_saw_text = false;
  for (const auto& r : fx.model.requests()) {
    // The text must follow the separator directly: the 50,000 wrappers may leave neither markup
    // nor blank lines before it.
    digest_saw_text = digest_saw_text || r.body.find("Web page content:\\n---\\ndeep text") != std::string::npos;
  }
  EXPECT_TRUE(digest_saw_text);

  std::string controls = completed_result(events, "controls")["content"];
  // Only the control characters go: ESC, BEL and U+009B. The printable rest of each sequence
  // stays, so ESC`[31m` becomes `[31m`.
  EXPECT_TRUE(controls.ends_with("\n\nbefore]52;c;SGVsbG8=after[31m2J end")) << controls;

  json big = completed_result(events, "big");
  std::string shown = big["metadata"]["ui_render"]["children"][1]["text"];
  // The limit covers the heading and the page text together, while the body served has 480,000
  // bytes.
  EXPECT_LE(shown.size(), 50100u);
  EXPECT_TRUE(shown.starts_with("Fetched `")) << shown.substr(0, 200);
  // The piece is 24 bytes long, so the count is 20,000 * 24 = 480,000: the full body, not the
  // share shown.
  EXPECT_EQ(big["metadata"]["bytes"], 20000u * 24);
}

TEST_F(WebToolsEndToEnd, SearchListsHitsAndSendsTheFormBody) {
  // Searches use no digest reply, so `Done.` follows at once. In s2 neither hit lies in the
  // allowed domain, which leaves an empty list. The query of s3 has three characters but only one
  // after trimming, below the minimum of two.
  fx.enqueue({.tool_calls = {{"s1", "web-search", R"({"query":"c++ & go"})"},
                             {"s2", "web-search", R"({"query":"abc","allowedDomains":["nowhere.example"]})"},
                             {"s3", "web-search", R"({"query":" x "})"}}});
  fx.enqueue({.text = "Done."});
  auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  auto events = fx.stored_events();

  json hits = completed_result(events, "s1");
  std::string content = hits["content"];
  EXPECT_TRUE(content.starts_with("Web search results for query: \"c++ & go\" (")) << content;
  // A hit without a snippet takes one line, with no blank line in place of the snippet.
  EXPECT_NE(content.find("- [First hit](https://docs.example.org/a)\n  the snippet\n- [Second hit](https://blog.example.net/b)\n"),
            std::string::npos)
      << content;
  EXPECT_TRUE(content.ends_with("\nREMINDER: Include relevant sources in your final response using markdown hyperlinks."));

  std::string empty = completed_result(events, "s2")["content"];
  EXPECT_TRUE(empty.starts_with("No web results found for query `abc` (")) << empty;

  json short_query = completed_result(events, "s3");
  EXPECT_EQ(short_query["content"], "search query must be at least 2 characters");
  EXPECT_EQ(short_query["is_error"], true);

  bool saw_body = false;
  // Form encoding turns a space into `+`, so a literal plus must become `%2B` and the ampersand
  // `%26`; otherwise the query would be split or changed.
  for (const auto& r : search.requests()) saw_body = saw_body || r.body == "q=c%2B%2B+%26+go";
  EXPECT_TRUE(saw_body);
}

}  // namespace
}  // namespace quorvane::testing
