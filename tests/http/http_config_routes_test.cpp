// The configuration, extension and model routes through the router, against a core
// assembled in a temporary home.
#include <gtest/gtest.h>

#include "ai/live_config/live_config.hpp"
#include "extensions/fakes.hpp"
#include "http_route_fixture.hpp"
#include "server/api/config_change.hpp"
#include "http/default_extensions.hpp"

namespace quorvane::http {
namespace {

using testing::RouteFixture;
namespace scripted = quorvane::testing::scripted;

// Drives the configuration, extension and model routes through a RouteFixture and checks the reply
// together with what the change left behind: the config file, the live configuration, the
// broadcast events and the extensions. A test edits f.config first and then calls f.start, after
// which requests go through f.call. Tests that expect an event subscribe to the fanout before the
// request that causes it. Refused requests are checked for leaving the file or the running
// configuration as it was.
TEST(ConfigRoutes, ReadingShowsKeySourcesButNeverAKey) {
  RouteFixture f;
  // A reference into the fixture's configuration, so the profiles pushed below land in f.config
  // before the core starts from it.
  auto& profiles = f.config["profiles"];
  auto add = [&](std::string name, nlohmann::json key) {
    // The base URL carries a password and a key in its query on purpose: both must be gone from
    // the reply, as the ":pw@" and "key=abc" checks below require.
    nlohmann::json p = {{"name", name}, {"providerKind", "openai"}, {"baseUrl", "https://u:pw@example.test/v1?key=abc"},
                        {"models", {{{"id", "m"}, {"maxTokens", 100}, {"modelOptions", {{"reasoning", true}}}}}}};
    // A null key leaves the field out altogether, which is how the profile without a key is made.
    if (!key.is_null()) p["apiKey"] = key;
    profiles.push_back(p);
  };
  add("command", "!echo command-secret");
  add("unset-env", "env:QUORVANE_TEST_SURELY_UNSET_VAR");
  add("bare-name", "SOME_KEY_NAME");
  add("custom-without-key", nullptr);
  f.start(false);

  auto reply = f.call("GET", "/api/config");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  for (const char* secret : {"sk-literal-secret", "command-secret", ":pw@", "key=abc"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret << " in " << reply.body;
  }
  // The ordered type keeps the keys as the reply wrote them. Plain nlohmann::json would sort them,
  // and the order check below would no longer test the reply.
  auto body = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"configPath", "activeProfile", "activeModel", "extensionStates",
                                            "approvalMode", "profiles", "warning"}));
  EXPECT_EQ(body["configPath"], f.config_path().string());
  EXPECT_EQ(body["approvalMode"], "manual");
  EXPECT_TRUE(body["warning"].is_null());
  // With no states configured the reply holds an empty object, not null.
  EXPECT_EQ(body["extensionStates"], nlohmann::ordered_json::object());
  std::map<std::string, bool> has_key;
  for (auto& p : body["profiles"]) has_key[p["name"]] = p["hasApiKey"];
  // hasApiKey follows the kind of source: a "!" command and a bare name count as a key, while an
  // "env:" reference to an unset variable counts as none, the same as a missing field.
  EXPECT_EQ(has_key, (std::map<std::string, bool>{{"scripted", true},
                                                  {"command", true},
                                                  {"unset-env", false},
                                                  {"bare-name", true},
                                                  {"custom-without-key", false}}));
  // A model without options has none; unset numbers are null.
  EXPECT_EQ(body["profiles"][0]["models"][0].dump(), R"({"id":"scripted-model","maxTokens":null,"contextLimit":null})");
  // Index 1 is the "command" profile, the first one pushed after the fixture's own. Once a model
  // has options, the unset thinkingLevel is written as null beside the set one.
  EXPECT_EQ(body["profiles"][1]["models"][0].dump(),
            R"({"id":"m","maxTokens":100,"contextLimit":null,"modelOptions":{"reasoning":true,"thinkingLevel":null}})");
}

