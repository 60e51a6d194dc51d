// What the parts of the todo extension share: the progress list, `todoWrite` and the two
// reminder hook bodies, all blocking.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"
#include "core/tool_result.hpp"

namespace quorvane::ext::todo {

enum class TodoStatus { pending, in_progress, completed };

/// One item as stored.
struct ProgressItem {
  std::string content;
  std::string active_form;
  TodoStatus status = TodoStatus::pending;
  std::map<std::string, nlohmann::json> metadata;
};

/// The content of `progress.json`.
struct ProgressList {
  std::uint32_t schema_version = 1;
  std::vector<ProgressItem> items;
  std::string updated_at;
};

/// "pending", "in_progress" or "completed".
std::string_view status_word(TodoStatus status);

/// Reads `progress.json` (an empty list when there is none, or when a file that cannot be
/// read, or of another schema version, was set aside).
std::expected<ProgressList, std::string> load_progress_list(const std::filesystem::path& dir);

/// Runs `todoWrite` on `arguments` for the todo directory; the result, or the message of a
/// failure the model should read.
/// (`arguments_text`: the call's own text, when it still reads as `arguments`.)
std::expected<core::ToolResult, std::string> handle_todo_write(const nlohmann::json& arguments,
                                                               const std::filesystem::path& dir,
                                                               const std::optional<std::string>& arguments_text = {});

/// The post_tool_use body: resets the counter of requests since `todoWrite`.
std::expected<void, std::string> note_todo_write(const std::filesystem::path& dir);
/// The before_provider_request body: advances both counters; the reminder text when due.
std::expected<std::optional<std::string>, std::string> inject_todo_reminder(const std::filesystem::path& dir);

}  // namespace quorvane::ext::todo
