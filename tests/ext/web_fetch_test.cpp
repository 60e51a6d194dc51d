// fetch-url and web-search against loopback fakes: a TLS server with the test CA for pages
// (admitted by the test-only loopback override), a plain server for the search back ends,
// scripted hops for the redirect rules, and a scripted small model for the digest.
#include <gtest/gtest.h>

#include <thread>

#include "ai/provider.hpp"
#include "ext/harness.hpp"
#include "ext/web_tools/internal.hpp"
#include "ext/web_tools/web_tools.hpp"
#include "testing/web_fake_server.hpp"

namespace quorvane::ext::web_tools {
namespace {

using nlohmann::json;
using quorvane::testing::ScopedEnv;
using quorvane::testing::WebFakeServer;
using quorvane::testing::WebRequest;
using quorvane::testing::WebResponse;

// A small model that answers every request with scripted events and records the requests.
class ScriptedModel final : public ai::LlmProvider {
 public:
  explicit ScriptedModel(std::vector<ai::LlmEvent> events) : events_(std::move(events)) {}
  std::expected<ai::LlmEventReceiver, ai::LlmError> stream(std::vector<core::llm::LlmMessage> messages,
                                                           std::vector<core::ToolDefinition>) override {
    requests.push_back(std::move(messages));
    // The scripted events are all queued before the receiver is handed back, and the sender goes
    // out of scope on return. A script without a Stop event therefore ends as a stream that simply
    // closes. The events are kept, so one model can answer several runs.
    auto [tx, rx] = ai::make_event_queue();
    for (const auto& e : events_) (void)tx.send(e);
    return std::move(rx);
  }
  ai::ModelLimits model() const override { return {}; }
  std::vector<std::vector<core::llm::LlmMessage>> requests;

 private:
  std::vector<ai::LlmEvent> events_;
};

std::string request_text(const std::vector<core::llm::LlmMessage>& messages) {
  return std::get<core::llm::LlmContent::Text>(messages.at(0).content.at(0).value).text.to_string();
}

// Hops answered from a table keyed by URL.
HopSender scripted(std::map<std::string, TransferResponse> answers, std::vector<std::string>* seen = nullptr) {
  // The table is copied into the function, since that outlives this call; seen stays the caller's
  // and has to live as long as the function is used. The URL is noted before the lookup, so a hop
  // without an answer counts too.
  return [answers, seen](const Url& url, const FetchConfig&, const std::shared_ptr<std::atomic<bool>>&)
             -> std::expected<TransferResponse, FetchError> {
    if (seen) seen->push_back(url.serialize());
    auto it = answers.find(url.serialize());
    if (it == answers.end()) return std::unexpected(FetchError::request("no answer for " + url.serialize()));
    return it->second;
  };
}

TransferResponse redirect(std::uint16_t status, std::string location) {
  TransferResponse r;
  r.status = status;
  // An empty location leaves the header out, so the empty and the blank case in RedirectRules are
  // two different inputs: no header, and a header of spaces.
  if (!location.empty()) r.headers["location"] = std::move(location);
  return r;
}

TransferResponse page(std::uint16_t status, std::string type, std::string body) {
  TransferResponse r;
  r.status = status;
  r.headers["content-type"] = std::move(type);
  r.body = std::move(body);
  return r;
}

TEST(FetchPage, RedirectRules) {
  FetchConfig config;
  auto start = *parse_url("https://example.com/a");
  auto none = std::make_shared<std::atomic<bool>>(false);

  std::vector<std::string> seen;
  auto followed = fetch_page_now(start, config,
                                 scripted({{"https://example.com/a", redirect(301, "/b")},
                                           {"https://example.com/b", redirect(302, "https://www.example.com/c")},
                                           {"https://www.example.com/c", page(200, "text/plain", "done")}},
                                          &seen),
                                 none);
  ASSERT_TRUE(followed) << followed.error().to_string();
  auto& got = std::get<FetchedPage>(*followed);
  EXPECT_EQ(got.final_url, "https://www.example.com/c");
  EXPECT_EQ(got.text, "done");
  EXPECT_EQ(seen.size(), 3u);

  // A redirect to another host is neither followed nor an error: the fetch ends with a notice, and
  // it is left to the caller to ask for the new address.
  auto cross = fetch_page_now(start, config, scripted({{"https://example.com/a", redirect(302, "https://other.org/x")}}), none);
  ASSERT_TRUE(cross);
  auto notice = std::get<RedirectNotice>(*cross);
  EXPECT_EQ(notice.start_url, "https://example.com/a");
  EXPECT_EQ(notice.redirect_url, "https://other.org/x");
  EXPECT_EQ(notice.status, 302);
  // A change of scheme or port counts as leaving the host too, even where the name stays the same.
  for (const char* target : {"http://example.com/a", "https://example.com:8443/a"}) {
    auto r = fetch_page_now(start, config, scripted({{"https://example.com/a", redirect(301, target)}}), none);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<RedirectNotice>(*r)) << target;
  }

