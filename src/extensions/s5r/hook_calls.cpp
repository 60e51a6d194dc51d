// Hook calls into an extension process: one event per hook family, and the mapping of the
// process's answer onto the host's outcome of that family.
#include <fmt/format.h>

#include "extensions/s5r/adapter.hpp"
#include "extensions/s5r/replies.hpp"
#include "extensions/s5r/session.hpp"

namespace quorvane::extensions::s5r {

namespace {

// The switch has no default, so compilers can warn when an enumerator is added without a name. The
// return after it covers values outside the listed ones.
std::string_view origin_name(core::ToolOrigin origin) {
  switch (origin) {
    case core::ToolOrigin::Builtin: return "builtin";
    case core::ToolOrigin::Bundled: return "bundled";
    case core::ToolOrigin::Extension: return "extension";
    case core::ToolOrigin::Contributed: return "sdk";
  }
  return "builtin";
}

nlohmann::json tool_definition_json(const core::ToolDefinition& definition) {
  return nlohmann::json{{"name", definition.name},
                        {"description", definition.description},
                        {"parameters", definition.parameters},
                        {"origin", origin_name(definition.origin)},
                        {"execution_mode", definition.read_only ? "parallel" : "sequential"}};
}

// The members every hook event carries.
nlohmann::json base_input(const HookContext& context) {
  return nlohmann::json{{"session_id", context.session_id},
                        {"working_dir", context.working_dir},
                        {"model", model_selection_to_json(context.profile_name, context.model, context.provider_kind)}};
}

// An empty optional becomes JSON null, so the member stays in the event instead of vanishing from
// it.
nlohmann::json optional_json(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(); }

// The `reason` of a block: `data.reason` when it is a string.
std::string block_reason(const HandlerResult& result) {
  if (result.data && result.data->is_object()) {
    auto found = result.data->find("reason");
    if (found != result.data->end() && found->is_string()) return found->get<std::string>();
  }
  // A missing or non-string reason does not cancel the block. The caller still blocks, with an
  // empty text.
  return {};
}

// Why a guard that answered `ok` false blocks.
std::string refusal_reason(const HandlerResult& result) {
  if (result.error && !result.error->empty()) return *result.error;
  // An empty error text is treated like a missing one, so the block carries some explanation.
  return "extension hook reported a failure";
}

// The pointer refers into `result` and is valid only while that answer lives, so callers copy what
// they need before returning. Missing data, data that is not an object and a missing member all
// give nullptr. A member that is present but null gives a pointer to a JSON null.
const nlohmann::json* data_member(const HandlerResult& result, std::string_view name) {
  if (!result.data || !result.data->is_object()) return nullptr;
  auto found = result.data->find(name);
  return found == result.data->end() ? nullptr : &*found;
}

struct HookCall {
  std::string handler_id;
  nlohmann::json event;
  HostInvocationContext context;
};

// The hook's fields are wrapped as {"on": hook, "input": fields}, and the same hook name forms the
// handler id. The two flags decide whether the session's store directory and event sender reach
// the call context; with a flag off that slot stays empty even when the hook context has a value.
// The tool guards pass both, the provider hooks only the store directory, the lifecycle and tool
// failure hooks only the sender, and the remaining hooks neither.
HookCall make_call(const S5rSession& session, const std::string& extension_id, std::string_view hook,
                   const HookContext& context, nlohmann::json input, bool with_store_dir, bool with_sender) {
  HookCall call;
  call.handler_id = handler_id(extension_id, "hook", hook);
  call.event = nlohmann::json{{"on", hook}, {"input", std::move(input)}};
  call.context = build_host_call_context(session, extension_id, context.session_id, context.working_dir,
                                         with_store_dir ? context.session_store_dir : std::nullopt,
                                         with_sender ? context.event_sender : std::nullopt);
  return call;
}

// Both parameters are taken by value, so the coroutine frame owns the session handle and the call
// while it is suspended. The time limit is set here, in the one place the hook methods share, so
// no family can leave it out.
support::Awaitable<ExtResult<HandlerResult>> run(std::shared_ptr<S5rSession> session, HookCall call) {
  call.context.time_limit = session->hook_time_limit();
  auto calling = session->call_handler_chain(std::move(call.handler_id), std::move(call.event), std::move(call.context));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  co_return answer;
}

}  // namespace

// This family has no outcome type: the hook either passes or fails with an error. A call without
// an answer hands on its own error. An answer with `ok` false is a block carrying the error text,
// empty if there was none, and the "block" effect is a block carrying `data.reason`. Other effects
// pass.
support::Awaitable<ExtResult<void>> S5rHookHandler::call_lifecycle(HookEvent event, HookContext input) {
  nlohmann::json fields = base_input(input);
  fields["mid_turn_user_messages_synced"] = input.message_count;
  std::string hook(core::extension::hook_event_name(event));
  auto calling = run(session_, make_call(*session_, extension_id_, hook, input, std::move(fields), false, true));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->ok) co_return std::unexpected(ExtensionError::blocked(answer->error.value_or("")));
  // Comparing an empty optional with a string is simply false, so an answer without an effect
  // needs no test of its own.
  if (answer->effect == "block") co_return std::unexpected(ExtensionError::blocked(block_reason(*answer)));
  co_return ExtResult<void>{};
}

