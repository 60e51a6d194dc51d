// The extension vocabularies' text forms and the registration record.
#include "core/extension/registry.hpp"

#include <gtest/gtest.h>

namespace quorvane::core::extension {
namespace {

// The registry template takes its handler types from this struct. Empty types are enough because
// the tests call no handler; they store pointers and compare them.
struct TestHandlers {
  struct ToolHandler {};
  struct ToolProvider {};
  struct CommandHandler {};
  struct CommandProvider {};
  struct HookHandler {};
};
using Registry = BasicExtensionRegistry<TestHandlers>;

TEST(ExtensionVocabulary, NamesFollowCodeOrder) {
  EXPECT_EQ(capability_name(ExtensionCapability::SessionState), "session_state");
  EXPECT_EQ(capability_name(ExtensionCapability::NetworkClient), "network_client");
  EXPECT_EQ(parse_capability("workspace_read"), ExtensionCapability::WorkspaceRead);
  // Parsing is case-sensitive, and a name it does not know gives nullopt.
  EXPECT_EQ(parse_capability("Workspace_Read"), std::nullopt);
  EXPECT_EQ(hook_event_name(HookEvent::PreToolUse), "pre_tool_use");
  EXPECT_EQ(hook_event_name(HookEvent::PostRecap), "post_recap");
  EXPECT_EQ(parse_hook_event("continue_after_stop"), HookEvent::ContinueAfterStop);
  // Ties the name table to the enum: entry i must parse to the enumerator with value i, so
  // reordering one without the other fails here.
  for (std::size_t i = 0; i < kHookEventNames.size(); ++i) {
    EXPECT_EQ(parse_hook_event(kHookEventNames[i]), static_cast<HookEvent>(i));
  }
}

TEST(ExtensionRegistry, StartsEmptyAndKeepsRegistrationOrder) {
  Registry registry = Registry::create();
  EXPECT_TRUE(registry.empty());
  EXPECT_FALSE(registry.memory_extension_flag);

  auto hook = std::make_shared<TestHandlers::HookHandler>();
  registry.tools.push_back({ToolDefinition{"a", "first", nlohmann::json::object(), true}, nullptr});
  // Leaves out the object and the flag given for "a", so both take their defaults.
  registry.tools.push_back({ToolDefinition{"b", "second"}, nullptr});
  registry.provider_hooks.push_back({50, ProviderHookPhase::BeforeRequest, HookMode::Blocking, hook});
  registry.extension_events.push_back({"memory.created", 65536, 1, true});
  EXPECT_FALSE(registry.empty());
  EXPECT_EQ(registry.tools[0].definition.name, "a");
  EXPECT_EQ(registry.tools[1].definition.name, "b");

  Registry copy = registry;  // handlers are shared, not copied
  // Compares the pointers: the copied registry holds the very handler created above.
  EXPECT_EQ(copy.provider_hooks[0].handler, hook);
}

TEST(ExtensionRegistry, LaterGuidanceForSameToolWins) {
  Registry registry = Registry::create();
  registry.merge_tool_guidance({{"read", ToolGuidance{{"first"}, {}}}, {"grep", ToolGuidance{{"g"}, {}}}});
  // The second merge replaces the whole entry for read: "first" is gone rather than followed by
  // "second". Since grep is not in this map it stays, which leaves two entries.
  registry.merge_tool_guidance({{"read", ToolGuidance{{"second"}, {"ex"}}}});
  registry.merge_tool_ui_specs({{"askUser", ToolUiSpec{"questionnaire"}}});
  // UI specs follow the same rule, so questionnaire gives way to form.
  registry.merge_tool_ui_specs({{"askUser", ToolUiSpec{"form"}}});
  EXPECT_EQ(registry.tool_guidance.size(), 2u);
  EXPECT_EQ(registry.tool_guidance.at("read"), (ToolGuidance{{"second"}, {"ex"}}));
  EXPECT_EQ(registry.tool_ui_specs.at("askUser").render_kind, "form");
}

}  // namespace
}  // namespace quorvane::core::extension