TEST(ConfigRoutes, ActiveSelectionChecksTheModeAndTheSelectionBeforeSaving) {
  RouteFixture f;
  // This profile and its model both exist, so the only thing that can refuse it below is the unset
  // environment variable behind its key.
  f.config["profiles"].push_back({{"name", "envkey"},
                                  {"providerKind", "openai"},
                                  {"baseUrl", f.model.base_url() + "/v1"},
                                  {"apiKey", "env:QUORVANE_TEST_SURELY_UNSET_VAR"},
                                  {"models", {{{"id", "e1"}}}}});
  f.start(false);
  // The file as text before the refused requests. Comparing the whole text afterwards also catches
  // a rewrite that merely reorders or reformats it.
  const std::string before = RouteFixture::read(f.config_path());
  struct Refusal {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // Each row breaks one thing and keeps the rest valid, so the message shows which check answered.
  // In the second row the value a"b is escaped twice: once when it is quoted inside the message,
  // and again when the message becomes a JSON string.
  const std::vector<Refusal> refusals = {
      {R"({"activeProfile":"scripted","activeModel":"scripted-model","approvalMode":"bogus"})", 400,
       R"({"code":"invalid_approval_mode","message":"Invalid approvalMode \"bogus\"; expected \"manual\" or \"yolo\""})"},
      {R"({"activeProfile":"scripted","activeModel":"scripted-model","approvalMode":"a\"b"})", 400,
       R"({"code":"invalid_approval_mode","message":"Invalid approvalMode \"a\\\"b\"; expected \"manual\" or \"yolo\""})"},
      {R"({"activeProfile":"nope","activeModel":"x","approvalMode":"yolo"})", 400,
       R"({"code":"invalid_selection","message":"Profile not found: nope"})"},
      {R"({"activeProfile":"scripted","activeModel":"nope","approvalMode":"yolo"})", 400,
       R"({"code":"invalid_selection","message":"Model not found in profile 'scripted': nope"})"},
      {R"({"activeProfile":"envkey","activeModel":"e1","approvalMode":"yolo"})", 400,
       R"({"code":"invalid_selection","message":"Missing environment variable: QUORVANE_TEST_SURELY_UNSET_VAR"})"},
  };
  for (const auto& r : refusals) {
    auto reply = f.call("POST", "/api/config/active-selection", r.body);
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_EQ(reply.body, r.reply);
  }
  // Refused by the body reader before the handler.
  auto missing = f.call("POST", "/api/config/active-selection", R"({"activeProfile":"scripted","activeModel":"m"})");
  // The body lacks approvalMode and also names a model that does not exist. The status is 422
  // rather than 400, so the shape of the body is judged before the selection.
  EXPECT_EQ(missing.status, 422u);
  EXPECT_EQ(RouteFixture::read(f.config_path()), before);

  // A small profile without a small model leaves the small selection alone.
  auto ok = f.call("POST", "/api/config/active-selection",
                   R"({"activeProfile":"scripted","activeModel":"second-model","activeSmallProfile":"scripted",)"
                   R"("activeSmallModel":null,"approvalMode":"  YOLO "})");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"success":true,"warning":null})");
  auto file = f.config_file();
  EXPECT_EQ(file["activeModel"], "second-model");
  // Indexing a missing key yields null, so this holds whether the file leaves the key out or
  // stores null.
  EXPECT_TRUE(file["activeSmallProfile"].is_null());
  // The mode was sent as "  YOLO ": it is trimmed and lower-cased before it is stored.
  EXPECT_EQ(file["runtime"]["approvalMode"], "yolo");
  auto shown = nlohmann::json::parse(f.call("GET", "/api/config").body);
  EXPECT_EQ(shown["activeModel"], "second-model");
  EXPECT_EQ(shown["approvalMode"], "yolo");
  EXPECT_FALSE(shown.contains("activeSmallProfile"));
  // The live configuration must have moved along with the file, without a separate reload.
  EXPECT_EQ(f.core->live_config->current_config()->main.model_id, "second-model");

  // The same request in array form, where the position names the field: profile, model, small
  // profile, small model, mode. With both small values given, the small selection is now saved and
  // goes live.
  auto both = f.call("POST", "/api/config/active-selection",
                     R"(["scripted","scripted-model","scripted","second-model","manual"])");
  EXPECT_EQ(both.status, 200u);
  EXPECT_EQ(f.config_file()["activeSmallModel"], "second-model");
  EXPECT_EQ(f.core->live_config->current_config()->small.model_id, "second-model");
}

