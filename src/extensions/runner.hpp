// The extension runner: one per server core, shared by every session. It keeps the live
// extensions (registration, start, reload, stop), the registry snapshot built from what
// they registered, their configurations and task trackers, and dispatches the turn's hooks
// to them.
//
// Vocabulary, one piece each:
//   sources       ExtensionSource::load -> LoadedExtensions (built-in list, external
//                 processes); `register_extensions` asks them in order and reconciles.
//   snapshot      `snapshot()`: the current read-only RegistrySnapshot; copy the pointer,
//                 read without lock.
//   dispatch      `dispatch_*`: one call per hook point. Blocking handlers are awaited under
//                 the hook time limit (30 s by default, `RunnerOptions::hook_timeout`) and
//                 their answers combined in dispatch order; Advisory handlers are awaited
//                 under the same limit and only logged on failure; NonBlocking handlers run
//                 as tasks of their extension's tracker.
//   discovery     `discover_commands`, `discover_tools`: static entries plus what sources
//                 list, each source bounded by the hook time limit.
//
// No lock is held while an extension's code runs, except the registration lock around a
// registration's `start` and the records lock around configuration notices; both of those
// calls are bounded by the hook time limit too.
//
// Example (the tool pipeline around one call):
//
//   auto pre = co_await runner->dispatch_pre_tool_use(std::move(input));
//   if (!pre) ... fail the call with pre.error().to_string();
//   if (auto* block = std::get_if<PreToolUseOutcome::Block>(&pre->value)) ...
#pragma once

#include "support/async/group.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "core/shared_constants.hpp"
#include "extensions/extension.hpp"
#include "extensions/snapshot.hpp"
#include "extensions/source.hpp"
#include "support/async/sync.hpp"

namespace quorvane::extensions {

/// The runner's time limits.
struct RunnerOptions {
  /// Bounds every timed hook call, `start`, `configure`, and each discovery source.
  std::chrono::milliseconds hook_timeout = core::kExtensionCallBudget;
  /// How long stopping an extension waits for each of its tasks.
  std::chrono::milliseconds task_stop_timeout{5000};
  /// How long stopping an extension waits for all of its tasks together.
  std::chrono::milliseconds shared_stop_timeout{10000};
  /// How long an extension's own `shutdown` may take before the stop goes on without it
  /// (the stop then reports a time-out): one extension that never answers must not keep
  /// the server from stopping.
  std::chrono::milliseconds shutdown_timeout = core::kExtensionCallBudget;
};

/// Trims `id` and checks that it can name a directory: not empty, no "..", no "/" or
/// back-slash, only ASCII letters, digits, ".", "-" and "_". The trimmed id, or the
/// refusal text.
std::expected<std::string, std::string> checked_extension_id(std::string_view id);

/// The profile name and the provider kind a model id belongs to.
struct ModelSelectionNames {
  std::string profile_name;
  std::string provider_kind;
};
using ModelSelectionLookup = std::function<ModelSelectionNames(const std::string& model_id)>;

/// Told once an extension that ended by itself was unloaded: its id and why it ended (the
/// sessions that use it are told from here).
using ExtensionEndedNotice = std::function<support::Awaitable<void>(std::string extension_id, std::string reason)>;

/// The extension runner (see the file comment).
class ExtensionRunner {
 public:
  explicit ExtensionRunner(RunnerOptions options = {});
  ExtensionRunner(const ExtensionRunner&) = delete;
  ExtensionRunner& operator=(const ExtensionRunner&) = delete;

  /// The hook time limit.
  std::chrono::milliseconds hook_timeout() const { return options_.hook_timeout; }

  // ---- settings ----
  /// Replaces the extension configurations (id to JSON value).
  void set_extension_configs(std::map<std::string, nlohmann::json> configs);
  /// A copy of the extension configurations.
  std::map<std::string, nlohmann::json> extension_configs() const;
  /// Where start contexts' emitters deliver (none: start contexts get no emitter).
  void set_event_sink(std::optional<EventSender> sink);
  /// The host services handed to start contexts.
  void set_host_services(std::optional<HostHandles> services);
  /// Names the profile and provider kind of a model id; every hook context a handler
  /// receives carries them (none set: left as the caller gave them).
  void set_model_selection_lookup(ModelSelectionLookup lookup);
  /// What is told when an extension that ended by itself has been unloaded (none: nobody).
  void set_ended_notice(ExtensionEndedNotice notice);

  // ---- registration ----
  /// Loads every source in order, stops the registered extensions the new set replaces
  /// (reason Reload) or no longer holds (reason Removed) and registers the new ones.
  /// Returns one text per failed step; never fails as a whole.
  support::Awaitable<std::vector<std::string>> register_extensions(
      std::vector<std::shared_ptr<ExtensionSource>> sources, LoadContext context);
  /// Registers and starts one extension (a duplicate id is skipped as success).
  support::Awaitable<ExtResult<void>> register_extension(std::shared_ptr<Extension> extension,
                                                         std::optional<std::string> context_dir = std::nullopt);
  /// Takes one extension out, rebuilds the snapshot, shuts it down and stops its tasks. An
  /// id that is not registered succeeds at once.
  support::Awaitable<ExtResult<void>> stop_extension(std::string extension_id, ExtensionStopReason reason);
  /// Stops every registered extension (reason host shutdown).
  support::Awaitable<void> shutdown();
  /// Unloads `extension` (registered as `extension_id`) after it ended by itself: one
  /// "Extension error" log line with `reason`, the stop of `stop_extension` (reason
  /// Removed), then the ended notice. Nothing when that id is no longer this extension.
  /// Until then, a failed call to it is passed over rather than failing its caller.
  support::Awaitable<void> unload_ended(std::string extension_id, std::shared_ptr<Extension> extension,
                                        std::string reason);
  /// Tells every registered extension whose configuration entry changed (`configure`);
  /// one text per refusal.
  support::Awaitable<std::vector<std::string>> notify_config_changed();

