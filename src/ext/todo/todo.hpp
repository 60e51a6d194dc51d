// The todo extension ("quorvane-todo-tool"): the `todoWrite` tool, with which the model
// replaces the session's whole todo list at once, and two hooks that remind the model of a
// list it has not touched for a while. The list and the reminder counters live in the
// session's store directory:
//
//   <session_store_dir>/extension_data/quorvane-todo-tool/todos/progress.json
//   <session_store_dir>/extension_data/quorvane-todo-tool/todos/.reminder-state.json
//
// Each read-change-save of one of these files runs on the blocking pool under the file's
// lock, so concurrent handlers of one session never lose an update.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::extensions {
class Extension;
struct BuiltinDescriptor;
}

namespace quorvane::ext::todo {

/// The extension's id.
inline constexpr std::string_view kExtensionId = "quorvane-todo-tool";

/// Both reminder counters must reach this many model requests before a reminder.
inline constexpr std::uint32_t kReminderThreshold = 15;

/// `<store>/extension_data/quorvane-todo-tool/todos`.
std::filesystem::path todo_dir(const std::filesystem::path& session_store_dir);

/// The two reminder counters of a session.
struct ReminderState {
  std::uint32_t cycles_since_todo_write = 0;
  std::uint32_t cycles_since_reminder = 0;
  bool operator==(const ReminderState&) const = default;
};

/// Reads `.reminder-state.json` (both counters 0 when there is none, or when a damaged file
/// was set aside). Blocking.
std::expected<ReminderState, std::string> load_reminder_state(const std::filesystem::path& dir);
/// Saves it through a temporary sibling, flushing nothing: the counters are rewritten before
/// every model request and a crash of the machine at worst starts them again. Blocking; the
/// caller holds the lock.
std::expected<void, std::string> save_reminder_state(const std::filesystem::path& dir, ReminderState state);

/// A new todo extension.
std::shared_ptr<extensions::Extension> create_todo_extension();
/// What the extension says about itself (id, default, capabilities, tools, constructor).
const extensions::BuiltinDescriptor& descriptor();

}  // namespace quorvane::ext::todo