TEST(ConfigRoutes, ReloadAppliesTheFileOrKeepsTheRunningConfiguration) {
  RouteFixture f;
  f.start(false);
  // Subscribed before the first reload, so that the event of the successful one cannot be missed.
  auto subscription = f.fanout->subscribe();

  // Text that is not JSON gives 500 reload_failed, while JSON that parses but selects an unknown
  // profile gives 400 invalid_config.
  RouteFixture::write(f.config_path(), "{ not json");
  auto broken = f.call("POST", "/api/config/reload");
  EXPECT_EQ(broken.status, 500u);
  // Only the start is compared, because the parser's own description follows it.
  EXPECT_TRUE(broken.body.starts_with(R"({"code":"reload_failed","message":"Invalid config: )")) << broken.body;

  auto unknown = f.config;
  unknown["activeProfile"] = "ghost";
  RouteFixture::write(f.config_path(), unknown.dump());
  auto invalid = f.call("POST", "/api/config/reload");
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_EQ(invalid.body, R"({"code":"invalid_config","message":"Reloaded config is invalid: Profile not found: ghost"})");
  // After two failed reloads the running configuration still has the model it started with,
  // although the file on disk now names a profile that does not exist.
  EXPECT_EQ(f.core->live_config->current_config()->main.model_id, "scripted-model");

  // Starts again from the fixture's original configuration rather than from the broken file, so
  // the active model is the only difference.
  auto changed = f.config;
  changed["activeModel"] = "second-model";
  RouteFixture::write(f.config_path(), changed.dump());
  auto reloaded = f.call("POST", "/api/config/reload");
  EXPECT_EQ(reloaded.status, 200u);
  EXPECT_EQ(reloaded.body, R"({"activeProfile":"scripted","activeModel":"second-model"})");
  EXPECT_EQ(f.core->live_config->current_config()->main.model_id, "second-model");
  // try_recv does not wait, so the event has to be queued by the time the reload call has
  // returned.
  auto published = subscription.try_recv();
  ASSERT_TRUE(published);
  EXPECT_TRUE(std::holds_alternative<core::ExtensionRegistryChanged>(published->value));
}

// The routes' changes reach the extensions: one that refused its settings at an earlier
// change is offered them again at the next one, here a new active selection.
TEST(ConfigRoutes, EveryChangeIsTakenToTheExtensions) {
  RouteFixture f;
  auto probe = std::make_shared<extensions::testing::FakeExtension>(
      "probe", std::vector<extensions::ExtensionCapability>{},
      [](extensions::ExtensionRegistry& r) { r.status_items.push_back({"probe", "text", std::nullopt, 0}); });
  f.start(false, {std::make_shared<extensions::testing::ListSource>(std::vector<std::shared_ptr<extensions::Extension>>{probe})});

  // Set after the start, so the refusal applies to the change below and not to loading the
  // extension.
  probe->configure_result = std::unexpected(extensions::ExtensionError::internal("not now"));
  server::ConfigChange settings;
  settings.edit = [](core::config::PreparedConfig& next) -> std::expected<void, std::string> {
    next.user.extensions = core::config::ExtensionSettings{{"probe", {{"level", 2}}}};
    return {};
  };
  // The change as a whole succeeds even though the extension refuses its settings.
  ASSERT_TRUE(f.runtime.block_on(server::change_config(*f.core, settings)));
  const nlohmann::json offered = {{"level", 2}};
  ASSERT_EQ(probe->configured, std::vector<nlohmann::json>{offered});
  // From here on the extension accepts. The selection below does not touch its settings, so a
  // second entry in configured can only be the earlier offer repeated.
  probe->configure_result = {};

  auto selected = f.call("POST", "/api/config/active-selection",
                         R"({"activeProfile":"scripted","activeModel":"second-model","approvalMode":"manual"})");
  ASSERT_EQ(selected.status, 200u) << selected.body;
  EXPECT_EQ(probe->configured, (std::vector<nlohmann::json>{offered, offered}));
}

TEST(ExtensionRoutes, DefaultListAndSwitchingAnUnknownId) {
  RouteFixture f;
  f.start();
  auto list = f.call("GET", "/api/extensions");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.body, testing::kDefaultExtensionList);

  auto subscription = f.fanout->subscribe();
  // An id that no extension has is not an error: the switch is stored in the file, and the list
  // then shows the id with the source "unknown".
  auto set = f.call("POST", "/api/extensions/set-enabled", R"({"extensionId":"no-such-ext","enabled":false})");
  EXPECT_EQ(set.status, 200u);
  EXPECT_EQ(set.body, R"({"success":true,"reloadErrors":[]})");
  // The state is stored under runtime as a map from id to flag, and it holds only the id that was
  // switched, not the defaults of the built-in extensions.
  EXPECT_EQ(f.config_file()["runtime"]["extensionStates"], nlohmann::json({{"no-such-ext", false}}));
  auto published = subscription.try_recv();
  ASSERT_TRUE(published);
  EXPECT_TRUE(std::holds_alternative<core::ExtensionRegistryChanged>(published->value));
  auto after = f.call("GET", "/api/extensions").body;
  EXPECT_NE(after.find(R"({"extensionId":"no-such-ext","enabled":false,"loaded":false,"source":"unknown"})"),
            std::string::npos)
      << after;

  // Switching a built-in on loads it on the reload that follows.
  auto memory = f.call("POST", "/api/extensions/set-enabled", R"(["quorvane.memory",true])");
  EXPECT_EQ(memory.status, 200u);
  after = f.call("GET", "/api/extensions").body;
  EXPECT_NE(after.find(R"({"extensionId":"quorvane.memory","enabled":true,"loaded":true,"source":"builtin"})"),
            std::string::npos)
      << after;

  auto reload = f.call("POST", "/api/extensions/reload");
  EXPECT_EQ(reload.status, 200u);
  EXPECT_EQ(reload.body, R"({"reloadErrors":[]})");
}

