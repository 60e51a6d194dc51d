// Hook families of events, the variant names logs print, and the "go on" defaults of the
// hook handler interface.
#include "extensions/hooks.hpp"

#include <array>

namespace quorvane::extensions {

// Sorts hook events into handler families, gives enum values their log text and supplies the base
// answers of HookHandler. A handler overrides just the operations it cares about; the inherited
// ones finish without waiting, report success and change nothing, so a dispatch carries on past
// them. The functions share no mutable state and need no call order.
HookFamily family_of(HookEvent event) {
  switch (event) {
    case HookEvent::PreToolUse:
      return HookFamily::PreToolUse;
    case HookEvent::PostToolUse:
      return HookFamily::PostToolUse;
    // Both provider events share one family, so handlers tell them apart by the ProviderHookPhase
    // passed to call_provider.
    case HookEvent::BeforeProviderRequest:
    case HookEvent::AfterProviderResponse:
      return HookFamily::Provider;
    case HookEvent::ContinueAfterStop:
      return HookFamily::ContinueAfterStop;
    case HookEvent::PromptBuild:
      return HookFamily::PromptBuild;
    case HookEvent::PreCompact:
    case HookEvent::PostCompact:
      return HookFamily::Compact;
    // A new event without its own case lands here silently, because the default label keeps the
    // compiler from warning about it.
    default:
      return HookFamily::Lifecycle;
  }
}

std::string_view hook_event_variant_name(HookEvent event) {
  // Names are found by position, so their order must match the numeric values of HookEvent: 0
  // gives "SessionStart", 18 "PostRecap". Inserting an event in the middle of the enum without
  // inserting its name here would mislabel every later one.
  static constexpr std::array<std::string_view, 19> names = {
      "SessionStart",       "SessionResume",         "SessionShutdown",       "TurnStart",
      "TurnEnd",            "TurnAborted",           "StepStart",             "StepEnd",
      "PreToolUse",         "PostToolUse",           "PostToolUseFailure",    "BeforeProviderRequest",
      "AfterProviderResponse", "ContinueAfterStop",  "UserPromptSubmit",      "PromptBuild",
      "PreCompact",         "PostCompact",           "PostRecap",
  };
  auto index = static_cast<std::size_t>(event);
  // The bounds check keeps a value such as 19 from reading past the table.
  return index < names.size() ? names[index] : "Unknown";
}

std::string_view hook_mode_variant_name(HookMode mode) {
  switch (mode) {
    case HookMode::Blocking:
      return "Blocking";
    case HookMode::NonBlocking:
      return "NonBlocking";
    case HookMode::Advisory:
      return "Advisory";
  }
  // Reached only by a value outside the three enumerators, for instance one cast from an integer.
  return "Unknown";
}

std::string_view provider_phase_variant_name(ProviderHookPhase phase) {
  // Anything but BeforeRequest prints as "AfterResponse", so a third phase would need its own
  // branch.
  return phase == ProviderHookPhase::BeforeRequest ? "BeforeRequest" : "AfterResponse";
}

std::string_view compact_event_variant_name(CompactHookEvent event) {
  return event == CompactHookEvent::PreCompact ? "PreCompact" : "PostCompact";
}

support::Awaitable<ExtResult<void>> HookHandler::call_lifecycle(HookEvent, HookContext) { co_return ExtResult<void>{}; }

support::Awaitable<ExtResult<PreToolUseOutcome>> HookHandler::call_pre_tool_use(PreToolUseInput) {
  co_return PreToolUseOutcome{PreToolUseOutcome::Continue{}};
}

support::Awaitable<ExtResult<PostToolUseOutcome>> HookHandler::call_post_tool_use(PostToolUseInput) {
  co_return PostToolUseOutcome{PostToolUseOutcome::Continue{}};
}

support::Awaitable<ExtResult<void>> HookHandler::call_post_tool_use_failure(PostToolUseFailureInput) {
  co_return ExtResult<void>{};
}

support::Awaitable<ExtResult<ProviderHookOutcome>> HookHandler::call_provider(ProviderHookPhase, ProviderHookInput) {
  co_return ProviderHookOutcome{ProviderHookOutcome::Continue{}};
}

// This is a success holding false, not an error: testing the result itself yields true, and the
// answer must be read from its value.
support::Awaitable<ExtResult<bool>> HookHandler::call_continue_after_stop(ContinueAfterStopInput) { co_return false; }

support::Awaitable<ExtResult<PromptContributions>> HookHandler::call_prompt_build(PromptBuildInput) {
  co_return PromptContributions{};
}

support::Awaitable<ExtResult<CompactHookOutcome>> HookHandler::call_compact(CompactHookEvent, CompactHookInput) {
  co_return CompactHookOutcome{CompactHookOutcome::NoContribution{}};
}

}  // namespace quorvane::extensions