  // Ten same-host hops are followed; the eleventh 3xx fails, even towards another host.
  std::map<std::string, TransferResponse> chain;
  // Pages 0 to 9 each point to the next, which makes ten redirects, the default limit. Page 10
  // then sends an eleventh, and towards another host on purpose: if hosts were compared before the
  // count, the result would be a notice instead of an error.
  for (int i = 0; i < 10; ++i) {
    chain[fmt::format("https://example.com/{}", i)] = redirect(302, fmt::format("/{}", i + 1));
  }
  chain["https://example.com/10"] = redirect(302, "https://other.org/");
  auto too_many = fetch_page_now(*parse_url("https://example.com/0"), config, scripted(chain), none);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(), "too many redirects (limit 10)");
  FetchConfig zero;
  zero.max_redirects = 0;
  auto first = fetch_page_now(start, zero, scripted({{"https://example.com/a", redirect(301, "/b")}}), none);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "too many redirects (limit 0)");

  // A 304 takes the redirect path like 301 and 302, and a blank Location is treated like a missing
  // one.
  for (const char* location : {"", "   "}) {
    auto r = fetch_page_now(start, config, scripted({{"https://example.com/a", redirect(304, location)}}), none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "redirect response missing Location header");
  }

  // An error status still gives a page with its text, so the digest can show what the server said.
  auto not_found = fetch_page_now(start, config, scripted({{"https://example.com/a", page(404, "text/html", "<p>gone</p>")}}), none);
  ASSERT_TRUE(not_found);
  EXPECT_EQ(std::get<FetchedPage>(*not_found).status, 404);
  // The prompt is put into a quoted string, so its quotes and backslashes are escaped: one
  // backslash becomes two, and each quote gets one before it.
  EXPECT_EQ(redirect_notice_text(notice, "say \"hi\" \\ now"),
            "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: https://example.com/a\nRedirect "
            "URL: https://other.org/x\nStatus: 302\n\nTo complete your request, fetch the redirected URL instead:\n- "
            "url: \"https://other.org/x\"\n- prompt: \"say \\\"hi\\\" \\\\ now\"");
}

