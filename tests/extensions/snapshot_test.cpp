// The registry snapshot build: merged lists, grants, last-wins maps, grouping, data
// directories and the dispatch-order debug log.
#include "extensions/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/fakes.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::extensions {
namespace {

using testing::FnHook;
using testing::ScopedCapture;

// Checks what a snapshot build derives from a list of registered extensions, and what the data
// directory and dispatch-order helpers leave on disk and in the log. The helper here makes an
// extension with an empty registry. A test then pushes entries straight into that registry and
// passes the extension on, so no real extension is loaded. The hooks in a test share one object,
// since only their ids, phases and order are looked at. A log capture has to be in place before
// the call whose lines it counts.
RegisteredExtension registered(std::string id, std::vector<ExtensionCapability> caps = {}) {
  return RegisteredExtension{std::move(id), ExtensionRegistry::create(), std::move(caps)};
}

TEST(RegistrySnapshot, EmptyInputGivesAnEmptySnapshot) {
  RegistrySnapshot snapshot = build_registry_snapshot({});
  EXPECT_TRUE(snapshot.tools.empty());
  EXPECT_TRUE(snapshot.lifecycle_hooks.empty());
  EXPECT_TRUE(snapshot.provider_hooks.empty());
  EXPECT_TRUE(snapshot.capability_grants.empty());
  // An id the build never saw is answered with false, not with an error.
  EXPECT_FALSE(snapshot.has_capability("any", ExtensionCapability::SessionState));
}

TEST(RegistrySnapshot, MergesRegistrationsInOrder) {
  auto hook = std::make_shared<FnHook>();
  auto a = registered("a", {ExtensionCapability::SessionState});
  // Both extensions register a tool named "same". The tool list keeps both in input order, a at
  // index 0 and b at index 1, while the guidance is keyed by tool name, so b's entry replaces a's.
  a.registry.tools.push_back({core::ToolDefinition{"same", "from a"}, nullptr});
  a.registry.tool_guidance["same"] = tools::ToolCapabilities{"a guide"};
  a.registry.provider_hooks.push_back({0, ProviderHookPhase::BeforeRequest, HookMode::Blocking, hook});
  a.registry.keybindings.push_back({"ctrl-k", "cmd", "", "d"});
  auto b = registered("b");
  b.registry.tools.push_back({core::ToolDefinition{"same", "from b"}, nullptr});
  b.registry.tool_guidance["same"] = tools::ToolCapabilities{"b guide"};
  b.registry.provider_hooks.push_back({0, ProviderHookPhase::AfterResponse, HookMode::Advisory, hook});

  for (int round = 0; round < 2; ++round) {  // a rebuild from the same input is the same
    RegistrySnapshot snapshot = build_registry_snapshot({a, b});
    ASSERT_EQ(snapshot.tools.size(), 2u);
    EXPECT_EQ(snapshot.tools[0].definition.description, "from a");
    // Each merged tool carries the grants of the extension it came from.
    EXPECT_EQ(snapshot.tools[0].granted_capabilities, std::vector<ExtensionCapability>{ExtensionCapability::SessionState});
    EXPECT_EQ(snapshot.tools[1].extension_id, "b");
    EXPECT_EQ(snapshot.tool_capabilities.at("same").guide, "b guide");
    // The map is keyed by phase, so this counts phases, not hooks: one hook in each of two phases
    // gives 2.
    ASSERT_EQ(snapshot.provider_hooks.size(), 2u);
    EXPECT_EQ(snapshot.provider_hooks.at(ProviderHookPhase::BeforeRequest).size(), 1u);
    EXPECT_EQ(snapshot.provider_hooks.at(ProviderHookPhase::AfterResponse)[0].extension_id, "b");
    EXPECT_EQ(snapshot.keybindings.size(), 1u);
    EXPECT_TRUE(snapshot.has_capability("a", ExtensionCapability::SessionState));
    EXPECT_FALSE(snapshot.has_capability("a", ExtensionCapability::SessionControl));
    // b was granted nothing, yet it has an (empty) entry.
    EXPECT_TRUE(snapshot.capability_grants.contains("b"));
    EXPECT_FALSE(snapshot.has_capability("b", ExtensionCapability::SessionState));
  }
}

TEST(RegistrySnapshot, DataDirectoriesAreCreatedAndFailuresOnlyLogged) {
  quorvane::testing::TempDir home;
  quorvane::testing::ScopedEnv env("QUORVANE_TEST_HOME", home.path().string());
  ScopedCapture logs;
  // A plain file takes the path where the directory for "blocked" should go, which makes that one
  // creation fail. "zeta" comes after it in the list, so its directory shows that the loop carries
  // on past a failure.
  quorvane::testing::write_file(home / ".quorvane/extensions_data_dir/blocked", "x");
  ensure_extension_data_dirs({"alpha", "blocked", "zeta"});
  EXPECT_TRUE(std::filesystem::is_directory(home / ".quorvane/extensions_data_dir/alpha"));
  EXPECT_TRUE(std::filesystem::is_directory(home / ".quorvane/extensions_data_dir/zeta"));
  EXPECT_EQ(logs->count("failed to create extension data dir"), 1u);
  EXPECT_EQ(logs->field("failed to create extension data dir", "extension_id"), "blocked");
}

TEST(RegistrySnapshot, DispatchOrderIsLoggedPerNonEmptyFamily) {
  auto hook = std::make_shared<FnHook>();
  auto a = registered("a");
  // Pushed with -5 first and 10 second, yet the expected text lists 10 before -5, so the log shows
  // a sorted order and not the order of registration.
  a.registry.lifecycle_hooks.push_back({-5, HookEvent::TurnStart, HookMode::Blocking, hook});
  a.registry.lifecycle_hooks.push_back({10, HookEvent::StepEnd, HookMode::NonBlocking, hook});
  auto quiet = registered("quiet");
  // This extension has hooks, but none in the lifecycle family, so its id must not show up in the
  // lifecycle line.
  quiet.registry.continue_hooks.push_back({0, HookMode::Blocking, hook});
  quiet.registry.reserved_hooks.push_back({0, 0, hook});
  {
    ScopedCapture logs;
    log_dispatch_order({a, quiet});
    EXPECT_EQ(logs->count("lifecycle dispatch order"), 1u);
    EXPECT_EQ(logs->field("lifecycle dispatch order", "order"),
              "[(\"a\", StepEnd, 10, NonBlocking), (\"a\", TurnStart, -5, Blocking)]");
    EXPECT_EQ(logs->count("pre_tool_use dispatch order"), 0u);
  }
  {
    // A fresh capture in its own scope starts counting from zero, so the line logged by the block
    // above is not counted here.
    ScopedCapture logs;
    log_dispatch_order({quiet});
    // An empty family logs no line at all, rather than one with an empty list.
    EXPECT_EQ(logs->count("lifecycle dispatch order"), 0u);
  }
}

}  // namespace
}  // namespace quorvane::extensions
