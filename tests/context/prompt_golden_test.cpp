// The whole system prompt for a fixed context (built-in tools, an AGENTS.md chain), byte for
// byte against a golden file, with its fingerprint, and the two system messages it becomes.
#include <gtest/gtest.h>

#include "context/prompt_engine/prompt_engine.hpp"
#include "context/prompt_engine/rule_files.hpp"
#include "core/llm/message.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::context::prompt_engine {
namespace {

using quorvane::testing::read_file;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

TEST(SystemPromptGolden, FixedContextRendersExactly) {
  TempDir home;
  TempDir root;
  ScopedEnv env{"QUORVANE_TEST_HOME", home.path().string()};
  write_file(root / "AGENTS.md", "# Repository rules\nRun the tests before committing.\n");
  write_file(root / "app/AGENTS.md", "Use tabs in Makefiles.");
  write_file(home / ".quorvane/AGENTS.md", "Answer in English.\n");
  auto rules = load_rule_files(root / "app", true);

  PromptContext ctx;
  ctx.working_dir = "/work/app";
  ctx.os = "linux";
  ctx.shell = "/bin/bash";
  for (const char* name : {"read", "write", "edit", "patch", "glob", "grep", "shell", "terminal"}) {
    core::ToolDefinition def;
    def.name = name;
    ctx.tools.push_back(def);
  }
  // The temporary directories stand for fixed paths so the text (and its fingerprint) is stable.
  auto fixed = [&](std::optional<std::string> text) -> std::optional<std::string> {
    if (!text) return text;
    return replace_all(replace_all(*text, root.path().string(), "/work"), home.path().string(), "/home/dev");
  };
  ctx.user_rules = fixed(rules.user_rules);
  ctx.project_rules = fixed(rules.project_rules);

  PromptCacheSlot slot;
  auto built = build_cached_prompt(ctx, slot);
  auto golden_path = quorvane::testing::data_dir() + "/context/system_prompt.txt";
  if (std::getenv("QUORVANE_UPDATE_GOLDEN")) write_file(golden_path, built.text);
  EXPECT_EQ(built.text, read_file(golden_path));
  EXPECT_EQ(built.fingerprint, "28cd798ff0cb15d9");

  auto messages = split_system_prompt(built.text);
  ASSERT_EQ(messages.size(), 2u);
  const auto& stable = std::get<core::llm::LlmContent::Text>(messages[0].content.at(0).value).text;
  const auto& rest = std::get<core::llm::LlmContent::Text>(messages[1].content.at(0).value).text;
  // Each block is written again with its body trimmed, so first lines lose their indentation.
  EXPECT_TRUE(stable.starts_with("[Identity]\nYou are Quorvane,"));
  EXPECT_TRUE(stable.ends_with("  --- /work/app/AGENTS.md ---\n  Use tabs in Makefiles."));
  EXPECT_TRUE(rest.starts_with("[Tool Summary]\nPrefer the narrowest tool."));
  EXPECT_TRUE(rest.ends_with("- `write`: create or completely overwrite a file"));
}

}  // namespace
}  // namespace quorvane::context::prompt_engine
