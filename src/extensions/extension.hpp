// The extension interface of the host and everything an extension hands to it or gets from
// it: the handler objects of tools, commands and the sources that list further tools and
// commands at discovery; the registration record (`ExtensionRegistry`) those handlers are
// registered in; the start context; and `Extension` itself, whose `start`, `shutdown`,
// `health_check` and `configure` complete at once with success unless overridden.
//
// An extension only has to name itself, state the capabilities it needs and fill its
// registry:
//
//   class Hello final : public Extension {
//    public:
//     std::string id() const override { return "hello"; }
//     std::vector<ExtensionCapability> required_capabilities() const override { return {}; }
//     void register_into(ExtensionRegistry& registry) override {
//       registry.lifecycle_hooks.push_back({0, HookEvent::TurnStart, HookMode::Blocking, my_hook});
//     }
//   };
#pragma once

#include "extensions/tasks.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/extension/registry.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "extensions/hooks.hpp"
#include "extensions/host_handles.hpp"
#include "tools/tool.hpp"

namespace quorvane::extensions {

/// What an extension tool's handler receives besides its arguments; trimmed by the tool
/// adapter to the capabilities granted to the extension.
struct ToolCallContext {
  std::string session_id;
  std::optional<std::string> tool_call_id;
  /// The call's argument text as the model sent it, when the arguments are exactly what it
  /// reads as (read the arguments with `read_tool_arguments`, which refuses a key given twice).
  std::optional<std::string> arguments_text;
  /// The session's storage directory (its state entry); only with `session_state`.
  std::optional<std::string> session_store_dir;
  /// The session's event channel.
  std::optional<EventSender> event_sender;
  /// The session's display text.
  std::optional<std::string> session_label;
  /// Main-model profile and model id; only with `main_model`.
  std::optional<std::string> main_model_profile;
  std::optional<std::string> main_model_id;
  /// Small-model profile and model id; only with `small_model`.
  std::optional<std::string> small_model_profile;
  std::optional<std::string> small_model_id;
  /// The tool definitions of the session, when the pipeline lists them.
  std::shared_ptr<const std::vector<core::ToolDefinition>> available_tools;
  /// The session API; only with `session_control`.
  std::shared_ptr<tools::SessionControl> session_control;
  /// Emits the extension's declared events into the session; only with `emit_events`.
  std::shared_ptr<ExtensionEventEmitter> event_emitter;
};

/// The handler of one registered extension tool.
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  /// Runs the tool `tool_name` with `arguments` in `working_dir`.
  virtual support::Awaitable<ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments,
                                                               std::string working_dir, ToolCallContext context) = 0;
  /// What a call of `tool_name` with `arguments` reaches, worded as its approval question
  /// (an extension tool claims everything, so without it the question is the generic one).
  virtual std::optional<tools::AccessQuestion> access_question(const std::string& tool_name,
                                                               const nlohmann::json& arguments) const {
    (void)tool_name;
    (void)arguments;
    return std::nullopt;
  }
};

/// What a command source or command handler is told about the session.
struct CommandContext {
  std::string session_id;
  std::string working_dir;
  /// The model selection: profile name, model id, provider kind.
  std::string profile;
  std::string model;
  std::string provider_kind;
  /// The session's storage directory; only for an extension granted `session_state`.
  std::optional<std::string> session_dir;
};

/// A status item's new text, as a command result carries it.
struct CommandStatusUpdate {
  std::string id;
  std::string text;
  bool operator==(const CommandStatusUpdate&) const = default;
};

/// What an extension command answers.
struct ExtensionCommandResult {
  /// What the host does with the answer.
  enum class Kind {
    /// Shows `content` (an error when `is_error`), with an optional status item update.
    Display,
    /// Hands `content` back as the command's reply text.
    Handled,
    /// Starts a turn whose text is `content` (the command line when it is blank).
    StartTurn,
  };
  std::string content;
  bool is_error = false;
  Kind kind = Kind::Display;
  std::optional<CommandStatusUpdate> status_update;
  bool operator==(const ExtensionCommandResult&) const = default;
};

