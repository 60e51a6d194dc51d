// The hook vocabulary of the extension host: the families in which handlers are registered,
// the input record each family's handlers receive and the answers they may give, and the
// one handler interface (`HookHandler`) whose per-family `call_*` operation the dispatchers
// invoke. The events, modes, provider phases and compaction events themselves are the
// core's (`core/extension/vocabulary.hpp`) and are re-exported here.
//
// Every input carries a `HookContext`: the session's identity, the optional session event
// sender, the optional session store directory (withheld from extensions that were not
// granted `session_state`) and the optional event emitter the runner fills per handler
// (present only for extensions granted `emit_events` that declared events).
//
// Dispatch order inside a family: priority highest first; equal priorities keep the
// registration order of the extensions and, inside one extension, the order it registered
// them in. The registry snapshot stores every list already in this order.
#pragma once

#include "extensions/vocabulary.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/approval_mode.hpp"
#include "core/error.hpp"
#include "core/extension/vocabulary.hpp"
#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"
#include "core/payload.hpp"
#include "core/tool_result.hpp"
#include "extensions/result.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::extensions {

using core::ExtensionError;

class ExtensionEventEmitter;  // extensions/emitter.hpp

/// The sending end of a session's event channel (the session records what it receives).
using EventSender = support::UnboundedSender<core::EventPayload>;

/// The eight families hooks are registered in, in the order a registry keeps them.
enum class HookFamily : std::uint8_t {
  PreToolUse = 0,
  PostToolUse = 1,
  Provider = 2,
  PromptBuild = 3,
  Compact = 4,
  PostToolUseFailure = 5,
  ContinueAfterStop = 6,
  Lifecycle = 7,
};

/// The family a hook declared by its event belongs to (as external manifests declare them):
/// tool, provider, continue, prompt and compaction events go to their families, every other
/// event (`post_tool_use_failure` included) to the lifecycle family.
HookFamily family_of(HookEvent event);

/// The variant name of an event as logs print it ("SessionStart", "PreToolUse", ...).
std::string_view hook_event_variant_name(HookEvent event);
/// "Blocking", "NonBlocking" or "Advisory".
std::string_view hook_mode_variant_name(HookMode mode);
/// "BeforeRequest" or "AfterResponse".
std::string_view provider_phase_variant_name(ProviderHookPhase phase);
/// "PreCompact" or "PostCompact".
std::string_view compact_event_variant_name(CompactHookEvent event);

/// The session context of a hook call; also the whole input of lifecycle hooks.
struct HookContext {
  std::string session_id;
  std::string working_dir;
  /// The session's model id.
  std::string model;
  /// The profile and provider kind of that model (filled by the runner when it knows them).
  std::string profile_name;
  std::string provider_kind;
  /// Whether the session has a parent session.
  bool has_parent = false;
  /// Two per-call texts (empty unless the caller fills them).
  std::string call_text_1;
  std::string call_text_2;
  /// For `turn_end`: the user's input text and the turn's accumulated assistant text.
  std::string turn_input;
  core::SharedText turn_output;
  /// For `step_start`: the user messages synced at the step's start; otherwise 0.
  std::uint32_t message_count = 0;
  /// The session's storage directory; withheld from extensions without `session_state`.
  std::optional<std::string> session_store_dir;
  /// The session's event channel, when there is a running turn.
  std::optional<EventSender> event_sender;
  /// Filled by the runner per handler (see the file comment); callers leave it empty.
  std::shared_ptr<ExtensionEventEmitter> event_emitter;
};

/// Input of `pre_tool_use` hooks.
struct PreToolUseInput {
  HookContext context;
  std::string tool_name;
  /// The call's arguments; a `ModifyInput` answer replaces them for later handlers.
  nlohmann::json tool_input;
  /// The tool definitions exposed in the step (shared by every call and handler of the step).
  std::shared_ptr<const std::vector<core::ToolDefinition>> available_tools;
  /// The session's approval mode (`yolo`: it runs without approvals).
  core::config::ApprovalMode approval_mode = core::config::ApprovalMode::manual;
};

/// Answers of a `pre_tool_use` hook (and the combined answer of a dispatch).
struct PreToolUseOutcome {
  struct Continue {
    bool operator==(const Continue&) const = default;
  };
  /// The call fails without running ("Tool execution blocked by hook: {}").
  struct Block {
    std::string reason;
    bool operator==(const Block&) const = default;
  };
  /// The call runs with these arguments.
  struct ModifyInput {
    nlohmann::json tool_input;
    bool operator==(const ModifyInput&) const = default;
  };
  /// The call stops before it runs; the pipeline makes its result from these texts.
  struct Reject {
    std::string message;
    std::optional<std::string> detail;
    bool operator==(const Reject&) const = default;
  };
  /// The call needs the user's approval with this prompt (and optional rule key).
  struct RequireApproval {
    std::string prompt;
    std::optional<std::string> rule_key;
    bool operator==(const RequireApproval&) const = default;
  };
  std::variant<Continue, Block, ModifyInput, Reject, RequireApproval> value;
  bool operator==(const PreToolUseOutcome&) const = default;
};

