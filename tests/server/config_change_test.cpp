// Configuration changes made while the server runs: one at a time, only the user's own
// document reaches the file, a change the live configuration refuses after the save leaves
// the file as it was, and a reload takes the files as they are.
#include <gtest/gtest.h>

#include <atomic>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "server/bootstrap.hpp"
#include "server/api/config_change.hpp"
#include "storage/config/config_store.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::server::config_changes {
namespace {

using Stage = ConfigChangeFailure::Stage;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;

using quorvane::testing::read_file;
using quorvane::testing::write_file;

// Builds the real providers until told to refuse.
class SwitchableFactory final : public ai::LlmProviderFactory {
 public:
  std::expected<std::shared_ptr<ai::LlmProvider>, ai::LlmError> build(const ai::ProviderSettings& settings) const override {
    if (refuse) return std::unexpected(core::LlmError::transport("client set-up refused"));
    return ai::DefaultLlmProviderFactory().build(settings);
  }
  std::atomic<bool> refuse{false};
};

struct Fixture {
  TempDir dir;
  ScopedEnv env{"QUORVANE_TEST_HOME", dir.path().string()};
  std::filesystem::path project = dir / "project";
  std::filesystem::path config_path = dir / ".quorvane" / "config.json";
  std::shared_ptr<SwitchableFactory> factory = std::make_shared<SwitchableFactory>();
  support::Runtime runtime{4};
  std::shared_ptr<ServerCore> core;

  Fixture() {
    std::filesystem::create_directories(project);
    write_file(config_path,
               R"({"activeProfile":"p","activeModel":"m1","profiles":[{"name":"p","providerKind":"openai",)"
               R"("baseUrl":"http://127.0.0.1:9/v1","apiKey":"k","models":[{"id":"m1"},{"id":"m2"}]}]})");
  }

  void start() {
    BootstrapOptions options;
    options.working_dir = project;
    options.provider_factory = factory;
    options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{};
    auto built = runtime.block_on(build_server(options));
    ASSERT_TRUE(built) << built.error().to_string();
    core = std::make_shared<ServerCore>(std::move(*built));
  }

  nlohmann::json file() const { return nlohmann::json::parse(read_file(config_path)); }
};

using Result = std::expected<core::config::Config, ConfigChangeFailure>;

// A change of the user's document by `edit`.
support::Awaitable<Result> edit_config(std::shared_ptr<ServerCore> core,
                                       std::function<void(core::config::PreparedConfig&)> edit) {
  ConfigChange change;
  change.edit = [edit](core::config::PreparedConfig& next) -> std::expected<void, std::string> {
    edit(next);
    return {};
  };
  auto changing = change_config(*core, std::move(change));
  auto changed = co_await std::move(changing);
  co_return changed;
}

TEST(ConfigChange, OverlappingChangesAreAllKept) {
  Fixture f;
  f.start();
  // Every change starts while the others are still in flight; each must see the ones
  // before it, so none of the eight entries is lost.
  auto all = [](std::shared_ptr<ServerCore> core) -> support::Awaitable<std::vector<bool>> {
    std::vector<support::TaskHandle<Result>> tasks;
    for (int i = 0; i < 8; ++i) {
      std::string id = "ext-" + std::to_string(i);
      auto edit = [id](core::config::PreparedConfig& next) {
        auto& states = next.user.runtime.extension_states;
        if (!states) states.emplace();
        (*states)[id] = true;
      };
      tasks.push_back(support::spawn_named("edit", edit_config(core, edit)));
    }
    std::vector<bool> ok;
    for (auto& task : tasks) {
      auto joining = task.join();
      auto result = co_await std::move(joining);
      ok.push_back(result.has_value() && result->has_value());
    }
    co_return ok;
  };
  auto results = f.runtime.block_on(all(f.core));
  for (bool ok : results) EXPECT_TRUE(ok);
  auto states = f.file()["runtime"]["extensionStates"];
  EXPECT_EQ(states.size(), 8u) << states.dump();
  EXPECT_EQ(f.core->live_config->current_config()->extension_states.size(), 8u);
}

TEST(ConfigChange, OnlyTheUsersOwnDocumentIsSaved) {
  Fixture f;
  write_file(f.project / ".quorvane" / "config.json",
             R"({"activeModel":"m2","profiles":[{"name":"p","providerKind":"openai","baseUrl":"http://127.0.0.1:9/v1",)"
             R"("apiKey":"overlay-literal-key","models":[{"id":"m1"},{"id":"m2"},{"id":"overlay-only"}]}]})");
  f.start();
  auto edit = [](core::config::PreparedConfig& next) { next.user.runtime.approval_mode = "yolo"; };
  auto edited = f.runtime.block_on(edit_config(f.core, edit));
  ASSERT_TRUE(edited) << edited.error().message;
  const std::string text = read_file(f.config_path);
  EXPECT_EQ(text.find("overlay-only"), std::string::npos) << text;
  EXPECT_EQ(text.find("overlay-literal-key"), std::string::npos) << text;
  EXPECT_EQ(f.file()["activeModel"], "m1");
  EXPECT_EQ(f.file()["runtime"]["approvalMode"], "yolo");
  // What runs is still the file with the project's overlay laid over it.
  EXPECT_EQ(f.core->live_config->current_config()->main.model_id, "m2");
  EXPECT_EQ(f.core->live_config->current_config()->approval_mode, core::config::ApprovalMode::yolo);
}

TEST(ConfigChange, EachStageThatFailsLeavesFileAndLiveConfigurationAgreeing) {
  Fixture f;
  f.start();
  const std::string before = read_file(f.config_path);

  // Does not resolve: refused before anything is written.
  auto unknown = [](core::config::PreparedConfig& next) { next.user.active_profile = "nope"; };
  auto refused = f.runtime.block_on(edit_config(f.core, unknown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::validate);
  EXPECT_EQ(refused.error().message, "Profile not found: nope");
  EXPECT_EQ(read_file(f.config_path), before);

  // Resolves, is saved, but the providers cannot be built: the file is put back.
  f.factory->refuse = true;
  auto other_model = [](core::config::PreparedConfig& next) { next.user.active_model = "m2"; };
  auto failed = f.runtime.block_on(edit_config(f.core, other_model));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, Stage::apply);
  EXPECT_FALSE(failed.error().resolution);
  EXPECT_EQ(f.file()["activeModel"], "m1");
  EXPECT_EQ(f.core->live_config->current_config()->main.model_id, "m1");
  EXPECT_EQ(f.core->config_manager->document().user.active_model, "m1");

  // The same change once the providers build again goes through.
  f.factory->refuse = false;
  auto applied = f.runtime.block_on(edit_config(f.core, other_model));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(f.file()["activeModel"], "m2");
  EXPECT_EQ(f.core->live_config->current_config()->main.model_id, "m2");
}

}  // namespace
}  // namespace quorvane::server::config_changes
