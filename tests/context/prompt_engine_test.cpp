// The system prompt engine: section order, tool summary, block format, the stable-section
// cache and splitting a recorded prompt into system messages.
#include <gtest/gtest.h>

#include "context/prompt_engine/prompt_engine.hpp"
#include "context/prompt_engine/rule_files.hpp"
#include "core/llm/message.hpp"
#include "testing/temp_dir.hpp"
#include "tools/tool.hpp"

namespace quorvane::context::prompt_engine {
namespace {

// Checks how the system prompt is put together from a context and taken apart again. Sections
// render to titled blocks, blank ones vanish, and the blocks are joined into one text. Stable
// sections are cached in a slot under a fingerprint of their inputs, while parts such as the tool
// summary are rendered anew. Splitting turns the finished text back into system messages, with the
// stable sections first. The helper here builds a tool definition with just a name and an origin.
core::ToolDefinition tool(std::string name, core::ToolOrigin origin = core::ToolOrigin::Builtin) {
  core::ToolDefinition def;
  def.name = std::move(name);
  def.origin = origin;
  return def;
}

std::string tool_summary_body(const PromptContext& ctx) {
  auto blocks = render_section(SectionKind::tool_summary, ctx);
  EXPECT_EQ(blocks.size(), 1u);
  // The size check above does not stop the test, so at() is used: it throws on an empty result
  // where operator[] would be undefined.
  return blocks.at(0).body;
}

// Stands at the head of the tool summary whatever tools are present, so the tests below append
// their expected groups to it.
constexpr std::string_view kIntro =
    "Prefer the narrowest tool. Read before you write; search before you ask.\n"
    "Matching workflow \u2192 `Skill` | External MCP only \u2192 `tool_search_tool` (not for builtin tools like "
    "`glob`) | Delegate tasks \u2192 `agent`";

TEST(ToolSummary, EmptyToolListIsTheIntroductionAlone) {
  PromptContext ctx;
  EXPECT_EQ(tool_summary_body(ctx), kIntro);
}

TEST(ToolSummary, BuiltinsSortedByDisplayOrderWithDescriptions) {
  PromptContext ctx;
  // Given out of order on purpose: the expected list follows the display order, which is neither
  // this order nor the alphabet.
  ctx.tools = {tool("write"), tool("read"), tool("terminal"), tool("edit")};
  EXPECT_EQ(tool_summary_body(ctx), std::string(kIntro) +
                                        "\n\nBuiltin Tools\n"
                                        "- `read`: read file content with line numbers\n"
                                        "- `terminal`: manage interactive PTY sessions\n"
                                        "- `edit`: exact string replacement in a file\n"
                                        "- `write`: create or completely overwrite a file");
}

TEST(ToolSummary, GroupsExtensionMcpAndAgentToolsWithGuides) {
  PromptContext ctx;
  using enum core::ToolOrigin;
  ctx.tools = {tool("todoWrite", Bundled), tool("agent", Bundled), tool("mcp__gh__issues", Bundled),
               tool("mcp__x__y", Contributed), tool("ext_tool", Extension)};
  tools::ToolCapabilities todo;
  todo.kinds = {2};
  tools::ToolCapabilities agent;
  agent.kinds = {4};
  // Guides follow after all the groups, with caveats and examples as bullet lists below the guide
  // text.
  agent.guide = "Delegate work.";
  agent.caveats = {"one at a time"};
  agent.examples = {"agent(task)"};
  tools::ToolCapabilities deferred;  // what an MCP tool carries: listed in the deferred-tools reminder only
  deferred.deferred_group = "mcp";
  ctx.tool_capabilities = {{"todoWrite", todo}, {"agent", agent}, {"mcp__gh__issues", deferred}};
  EXPECT_EQ(tool_summary_body(ctx), std::string(kIntro) +
                                        "\n\nBuiltin Tools\n"
                                        "- `todoWrite`: update session progress todo list\n"
                                        "\n"
                                        "Agent Collaboration Tools\n"
                                        "- `subagentType` from [Agents]; see detailed guide for delegation patterns.\n"
                                        "- `agent`\n"
                                        "\n"
                                        "External MCP Tools\n"
                                        "- `mcp__x__y`\n"
                                        "\n"
                                        "Extension Tools\n"
                                        "- `todoWrite`\n"
                                        "- `agent`\n"
                                        "- `mcp__x__y`\n"
                                        "- `ext_tool`\n"
                                        "\n"
                                        "\n"
                                        "Delegate work.\n\nCaveats:\n- one at a time\n\nExamples:\n- agent(task)");
}

TEST(FormatBlock, IndentsNonBlankLinesAndKeepsEmptyOnes) {
  PromptBlock block{"a\n\n   \n  b  ", "T", 0};
  // The line of three spaces becomes empty, the spaces after b are dropped, and the two before b
  // stay behind the added indent, which gives four.
  EXPECT_EQ(format_block(block), "[T]\n  a\n\n\n    b");
}

TEST(RenderPrompt, BlankSectionsDroppedAndContributionsJoined) {
  PromptContext ctx;
  // All the inputs are white space, so not even a section title may remain and the result is the
  // empty string.
  ctx.user_rules = "   ";
  ctx.extra_instructions = "  \n ";
  ctx.contributions = {{"  ", ContributionKind::skills}, {"", ContributionKind::agents}};
  auto text = render_prompt({SectionKind::rules, SectionKind::contributions, SectionKind::additional_instructions},
                            ctx);
  EXPECT_EQ(text, "");
  // Contributions come before the extra instructions. The parts are trimmed, separated by a blank
  // line and share one title.
  ctx.contributions = {{" one ", ContributionKind::additional_instructions},
                       {"two", ContributionKind::additional_instructions}};
  ctx.extra_instructions = " extra ";
  EXPECT_EQ(render_prompt({SectionKind::additional_instructions}, ctx),
            "[Additional Instructions]\n  one\n\n  two\n\n  extra");
}

TEST(CachedPrompt, BaseReusedUntilStableInputsChange) {
  PromptContext ctx;
  ctx.working_dir = "/w";
  ctx.os = "linux";
  ctx.shell = "/bin/bash";
  PromptCacheSlot slot;
  auto first = build_cached_prompt(ctx, slot);
  EXPECT_EQ(first.fingerprint.size(), 16u);
  // The slot yields the cached base and its fingerprint. The fingerprint from the first build is
  // the reference for the two comparisons below.
  auto base_after_first = slot.get();
  ASSERT_TRUE(base_after_first.first.has_value());

  // Tools are not part of the stable base: the text must change while the slot keeps its
  // fingerprint.
  ctx.tools = {tool("read")};
  auto second = build_cached_prompt(ctx, slot);
  EXPECT_NE(second.text, first.text);
  EXPECT_NE(second.text.find("- `read`: read file content"), std::string::npos);
  EXPECT_EQ(slot.get().second, base_after_first.second);  // still the same base fingerprint

  // A hit renders exactly what a full render gives.
  PromptCacheSlot fresh;
  EXPECT_EQ(build_cached_prompt(ctx, fresh).text, second.text);

  // The shell is a stable input, so the old base may not be reused; a stale one would still name
  // /bin/bash.
  ctx.shell = "/bin/zsh";
  auto third = build_cached_prompt(ctx, slot);
  EXPECT_NE(slot.get().second, base_after_first.second);
  EXPECT_NE(third.text.find("Shell: /bin/zsh"), std::string::npos);
}

TEST(SplitSystemPrompt, StableSectionsThenTheRest) {
  PromptContext ctx;
  ctx.working_dir = "/w";
  ctx.os = "linux";
  ctx.shell = "sh";
  ctx.project_rules = "rule";
  PromptCacheSlot slot;
  auto built = build_cached_prompt(ctx, slot);
  auto messages = split_system_prompt(built.text);
  ASSERT_EQ(messages.size(), 2u);
  // A reference into the message list, which therefore has to stay alive and unchanged while the
  // text is checked.
  const auto& first = std::get<core::llm::LlmContent::Text>(messages[0].content.at(0).value).text;
  const auto& second = std::get<core::llm::LlmContent::Text>(messages[1].content.at(0).value).text;
  EXPECT_TRUE(first.starts_with("[Identity]\n"));
  // Project rules close the stable part. The body is trimmed on the way back, so "rule" has lost
  // the indent it had in the full prompt.
  EXPECT_TRUE(first.ends_with("[Project Rules]\nrule"));
  EXPECT_TRUE(second.starts_with("[Tool Summary]\nPrefer the narrowest tool."));
  EXPECT_EQ(messages[0].role, core::llm::LlmRole::System);

  // Text without a titled block passes through as one message with its outer spaces intact,
  // whereas blank text yields no message.
  auto plain = split_system_prompt("  not a block prompt ");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(std::get<core::llm::LlmContent::Text>(plain[0].content[0].value).text, "  not a block prompt ");
  EXPECT_TRUE(split_system_prompt(" \n").empty());
}

TEST(SplitBlockTitle, EdgeForms) {
  // An empty title is still a title; just a missing closing bracket or a missing opening one makes
  // the split fail.
  auto empty_title = split_block_title("[]x");
  ASSERT_TRUE(empty_title);
  EXPECT_EQ(empty_title->first, "");
  EXPECT_EQ(empty_title->second, "x");
  EXPECT_FALSE(split_block_title("[never closed"));
  EXPECT_FALSE(split_block_title("plain"));
}

TEST(DisplayOrder, RanksThenNames) {
  // The order is a pair, compared by rank first and by name when the ranks are equal. The rank
  // expected for the capitalised `Read` is 50.
  EXPECT_LT(tool_display_order("read"), tool_display_order("glob"));
  EXPECT_LT(tool_display_order("agent"), tool_display_order("terminal"));
  EXPECT_LT(tool_display_order("terminal"), tool_display_order("patch"));
  EXPECT_LT(tool_display_order("ab"), tool_display_order("abc"));
  EXPECT_EQ(tool_display_order("Read").first, 50);
}

}  // namespace
}  // namespace quorvane::context::prompt_engine
