// The system prompt engine: turns a PromptContext (workspace facts, rule files, tools and
// extension contributions) into the system prompt, a sequence of titled blocks in a fixed
// order, and splits a recorded prompt into the system messages that open every request.
// The stable part (identity, guidance, environment, rules) is cached per session and keyed
// by a fingerprint of its inputs, so tool or contribution changes re-render only the rest.
#pragma once

#include "core/tool_records.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tool_result.hpp"

namespace quorvane::core::llm {
struct LlmMessage;  // core/llm/message.hpp
}

namespace quorvane::context::prompt_engine {

/// Where a contribution of the prompt_build hook goes.
enum class ContributionKind : std::uint8_t { system_prompt = 0, additional_instructions = 1, skills = 2, agents = 3 };

/// One text contributed by an extension's prompt_build hook.
struct PromptContribution {
  std::string text;
  ContributionKind kind = ContributionKind::system_prompt;
};

/// The engine's input, built by session set-up.
struct PromptContext {
  std::string working_dir;
  std::string os;
  std::string shell;
  std::vector<core::ToolDefinition> tools;
  std::vector<PromptContribution> contributions;
  std::optional<std::string> identity;
  std::optional<std::string> user_rules;
  std::optional<std::string> project_rules;
  std::optional<std::string> extra_instructions;
  std::map<std::string, core::ToolCapabilities> tool_capabilities;
  bool github_cli = false;
};

/// One titled block of the prompt; blocks are sorted by `order`.
struct PromptBlock {
  std::string body;
  std::string_view title;
  std::uint8_t order = 0;
};

/// The nine section kinds; each renders zero or more blocks.
enum class SectionKind : std::uint8_t {
  identity = 0,
  system = 1,
  task_guidelines = 2,
  environment = 3,
  communication = 4,
  rules = 5,
  tool_summary = 6,
  contributions = 7,
  additional_instructions = 8,
};

/// Per-session cache of the rendered stable part of the prompt.
class PromptCacheSlot {
 public:
  /// A copy of (base, fingerprint).
  std::pair<std::optional<std::string>, std::string> get() const;
  /// Replaces the cached base and its input fingerprint.
  void set(std::string base, std::string fingerprint);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> base_;
  std::string fingerprint_;
};

/// A built prompt and the fingerprint of its text.
struct BuiltPrompt {
  std::string text;
  std::string fingerprint;
};

/// The blocks that one section kind renders (possibly none).
std::vector<PromptBlock> render_section(SectionKind kind, const PromptContext& ctx);

/// The blocks of the listed kinds, blank ones dropped, ordered, formatted, joined by a blank line.
std::string render_prompt(const std::vector<SectionKind>& kinds, const PromptContext& ctx);

/// "[title]\n" and the body with each non-blank line indented by two spaces.
std::string format_block(const PromptBlock& block);

/// The part of the prompt that changes with tools and extensions (kinds 6, 7 and 8).
std::string assemble_sections(const PromptContext& ctx);

/// The whole prompt, reusing the slot's stable part when its input fingerprint matches.
BuiltPrompt build_cached_prompt(const PromptContext& ctx, PromptCacheSlot& slot);

/// The system messages of a recorded prompt: stable sections, then the tool summary and after.
std::vector<core::llm::LlmMessage> split_system_prompt(std::string_view text);

/// (title, body) of a "[title] body" text, or none.
std::optional<std::pair<std::string, std::string>> split_block_title(std::string_view text);

/// The sort key of a tool in the tool summary.
std::pair<std::uint8_t, std::string_view> tool_display_order(std::string_view name);

/// The default identity text, used when no identity file is present.
std::string_view default_identity_text();

}  // namespace quorvane::context::prompt_engine

namespace quorvane::context::prompt_engine {

/// The running system's name for the Environment block, lower-cased from uname ("linux").
std::string current_os_name();

}  // namespace quorvane::context::prompt_engine
