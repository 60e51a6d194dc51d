// The record an extension fills in `register`: its tools, tool and command sources, slash
// commands, key bindings, status items, hooks per family, declared extension events, tool
// guidance and tool UI descriptions. Start-up and reload create one empty record per
// extension, hand it to `register` and pass the filled record to the extension host.
//
// Handlers (tools, commands, hooks, sources) are shared objects with one asynchronous
// `call`; their interfaces belong to the extension host (`src/extensions`), since the core
// has no async runtime. The record is therefore a template over a `Handlers` set naming those
// types, and the host instantiates it once:
//
//   struct HostHandlers {
//     using ToolHandler = extensions::ToolHandler;        // and CommandHandler, HookHandler,
//     using ToolProvider = extensions::ToolProvider;      // CommandProvider
//     ...
//   };
//   using ExtensionRegistry = core::extension::BasicExtensionRegistry<HostHandlers>;
#pragma once

#include "core/tool_result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/extension/vocabulary.hpp"
#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::core::extension {

/// The number by which the host orders the dispatch of a hook family (higher runs earlier;
/// negative numbers run after the default 0).
using HookPriority = std::int32_t;

/// A slash command as an extension registers it.
struct CommandDefinition {
  /// Name without the leading "/".
  std::string name;
  /// One-line description.
  std::string description;
  /// A JSON value describing the command's argument, when it takes one.
  std::optional<nlohmann::json> argument;
  bool operator==(const CommandDefinition&) const = default;
};

/// A key binding offered to the front ends.
struct Keybinding {
  std::string key;
  /// The command it runs.
  std::string command;
  /// The command's arguments as text (may be empty).
  std::string arguments;
  std::string description;
  bool operator==(const Keybinding&) const = default;
};

/// A status item shown by the front ends.
struct StatusItemRegistration {
  std::string id;
  std::string text;
  /// A longer description shown on demand.
  std::optional<std::string> description;
  std::int32_t priority = 0;
  bool operator==(const StatusItemRegistration&) const = default;
};

/// An extension event the extension may emit.
struct ExtensionEventDeclaration {
  std::string event_type;
  std::uint64_t max_payload_bytes = 0;
  std::uint32_t schema_version = 0;
  bool durable = false;
  bool operator==(const ExtensionEventDeclaration&) const = default;
};

/// Prompt guidance for one tool.
struct ToolGuidance {
  std::vector<std::string> guidelines;
  std::vector<std::string> examples;
  bool operator==(const ToolGuidance&) const = default;
};

/// How front ends present one tool (e.g. render kind "questionnaire" for `askUser`).
struct ToolUiSpec {
  std::string render_kind;
  bool operator==(const ToolUiSpec&) const = default;
};

namespace detail {
// The value type of `tool_guidance`: the host's `Handlers::ToolGuidance` when it names one,
// else the core's `ToolGuidance`.
template <class H, class = void>
struct GuidanceOf {
  using type = ToolGuidance;
};
template <class H>
struct GuidanceOf<H, std::void_t<typename H::ToolGuidance>> {
  using type = typename H::ToolGuidance;
};
}  // namespace detail

/// The registration record, over the host's handler types (see the file comment).
template <class Handlers>
struct BasicExtensionRegistry {
  using ToolHandlerPtr = std::shared_ptr<typename Handlers::ToolHandler>;
  using ToolProviderPtr = std::shared_ptr<typename Handlers::ToolProvider>;
  using CommandHandlerPtr = std::shared_ptr<typename Handlers::CommandHandler>;
  using CommandProviderPtr = std::shared_ptr<typename Handlers::CommandProvider>;
  using HookHandlerPtr = std::shared_ptr<typename Handlers::HookHandler>;
  using ToolGuidanceValue = typename detail::GuidanceOf<Handlers>::type;

