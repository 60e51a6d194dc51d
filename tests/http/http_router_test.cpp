// The router's layers: CORS preflight and headers, the bearer-token check, 404 and 405,
// path parameters; the token choice and its display.
#include <gtest/gtest.h>

#include <set>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::http {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

std::optional<std::string> header_of(const Response& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Route echo(std::string method, std::string pattern) {
  return Route{method, pattern,
               [method, pattern](HttpState, Request request) -> support::Awaitable<Response> {
                 std::string text = method + " " + pattern;
                 for (const auto& [k, v] : request.params) text += " " + k + "=" + v;
                 co_return json_text_response(text);
               },
               {}};
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router(HttpState{}, std::string(kToken), allowed_origins("https://app.example, http://x.test:9 "),
               {echo("POST", "/api/sessions"), echo("GET", "/api/sessions"),
                echo("GET", "/api/sessions/{id}/conversation"),
                echo("POST", "/api/sessions/{id}/tool-calls/{call_id}/tool-ui/respond"),
                echo("GET", "/api/config")}) {}

  Response run(std::string method, std::string path, std::vector<Header> headers) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headers = std::move(headers);
    return runtime.block_on(router.handle(std::move(request)));
  }
  Response run_authorized(std::string method, std::string path, std::vector<Header> extra = {}) {
    extra.insert(extra.begin(), Header{"Authorization", "Bearer " + std::string(kToken)});
    return run(std::move(method), std::move(path), std::move(extra));
  }

  support::Runtime runtime{2};
  Router router;
};

TEST_F(RouterTest, PreflightIsAnsweredWithoutToken) {
  for (std::string path : {"/api/sessions", "/nowhere", "/api/shutdown"}) {
    auto reply = run("OPTIONS", path, {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(header_of(reply, "access-control-allow-methods"), "GET,POST,DELETE,OPTIONS");
    EXPECT_EQ(header_of(reply, "access-control-allow-headers"), "content-type,authorization,cache-control");
    EXPECT_EQ(header_of(reply, "access-control-allow-origin"), "http://localhost:5173");
    EXPECT_FALSE(header_of(reply, "access-control-allow-credentials"));
    EXPECT_FALSE(header_of(reply, "access-control-max-age"));
  }
}

TEST_F(RouterTest, AllowOriginOnlyForListedOrigins) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"https://app.example", true},
                                         {"http://x.test:9", true},
                                         {"https://tauri.localhost", true},
                                         {"http://127.0.0.1:3000", true},
                                         {"https://APP.example", false},
                                         {"http://evil.test", false}}) {
    auto reply = run_authorized("GET", "/api/config", {{"Origin", c.origin}});
    EXPECT_EQ(reply.status, 200u) << c.origin;
    EXPECT_EQ(header_of(reply, "access-control-allow-origin").has_value(), c.allowed) << c.origin;
    EXPECT_EQ(header_of(reply, "vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST_F(RouterTest, TokenCheckComesBeforeRouting) {
  const std::string refusal = R"({"code":"unauthorized","message":"Invalid or missing auth token"})";
  std::string right = "Bearer " + std::string(kToken);
  const std::vector<std::vector<Header>> refused = {
      {},
      {{"Authorization", "bearer " + std::string(kToken)}},
      {{"Authorization", "Bearer  " + std::string(kToken)}},
      {{"Authorization", right + " "}},
      {{"Authorization", "Bearer 0123456789abcdef0123456789abcdeX"}},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "wrong"}, {"Authorization", right}},
      {{"X-Token", right}},
  };
  for (const auto& headers : refused) {
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/sessions"}, {"GET", "/nowhere"}, {"DELETE", "/api/config"}}) {
      auto reply = run(method, path, headers);
      EXPECT_EQ(reply.status, 401u) << path;
      EXPECT_EQ(reply.body, refusal);
      EXPECT_EQ(reply.content_type, "application/json");
      EXPECT_FALSE(header_of(reply, "www-authenticate"));
      EXPECT_TRUE(header_of(reply, "vary"));
    }
  }
  EXPECT_EQ(run("GET", "/api/config", {{"authorization", right}}).status, 200u);
}

TEST_F(RouterTest, UnmatchedIs404WrongMethodIs405BothEmpty) {
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/sessions", 200, "GET /api/sessions"},
           {"POST", "/api/sessions", 200, "POST /api/sessions"},
           {"GET", "/api/sessions/", 404, ""},
           {"GET", "/", 404, ""},
           {"GET", "/api/sessions/abc/conversation/", 404, ""},
           {"GET", "/api/sessions//conversation", 404, ""},
           {"DELETE", "/api/config", 405, ""},
           {"POST", "/api/sessions/abc/conversation", 405, ""},
           {"GET", "/api/sessions/a%20b/conversation", 200, "GET /api/sessions/{id}/conversation id=a b"},
           {"POST", "/api/sessions/s1/tool-calls/c7/tool-ui/respond", 200,
            "POST /api/sessions/{id}/tool-calls/{call_id}/tool-ui/respond call_id=c7 id=s1"},
       }) {
    auto reply = run_authorized(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    if (c.status != 200) { EXPECT_FALSE(reply.content_type); }
  }
}

TEST(HttpToken, EnvironmentTokenOrRandomUuidDigits) {
  EXPECT_EQ(choose_token("  spaced secret "), "  spaced secret ");
  std::set<std::string> seen;
  for (std::optional<std::string_view> env : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                              std::optional<std::string_view>{"   "},
                                              std::optional<std::string_view>{"\xff\xfe"}}) {
    auto token = choose_token(env);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(token[12], '4');
    EXPECT_NE(std::string_view("89ab").find(token[16]), std::string_view::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(HttpToken, RedactionShowsNothingOfShortTokens) {
  struct Case {
    std::string token, shown;
  };
  for (const auto& c : std::vector<Case>{{"", "<redacted>"},
                                         {"12345678", "<redacted>"},
                                         {"ääääääää", "<redacted>"},
                                         {"123456789", "1234...6789"},
                                         {"äöüßéèàçñ", "äöüß...èàçñ"},
                                         {std::string(kToken), "0123...cdef"}}) {
    EXPECT_EQ(redact_token(c.token), c.shown) << c.token;
  }
}

TEST(HttpOrigins, EnvironmentAddsTrimmedExactOrigins) {
  auto origins = allowed_origins(" https://a.test ,http://b.test:1,*,http://bad\x01.test");
  std::vector<std::string> expected = kDefaultCorsOrigins;
  expected.push_back("https://a.test");
  expected.push_back("http://b.test:1");
  EXPECT_EQ(origins, expected);
  EXPECT_EQ(allowed_origins(std::string_view("\xff,http://c.test")), kDefaultCorsOrigins);
}

}  // namespace
}  // namespace quorvane::http