TEST(ModelRoutes, ListCurrentAndTest) {
  RouteFixture f;
  f.config["activeSmallProfile"] = "scripted";  // without a small model: ignored
  // A profile with no models adds no row to the list below.
  f.config["profiles"].push_back({{"name", "empty"}, {"providerKind", "anthropic"}, {"baseUrl", "http://x"}, {"models", nlohmann::json::array()}});
  // Repeats a model id under a second profile. The list keeps both rows, since an entry is told
  // apart by its profile as well as its model.
  f.config["profiles"].push_back({{"name", "again"}, {"providerKind", "anthropic"}, {"baseUrl", "http://x"}, {"apiKey", "k"}, {"models", {{{"id", "scripted-model"}}}}});
  f.start(false);
  EXPECT_EQ(f.call("GET", "/api/models").body,
            R"({"models":[{"profileName":"scripted","modelId":"scripted-model","providerKind":"openai"},)"
            R"({"profileName":"scripted","modelId":"second-model","providerKind":"openai"},)"
            R"({"profileName":"again","modelId":"scripted-model","providerKind":"anthropic"}]})");
  EXPECT_EQ(f.call("GET", "/api/models/current").body,
            R"({"profileName":"scripted","modelId":"scripted-model","providerKind":"openai"})");
  // A small profile without a small model does not count as a selection, so the small model falls
  // back to the main one.
  EXPECT_EQ(f.call("GET", "/api/models/small/current").body,
            R"({"profileName":"scripted","modelId":"scripted-model","providerKind":"openai"})");

  // The scripted answer has to be queued before the route is called, because the test route sends
  // a real request to the model server.
  f.model.enqueue(scripted::openai_chat({.text = "Hello", .finish_reason = "stop"}));
  auto ok = nlohmann::json::parse(f.call("POST", "/api/models/test").body);
  EXPECT_EQ(ok["success"], true);
  EXPECT_TRUE(ok["message"].get<std::string>().starts_with("ok (")) << ok.dump();
  // Exactly one request so far also shows that listing the models and reading the current ones did
  // not contact the model.
  ASSERT_EQ(f.model.requests().size(), 1u);
  EXPECT_NE(f.model.requests()[0].body.find("Hi"), std::string::npos);

  f.model.enqueue(quorvane::testing::ScriptedReply::status_reply(401, R"({"error":{"message":"bad key"}})"));
  auto failed = f.call("POST", "/api/models/small/test");
  // The route itself worked, so a 401 from the provider still gives status 200. The failure is
  // told by success being false, with the provider's status in the message.
  EXPECT_EQ(failed.status, 200u);
  auto body = nlohmann::json::parse(failed.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_NE(body["message"].get<std::string>().find("401"), std::string::npos) << failed.body;
}

}  // namespace
}  // namespace quorvane::http
