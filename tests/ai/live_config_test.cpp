// Configuration change through the live holder: a good change swaps document,
// configuration and both providers; a resolution failure or a provider that cannot be built
// changes nothing; readers keep their snapshots; extension settings are replaced only when
// they differ; changes made at the same time take effect one after the other.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "core/llm/message.hpp"
#include "core/tool_result.hpp"
#include "log/log.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::ai {
namespace {
using core::config::Config;
using core::config::PreparedConfig;

// Drives ConfigManager with fakes in place of real providers, so that a change can be followed
// from document to resolver to factory to the RuntimeHandle that readers use. The fixture builds a
// first configuration by the same path. Each test then applies a changed document and looks at
// what the handle and the manager now hold, mostly by comparing shared pointers taken before and
// after. Model ids carry the meaning here: some resolve and build, one resolves but cannot be
// built, and one does not resolve. The last test uses threads and promises to hold a change
// halfway through.
class FakeProvider : public LlmProvider {
 public:
  explicit FakeProvider(ProviderSettings s) : settings(std::move(s)) {}
  std::expected<LlmEventReceiver, LlmError> stream(std::vector<core::llm::LlmMessage>,
                                                   std::vector<core::ToolDefinition>) override {
    // These tests never read a reply, so an error is enough to satisfy the interface.
    return std::unexpected(LlmError::interrupted());
  }
  // Echoing the settings lets a test tell which model a provider was built for: a max_tokens of
  // 200 means m2, 100 means m1.
  ModelLimits model() const override { return {settings.context_limit, settings.max_tokens}; }
  ProviderSettings settings;
};

// Fails for models whose id starts with "broken".
class FakeFactory : public LlmProviderFactory {
 public:
  std::expected<std::shared_ptr<LlmProvider>, LlmError> build(const ProviderSettings& s) const override {
    // The text matters, because the failure test expects it at the end of the full error message,
    // after the prefixes added on the way up.
    if (s.model_id.starts_with("broken")) return std::unexpected(LlmError::transport("failed to create HTTP client: no TLS"));
    return std::make_shared<FakeProvider>(s);
  }
};

// No small model is selected, so the small role falls back to m1. The id broken-1 is listed in the
// profile so that it resolves and fails later, in the factory; an unlisted id fails earlier, in
// the resolver.
constexpr std::string_view kDoc = R"({"activeProfile":"p","activeModel":"m1","extensions":{"web":{"a":1}},"profiles":[
  {"name":"p","providerKind":"openai","baseUrl":"https://p.example","apiKey":"k","models":[
    {"id":"m1","maxTokens":100},{"id":"m2","maxTokens":200},{"id":"broken-1"}]}]})";

struct Fixture {
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<RuntimeHandle> handle;
  std::unique_ptr<ConfigManager> manager;

  // The configuration is resolved first, both providers are built from it, and the manager comes
  // last, on top of the finished handle. The results are dereferenced unchecked, which relies on
  // kDoc starting with a model that resolves and builds.
  Fixture() {
    PreparedConfig p;
    p.user = *Config::from_json(kDoc);
    auto resolver = ConfigManager::default_resolver({});
    auto config = std::make_shared<const core::config::RuntimeConfig>(*resolver(p));
    handle = std::make_shared<RuntimeHandle>(*factory->build(provider_settings(config->main)),
                                             *factory->build(provider_settings(config->small)), nullptr, config);
    manager = std::make_unique<ConfigManager>(handle, factory, p, resolver);
  }
  // Edits a copy of the manager's current document; nothing takes effect until the result is
  // applied. Without a small argument, the small selection stays as the document has it. It needs
  // the fixture's manager to be still in place.
  PreparedConfig with_model(std::string model, std::optional<std::string> small = {}) {
    PreparedConfig p = manager->document();
    p.user.active_model = std::move(model);
    if (small) {
      p.user.active_small_profile = "p";
      p.user.active_small_model = *small;
    }
    return p;
  }
};

