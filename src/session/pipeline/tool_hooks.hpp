// What the extensions' tool hooks see and answer: `pre_tool_use` before a call is judged
// (continue, block, change the arguments, or ask the user), `post_tool_use` after a
// successful run (continue, replace the content, or block the result) and
// `post_tool_use_failure` after every failed one (observe only). The extension runner fills
// in each extension's own view (storage directory, event emitter, turn event sender).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tool_result.hpp"

namespace quorvane::session::pipeline {

/// The call as `pre_tool_use` handlers see it.
struct PreToolUseInput {
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  std::string tool_name;
  /// The repaired arguments.
  nlohmann::json arguments;
  /// The tools exposed in this step.
  std::vector<core::ToolDefinition> tool_definitions;
  /// The session's storage directory (withheld from extensions without `session_state`).
  std::optional<std::string> storage_dir;
  bool yolo = false;
};

/// The combined answer of the blocking `pre_tool_use` handlers.
struct PreToolUseOutcome {
  struct Continue {};
  struct Block {
    std::string reason;
  };
  struct ModifyInput {
    nlohmann::json arguments;
  };
  struct RequireApproval {
    std::string prompt;
    std::optional<std::string> rule_key;
  };
  std::variant<Continue, Block, ModifyInput, RequireApproval> value;
};

/// A finished call as `post_tool_use` handlers see it.
struct PostToolUseInput {
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  std::optional<std::string> storage_dir;
  std::string tool_name;
  nlohmann::json tool_input;
  core::ToolResult result;
};

/// The combined answer of the blocking `post_tool_use` handlers.
struct PostToolUseOutcome {
  struct Continue {};
  struct ReplaceContent {
    std::string content;
  };
  struct Block {
    std::string reason;
  };
  std::variant<Continue, ReplaceContent, Block> value;
};

/// A failed call as `post_tool_use_failure` handlers see it.
struct PostToolUseFailureInput {
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  std::optional<std::string> storage_dir;
  std::string tool_name;
  nlohmann::json tool_input;
  /// The result's `error`, or its content when it has none.
  std::string error;
  core::ToolResult result;
};

}  // namespace quorvane::session::pipeline
