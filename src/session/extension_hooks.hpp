// The extension hooks as the turn engine sees them: one narrow interface over the extension
// runner with the dispatches a session and its turns make (lifecycle, continue-after-stop,
// before-provider-request, prompt building, tool collection and the compaction hooks). The
// base class answers every dispatch as if no extension were loaded, so a session without
// extensions simply holds the base; the adapter over the real runner overrides all of them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/prompt_engine/prompt_engine.hpp"
#include "core/error.hpp"
#include "session/pipeline/tool_hooks.hpp"
#include "core/llm/message.hpp"
#include "core/tool_result.hpp"
#include "session/compact_hooks.hpp"
#include "support/async/runtime.hpp"
#include "tools/tool.hpp"

namespace quorvane::session {

struct TurnEventSender;  // session/turn_publish.hpp

/// The session and turn lifecycle hooks, numbered in hook-event order.
enum class LifecycleHook : std::uint8_t {
  session_start = 0,
  session_resume = 1,
  session_shutdown = 2,
  turn_start = 3,
  user_prompt_submit = 4,
  step_start = 5,
  step_end = 6,
  after_provider_response = 7,
  turn_end = 8,
};

/// "session_start", "turn_end", ...
std::string_view lifecycle_hook_name(LifecycleHook hook);

/// What a lifecycle hook handler receives.
struct HookContext {
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  bool has_parent_session = false;
  /// The two per-call texts (empty unless a caller fills them).
  std::string tool_call_id;
  std::string tool_name;
  /// The turn pair: for `turn_end` the user's input and the turn's assistant text.
  std::string user_input;
  std::string assistant_text;
  /// The running turn's event sender, when there is one.
  std::shared_ptr<TurnEventSender> events;
  /// For `step_start`: the user messages synced at that step's start; otherwise 0.
  std::uint32_t message_count = 0;
};

/// What `continue_after_stop` handlers are asked with.
struct ContinueAfterStopInput {
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  std::string response_text;
  std::string finish_reason;
};

/// What `before_provider_request` handlers receive.
struct ProviderRequestInput {
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  /// The session's storage directory; withheld from extensions without session-state access.
  std::optional<std::string> storage_dir;
  std::vector<core::llm::LlmMessage> messages;
};

/// The combined answer of the `before_provider_request` handlers.
struct ProviderRequestOutcome {
  /// No handler changed the request.
  struct Continue {};
  /// The request's messages as the last handler left them.
  struct Replace {
    std::vector<core::llm::LlmMessage> messages;
  };
  /// A handler refused the request.
  struct Block {
    std::string reason;
  };
  std::variant<Continue, Replace, Block> value;
};

/// What `prompt_build` handlers receive.
struct PromptBuildInput {
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  std::vector<core::ToolDefinition> tools;
};

/// The hooks of the extension runner that a session uses. Every default answers as if no
/// extension subscribed.
class ExtensionHooks : public CompactHookDispatcher {
 public:
  ~ExtensionHooks() override = default;

  /// Runs the handlers of one lifecycle hook; the error of a failing blocking handler.
  virtual support::Awaitable<std::expected<void, core::ExtensionError>> dispatch_lifecycle(LifecycleHook hook,
                                                                                          HookContext context);
  /// Whether an extension asks for one more step after the model stopped.
  virtual support::Awaitable<std::expected<bool, core::ExtensionError>> dispatch_continue_after_stop(
      ContinueAfterStopInput input);
  /// Whether any `before_provider_request` handler is registered (the request is then
  /// copied for them).
  virtual bool has_provider_request_handlers() const { return false; }
  /// Lets handlers inspect, extend, replace or block a provider request.
  virtual support::Awaitable<std::expected<ProviderRequestOutcome, core::ExtensionError>>
  dispatch_before_provider_request(ProviderRequestInput input);
  /// The extensions' merged system-prompt contributions.
  virtual support::Awaitable<std::expected<std::vector<context::prompt_engine::PromptContribution>,
                                           core::ExtensionError>>
  dispatch_prompt_build(PromptBuildInput input);
  /// The extensions' tools for `working_dir`, in collection order (registered tools, then
  /// each provider's); never fails.
  virtual support::Awaitable<std::vector<std::shared_ptr<tools::Tool>>> collect_tools(std::string working_dir);
  /// The blocking `pre_tool_use` handlers' combined answer for one call (default: continue).
  virtual support::Awaitable<std::expected<pipeline::PreToolUseOutcome, core::ExtensionError>> dispatch_pre_tool_use(
      pipeline::PreToolUseInput input, std::shared_ptr<TurnEventSender> events);
  /// The blocking `post_tool_use` handlers' combined answer for one result (default: continue).
  virtual support::Awaitable<std::expected<pipeline::PostToolUseOutcome, core::ExtensionError>>
  dispatch_post_tool_use(pipeline::PostToolUseInput input, std::shared_ptr<TurnEventSender> events);
  /// Tells the `post_tool_use_failure` handlers about a failed call; their failures are logged.
  virtual support::Awaitable<void> dispatch_post_tool_use_failure(pipeline::PostToolUseFailureInput input,
                                                                  std::shared_ptr<TurnEventSender> events);
  /// The compaction hooks; no contributions by default.
  support::Awaitable<std::expected<CompactHookOutcome, core::ExtensionError>> dispatch_compact_hooks(
      CompactHookInput input) override;
};

}  // namespace quorvane::session
