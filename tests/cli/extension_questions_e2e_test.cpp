// What an extension tool's approval question says, through the built binary: `quorvane
// server` in manual mode over a temporary home, the scripted model server, the web tools.
// A fetch names its address and a search its query and the service it goes to; the rule key
// is per host, so an "always" answer for one host covers that host and no other.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/server_fixture.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kQuestionWait = 90s;

TEST(ExtensionQuestionsEndToEnd, WebToolsAskAboutTheAddressOrTheQueryWithARuleKeyPerHost) {
  ServerFixture fx;
  fx.configure("openai_chat");
  auto config = fx.config_file();
  config["runtime"]["approvalMode"] = "manual";
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
  // Nothing here reaches the internet: the answers are deny, and the one allowed host is a
  // closed loopback port.
  fx.enqueue({.tool_calls = {{"f_page", "fetch-url", R"({"url":"https://user:pw@Example.COM/a?b=1","prompt":"p"})"},
                             {"s_query", "web-search", R"({"query":"quorvane\u001b]52;c;x\u0007 release"})"},
                             {"f_local", "fetch-url", R"({"url":"http://127.0.0.1:9/first","prompt":"p"})"}}});
  fx.enqueue({.tool_calls = {{"f_local_again", "fetch-url", R"({"url":"http://127.0.0.1:9/second","prompt":"p"})"},
                             {"f_other", "fetch-url", R"({"url":"https://other.example.org/","prompt":"p"})"}}});
  fx.enqueue({.text = "done"});
  fx.start();
  auto created = fx.call("POST", "/api/sessions", json{{"workingDir", fx.project.string()}}.dump());
  const std::string id = created.json().value("sessionId", "");
  ASSERT_FALSE(id.empty()) << created.body;
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"look it up"})").status, 200u);

  // Every question is answered as it comes: "always" for the loopback host, no elsewhere.
  std::map<std::string, json> asked;
  bool completed = false;
  const auto deadline = std::chrono::steady_clock::now() + kQuestionWait;
  while (!completed && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fx.stored_events()) {
      const auto& payload = e["payload"];
      const std::string type = payload.value("type", "");
      completed = completed || type == "turn_completed";
      if (type != "tool_approval_requested") continue;
      const std::string call = payload.value("call_id", "");
      if (!asked.emplace(call, payload).second) continue;
      const std::string decision = call == "f_local" ? "allow_always" : "deny_once";
      auto reply = fx.call("POST", "/api/sessions/" + id + "/approve",
                           json{{"callId", call}, {"decision", decision}}.dump());
      EXPECT_EQ(reply.status, 204u) << call << ": " << reply.body;
    }
    if (!completed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(completed);
  fx.stop();

  std::set<std::string> calls;
  for (const auto& [call, payload] : asked) calls.insert(call);
  EXPECT_EQ(calls, (std::set<std::string>{"f_page", "s_query", "f_local", "f_other"}));
  struct Expected {
    std::string call;
    std::string prompt;
    std::string rule_key;
  };
  const std::vector<Expected> expected = {
      {"f_page", "Fetch `https://example.com/a?b=1`?", "web:example.com"},
      {"s_query", "Search the web at `html.duckduckgo.com` for `quorvane ]52;c;x release`?",
       "web:html.duckduckgo.com"},
      {"f_local", "Fetch `http://127.0.0.1:9/first`?", "web:127.0.0.1"},
      {"f_other", "Fetch `https://other.example.org/`?", "web:other.example.org"},
  };
  for (const auto& e : expected) {
    ASSERT_TRUE(asked.count(e.call)) << e.call;
    EXPECT_EQ(asked[e.call].value("prompt", ""), e.prompt) << e.call;
    EXPECT_EQ(asked[e.call].value("rule_key", ""), e.rule_key) << e.call;
  }
}

}  // namespace
}  // namespace quorvane::testing
