// Project instruction files: the identity file, the user-wide AGENTS.md and the AGENTS.md
// files of the working directory and its ancestors, read into the three rule texts of
// the system prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvane::context::prompt_engine {

/// The three rule texts; each absent when its files were missing, unreadable or blank.
struct RuleFiles {
  std::optional<std::string> identity;
  std::optional<std::string> user_rules;
  std::optional<std::string> project_rules;
};

/// The preamble that opens the project rules.
extern const std::string_view kProjectRulesPreamble;

/// Reads the rule files (blocking file-system reads); never fails.
RuleFiles load_rule_files(const std::filesystem::path& working_dir, bool include_agents);

/// Runs load_rule_files on the blocking pool; falls back to an inline read if that task fails.
boost::asio::awaitable<RuleFiles> preload_rule_files(std::filesystem::path working_dir, bool include_agents);

}  // namespace quorvane::context::prompt_engine
