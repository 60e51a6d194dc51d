// What the parts of the memory extension share: the settings, the state every handler
// holds, and the bodies of the tools, the prompt block, the recall and the pipeline.
#pragma once

#include "extensions/host_handles.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ext/memory/store.hpp"

namespace quorvane::extensions {
class ExtensionTaskTracker;  // extensions/tasks.hpp
class HookHandler;           // extensions/hooks.hpp
class ToolHandler;           // extensions/extension.hpp
}  // namespace quorvane::extensions

namespace quorvane::ext::memory {

inline constexpr std::string_view kHandlersTarget = "quorvane_extension_memory::handlers";
inline constexpr std::string_view kPipelineTarget = "quorvane_extension_memory::pipeline";

inline constexpr std::string_view kSaveTool = "memory_save";
inline constexpr std::string_view kDeleteTool = "memory_delete";
inline constexpr std::string_view kListTool = "memory_list";

/// The extension's settings, in their declared order.
struct MemoryConfig {
  std::uint64_t max_contexts = 10;
  bool auto_extract = true;
  bool auto_extract_after_save = true;
  std::uint64_t max_changed_sessions = 5;
  std::uint64_t min_conversation_chars = 200;
  std::uint64_t max_context_age_days = 90;
  bool inject_project_memories_per_turn = true;
  std::uint64_t max_injected_project_memories = 5;
  double min_project_memory_score = 0.35;
  std::uint64_t max_injected_memory_chars = 1500;
  std::uint64_t min_recall_query_chars = 12;
  bool operator==(const MemoryConfig&) const = default;
};

/// The settings of a JSON value; anything unreadable gives the complete defaults.
MemoryConfig memory_config_from_json(const nlohmann::json& value);

/// What `start` keeps for spawning and stopping background work.
struct StartedContext {
  std::string extension_id;
  std::shared_ptr<extensions::ExtensionTaskTracker> tasks;
};

/// The run state of the extraction pipeline.
struct PipelineQueue {
  std::optional<std::string> session_id;
  std::optional<std::string> working_dir;
  bool running = false;
  bool rerun = false;
};

/// The state of one extension object, shared with every handler it registers.
struct MemoryShared {
  MemoryStoreCache stores;

  std::once_flag services_once;
  std::optional<extensions::HostHandles> services;  // set once by `start`

  std::mutex pipeline_mutex;
  PipelineQueue pipeline_queue;

  std::mutex prompt_mutex;
  std::optional<std::pair<std::string, std::vector<std::string>>> prompt_cache;

  std::mutex recall_mutex;
  std::map<std::string, std::vector<std::string>> recall_cache;

  std::mutex started_mutex;
  std::optional<StartedContext> started;

  mutable std::shared_mutex config_mutex;
  MemoryConfig config;

  MemoryConfig settings() const {
    std::shared_lock lock(config_mutex);
    return config;
  }
};

// The tools' file work (blocking; each holds the write lock of the store it changes).

/// The outcome of a save: the reply text, or a refusal the model reads as an error.
struct SaveReply {
  std::string text;
  bool is_error = false;
  /// Whether a plain save wrote the memory (the pipeline may be queued then).
  bool saved = false;
};
IoResult<SaveReply> save_memory(MemoryStore& user, MemoryStore& project, std::string_view content,
                                std::string_view category, const std::optional<std::string>& replace_match);
/// The lines `memory_delete` removed from one store.
IoResult<std::vector<std::string>> delete_from_store(MemoryStore& store, std::string_view match);
/// The reply of `memory_list`.
IoResult<std::string> list_memories(const MemoryStore& user, const MemoryStore& project,
                                    const std::optional<std::string>& query, std::uint64_t limit);

/// The memory block for a list of preference lines.
std::string memory_prompt_block(const std::vector<std::string>& preferences);
/// The preference lines for a session (cached per session; blocking).
IoResult<std::vector<std::string>> lookup_preferences(MemoryShared& shared, const std::string& session_id,
                                                      const std::string& working_dir);

/// The lines to stage for a recall query (blocking).
IoResult<std::vector<std::string>> recall_project_memories(MemoryStoreCache& stores, const std::string& working_dir,
                                                           std::string_view query, std::uint64_t max_lines,
                                                           double min_score, std::uint64_t max_bytes);
/// The text of the `<project-memory>` message for staged lines.
std::string project_memory_message(const std::vector<std::string>& lines);

/// Asks for an extraction run for a session in a working directory; returns at once.
void queue_memory_pipeline(const std::shared_ptr<MemoryShared>& shared, const StartedContext& started,
                           std::string session_id, std::string working_dir);

/// The handlers `register_into` adds.
std::shared_ptr<extensions::ToolHandler> make_save_handler(std::shared_ptr<MemoryShared> shared);
std::shared_ptr<extensions::ToolHandler> make_delete_handler(std::shared_ptr<MemoryShared> shared);
std::shared_ptr<extensions::ToolHandler> make_list_handler(std::shared_ptr<MemoryShared> shared);
std::shared_ptr<extensions::HookHandler> make_prompt_hook(std::shared_ptr<MemoryShared> shared);
std::shared_ptr<extensions::HookHandler> make_project_memory_hook(std::shared_ptr<MemoryShared> shared);
std::shared_ptr<extensions::HookHandler> make_turn_recall_hook(std::shared_ptr<MemoryShared> shared);
std::shared_ptr<extensions::HookHandler> make_session_start_hook(std::shared_ptr<MemoryShared> shared);

}  // namespace quorvane::ext::memory