  /// One offered tool.
  struct ToolEntry {
    ToolDefinition definition;
    ToolHandlerPtr handler;
  };
  /// One slash command.
  struct CommandEntry {
    CommandDefinition definition;
    CommandHandlerPtr handler;
  };
  /// A `pre_tool_use`, `post_tool_use` or `continue_after_stop` hook.
  struct ModeHook {
    HookPriority priority = 0;
    HookMode mode = HookMode::Blocking;
    HookHandlerPtr handler;
  };
  /// A `before_provider_request` or `after_provider_response` hook.
  struct ProviderHook {
    HookPriority priority = 0;
    ProviderHookPhase phase = ProviderHookPhase::BeforeRequest;
    HookMode mode = HookMode::Blocking;
    HookHandlerPtr handler;
  };
  /// A `prompt_build` hook.
  struct PromptBuildHook {
    HookPriority priority = 0;
    HookHandlerPtr handler;
  };
  /// A `pre_compact` or `post_compact` hook.
  struct CompactHook {
    HookPriority priority = 0;
    CompactHookEvent event = CompactHookEvent::PreCompact;
    HookHandlerPtr handler;
  };
  /// An entry of the further hook list that no extension of the system fills.
  struct ReservedHook {
    HookPriority priority = 0;
    std::uint8_t setting = 0;
    HookHandlerPtr handler;
  };
  /// A hook of one of the other hook events (session, turn and step lifecycle, ...).
  struct LifecycleHook {
    HookPriority priority = 0;
    HookEvent event = HookEvent::SessionStart;
    HookMode mode = HookMode::Blocking;
    HookHandlerPtr handler;
  };

  std::vector<ToolEntry> tools;
  std::vector<ToolProviderPtr> tool_providers;
  std::vector<CommandEntry> commands;
  std::vector<CommandProviderPtr> command_providers;
  std::vector<Keybinding> keybindings;
  std::vector<StatusItemRegistration> status_items;
  std::vector<ModeHook> pre_tool_use_hooks;
  std::vector<ModeHook> post_tool_use_hooks;
  std::vector<ProviderHook> provider_hooks;
  std::vector<PromptBuildHook> prompt_build_hooks;
  std::vector<CompactHook> compact_hooks;
  std::vector<ReservedHook> reserved_hooks;
  std::vector<ModeHook> continue_hooks;
  std::vector<LifecycleHook> lifecycle_hooks;
  std::vector<ExtensionEventDeclaration> extension_events;
  std::map<std::string, ToolGuidanceValue> tool_guidance;
  std::map<std::string, ToolUiSpec> tool_ui_specs;
  /// Set only by the memory extension.
  bool memory_extension_flag = false;

  /// An empty record: every list and map empty, the flag false.
  static BasicExtensionRegistry create() { return {}; }

  /// Inserts every entry; an entry for a tool name already present replaces the earlier one.
  void merge_tool_guidance(std::map<std::string, ToolGuidanceValue> entries) {
    for (auto& [name, guidance] : entries) tool_guidance.insert_or_assign(name, std::move(guidance));
  }
  /// Inserts every entry; an entry for a tool name already present replaces the earlier one.
  void merge_tool_ui_specs(std::map<std::string, ToolUiSpec> entries) {
    for (auto& [name, spec] : entries) tool_ui_specs.insert_or_assign(name, std::move(spec));
  }

  /// Whether the extension contributed nothing (the flag not counted).
  bool empty() const {
    return tools.empty() && tool_providers.empty() && commands.empty() && command_providers.empty() &&
           keybindings.empty() && status_items.empty() && pre_tool_use_hooks.empty() &&
           post_tool_use_hooks.empty() && provider_hooks.empty() && prompt_build_hooks.empty() &&
           compact_hooks.empty() && reserved_hooks.empty() && continue_hooks.empty() &&
           lifecycle_hooks.empty() && extension_events.empty() && tool_guidance.empty() &&
           tool_ui_specs.empty();
  }
};

}  // namespace quorvane::core::extension

// JSON description of a key binding (it is listed to clients as registered).
namespace quorvane::core::json {

template <>
struct Record<extension::Keybinding> {
  static constexpr std::string_view name = "Keybinding";
  static constexpr auto fields = std::make_tuple(
      field("key", &extension::Keybinding::key), field("command", &extension::Keybinding::command),
      field("arguments", &extension::Keybinding::arguments), field("description", &extension::Keybinding::description));
};

}  // namespace quorvane::core::json
