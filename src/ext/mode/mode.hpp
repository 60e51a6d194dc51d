// The mode extension ("quorvane-mode"): every session works in `code` mode (every tool may
// run) or in `plan` mode (the five tools that change the workspace are withheld while the
// model writes the session plan). The mode lives in the session's own store directory:
//
//   <session_store_dir>/extension_data/quorvane-mode/mode/mode-state.json
//   <session_store_dir>/extension_data/quorvane-mode/plan/plan.md
//
// The extension registers `switchMode`, `upsertSessionPlan` and `askUser`, the `mode`
// command with its Shift+Tab binding and status item, the tool gate (pre_tool_use, priority
// 100) and the transition injector (before_provider_request, priority 50), which hands a
// pending transition text to the next model request once.
//
// Every read-change-save of the state file runs on the blocking pool under the file's lock,
// so concurrent handlers of one session never lose an update.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::extensions {
class Extension;
struct BuiltinDescriptor;
}

namespace quorvane::ext::mode {

/// The extension's id.
inline constexpr std::string_view kExtensionId = "quorvane-mode";

/// The persisted mode of one session.
struct ModeState {
  std::string current_mode = "code";
  /// The mode left at the last `switchMode` transition.
  std::optional<std::string> previous_mode;
  /// The instruction text waiting for the next model request.
  std::optional<std::string> pending_transition_context;
  /// Plan mode was asked for by the user; chooses the exit text.
  bool user_initiated = false;
  bool operator==(const ModeState&) const = default;
};

/// `<store>/extension_data/quorvane-mode/mode`.
std::filesystem::path mode_dir(const std::filesystem::path& session_store_dir);
/// `<store>/extension_data/quorvane-mode/plan`.
std::filesystem::path plan_dir(const std::filesystem::path& session_store_dir);

/// Reads `mode-state.json` from `dir` (the default state when there is none). A file that
/// cannot be read or parsed is set aside beside it and reads as the default state
/// (`state_file::load_or_set_aside`); what is left as an error names the file. Blocking.
std::expected<ModeState, std::string> load_mode_state(const std::filesystem::path& dir);
/// Saves the state through a temporary sibling; errors are "create mode directory: {}",
/// "write mode state: {}" and "save mode state: {}". Blocking; the caller holds the lock.
std::expected<void, std::string> save_mode_state(const std::filesystem::path& dir, const ModeState& state);
/// The state's pretty text: four keys, absent values as null, no final newline.
std::string mode_state_text(const ModeState& state);

/// The tools plan mode withholds: "write", "edit", "patch", "shell", "terminal".
const std::vector<std::string>& mutating_tool_names();

/// The tools the session's current mode withholds (none in code mode), so that what the
/// session starts (a sub-agent) is held to the same; a state that cannot be read withholds
/// the mutating tools, as the gate fails closed. Blocking.
std::vector<std::string> withheld_tools(const std::filesystem::path& session_store_dir);

/// A new mode extension with its fixed catalogue.
std::shared_ptr<extensions::Extension> create_mode_extension();
/// What the extension says about itself (id, default, capabilities, tools, constructor).
const extensions::BuiltinDescriptor& descriptor();

}  // namespace quorvane::ext::mode
