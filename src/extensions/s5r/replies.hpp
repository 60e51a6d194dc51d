// Readers of what hook and command handlers of an extension process put in the `data` of
// their result: the command result, message lists of the provider hooks, and the prompt and
// compaction contributions. Each returns the JSON reader's message on failure.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::core::llm {
struct LlmMessage;
}

namespace quorvane::extensions {
struct ExtensionCommandResult;
struct PromptContributions;
}  // namespace quorvane::extensions

namespace quorvane::extensions::s5r {

/// A command result ({"kind": "display" | "handled" | "start_turn", ...}) as the host's record.
std::expected<ExtensionCommandResult, std::string> read_command_result(const nlohmann::json& value);

/// A list of messages in the conversation's JSON form.
std::expected<std::vector<core::llm::LlmMessage>, std::string> read_messages(const nlohmann::json& value);

/// {system_prompts, additional_instructions, skills, agents}, each a list of texts (missing
/// lists empty), or the same four lists by position.
std::expected<PromptContributions, std::string> read_prompt_contributions(const nlohmann::json& value);

/// {instructions}: a list of texts (missing: empty), or that one list by position.
std::expected<std::vector<std::string>, std::string> read_compact_contributions(const nlohmann::json& value);

}  // namespace quorvane::extensions::s5r
