// Restoring operational context after a compaction: the files the agent read most
// recently (within a file count and token budgets), the active plan file, the loaded skill
// instructions, the sub-agents' reports and the tool availability delta, added to the
// compaction result as one "<post_compact_context>" user message after the summary.
#pragma once

#include "session/compact_tools.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/async/awaitable.hpp"

namespace quorvane::context::compaction {
struct CompactResult;  // context/compaction/assemble.hpp
}

namespace quorvane::core::config {
struct RuntimeConfig;  // core/config/resolve.hpp
}

namespace quorvane::session::post_compact {

/// What the collection found.
struct PostCompactContext {
  /// (path as the tool call gave it, full content), earliest selected read first.
  std::vector<std::pair<std::string, std::string>> files;
  /// (title, body): Plan File, Loaded Skill Content, Agent Task Status, Available Tool Delta.
  std::vector<std::pair<std::string, std::string>> notes;
};

/// The inputs of one restore.
struct RestoreRequest {
  /// The whole conversation before compaction, as it was sent to the model.
  std::vector<LlmMessage> messages;
  std::string working_dir;
  std::string session_id;
  std::optional<std::string> project_data_dir;
  std::optional<std::string> system_prompt;
  std::vector<ToolDeltaEntry> tool_delta;
  std::uint64_t max_files = 5;
  std::uint64_t token_budget = 50000;
  std::uint64_t max_tokens_per_file = 5000;
};

/// The request with the limits of `settings`.
RestoreRequest restore_request(const core::config::RuntimeConfig& settings);

/// Collects the restorable context (reads the file system; run it on the blocking pool).
PostCompactContext build_post_compact_context(const std::vector<LlmMessage>& messages,
                                              const std::vector<LlmMessage>& kept_messages,
                                              const std::string& working_dir,
                                              const std::optional<std::string>& system_prompt,
                                              const std::vector<ToolDeltaEntry>& tool_delta, std::uint64_t max_files,
                                              const std::optional<std::string>& project_data_dir);

/// The restored-context message for `found` within the budgets, or none when nothing fits.
std::optional<LlmMessage> render_post_compact_message(const PostCompactContext& found, std::uint64_t max_files,
                                                      std::uint64_t token_budget, std::uint64_t max_tokens_per_file);

/// Appends the restored-context message (if any) to `result->summary_messages`; never fails.
support::Awaitable<void> restore_context(RestoreRequest request, context::compaction::CompactResult* result);

}  // namespace quorvane::session::post_compact
