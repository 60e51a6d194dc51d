// The registry snapshot: the runner's merged, read-only view of everything the registered
// extensions contributed, rebuilt as a whole after every registration, reload and stop and
// swapped in under a short lock. Hook lists are stored already in dispatch order (priority
// highest first, ties in registration order), grouped per phase or event where the family
// has groups, so dispatch only walks them. Readers copy the shared pointer and read
// without any lock; a snapshot is never edited.
#pragma once

#include "extensions/extension.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "extensions/emitter.hpp"

namespace quorvane::extensions {

/// One registered extension whose registry contributed something (or asked for a data
/// directory), as the snapshot build reads it.
struct RegisteredExtension {
  std::string extension_id;
  ExtensionRegistry registry;
  std::vector<ExtensionCapability> granted_capabilities;
  /// The configuration the extension last accepted.
  nlohmann::json applied_config = nlohmann::json::object();
  /// The `pre_tool_use` gate of an instance being replaced by a reload: only its
  /// `pre_tool_use` hooks (and its grants) stay in the snapshot until the new instance
  /// is registered or the reload ends.
  bool retained_gate = false;
};

/// A hook entry of a family with modes.
struct HookEntry {
  std::string extension_id;
  HookMode mode = HookMode::Blocking;
  std::shared_ptr<HookHandler> handler;
};

/// A hook entry of a family without modes (prompt_build, compact, post_tool_use_failure).
struct PlainHookEntry {
  std::string extension_id;
  std::shared_ptr<HookHandler> handler;
};

/// One extension tool.
struct ToolEntry {
  core::ToolDefinition definition;
  std::string extension_id;
  std::shared_ptr<ToolHandler> handler;
  std::vector<ExtensionCapability> granted_capabilities;
  /// Guidance a tool source listed with the tool (before the registry's entry of its name).
  std::optional<tools::ToolCapabilities> capabilities;
};

/// One tool source.
struct ToolSourceEntry {
  std::string extension_id;
  std::shared_ptr<ToolSource> source;
  std::vector<ExtensionCapability> granted_capabilities;
};

/// One extension slash command.
struct CommandEntry {
  std::string extension_id;
  core::extension::CommandDefinition definition;
  std::shared_ptr<CommandHandler> handler;
};

/// One command source.
struct CommandSourceEntry {
  std::string extension_id;
  std::shared_ptr<CommandSource> source;
};

/// The merged view (see the file comment).
struct RegistrySnapshot {
  std::vector<HookEntry> pre_tool_use_hooks;
  std::vector<HookEntry> post_tool_use_hooks;
  std::vector<PlainHookEntry> prompt_build_hooks;
  std::vector<PlainHookEntry> post_tool_use_failure_hooks;
  std::vector<HookEntry> continue_after_stop_hooks;
  std::vector<ToolEntry> tools;
  std::vector<ToolSourceEntry> tool_sources;
  std::vector<CommandEntry> commands;
  std::vector<CommandSourceEntry> command_sources;
  std::vector<core::extension::Keybinding> keybindings;
  std::vector<core::extension::StatusItemRegistration> status_items;
  std::map<ProviderHookPhase, std::vector<HookEntry>> provider_hooks;
  std::map<CompactHookEvent, std::vector<PlainHookEntry>> compact_hooks;
  std::map<HookEvent, std::vector<HookEntry>> lifecycle_hooks;
  std::map<std::string, tools::ToolCapabilities> tool_capabilities;
  std::map<std::string, core::extension::ToolUiSpec> tool_ui_declarations;
  std::unordered_map<std::string, std::vector<ManifestExtensionEvent>> declared_events;
  std::set<std::string> data_dir_extensions;
  std::unordered_map<std::string, std::vector<ExtensionCapability>> capability_grants;

  /// Whether `extension_id` was granted `capability` (false for an unknown id).
  bool has_capability(const std::string& extension_id, ExtensionCapability capability) const;

  /// An emitter for the extension's declared events bound to `sender`, or none unless the
  /// extension is granted `emit_events`, a sender is given and it declared events.
  std::shared_ptr<ExtensionEventEmitter> event_emitter_for(const std::string& extension_id,
                                                           const std::optional<EventSender>& sender) const;

  /// The declared events of one extension (empty when it declared none).
  std::vector<ManifestExtensionEvent> declared_events_of(const std::string& extension_id) const;
};

/// Builds a snapshot from the registered extensions in registration order. Never fails and
/// touches nothing outside its arguments.
RegistrySnapshot build_registry_snapshot(const std::vector<RegisteredExtension>& registered);

/// Creates `<home>/.quorvane/extensions_data_dir/<id>` (and missing parents) for every id;
/// a failure costs one WARN line ("failed to create extension data dir") and the next id
/// is still tried.
void ensure_extension_data_dirs(const std::set<std::string>& extension_ids);

/// Writes the dispatch order of each non-empty family to the DEBUG log (target
/// `quorvane_extensions`), only when DEBUG is enabled for `quorvane_extensions::runner`.
void log_dispatch_order(const std::vector<RegisteredExtension>& registered);

}  // namespace quorvane::extensions