// Only `ok` counts here. Unlike in the lifecycle hooks the effect is never looked at, so an answer
// with `ok` true and effect "block" still passes.
support::Awaitable<ExtResult<void>> S5rHookHandler::call_post_tool_use_failure(PostToolUseFailureInput input) {
  nlohmann::json fields = base_input(input.context);
  fields["mid_turn_user_messages_synced"] = input.context.message_count;
  auto calling = run(session_, make_call(*session_, extension_id_, "post_tool_use_failure", input.context,
                                         std::move(fields), false, true));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->ok) co_return std::unexpected(ExtensionError::blocked(answer->error.value_or("")));
  co_return ExtResult<void>{};
}

// The order of the checks after the answer matters: a failed answer blocks before its effect is
// read, so a hook cannot report failure and change the input at once. An effect not named below
// lets the call continue.
support::Awaitable<ExtResult<PreToolUseOutcome>> S5rHookHandler::call_pre_tool_use(PreToolUseInput input) {
  nlohmann::json fields = base_input(input.context);
  fields["tool_name"] = input.tool_name;
  fields["tool_input"] = input.tool_input;
  nlohmann::json tools = nlohmann::json::array();
  // An absent tool list is sent as an empty array, so the hook finds an array in either case.
  if (input.available_tools) {
    for (const auto& definition : *input.available_tools) tools.push_back(tool_definition_json(definition));
  }
  fields["available_tools"] = std::move(tools);
  auto calling = run(session_, make_call(*session_, extension_id_, "pre_tool_use", input.context, std::move(fields),
                                         true, true));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  // A guard fails closed: no answer, or a failed one, keeps the call from running. A guard
  // whose process ended by itself hands its failure back instead: the runner passes over the
  // hooks of an extension that ended (it is being unloaded).
  if (!answer && session_->has_ended()) co_return std::unexpected(answer.error());
  // This must come after the check for an ended process, otherwise that case would turn into a
  // block as well.
  if (!answer) co_return PreToolUseOutcome{PreToolUseOutcome::Block{answer.error().to_string()}};
  if (!answer->ok) co_return PreToolUseOutcome{PreToolUseOutcome::Block{refusal_reason(*answer)}};
  if (answer->effect == "modified_input") {
    const nlohmann::json* replaced = data_member(*answer, "tool_input");
    // Returned as an error and not as Continue, which would let the call go on with the input the
    // hook meant to replace. A `tool_input` that is present but null counts as a replacement.
    if (!replaced) co_return std::unexpected(ExtensionError::internal("effect=modified_input but data.tool_input missing"));
    co_return PreToolUseOutcome{PreToolUseOutcome::ModifyInput{*replaced}};
  }
  if (answer->effect == "block") co_return PreToolUseOutcome{PreToolUseOutcome::Block{block_reason(*answer)}};
  co_return PreToolUseOutcome{PreToolUseOutcome::Continue{}};
}

// The answer goes through the same steps as in the guard before the tool, but the tool has already
// run, so the effect acts on its result: "tool_outcome" swaps the content.
support::Awaitable<ExtResult<PostToolUseOutcome>> S5rHookHandler::call_post_tool_use(PostToolUseInput input) {
  nlohmann::json fields = base_input(input.context);
  fields["tool_name"] = input.tool_name;
  fields["tool_input"] = input.tool_input;
  fields["tool_result"] = input.result.to_json_value();
  fields["is_error"] = input.is_error;
  auto calling = run(session_, make_call(*session_, extension_id_, "post_tool_use", input.context, std::move(fields),
                                         true, true));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  // As before the tool, a process that has ended gives its error back, while a missing answer from
  // a live one blocks.
  if (!answer && session_->has_ended()) co_return std::unexpected(answer.error());
  if (!answer) co_return PostToolUseOutcome{PostToolUseOutcome::Block{answer.error().to_string()}};
  if (!answer->ok) co_return PostToolUseOutcome{PostToolUseOutcome::Block{refusal_reason(*answer)}};
  if (answer->effect == "tool_outcome") {
    const nlohmann::json* content = data_member(*answer, "content");
    // Missing or non-text content replaces the result with an empty string; it is not an error, as
    // a missing `tool_input` is.
    co_return PostToolUseOutcome{
        PostToolUseOutcome::ReplaceContent{content && content->is_string() ? content->get<std::string>() : ""}};
  }
  if (answer->effect == "block") co_return PostToolUseOutcome{PostToolUseOutcome::Block{block_reason(*answer)}};
  co_return PostToolUseOutcome{PostToolUseOutcome::Continue{}};
}