TEST(LiveConfig, GoodChangeSwapsEverythingAndOldSnapshotsStayValid) {
  Fixture f;
  auto old_config = f.handle->current_config();
  auto old_main = f.handle->main_llm();
  // Taken before the first change, so that the later checks can tell an untouched store (same
  // number) from exactly one replacement (one more).
  auto generation = f.handle->extension_settings()->generation();
  ASSERT_TRUE(f.manager->apply_raw_config_and_rebuild(f.with_model("m1", "m2")));
  EXPECT_EQ(old_config->small.model_id, "m1");  // a reader's snapshot is unchanged
  EXPECT_EQ(f.handle->current_config()->small.model_id, "m2");
  EXPECT_NE(f.handle->main_llm(), old_main);  // rebuilt although the main selection is the same
  EXPECT_EQ(f.handle->small_llm()->model().max_tokens, 200u);
  EXPECT_EQ(f.manager->document().user.active_small_model, "m2");
  EXPECT_EQ(f.handle->extension_settings()->generation(), generation);  // equal maps: untouched

  // Starts from the document just applied, so the small model m2 is still selected and the
  // extension value, going from 1 to 2, is the one difference.
  PreparedConfig p = f.manager->document();
  (*p.user.extensions)["web"]["a"] = 2;
  ASSERT_TRUE(f.manager->apply_raw_config_and_rebuild(p));
  EXPECT_EQ(f.handle->extension_settings()->generation(), generation + 1);
  EXPECT_EQ(f.handle->extension_settings()->snapshot()["web"]["a"], 2);
}

TEST(LiveConfig, FailedChangesLeaveEverythingAsItWas) {
  Fixture f;
  // Has to exist before the changes are made, as the error records are looked up in it at the end.
  log::ScopedCapture capture;
  auto config = f.handle->current_config();
  auto main = f.handle->main_llm();
  auto small = f.handle->small_llm();
  auto doc = f.manager->document();

  // Fails in the resolver, before a provider is built.
  auto unresolved = f.manager->apply_raw_config_and_rebuild(f.with_model("nope"));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(), "Model not found in profile 'p': nope");

  auto broken_main = f.manager->apply_raw_config_and_rebuild(f.with_model("broken-1"));
  ASSERT_FALSE(broken_main);
  EXPECT_EQ(broken_main.error().to_string(),
            "failed to build LLM provider: Transport error: failed to create HTTP client: no TLS");
  // The main model m2 builds without trouble and the small one then fails. The finished main
  // provider must be thrown away too, or the handle would mix a new main with an old small one.
  auto broken_small = f.manager->apply_raw_config_and_rebuild(f.with_model("m2", "broken-1"));
  ASSERT_FALSE(broken_small);
  EXPECT_EQ(broken_small.error().kind, ConfigChangeError::Kind::small_provider);

  // The handle's three members are compared as pointers, so even a rebuilt object with equal
  // content would count as a change. The document is compared by value.
  EXPECT_EQ(f.handle->current_config(), config);
  EXPECT_EQ(f.handle->main_llm(), main);
  EXPECT_EQ(f.handle->small_llm(), small);
  EXPECT_EQ(f.manager->document().user, doc.user);
  EXPECT_TRUE(capture.sink().contains(log::Level::error, "failed to rebuild LLM provider, keeping previous",
                                      "quorvane_server::config_manager"));
  EXPECT_TRUE(capture.sink().contains(log::Level::error, "failed to rebuild small LLM provider, keeping previous"));
}

TEST(LiveConfig, AsyncChangeRunsOnTheBlockingPool) {
  Fixture f;
  // The asynchronous call takes shared ownership of the manager. The move empties f.manager, so
  // f.with_model cannot be used from here on and the document is edited by hand.
  std::shared_ptr<ConfigManager> manager(std::move(f.manager));
  support::Runtime rt(1);
  PreparedConfig next = manager->document();
  next.user.active_model = "m2";
  auto r = rt.block_on(apply_config_change(manager, next));
  ASSERT_TRUE(r);
  EXPECT_EQ(f.handle->current_config()->main.model_id, "m2");
}

