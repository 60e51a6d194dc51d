// The built-in extension list: which rows the enable map creates and in which order, their
// capabilities, and the default start-up through the runner.
#include "bundled_extensions/bundled_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/extension.hpp"
#include "extensions/runner.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::bundled_extensions {
namespace {

// Reduces a list to its ids in the same order, so that a comparison checks both the selection and
// the sequence.
std::vector<std::string> ids_of(const std::vector<std::shared_ptr<Extension>>& extensions) {
  std::vector<std::string> ids;
  for (const auto& e : extensions) ids.push_back(e->id());
  return ids;
}

TEST(BundledExtensions, EnableMapDecidesWhichRowsAreCreated) {
  const std::vector<std::string> six = {"quorvane-agent-tools", "quorvane-mcp",  "quorvane-skill",
                                        "quorvane-todo-tool",   "quorvane-mode", "quorvane-web-tools"};
  struct Case {
    std::string name;
    std::map<std::string, bool> enable;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"empty map", {}, six},
      {"memory and channels on",
       {{"quorvane.memory", true}, {"quorvane-channels", true}},
       {"quorvane-agent-tools", "quorvane-mcp", "quorvane-skill", "quorvane-todo-tool", "quorvane-mode",
        "quorvane.memory", "quorvane-channels", "quorvane-web-tools"}},
      {"mode off",
       {{"quorvane-mode", false}},
       {"quorvane-agent-tools", "quorvane-mcp", "quorvane-skill", "quorvane-todo-tool", "quorvane-web-tools"}},
      {"memory off and the hyphenated spelling on", {{"quorvane.memory", false}, {"quorvane-memory", true}}, six},
      {"unknown ids only", {{"elsewhere", true}, {"QUORVANE-MODE", false}}, six},
  };
  // An id missing from the map keeps its row's default, so an empty map gives six rows; memory and
  // channels come only when switched on. They then take their own place before
  // `quorvane-web-tools` instead of being appended. Ids must match exactly: `QUORVANE-MODE` and
  // `quorvane-memory` change nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(bundled_extensions(c.enable)), c.expected);
  }
}

TEST(BundledExtensions, RowsStateTheirCapabilitiesAndLoadsMakeNewObjects) {
  using C = ExtensionCapability;
  // Switching on the two rows that are off by default creates all eight, so position i here is
  // also row i of the built-in table. With a row left out, the comparisons by index below would
  // shift.
  auto all = bundled_extensions({{"quorvane.memory", true}, {"quorvane-channels", true}});
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0]->required_capabilities(), (std::vector<C>{C::SessionControl, C::SmallModel, C::SessionState}));
  EXPECT_EQ(all[1]->required_capabilities(), (std::vector<C>{C::WorkspaceRead, C::ProcessSpawn, C::NetworkClient}));
  EXPECT_EQ(all[5]->required_capabilities(), (std::vector<C>{C::SmallModel, C::SessionHistory, C::EmitEvents}));
  EXPECT_EQ(all[7]->required_capabilities(), (std::vector<C>{C::NetworkClient, C::SmallModel}));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->id(), builtin_extension_rows()[i].id);
    EXPECT_EQ(all[i]->required_capabilities(), builtin_extension_rows()[i].capabilities);
  }

  support::Runtime runtime(2);
  BundledExtensionSource source({});
  auto first = runtime.block_on(source.load({}));
  auto second = runtime.block_on(source.load({}));
  EXPECT_TRUE(first.failures.empty());
  ASSERT_EQ(first.extensions.size(), second.extensions.size());
  // The pointers differ at every position, so a second load does not share objects, or the state
  // in them, with the first.
  for (std::size_t i = 0; i < first.extensions.size(); ++i) EXPECT_NE(first.extensions[i], second.extensions[i]);
}

// Each row's descriptor is the extension's own account: what it registers is exactly the
// tools the descriptor names, in that order, and every one of them is a bundled tool.
TEST(BundledExtensions, EachDescriptorNamesTheToolsItsExtensionRegistersAsBundled) {
  for (const auto& row : builtin_extension_rows()) {
    SCOPED_TRACE(std::string(row.id));
    auto extension = row.create();
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->id(), row.id);
    auto registry = extensions::ExtensionRegistry::create();
    extension->register_into(registry);
    // The names are collected as views, so the registry has to stay alive until they have been
    // compared with the row.
    std::vector<std::string_view> names;
    for (const auto& tool : registry.tools) {
      names.push_back(tool.definition.name);
      EXPECT_EQ(tool.definition.origin, core::ToolOrigin::Bundled) << tool.definition.name;
    }
    EXPECT_EQ(names, row.tools);
  }
}

TEST(BundledExtensions, StartUpRegistersTheBuiltInsInOrder) {
  quorvane::testing::TempDir home;
  // The home must be redirected before the runner starts, because the extensions' data directories
  // are created under it. Declared after `home`, this object is also destroyed before the
  // directory it points to.
  quorvane::testing::ScopedEnv env("QUORVANE_TEST_HOME", home.path().string());
  support::Runtime runtime(2);
  extensions::ExtensionRunner runner;
  auto defaults = std::make_shared<BundledExtensionSource>(std::map<std::string, bool>{});
  EXPECT_TRUE(runtime.block_on(runner.register_extensions({defaults}, {})).empty());
  EXPECT_EQ(runner.extension_ids(), ids_of(bundled_extensions({})));
  // An extension that is switched off leaves no trace on disk, which makes the directory check at
  // the end of the test meaningful.
  EXPECT_FALSE(std::filesystem::exists(home / ".quorvane/extensions_data_dir/quorvane.memory"));

  // Switching memory on and reloading tries it and creates its data directory; with no
  // model handles from a host it refuses to start, naming what it lacks.
  auto with_memory = std::make_shared<BundledExtensionSource>(std::map<std::string, bool>{{"quorvane.memory", true}});
  // Memory is the only extension that fails, and it does not stop the others: a failure comes back
  // as text in the list while the rest of the set is registered.
  auto failures = runtime.block_on(runner.register_extensions({with_memory}, {}));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("memory extension requires a configured small model provider"), std::string::npos)
      << failures[0];
  // The map asked for seven extensions, but the one that failed is not listed, so the ids are
  // again the six defaults.
  EXPECT_EQ(runner.extension_ids(), ids_of(bundled_extensions({})));
  // The data directory is made before the start is refused, and the refusal does not remove it.
  EXPECT_TRUE(std::filesystem::is_directory(home / ".quorvane/extensions_data_dir/quorvane.memory"));
  // Shutdown is asynchronous, so it has to be driven to its end while the runtime still exists.
  runtime.block_on(runner.shutdown());
}

}  // namespace
}  // namespace quorvane::bundled_extensions