TEST(Digest, FormsAndModelRequest) {
  // The fields are positional: 9 is the byte count of the text, 200 the status and 100000 the cap
  // on characters, followed by no small model and an untrusted page.
  DigestInput base{"What?", "https://example.com/", "https://example.com/", "text/html", "page text", 9, 200, 100000,
                   nullptr, false};
  support::Runtime runtime{1};
  auto run = [&](DigestInput in) { return runtime.block_on(assemble_fetch_output(std::move(in))); };

  auto error_page = base;
  // The page is trusted and a model is at hand, yet the 404 decides: the text is returned under a
  // status line without a summary. A model with no events could not have produced this text.
  error_page.status = 404;
  error_page.trusted = true;
  error_page.small_model = std::make_shared<ScriptedModel>(std::vector<ai::LlmEvent>{});
  EXPECT_EQ(*run(error_page),
            "Fetched `https://example.com/` returned HTTP 404.\nContent-Type: text/html\nBytes: 9\n\npage text");

  EXPECT_EQ(*run(base),
            "Fetched `https://example.com/` from `https://example.com/`.\n\nPrompt: What?\n\nContent:\n---\npage "
            "text\n---\n\nNote: Small LLM is not configured, so the raw page content was returned instead of a "
            "prompt-focused summary.");

  auto markdown = base;
  markdown.trusted = true;
  markdown.content_type = "text/markdown";
  // One character below the cap of 100000, the text comes back as it is. The character added
  // further down brings it exactly to the cap, and then the model is asked, so a text of the cap's
  // own length already counts as too long.
  markdown.text = std::string(99999, 'm');
  auto model = std::make_shared<ScriptedModel>(
      std::vector<ai::LlmEvent>{{ai::LlmEvent::TextDelta{"an "}}, {ai::LlmEvent::TextDelta{"answer"}},
                                {ai::LlmEvent::Stop{"stop"}}});
  markdown.small_model = model;
  EXPECT_EQ(run(markdown)->size(), 99999u) << "trusted markdown below the cap is returned unchanged";
  markdown.text += "m";
  EXPECT_EQ(*run(markdown), "an answer");
  // Trusted pages get instructions that ask for detail, where the untrusted page below gets the
  // ones for a concise answer.
  EXPECT_NE(request_text(model->requests.back()).find("Include relevant details, code examples"), std::string::npos);

  auto cut = base;
  cut.small_model = model;
  cut.max_output_chars = 50;
  cut.text = std::string(60, 'x');
  run(cut);
  EXPECT_EQ(request_text(model->requests.back()),
            "Web page content:\n---\n" + std::string(50, 'x') +
                "\n\n[Content truncated due to length...]\n---\n\nWhat?\n\nProvide a concise response based only on "
                "the content above. Use quotation marks for exact language from the page; paraphrase everything else.");

  auto failing = base;
  // An error event discards the text already received, a and b, in favour of a fixed message. A
  // stream that closes without Stop, as in the next case, keeps its partial text.
  failing.small_model = std::make_shared<ScriptedModel>(std::vector<ai::LlmEvent>{
      {ai::LlmEvent::TextDelta{"a"}}, {ai::LlmEvent::TextDelta{"b"}}, {ai::LlmEvent::Error{"boom"}}});
  EXPECT_EQ(*run(failing), "No response from model");
  auto unended = base;
  unended.small_model = std::make_shared<ScriptedModel>(std::vector<ai::LlmEvent>{{ai::LlmEvent::TextDelta{"partial"}}});
  EXPECT_EQ(*run(unended), "partial");

  EXPECT_TRUE(is_trusted_doc_url(*parse_url("https://docs.python.org/3/")));
  EXPECT_FALSE(is_trusted_doc_url(*parse_url("https://www.docs.python.org/3/")));
  EXPECT_TRUE(is_trusted_doc_url(*parse_url("https://github.com/quorvane")));
  EXPECT_TRUE(is_trusted_doc_url(*parse_url("https://github.com/quorvane/x")));
  EXPECT_FALSE(is_trusted_doc_url(*parse_url("https://github.com/quorvanex")));
  EXPECT_FALSE(is_trusted_doc_url(*parse_url("https://github.com/")));
}

// The TLS page server, admitted for fetch.quorvane.test and other.quorvane.test.
class FetchOverTls : public ::testing::Test {
 protected:
  FetchOverTls()
      : server(true, [this](const WebRequest& r) { return answer(r); }),
        loopback("QUORVANE_TEST_WEB_LOOPBACK",
                 fmt::format("fetch.quorvane.test:{0},www.fetch.quorvane.test:{0}", server.port())),
        ca("QUORVANE_TEST_WEB_CA", WebFakeServer::ca_file().string()) {}