  /// The ids of the registered extensions in registration order.
  std::vector<std::string> extension_ids() const;
  /// The registered extension of `extension_id`, if any.
  std::shared_ptr<Extension> find_extension(const std::string& extension_id) const;
  /// The current snapshot.
  std::shared_ptr<const RegistrySnapshot> snapshot() const;
  /// Copies of the snapshot's key bindings and status items.
  std::vector<core::extension::Keybinding> list_keybindings() const;
  std::vector<core::extension::StatusItemRegistration> list_status_items() const;

  // ---- dispatch ----
  /// A lifecycle event: success, or the error of the first Blocking handler that failed.
  support::Awaitable<ExtResult<void>> dispatch_lifecycle(HookEvent event, HookContext input);
  /// `pre_tool_use`: Continue (ModifyInput with the latest arguments when changed), or the
  /// first Block / Reject / RequireApproval, or the first Blocking failure.
  support::Awaitable<ExtResult<PreToolUseOutcome>> dispatch_pre_tool_use(PreToolUseInput input);
  /// `post_tool_use`: Continue, ReplaceContent with the last replacement, or the first Block.
  support::Awaitable<ExtResult<PostToolUseOutcome>> dispatch_post_tool_use(PostToolUseInput input);
  /// `post_tool_use_failure`: every handler in order under the limit; failures only logged.
  support::Awaitable<void> dispatch_post_tool_use_failure(PostToolUseFailureInput input);
  /// Provider hooks of one phase: Continue, ReplaceMessages with the final list when any
  /// handler replaced or appended, or the first Block.
  support::Awaitable<ExtResult<ProviderHookOutcome>> dispatch_provider(ProviderHookPhase phase,
                                                                       ProviderHookInput input);
  /// `continue_after_stop`: whether a handler asked for one more step.
  support::Awaitable<ExtResult<bool>> dispatch_continue_after_stop(ContinueAfterStopInput input);
  /// `prompt_build`: every handler's contributions merged list by list, in dispatch order.
  support::Awaitable<ExtResult<PromptContributions>> dispatch_prompt_build(PromptBuildInput input);
  /// Compaction hooks: NoContribution, Blocked, or every contribution concatenated.
  support::Awaitable<ExtResult<CompactDispatchResult>> dispatch_compact_hooks(CompactHookEvent event,
                                                                              CompactHookInput input);

  /// Starts `task` as a task of the extension's tracker; false (dropped) when the
  /// extension is stopped or stopping.
  bool spawn_extension_task(const std::string& extension_id, std::string task_name, support::Awaitable<void> task);

  // ---- discovery ----
  /// Every static extension command, then what each command source lists (a source that
  /// passes the hook time limit contributes nothing: WARN "command discovery timed out").
  support::Awaitable<std::vector<CommandEntry>> discover_commands(CommandContext context);
  /// Every static extension tool, then what each tool source lists (WARN "tool discovery
  /// timed out" for a slow source), with the granting extension's capabilities.
  support::Awaitable<std::vector<ToolEntry>> discover_tools(ToolSourceContext context);

 private:
  struct ListedExtension {
    std::string id;
    std::shared_ptr<Extension> extension;
  };

  support::Awaitable<ExtResult<void>> register_one(std::shared_ptr<Extension> extension,
                                                   std::optional<std::string> context_dir);
  // Rebuilds the snapshot from the records and swaps it in; the records lock is held.
  void rebuild_snapshot_locked();
  support::Awaitable<void> drop_retained_gates();
  bool is_listed(const std::string& id) const;
  // Whether the extension registered as `id` ended by itself (or was unloaded for that and
  // not registered again): a failed hook call to it is passed over.
  bool ended_by_itself(const std::string& id) const;
  std::shared_ptr<ExtensionTaskTracker> tracker_of(const std::string& id) const;

  RunnerOptions options_;

  support::AsyncMutex registration_lock_;

  mutable std::mutex list_mutex_;
  std::vector<ListedExtension> extensions_;
  std::set<std::string> ended_ids_;

  mutable std::shared_mutex tasks_mutex_;
  std::map<std::string, std::shared_ptr<ExtensionTaskTracker>> tasks_;

  support::AsyncMutex records_lock_;
  std::vector<RegisteredExtension> records_;

  mutable std::shared_mutex snapshot_mutex_;
  std::shared_ptr<const RegistrySnapshot> snapshot_;

  // One task per registered extension that can end by itself, waiting for that end.
  support::TaskGroup end_watches_;

  mutable std::mutex settings_mutex_;
  std::map<std::string, nlohmann::json> configs_;
  std::optional<EventSender> event_sink_;
  std::optional<HostHandles> host_services_;
  ModelSelectionLookup model_lookup_;
  ExtensionEndedNotice ended_notice_;

  // The context one handler of `extension_id` receives: the session state directory only
  // with `session_state`, the emitter when asked for, the model's profile and provider kind.
  HookContext handler_context(const RegistrySnapshot& snapshot, const std::string& extension_id, HookContext context,
                              bool with_emitter) const;
  // Fills the context's profile name and provider kind from the lookup, unless given.
  void name_model(HookContext& context) const;
};

}  // namespace quorvane::extensions
