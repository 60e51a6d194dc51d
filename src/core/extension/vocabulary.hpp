// The words shared by extensions and the extension host: the capability codes an extension
// asks for, the hook events in code order, how a hook is dispatched, the two provider
// phases, the two compaction events and why an extension is stopped. Each is a one-byte
// code with a snake_case text form (the form manifests, logs and the peer protocol use).
//
// The `Extension` interface itself (`id`, `required_capabilities`, `register`, and the
// asynchronous `start`, `shutdown`, `health_check`, `configure` whose defaults complete at
// once with success) is asynchronous and so lives with the extension host in
// `src/extensions`, not in the core, which has no async runtime.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::core::extension {

/// A host capability an extension may require, in code order.
enum class ExtensionCapability : std::uint8_t {
  SessionState = 0,
  SessionControl = 1,
  MainModel = 2,
  SmallModel = 3,
  SessionHistory = 4,
  EmitEvents = 5,
  WorkspaceRead = 6,
  ProcessSpawn = 7,
  NetworkClient = 8,
};

/// The snake_case names of the capabilities, indexed by code.
inline constexpr std::array<std::string_view, 9> kCapabilityNames = {
    "session_state", "session_control", "main_model",    "small_model",    "session_history",
    "emit_events",   "workspace_read",  "process_spawn", "network_client",
};

/// A point of the agent's work that hooks attach to, in code order.
enum class HookEvent : std::uint8_t {
  SessionStart = 0,
  SessionResume = 1,
  SessionShutdown = 2,
  TurnStart = 3,
  TurnEnd = 4,
  TurnAborted = 5,
  StepStart = 6,
  StepEnd = 7,
  PreToolUse = 8,
  PostToolUse = 9,
  PostToolUseFailure = 10,
  BeforeProviderRequest = 11,
  AfterProviderResponse = 12,
  ContinueAfterStop = 13,
  UserPromptSubmit = 14,
  PromptBuild = 15,
  PreCompact = 16,
  PostCompact = 17,
  PostRecap = 18,
};

/// The snake_case names of the hook events, indexed by code.
inline constexpr std::array<std::string_view, 19> kHookEventNames = {
    "session_start",  "session_resume",          "session_shutdown",        "turn_start",
    "turn_end",       "turn_aborted",            "step_start",              "step_end",
    "pre_tool_use",   "post_tool_use",           "post_tool_use_failure",   "before_provider_request",
    "after_provider_response", "continue_after_stop", "user_prompt_submit", "prompt_build",
    "pre_compact",    "post_compact",            "post_recap",
};

/// How the host runs a hook handler.
enum class HookMode : std::uint8_t {
  /// Awaited under the hook time limit; its failure or outcome affects the operation.
  Blocking = 0,
  /// Started on its own; the operation does not wait for it.
  NonBlocking = 1,
  /// Awaited; a failure is only logged.
  Advisory = 2,
};

/// Which side of a provider request a provider hook runs on.
enum class ProviderHookPhase : std::uint8_t { BeforeRequest = 0, AfterResponse = 1 };

/// Which side of a compaction a compact hook runs on.
enum class CompactHookEvent : std::uint8_t { PreCompact = 0, PostCompact = 1 };

/// Why an extension is being shut down.
enum class ExtensionStopReason : std::uint8_t { Reload = 0, Removed = 1, ServerShutdown = 2 };

/// The snake_case name of a capability.
std::string_view capability_name(ExtensionCapability capability);
/// The capability named `name` (exact, case-sensitive), if any.
std::optional<ExtensionCapability> parse_capability(std::string_view name);

/// The snake_case name of a hook event.
std::string_view hook_event_name(HookEvent event);
/// The hook event named `name` (exact, case-sensitive), if any.
std::optional<HookEvent> parse_hook_event(std::string_view name);

}  // namespace quorvane::core::extension