  WebResponse answer(const WebRequest& r) {
    if (r.target == "/page") return {200, {{"Content-Type", "text/html; charset=utf-8"}}, "<h1>Hello</h1><p>World</p>"};
    if (r.target == "/moved") return {301, {{"Location", "/page"}}, ""};
    if (r.target == "/away") return {302, {{"Location", "https://elsewhere.example/x"}}, ""};
    if (r.target == "/to-www") {
      return {301, {{"Location", fmt::format("https://www.fetch.quorvane.test:{}/page", server.port())}}, ""};
    }
    if (r.target == "/missing") return {404, {{"Content-Type", "text/plain"}}, "nothing here"};
    if (r.target == "/exact") return {200, {{"Content-Type", "text/plain"}}, std::string(1000, 'e')};
    if (r.target == "/over") return {200, {{"Content-Type", "text/plain"}}, std::string(1001, 'o')};
    if (r.target == "/over-undeclared") {
      // Without a declared length the body ends when the connection closes, so its size shows only
      // as the bytes arrive.
      WebResponse res{200, {{"Content-Type", "text/plain"}}, std::string(1001, 'u')};
      res.close_delimited = true;
      return res;
    }
    return {404, {}, ""};
  }

  std::string url(const std::string& path, const std::string& scheme = "https") const {
    return fmt::format("{}://fetch.quorvane.test:{}{}", scheme, server.port(), path);
  }

  // No small model is given, so successful pages come back with the raw-content note. All calls of
  // a test share the fixture's cache, but each may bring its own limits.
  core::ToolResult call(const std::string& u, const std::string& prompt, FetchConfig config = {}) {
    FetchSnapshot snapshot{config, cache, nullptr};
    return runtime.block_on(run_fetch_url(u, prompt, snapshot, default_hop_sender()));
  }

  // Has to come before the settings below: members are built in declaration order, and the
  // loopback setting is made from the port. Destruction runs in reverse, so the server outlives
  // both settings.
  WebFakeServer server;
  ScopedEnv loopback;
  ScopedEnv ca;
  std::shared_ptr<FetchCache> cache = make_cache(FetchConfig{});
  support::Runtime runtime{2};
};

TEST_F(FetchOverTls, SuccessCacheHitAndMetadata) {
  auto first = call(url("/page"), " what is it? ");
  ASSERT_FALSE(first.is_error) << first.content;
  // Bytes counts the body as received: the HTML has 26, while the converted text, a heading line,
  // a blank line and World, has 14. The expected head stops at the duration because that varies.
  std::string head = fmt::format("Fetched `{}` (HTTP 200)\nFinal URL: {}\nContent-Type: text/html\nBytes: 26\nDuration: ",
                                 url("/page"), url("/page"));
  EXPECT_TRUE(first.content.starts_with(head)) << first.content;
  EXPECT_NE(first.content.find("# Hello\n\nWorld"), std::string::npos) << first.content;
  EXPECT_TRUE(first.content.ends_with("Note: Small LLM is not configured, so the raw page content was returned "
                                      "instead of a prompt-focused summary."));
  EXPECT_EQ(first.metadata["prompt"], "what is it?");
  EXPECT_EQ(first.metadata["cached"], false);
  EXPECT_EQ(first.metadata["statusCode"], 200);
  EXPECT_EQ(first.metadata["ui_render"]["type"], "box");
  EXPECT_EQ(first.metadata["ui_render"]["children"][0]["entries"][1]["tone"], "success");

  // The prompt differs from the first call's and the page still comes from the cache, so an entry
  // belongs to the page and not to the question.
  auto second = call(url("/page"), "again");
  EXPECT_NE(second.content.find("ms (cache hit)\n\n"), std::string::npos) << second.content;
  EXPECT_TRUE(second.metadata["ui_summary"].get<std::string>().ends_with(" · cache"));
  EXPECT_EQ(server.requests().size(), 1u);

  // http is requested as https; the first line keeps what the caller wrote.
  auto plain = call(url("/moved", "http"), "p");
  ASSERT_FALSE(plain.is_error) << plain.content;
  EXPECT_EQ(plain.metadata["url"], url("/moved", "http"));
  EXPECT_EQ(plain.metadata["finalUrl"], url("/page"));
  EXPECT_EQ(server.requests().back().headers["accept"], "text/markdown, text/html, text/plain, application/json, */*");
}

