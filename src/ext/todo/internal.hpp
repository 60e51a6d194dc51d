// What the parts of the todo extension share: the progress list, `todoWrite` and the two
// reminder hook bodies, all blocking.
#pragma once

#include <expected>
#include <filesystem>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"
#include "core/tool_result.hpp"
#include "ext/todo/todo.hpp"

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

/// The reminder counters of each todo directory as the hooks of one extension object last
/// read or wrote them, with what the file looked like then (device, inode, size, change and
/// modification times). A hook reads the file again only when it no longer looks so: it was
/// changed, replaced or removed by someone else. Thread-safe.
class KeptReminders {
 public:
  struct Stamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  /// The kept counters of `file` when it still looks as `stamp` says.
  std::optional<ReminderState> find(const std::filesystem::path& file, const Stamp& stamp) const;
  /// Keeps `state` for `file`, which now looks as `stamp` says.
  void keep(const std::filesystem::path& file, const Stamp& stamp, ReminderState state);
  /// What `file` looks like now (`exists` false when it cannot be looked at).
  static Stamp stamp_of(const std::filesystem::path& file);

 private:
  struct Entry {
    Stamp stamp;
    ReminderState state;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

/// The post_tool_use body: resets the counter of requests since `todoWrite`.
std::expected<void, std::string> note_todo_write(const std::filesystem::path& dir, KeptReminders& kept);
/// The before_provider_request body: advances both counters; the reminder text when due.
std::expected<std::optional<std::string>, std::string> inject_todo_reminder(const std::filesystem::path& dir,
                                                                           KeptReminders& kept);

}  // namespace quorvane::ext::todo
