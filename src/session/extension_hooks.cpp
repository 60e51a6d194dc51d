// The answers of a session without extensions, and the lifecycle hook names.
#include "session/extension_hooks.hpp"

namespace quorvane::session {

std::string_view lifecycle_hook_name(LifecycleHook hook) {
  switch (hook) {
    case LifecycleHook::session_start: return "session_start";
    case LifecycleHook::session_resume: return "session_resume";
    case LifecycleHook::session_shutdown: return "session_shutdown";
    case LifecycleHook::turn_start: return "turn_start";
    case LifecycleHook::user_prompt_submit: return "user_prompt_submit";
    case LifecycleHook::step_start: return "step_start";
    case LifecycleHook::step_end: return "step_end";
    case LifecycleHook::after_provider_response: return "after_provider_response";
    case LifecycleHook::turn_end: return "turn_end";
  }
  return "turn_end";
}

support::Awaitable<std::expected<void, core::ExtensionError>> ExtensionHooks::dispatch_lifecycle(LifecycleHook,
                                                                                                HookContext) {
  co_return std::expected<void, core::ExtensionError>{};
}

support::Awaitable<std::expected<bool, core::ExtensionError>> ExtensionHooks::dispatch_continue_after_stop(
    ContinueAfterStopInput) {
  co_return false;
}

support::Awaitable<std::expected<ProviderRequestOutcome, core::ExtensionError>>
ExtensionHooks::dispatch_before_provider_request(ProviderRequestInput) {
  co_return ProviderRequestOutcome{ProviderRequestOutcome::Continue{}};
}

support::Awaitable<std::expected<std::vector<context::prompt_engine::PromptContribution>, core::ExtensionError>>
ExtensionHooks::dispatch_prompt_build(PromptBuildInput) {
  co_return std::vector<context::prompt_engine::PromptContribution>{};
}

support::Awaitable<std::vector<std::shared_ptr<tools::Tool>>> ExtensionHooks::collect_tools(std::string) {
  co_return std::vector<std::shared_ptr<tools::Tool>>{};
}

support::Awaitable<std::expected<CompactHookOutcome, core::ExtensionError>> ExtensionHooks::dispatch_compact_hooks(
    CompactHookInput) {
  co_return CompactHookOutcome{};
}

support::Awaitable<std::expected<pipeline::PreToolUseOutcome, core::ExtensionError>>
ExtensionHooks::dispatch_pre_tool_use(pipeline::PreToolUseInput, std::shared_ptr<TurnEventSender>) {
  co_return pipeline::PreToolUseOutcome{};
}

support::Awaitable<std::expected<pipeline::PostToolUseOutcome, core::ExtensionError>>
ExtensionHooks::dispatch_post_tool_use(pipeline::PostToolUseInput, std::shared_ptr<TurnEventSender>) {
  co_return pipeline::PostToolUseOutcome{};
}

support::Awaitable<void> ExtensionHooks::dispatch_post_tool_use_failure(pipeline::PostToolUseFailureInput,
                                                                        std::shared_ptr<TurnEventSender>) {
  co_return;
}

}  // namespace quorvane::session