TEST_F(FetchOverTls, RedirectNoticeErrorPagesAndSizeLimit) {
  auto away = call(url("/away"), "q \"x\"");
  ASSERT_FALSE(away.is_error);
  EXPECT_TRUE(away.content.starts_with("REDIRECT DETECTED: The URL redirects to a different host."));
  EXPECT_EQ(away.metadata["redirectUrl"], "https://elsewhere.example/x");
  EXPECT_EQ(away.metadata["statusCode"], 302);
  call(url("/away"), "q");
  EXPECT_EQ(server.requests().size(), 2u) << "a redirect is not cached";

  auto missing = call(url("/missing"), "p");
  ASSERT_FALSE(missing.is_error);
  EXPECT_NE(missing.content.find("returned HTTP 404.\nContent-Type: text/plain\nBytes: 12\n\nnothing here"),
            std::string::npos);
  EXPECT_EQ(missing.metadata["ui_render"]["children"][0]["entries"][1]["tone"], "error");

  // Exactly 1000 bytes pass and 1001 fail, whether the server declared the length or not.
  FetchConfig small;
  small.max_content_bytes = 1000;
  EXPECT_FALSE(call(url("/exact"), "p", small).is_error);
  for (const char* path : {"/over", "/over-undeclared"}) {
    auto r = call(url(path), "p", small);
    ASSERT_TRUE(r.is_error) << path;
    EXPECT_EQ(r.content, "response body is too large (limit 1000 bytes)");
    EXPECT_EQ(r.metadata.size(), 3u);
  }
}

TEST_F(FetchOverTls, AddressesOutsideTheOverrideAreRefused) {
  // The fake's own port under a name the override does not list resolves to loopback
  // (an IP literal here) and is refused before any connection.
  for (const char* host : {"100.64.0.1", "224.0.0.1"}) {
    auto r = call(fmt::format("https://{}:{}/page", host, server.port()), "p");
    ASSERT_TRUE(r.is_error);
    EXPECT_EQ(r.content, fmt::format("URL host is not allowed: {}", host));
    EXPECT_EQ(r.metadata.size(), 3u);
  }
  auto unlisted = call(fmt::format("https://other.quorvane.test:{}/page", server.port()), "p");
  EXPECT_TRUE(unlisted.is_error);
  EXPECT_EQ(server.requests().size(), 0u);
}

