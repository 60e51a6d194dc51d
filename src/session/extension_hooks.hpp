// The extension hooks as a session and its turns dispatch them. The records are the extension
// host's (extensions/hooks.hpp: one vocabulary for the host, the turn engine and the tool
// pipeline); `ExtensionHooks` sends every dispatch to the server's `ExtensionRunner`, or,
// built without a runner, answers as if no extension were loaded. Its operations are virtual
// so that tests can stand in for the runner at this one seam.
#pragma once

#include "session/compact_hooks.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/extension/vocabulary.hpp"
#include "extensions/hooks.hpp"
#include "support/async/runtime.hpp"
#include "tools/tool.hpp"

namespace quorvane::extensions {
class ExtensionRunner;
}

namespace quorvane::session {

using extensions::ContinueAfterStopInput;
using extensions::HookContext;
using extensions::HookEvent;
using extensions::PostToolUseFailureInput;
using extensions::PostToolUseInput;
using extensions::PostToolUseOutcome;
using extensions::PreToolUseInput;
using extensions::PreToolUseOutcome;
using extensions::PromptBuildInput;
using extensions::PromptContributions;
using extensions::ProviderHookInput;
using extensions::ProviderHookOutcome;

using core::extension::hook_event_name;

/// The hooks of the extension runner that a session uses.
class ExtensionHooks : public CompactHookDispatcher {
 public:
  /// No extensions: every dispatch goes on as if nobody subscribed.
  ExtensionHooks() = default;
  /// Dispatches through `runner` (null: no extensions).
  explicit ExtensionHooks(std::shared_ptr<extensions::ExtensionRunner> runner);
  ~ExtensionHooks() override = default;

  const std::shared_ptr<extensions::ExtensionRunner>& runner() const { return runner_; }

  /// Runs the handlers of one lifecycle event; the error of a failing blocking handler.
  virtual support::Awaitable<std::expected<void, core::ExtensionError>> dispatch_lifecycle(HookEvent event,
                                                                                          HookContext context);
  /// Whether an extension asks for one more step after the model stopped.
  virtual support::Awaitable<std::expected<bool, core::ExtensionError>> dispatch_continue_after_stop(
      ContinueAfterStopInput input);
  /// Whether any `before_provider_request` handler is registered (the request is then
  /// copied for them).
  virtual bool has_provider_request_handlers() const;
  /// Lets handlers inspect, extend, replace or block a provider request: Continue,
  /// ReplaceMessages with the final list, or Block.
  virtual support::Awaitable<std::expected<ProviderHookOutcome, core::ExtensionError>>
  dispatch_before_provider_request(ProviderHookInput input);
  /// The extensions' merged system-prompt contributions.
  virtual support::Awaitable<std::expected<PromptContributions, core::ExtensionError>> dispatch_prompt_build(
      PromptBuildInput input);
  /// The extensions' tools for a session in `working_dir`, in collection order (registered
  /// tools, then each source's, a source past the hook time limit skipped); never fails.
  virtual support::Awaitable<std::vector<std::shared_ptr<tools::Tool>>> collect_tools(std::string session_id,
                                                                                      std::string working_dir);
  /// The `pre_tool_use` handlers' combined answer for one call.
  virtual support::Awaitable<std::expected<PreToolUseOutcome, core::ExtensionError>> dispatch_pre_tool_use(
      PreToolUseInput input);
  /// The `post_tool_use` handlers' combined answer for one result.
  virtual support::Awaitable<std::expected<PostToolUseOutcome, core::ExtensionError>> dispatch_post_tool_use(
      PostToolUseInput input);
  /// Tells the `post_tool_use_failure` handlers about a failed call; their failures are logged.
  virtual support::Awaitable<void> dispatch_post_tool_use_failure(PostToolUseFailureInput input);
  /// The compaction hooks of `event`.
  support::Awaitable<std::expected<CompactHookOutcome, core::ExtensionError>> dispatch_compact_hooks(
      CompactHookEvent event, CompactHookInput input) override;

 private:
  std::shared_ptr<extensions::ExtensionRunner> runner_;
};

}  // namespace quorvane::session