/// The handler of one registered slash command.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  /// Runs `command_name` with the argument text `arguments`.
  virtual support::Awaitable<ExtResult<ExtensionCommandResult>> call(std::string command_name, std::string arguments,
                                                                     std::string working_dir,
                                                                     CommandContext context) = 0;
};

/// A tool a source lists at discovery.
struct DiscoveredTool {
  core::ToolDefinition definition;
  std::shared_ptr<ToolHandler> handler;
  /// The tool's guidance; when set it takes the place of the registry's entry of that name.
  std::optional<tools::ToolCapabilities> capabilities;
};

/// What a tool source is told at discovery.
struct ToolSourceContext {
  std::string session_id;
  std::string working_dir;
};

/// An object that lists further tools when a session's tools are discovered.
class ToolSource {
 public:
  virtual ~ToolSource() = default;
  virtual support::Awaitable<std::vector<DiscoveredTool>> list_tools(ToolSourceContext context) = 0;
  /// How long discovery waits for this source; none: the runner's hook time limit.
  virtual std::optional<std::chrono::milliseconds> discovery_timeout() const { return std::nullopt; }
};

/// A command a source lists at discovery.
struct DiscoveredCommand {
  core::extension::CommandDefinition definition;
  std::shared_ptr<CommandHandler> handler;
};

/// An object that lists further slash commands at command discovery.
class CommandSource {
 public:
  virtual ~CommandSource() = default;
  virtual support::Awaitable<std::vector<DiscoveredCommand>> list_commands(CommandContext context) = 0;
};

/// The host's handler types, plugged into the core's registration record.
struct HostHandlers {
  using ToolHandler = extensions::ToolHandler;
  using ToolProvider = extensions::ToolSource;
  using CommandHandler = extensions::CommandHandler;
  using CommandProvider = extensions::CommandSource;
  using HookHandler = extensions::HookHandler;
  using ToolGuidance = tools::ToolCapabilities;
};

/// The record an extension fills in `register_into`.
using ExtensionRegistry = core::extension::BasicExtensionRegistry<HostHandlers>;

/// What `Extension::start` receives.
struct ExtensionContext {
  std::shared_ptr<const std::string> extension_id;
  /// Where the extension spawns its own tracked tasks.
  std::shared_ptr<ExtensionTaskTracker> tasks;
  /// The extension's configuration entry (an empty object when there is none).
  nlohmann::json config = nlohmann::json::object();
  /// Emits the extension's declared events to the host's event sink.
  std::shared_ptr<ExtensionEventEmitter> event_emitter;
  /// Present when the extension needs any of the host services; each handle only with its
  /// capability.
  std::optional<HostHandles> host;
  /// The directory text of the load context.
  std::optional<std::string> context_dir;
};

/// An extension: a built-in one or the adapter of an extension process.
class Extension {
 public:
  virtual ~Extension() = default;

  /// The extension's id.
  virtual std::string id() const = 0;
  /// The capabilities it needs, granted at registration.
  virtual std::vector<ExtensionCapability> required_capabilities() const = 0;
  /// Fills `registry` with the extension's contributions.
  virtual void register_into(ExtensionRegistry& registry) = 0;

  /// Starts the extension; default: success at once.
  virtual support::Awaitable<ExtResult<void>> start(ExtensionContext context);
  /// Stops it for `reason`; default: success at once.
  virtual support::Awaitable<ExtResult<void>> shutdown(ExtensionStopReason reason);
  /// Reports whether it is healthy; default: success at once.
  virtual support::Awaitable<ExtResult<void>> health_check();
  /// Applies a new configuration value; default: accepts anything at once.
  virtual support::Awaitable<ExtResult<void>> configure(nlohmann::json config);
};

}  // namespace quorvane::extensions