// One method serves both phases, which differ only in the hook name sent. It also fails closed: a
// missing answer blocks unless the process has ended, and an answer with `ok` false blocks with
// the refusal text.
support::Awaitable<ExtResult<ProviderHookOutcome>> S5rHookHandler::call_provider(ProviderHookPhase phase,
                                                                                 ProviderHookInput input) {
  nlohmann::json fields = base_input(input.context);
  fields["messages"] = core::llm::LlmMessage::list_to_json_value(input.messages);
  std::string_view hook =
      phase == ProviderHookPhase::BeforeRequest ? "before_provider_request" : "after_provider_response";
  auto calling = run(session_, make_call(*session_, extension_id_, hook, input.context, std::move(fields), true, false));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer && session_->has_ended()) co_return std::unexpected(answer.error());
  if (!answer) co_return ProviderHookOutcome{ProviderHookOutcome::Block{answer.error().to_string()}};
  if (!answer->ok) co_return ProviderHookOutcome{ProviderHookOutcome::Block{refusal_reason(*answer)}};
  // The two effects carry the same data, so they share the lookup and the parsing and part only at
  // the outcome. Reading the effect for the message needs no test, because the comparison has
  // already matched a value.
  if (answer->effect == "replace_messages" || answer->effect == "append_messages") {
    const nlohmann::json* messages = data_member(*answer, "messages");
    if (!messages) {
      co_return std::unexpected(ExtensionError::internal(fmt::format("effect={} but data.messages missing", *answer->effect)));
    }
    auto list = read_messages(*messages);
    if (!list) co_return std::unexpected(ExtensionError::internal("parse messages: " + list.error()));
    if (answer->effect == "replace_messages") {
      co_return ProviderHookOutcome{ProviderHookOutcome::ReplaceMessages{std::move(*list)}};
    }
    co_return ProviderHookOutcome{ProviderHookOutcome::AppendMessages{std::move(*list)}};
  }
  if (answer->effect == "block") co_return ProviderHookOutcome{ProviderHookOutcome::Block{block_reason(*answer)}};
  co_return ProviderHookOutcome{ProviderHookOutcome::Continue{}};
}

// Continuing has to be asked for explicitly. An answer with `ok` false is an ordinary false, even
// with the right effect, and so is `ok` true with no effect. Only a call without an answer is an
// error.
support::Awaitable<ExtResult<bool>> S5rHookHandler::call_continue_after_stop(ContinueAfterStopInput input) {
  nlohmann::json fields = base_input(input.context);
  fields["assistant_text"] = input.assistant_text.to_string();
  fields["finish_reason"] = input.finish_reason;
  auto calling = run(session_, make_call(*session_, extension_id_, "continue_after_stop", input.context,
                                         std::move(fields), false, false));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->ok && answer->effect == "continue_one_step";
}

support::Awaitable<ExtResult<PromptContributions>> S5rHookHandler::call_prompt_build(PromptBuildInput input) {
  auto calling = run(session_, make_call(*session_, extension_id_, "prompt_build", input.context,
                                         base_input(input.context), false, false));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // This hook adds to the prompt and guards nothing, so a refusal or another effect gives empty
  // contributions. The refusal's error text is dropped.
  if (!answer->ok || answer->effect != "prompt_contributions") co_return PromptContributions{};
  // Absent data is passed on as JSON null, which leaves it to the reader to accept or reject it.
  auto read = read_prompt_contributions(answer->data.value_or(nlohmann::json()));
  if (!read) co_return std::unexpected(ExtensionError::internal("parse PromptContributions: " + read.error()));
  co_return std::move(*read);
}

support::Awaitable<ExtResult<CompactHookOutcome>> S5rHookHandler::call_compact(CompactHookEvent event,
                                                                               CompactHookInput input) {
  nlohmann::json fields = base_input(input.context);
  fields["trigger"] = input.trigger;
  fields["message_count"] = input.message_count;
  // The token counts and the summary may be unset, and then reach the process as null.
  fields["pre_tokens"] = optional_json(input.pre_tokens);
  fields["post_tokens"] = optional_json(input.post_tokens);
  fields["summary"] = optional_json(input.summary);
  std::string_view hook = event == CompactHookEvent::PreCompact ? "pre_compact" : "post_compact";
  auto calling = run(session_, make_call(*session_, extension_id_, hook, input.context, std::move(fields), false, false));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A refusal has its own outcome here, so the caller can tell it from contributions that were
  // read.
  if (!answer->ok || answer->effect != "compact_contributions") {
    co_return CompactHookOutcome{CompactHookOutcome::NoContribution{}};
  }
  auto read = read_compact_contributions(answer->data.value_or(nlohmann::json()));
  // Once the hook has claimed contributions, data that cannot be read is an error and does not
  // fall back to NoContribution.
  if (!read) co_return std::unexpected(ExtensionError::internal("parse CompactContributions: " + read.error()));
  co_return CompactHookOutcome{CompactHookOutcome::Contributions{std::move(*read)}};
}

}  // namespace quorvane::extensions::s5r