// Every hop's name is resolved and checked before it connects: a name resolving inside,
// at the start or after a same-host redirect, is refused by name.
TEST_F(FetchOverTls, NamesResolvingInsideAreRefusedAtEveryHop) {
  // Takes the place of DNS, so the test decides what a name resolves to: one name to a link-local
  // address, every other to loopback. Both kinds must be refused.
  auto resolver = [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    if (host == "metadata.example.com") return std::vector<std::string>{"169.254.169.254"};
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto send = default_hop_sender(resolver);
  for (const char* u : {"https://metadata.example.com/latest", "https://loopback.example.com/"}) {
    FetchSnapshot snapshot{FetchConfig{}, cache, nullptr};
    auto r = runtime.block_on(run_fetch_url(u, "p", snapshot, send));
    ASSERT_TRUE(r.is_error) << u;
    EXPECT_EQ(r.content, "URL host is not allowed: " + parse_url(u)->host);
    EXPECT_EQ(r.metadata.size(), 3u);
  }
  // fetch.quorvane.test is admitted; its www. form is not, and resolves to loopback.
  ScopedEnv only_bare("QUORVANE_TEST_WEB_LOOPBACK", fmt::format("fetch.quorvane.test:{}", server.port()));
  // The sender was built before the setting was narrowed to the bare name, so the override has to
  // be read when a hop is made, not when the sender is created.
  FetchSnapshot snapshot{FetchConfig{}, cache, nullptr};
  auto hop = runtime.block_on(run_fetch_url(url("/to-www"), "p", snapshot, send));
  ASSERT_TRUE(hop.is_error);
  EXPECT_EQ(hop.content, "URL host is not allowed: www.fetch.quorvane.test");
  EXPECT_EQ(server.requests().size(), 1u) << "only the admitted first hop connected";
}

// A cancelled call sets the transfer's stop flag, which ends a stalled transfer at once
// rather than at the time-out.
TEST(HttpTransfer, StopFlagEndsAStalledTransfer) {
  WebFakeServer stalled(false, [](const WebRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return WebResponse{200, {}, "late"};
  });
  TransferRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/", stalled.port());
  request.allow_plain_http = true;
  request.timeout_secs = 30;
  request.stop = std::make_shared<std::atomic<bool>>(false);
  // Takes its own reference to the flag, and is joined before the first ASSERT, since returning
  // from the test with a joinable thread would end the whole program.
  std::thread stopper([flag = request.stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  auto r = http_transfer(request);
  auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "request cancelled");
  // Less than the 3 seconds the server waits and far below the 30 second time-out, so neither can
  // have ended the transfer; the flag is set after 200 milliseconds.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// The search back ends through the loopback base.
class SearchAgainstFake : public ::testing::Test {
 protected:
  SearchAgainstFake()
      : server(false, [this](const WebRequest& r) { return answer(r); }),
        base("QUORVANE_TEST_WEB_SEARCH_BASE", fmt::format("http://127.0.0.1:{}", server.port())),
        key("WEB_TEST_SEARCH_KEY", "k-123") {}

  // One fake plays three back ends, told apart by path: /html/ for DuckDuckGo, /search for Serper
  // and the longer path for Brave.
  WebResponse answer(const WebRequest& r) {
    if (r.target.starts_with("/html/")) {
      return {200, {{"Content-Type", "text/html"}},
              "<div class='result'><a class='result__a' href='https://a.example/'>A</a>"
              "<a class='result__snippet'>about a</a></div>"
              "<div class='result'><a class='result__a' href='https://b.other/'>B</a></div>"};
    }
    if (r.target == "/search") {
      if (status != 200) return {status, {}, "slow down"};
      return {200, {{"Content-Type", "application/json"}},
              R"({"organic":[{"title":"S","link":"https://s.example/","snippet":"snip"}]})"};
    }
    if (r.target.starts_with("/res/v1/web/search")) {
      return {200, {{"Content-Type", "application/json"}}, R"({"web":{"results":[{"title":"B","url":" ","description":""},{"title":"B2","url":"https://b2.example/"}]}})"};
    }
    return {404, {}, ""};
  }

  core::ToolResult search(json args, json config = json::object()) {
    // Each search makes and starts a new extension, so no configuration carries over from the one
    // before. The start has to come before the tool call, since it hands over the configuration.
    auto ext = create_web_tools_extension();
    testing::Harness h(ext);
    extensions::ExtensionContext context;
    context.config = std::move(config);
    h.runtime.block_on(ext->start(std::move(context)));
    auto r = h.call_tool("web-search", std::move(args));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : core::ToolResult{};
  }

  // Set by a test between calls to make the Serper route fail. It is declared before the server so
  // that it has its value before a request can be answered.
  std::uint16_t status = 200;
  WebFakeServer server;
  ScopedEnv base;
  ScopedEnv key;
};

TEST_F(SearchAgainstFake, DuckDuckGoHitsFormBodyAndFilters) {
  auto r = search({{"query", " c++ & rust "}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_TRUE(r.content.starts_with("Web search results for query: \"c++ & rust\" ("));
  EXPECT_NE(r.content.find("- [A](https://a.example/)\n  about a\n- [B](https://b.other/)\n\nREMINDER"), std::string::npos)
      << r.content;
  EXPECT_TRUE(r.content.ends_with("REMINDER: Include relevant sources in your final response using markdown hyperlinks."));
  auto request = server.requests().back();
  EXPECT_EQ(request.method, "POST");
  // The query is trimmed and then form-encoded: a space becomes a plus sign, so real plus signs
  // have to be sent as %2B, and the ampersand as %26.
  EXPECT_EQ(request.body, "q=c%2B%2B+%26+rust");
  EXPECT_EQ(request.headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(r.metadata["results"].size(), 2u);
  EXPECT_EQ(r.metadata["ui_render"]["children"][1]["items"][0]["text"], "A\nhttps://a.example/");

  auto filtered = search({{"query", "abc"}, {"allowedDomains", {"nowhere.example"}}});
  EXPECT_TRUE(filtered.content.starts_with("No web results found for query `abc` ("));
  EXPECT_EQ(filtered.metadata["results"], json::array());
  // The entry is matched against whole labels at the end of the name, so it blocks b.other and
  // leaves a.example.
  auto blocked = search({{"query", "abc"}, {"blockedDomains", {"other"}}});
  EXPECT_EQ(blocked.metadata["results"].size(), 1u);
  auto suffix_only = search({{"query", "abc"}, {"blockedDomains", {"ther"}}});
  EXPECT_EQ(suffix_only.metadata["results"].size(), 2u) << "\"ther\" is no domain of b.other's name";

  auto short_query = search({{"query", "  a "}});
  ASSERT_TRUE(short_query.is_error);
  EXPECT_EQ(short_query.content, "search query must be at least 2 characters");
  EXPECT_EQ(short_query.metadata["query"], "a");
  auto both = search({{"query", "abc"}, {"allowedDomains", {"a"}}, {"blockedDomains", {"b"}}});
  EXPECT_EQ(both.content, "cannot specify both allowedDomains and blockedDomains");
}

TEST_F(SearchAgainstFake, KeyedBackEndsAndFallback) {
  // The configuration names an environment variable, which the fixture sets, rather than holding
  // the key itself; the brave case below gives its key directly.
  json serper = {{"search", {{"provider", "serper"}, {"serperApiKeyEnv", "WEB_TEST_SEARCH_KEY"}}}};
  auto r = search({{"query", "abc"}, {"maxResults", 50}}, serper);
  ASSERT_FALSE(r.is_error) << r.content;
  auto request = server.requests().back();
  EXPECT_EQ(request.headers["x-api-key"], "k-123");
  // The 50 results asked for are cut to 20; in the brave case further down, 0 is raised to 1.
  EXPECT_EQ(request.body, R"({"num":20,"q":"abc"})");
  EXPECT_EQ(r.metadata["results"][0]["url"], "https://s.example/");

  status = 429;
  auto limited = search({{"query", "abc"}}, serper);
  ASSERT_TRUE(limited.is_error);
  EXPECT_EQ(limited.content, "HTTP request failed: Serper search returned HTTP 429 Too Many Requests: slow down");

  json brave = {{"search", {{"provider", "brave"}, {"braveApiKey", "bk"}}}};
  auto b = search({{"query", "a b"}, {"maxResults", 0}}, brave);
  request = server.requests().back();
  EXPECT_EQ(request.target, "/res/v1/web/search?q=a+b&count=1");
  EXPECT_EQ(request.headers["x-subscription-token"], "bk");
  // One result was allowed and the first had a blank url. Had it used up the count, the list would
  // be empty instead of holding B2.
  ASSERT_EQ(b.metadata["results"].size(), 1u) << "a blank url is skipped and does not count";

  // A key of spaces counts as none, and the search then falls back to DuckDuckGo instead of
  // failing.
  json keyless = {{"search", {{"provider", "brave"}, {"braveApiKey", " "}}}};
  search({{"query", "abc"}}, keyless);
  EXPECT_TRUE(server.requests().back().target.starts_with("/html/"));
}

}  // namespace
}  // namespace quorvane::ext::web_tools