// A change whose blocking job dies is an internal failure, not the user's key command.
TEST(LiveConfig, AChangeWhoseJobDiesIsAnInternalError) {
  Fixture f;
  // The return type has to be spelled out, since a lambda that does nothing but throw would be
  // deduced to return void.
  auto throwing = [](const PreparedConfig&) -> std::expected<core::config::RuntimeConfig, core::ProfileResolutionError> {
    throw std::runtime_error("resolver broke");
  };
  // A second manager over the same handle. The fixture has already resolved its start
  // configuration with the ordinary resolver, so the exception belongs to the change below.
  auto manager = std::make_shared<ConfigManager>(f.handle, f.factory, f.manager->document(), throwing);
  support::Runtime rt(1);
  auto r = rt.block_on(apply_config_change(manager, manager->document()));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().resolution);
  EXPECT_EQ(r.error().resolution->kind, core::ProfileResolutionError::Kind::Internal);
  EXPECT_EQ(r.error().to_string(), "Internal error: task panicked: resolver broke");
}

TEST(LiveConfig, ProviderSettingsCarryTheResolvedSelection) {
  core::config::ResolvedModel m;
  m.provider_kind = "anthropic";
  m.model_id = "x";
  m.api_mode = core::config::ApiMode::responses;
  m.prompt_cache_retention = core::config::PromptCacheRetention::hours_24;
  m.thinking_level = core::config::ThinkingLevel::high;
  m.max_tokens = 77;
  // The enum values are carried over from the configuration's types to the provider's own types,
  // so each must land on its namesake.
  auto s = provider_settings(m);
  EXPECT_EQ(s.provider_kind, "anthropic");
  EXPECT_EQ(s.api_mode, OpenAiApiMode::responses);
  EXPECT_EQ(s.prompt_cache_retention, PromptCacheRetention::hours_24);
  EXPECT_EQ(s.thinking_level, ThinkingLevel::high);
  EXPECT_EQ(s.max_tokens, 77u);
}

TEST(LiveConfig, ChangesAtTheSameTimeTakeEffectInTheOrderTheyStarted) {
  // The first change is slow to resolve (a key command, say); a second one starts meanwhile.
  // Without one change at a time the second finishes first and the first, older one then
  // overwrites it: the user's latest choice would be lost.
  Fixture f;
  // The first promise tells the test that the first change is inside the resolver; the second
  // keeps it there until the test lets go. Between them they fix the interleaving without relying
  // on sleeps.
  std::promise<void> first_resolving;
  std::promise<void> release_first;
  auto release = release_first.get_future().share();
  auto plain = ConfigManager::default_resolver({});
  auto resolver = [&, plain, release](const PreparedConfig& p) {
    // Just the first change selects m1, so it alone blocks. A second pass through here would
    // throw, because a promise can be set once; that is why the start document below selects m2.
    if (p.user.active_model == "m1") {
      first_resolving.set_value();
      release.wait();
    }
    return plain(p);
  };
  PreparedConfig start = f.manager->document();
  start.user.active_model = "m2";
  ConfigManager manager(f.handle, f.factory, start, resolver);

  std::thread first([&] { EXPECT_TRUE(manager.apply_raw_config_and_rebuild(f.with_model("m1"))); });
  first_resolving.get_future().wait();
  // The async policy is required: a deferred task would not start by itself, and wait_for would
  // report deferred instead of timeout. Both selections are set explicitly, so the outcome does
  // not depend on which document this thread happens to copy.
  auto second = std::async(std::launch::async, [&] {
    PreparedConfig p = manager.document();
    p.user.active_model = "m2";
    p.user.active_small_profile = "p";
    p.user.active_small_model = "m2";
    return manager.apply_raw_config_and_rebuild(p).has_value();
  });
  // The second change must wait for the first; give it the chance to run ahead if it could.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Must come before the join, as the first thread waits for it inside the resolver.
  release_first.set_value();
  first.join();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(manager.document().user.active_small_model, "m2");
  EXPECT_EQ(f.handle->current_config()->main.model_id, "m2");
  EXPECT_EQ(f.handle->current_config()->small.model_id, "m2");
  EXPECT_EQ(f.handle->small_llm()->model().max_tokens, 200u);
}

}  // namespace
}  // namespace quorvane::ai