/// Input of `post_tool_use` hooks.
struct PostToolUseInput {
  HookContext context;
  std::string tool_name;
  nlohmann::json tool_input;
  /// A copy of the call's result; a `ReplaceContent` answer changes its content.
  core::ToolResult result;
  bool is_error = false;
};

/// Answers of a `post_tool_use` hook (and the combined answer of a dispatch).
struct PostToolUseOutcome {
  struct Continue {
    bool operator==(const Continue&) const = default;
  };
  /// The result becomes "Tool result blocked by hook: {}".
  struct Block {
    std::string reason;
    bool operator==(const Block&) const = default;
  };
  /// The result's content is replaced.
  struct ReplaceContent {
    std::string content;
    bool operator==(const ReplaceContent&) const = default;
  };
  std::variant<Continue, Block, ReplaceContent> value;
  bool operator==(const PostToolUseOutcome&) const = default;
};

/// Input of `post_tool_use_failure` hooks (they cannot change anything).
struct PostToolUseFailureInput {
  HookContext context;
  std::string tool_name;
  nlohmann::json tool_input;
  /// `error` of the result when present, its content otherwise.
  std::string error;
  core::ToolResult result;
};

/// Input of provider hooks.
struct ProviderHookInput {
  HookContext context;
  /// The request's messages; replace and append answers change them for later handlers.
  std::vector<core::llm::LlmMessage> messages;
};

/// Answers of a provider hook. A dispatch combines them into `Continue`, `ReplaceMessages`
/// with the final list (when any handler replaced or appended) or `Block`.
struct ProviderHookOutcome {
  struct Continue {
    bool operator==(const Continue&) const = default;
  };
  struct ReplaceMessages {
    std::vector<core::llm::LlmMessage> messages;
    bool operator==(const ReplaceMessages&) const = default;
  };
  struct AppendMessages {
    std::vector<core::llm::LlmMessage> messages;
    bool operator==(const AppendMessages&) const = default;
  };
  /// The turn ends with the provider-blocked error carrying the reason.
  struct Block {
    std::string reason;
    bool operator==(const Block&) const = default;
  };
  std::variant<Continue, ReplaceMessages, AppendMessages, Block> value;
  bool operator==(const ProviderHookOutcome&) const = default;
};

/// Input of `continue_after_stop` hooks.
struct ContinueAfterStopInput {
  HookContext context;
  core::SharedText assistant_text;
  std::string finish_reason;
};

/// Input of `prompt_build` hooks.
struct PromptBuildInput {
  HookContext context;
  /// The session's current tool definitions.
  std::vector<core::ToolDefinition> tools;
};

/// What `prompt_build` hooks contribute to the system prompt; merged list by list.
struct PromptContributions {
  std::vector<std::string> system_prompts;
  std::vector<std::string> additional_instructions;
  std::vector<std::string> skills;
  std::vector<std::string> agents;
  bool operator==(const PromptContributions&) const = default;
};

/// Input of compaction hooks.
struct CompactHookInput {
  HookContext context;
  /// "auto_threshold", "manual_command" or "reactive_prompt_too_long".
  std::string trigger;
  std::uint64_t message_count = 0;
  std::optional<std::uint64_t> pre_tokens;
  std::optional<std::uint64_t> post_tokens;
  std::optional<std::string> summary;
};

/// What one compaction hook answers; also the combined result of a compaction dispatch.
struct CompactHookOutcome {
  struct NoContribution {
    bool operator==(const NoContribution&) const = default;
  };
  /// Stops the dispatch (and the compaction).
  struct Blocked {
    std::string reason;
    bool operator==(const Blocked&) const = default;
  };
  /// Texts added (before compaction: instructions for the compaction request).
  struct Contributions {
    std::vector<std::string> texts;
    bool operator==(const Contributions&) const = default;
  };
  std::variant<NoContribution, Blocked, Contributions> value;
  bool operator==(const CompactHookOutcome&) const = default;
};

/// The combined result of `dispatch_compact_hooks`.
using CompactDispatchResult = CompactHookOutcome;

/// A hook handler. An extension registers one object per hook entry; the dispatcher of the
/// entry's family calls that family's operation, whose default answers "go on".
class HookHandler {
 public:
  virtual ~HookHandler() = default;

  /// A lifecycle event (session, turn and step events, recap, ...).
  virtual support::Awaitable<ExtResult<void>> call_lifecycle(HookEvent event, HookContext input);
  virtual support::Awaitable<ExtResult<PreToolUseOutcome>> call_pre_tool_use(PreToolUseInput input);
  virtual support::Awaitable<ExtResult<PostToolUseOutcome>> call_post_tool_use(PostToolUseInput input);
  virtual support::Awaitable<ExtResult<void>> call_post_tool_use_failure(PostToolUseFailureInput input);
  virtual support::Awaitable<ExtResult<ProviderHookOutcome>> call_provider(ProviderHookPhase phase,
                                                                           ProviderHookInput input);
  /// True asks for one more agent step.
  virtual support::Awaitable<ExtResult<bool>> call_continue_after_stop(ContinueAfterStopInput input);
  virtual support::Awaitable<ExtResult<PromptContributions>> call_prompt_build(PromptBuildInput input);
  virtual support::Awaitable<ExtResult<CompactHookOutcome>> call_compact(CompactHookEvent event,
                                                                         CompactHookInput input);
};

}  // namespace quorvane::extensions
