// Finishing results: tool-UI questions put to the user, the post-tool-use hooks, handing
// results to duplicates, large-result persistence and the stored `tool_call_completed`.
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/tool_ui/questionnaire.hpp"
#include "extensions/tool_adapter.hpp"
#include "log/log.hpp"
#include "session/pipeline/deduplicator.hpp"
#include "session/pipeline/failure_hint.hpp"
#include "session/pipeline/persistence.hpp"
#include "session/pipeline/tool_pipeline.hpp"
#include "session/pipeline/tool_registry.hpp"
#include "session/pipeline/turn_permissions.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "support/text.hpp"

namespace quorvane::session::pipeline {

namespace {

/// One call finished by the hooks, ready for persistence and publication.
struct FinishedToolCall {
  core::ToolResult result;
  std::string call_id;
  std::string tool_name;
  std::string arguments_text;
  nlohmann::json arguments;
};

/// The hook context of the step's session fields (the turn's side adds its event sender).
extensions::HookContext hook_context(const ToolStepEnv& env) {
  extensions::HookContext context;
  context.session_id = env.session_id;
  context.working_dir = env.working_dir;
  context.model = env.model_id;
  if (env.storage_dir) context.session_store_dir = env.storage_dir->string();
  return context;
}

/// The `questions` member of a question's content (an empty array when it has none).
nlohmann::json question_array(std::string_view content) {
  // Text that does not parse, or parses to something other than an object, also ends in an empty
  // array, so the caller needs no error path.
  auto value = core::json::read<nlohmann::json>(support::trim_unicode_whitespace(content));
  if (!value || !value->is_object()) return nlohmann::json::array();
  auto found = value->find("questions");
  if (found == value->end()) return nlohmann::json::array();
  return std::move(*found);
}

// Publishes the question as pending, then waits on a one-shot channel whose sender the host holds
// under the call id. A failed store or a cancellation is returned as an error and ends the step. A
// timeout, a closed channel or answers that cannot be serialized become error results instead,
// which the model can read.
support::Awaitable<std::expected<core::ToolResult, PipelineError>> wait_for_answers(
    std::shared_ptr<ToolStepHost> host, std::shared_ptr<const ToolStepEnv> env, core::ToolResult question,
    ToolCallPlan plan) {
  core::payload::ToolCallInteractionPending pending{plan.call_id, question.content, question.metadata};
  auto stored_op = host->publish_durable(core::EventPayload{std::move(pending)});
  auto stored = co_await std::move(stored_op);
  if (!stored) co_return std::unexpected(PipelineError::from_session(std::move(stored.error())));

  auto [sender, receiver] = support::oneshot<ToolUiAnswers>();
  host->add_pending_tool_ui(plan.call_id, std::move(sender));
  auto answer = receiver.recv();
  auto timed = support::with_timeout(env->tool_ui_timeout, std::move(answer));
  auto outcome = co_await support::with_cancellation(env->cancel, std::move(timed));
  // The outcome has three layers: the outer is empty on cancellation, the next on timeout, the
  // inner one when the channel closed without an answer. They must be tested from the outside in,
  // because each dereference relies on the test before it.
  if (!outcome) co_return std::unexpected(PipelineError::aborted());
  if (!*outcome) {
    // Whole seconds only, rounded towards zero: a timeout of 1500 ms is reported as 1s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(env->tool_ui_timeout).count();
    co_return error_result(plan.call_id, fmt::format("tool UI response timed out after {}s", secs));
  }
  if (!**outcome) co_return error_result(plan.call_id, "tool UI response channel closed before user answered");

  // The model reads back the questions as they were put to the user: the question's own
  // array, with what the tool filled in (such as each `multiSelect`), not the call's arguments.
  nlohmann::json questions = question_array(question.content);
  auto text = core::tool_ui::serialize_questionnaire_response(questions, ***outcome);
  if (!text) co_return error_result(plan.call_id, text.error());
  // Only the content is swapped for the answers; the metadata and the other fields of the
  // question's result stay as the tool set them.
  question.content = std::move(*text);
  co_return question;
}

/// Whether the result of `plan` may be a question: only a call that ran, of a tool an
/// extension provides (such as `askUser`); results the pipeline made itself and those of the
/// built-in tools never are, whatever text they carry.
bool may_ask_question(const ToolStepEnv& env, const ToolCallPlan& plan) {
  if (plan.kind != PlanKind::Run && plan.kind != PlanKind::NeedsApproval) return false;
  // Without a tool table, or with a name it does not hold, there is no entry and the answer is no.
  const ToolRegistryEntry* entry = env.tools ? env.tools->find(plan.tool_name) : nullptr;
  return entry && dynamic_cast<const extensions::ExtensionToolAdapter*>(entry->tool.get()) != nullptr;
}

}  // namespace

bool is_tool_ui_question(const core::ToolResult& result) {
  const std::string_view trimmed = support::trim_unicode_whitespace(result.content);
  // A cheap test that spares ordinary output the JSON parse: text whose first visible character is
  // not an opening brace is turned down at once.
  if (trimmed.empty() || trimmed.front() != '{') return false;
  auto value = core::json::read<nlohmann::json>(trimmed);
  if (!value || !value->is_object()) return false;
  auto status = value->find("status");
  // The type is checked before get_ref, which throws when the value is not a string; a numeric
  // status therefore just means "not a question".
  return status != value->end() && status->is_string() && status->get_ref<const std::string&>() == "awaiting_user_input";
}

// Finishes a single call: if its result is a question, it is first replaced by the user's answers
// or by an error result, and either one then goes through run_post_tool_use as a batch of one. The
// hooks and the stored event thus see the answers, not the open question.
PipelineResult<std::vector<std::string>> ask_tool_ui(std::shared_ptr<ToolStepHost> host,
                                                     std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                     core::ToolResult result, ToolCallPlan plan) {
  if (may_ask_question(*env, plan) && is_tool_ui_question(result)) {
    auto answered = co_await wait_for_answers(host, env, std::move(result), plan);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    result = std::move(*answered);
  }
  std::map<std::uint64_t, core::ToolResult> results;
  // The key is read here, before the plan is moved into the list below. run_post_tool_use finds
  // the result by this same key.
  results.emplace(plan.plan_key, std::move(result));
  std::vector<ToolCallPlan> calls;
  calls.push_back(std::move(plan));
  auto finished = co_await run_post_tool_use(host, env, state, std::move(calls), std::move(results));
  co_return finished;
}

// Works in three passes, each in the order of the calls: hooks, persistence of large results, then
// publication. A failure in any pass returns at once, so an error in the first two means that no
// completed event of this batch is stored, while one in the last leaves the earlier events in
// place. On success it returns the tool names gathered from the results' metadata.
PipelineResult<std::vector<std::string>> run_post_tool_use(std::shared_ptr<ToolStepHost> host,
                                                           std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                           std::vector<ToolCallPlan> calls,
                                                           std::map<std::uint64_t, core::ToolResult> results) {
  std::vector<FinishedToolCall> finished;
  finished.reserve(calls.size());
  for (auto& call : calls) {
    core::ToolResult result;
    // Moving the result out and erasing its entry lets a key serve one call. A call without an
    // entry gets an error result, so it still reaches the later passes.
    if (auto it = results.find(call.plan_key); it != results.end()) {
      result = std::move(it->second);
      results.erase(it);
    } else {
      result = error_result(call.call_id, fmt::format("Tool '{}' did not produce a result", call.tool_name));
    }

    if (call.kind == PlanKind::Run) {
      // Done before the hook input is built, so that the hook sees an error text even when the
      // tool put it in the content alone.
      if (result.is_error && !result.error) result.error = result.content;
      PostToolUseInput input;
      input.context = hook_context(*env);
      input.tool_name = call.tool_name;
      input.tool_input = call.arguments;
      input.result = result;
      input.is_error = result.is_error;
      auto dispatching = host->post_tool_use(std::move(input));
      auto outcome = co_await std::move(dispatching);
      if (!outcome) co_return std::unexpected(PipelineError::from_extension(std::move(outcome.error())));
      // A replacement keeps the success or failure of the result: on failure the error follows the
      // new content, on success a leftover error is cleared.
      if (auto* replace = std::get_if<PostToolUseOutcome::ReplaceContent>(&outcome->value)) {
        result.content = replace->content;
        if (result.is_error) {
          result.error = result.content;
        } else {
          result.error.reset();
        }
      } else if (auto* block = std::get_if<PostToolUseOutcome::Block>(&outcome->value)) {
        // A block turns even a successful result into an error. With the reason "policy", the
        // content reads "Tool result blocked by hook: policy" while the error is just "policy".
        result.content = fmt::format("Tool result blocked by hook: {}", block->reason);
        result.is_error = true;
        result.error = block->reason;
      }
      // Tested after the outcome was applied, so a success that a hook blocked is also reported to
      // the failure hook. That hook's return value is not used and cannot change the result.
      if (result.is_error) {
        PostToolUseFailureInput failure;
        failure.context = hook_context(*env);
        failure.tool_name = call.tool_name;
        failure.tool_input = call.arguments;
        failure.error = result.error.value_or(result.content);
        failure.result = result;
        auto telling = host->post_tool_use_failure(std::move(failure));
        co_await std::move(telling);
      }
    }
    // Comes after the hooks and before persistence: duplicates receive the result as the hooks
    // left it, with its content still as it was before the persistence pass. A duplicate publishes
    // nothing itself.
    if (call.kind != PlanKind::Duplicate && state.dedup) state.dedup->publish_result(call.call_id, result);
    std::string arguments_text;
    // The stored text is written from the argument value, not taken from what the model sent, so
    // the text and the value in the event agree.
    core::json::write_value_compact(arguments_text, call.arguments);
    finished.push_back({std::move(result), call.call_id, call.tool_name, std::move(arguments_text), call.arguments});
  }

  for (auto& record : finished) {
    // Without a repository a large result is published as it is.
    if (!is_persistence_candidate(record.tool_name, record.result) || !env->repository) continue;
    auto persisted = co_await persist_large_tool_result(env->repository, env->session_id, record.tool_name,
                                                        record.call_id, &record.result);
    if (!persisted) co_return std::unexpected(PipelineError::from_session(SessionError::storage(persisted.error())));
  }

  std::vector<std::string> deferred;
  for (auto& record : finished) {
    if (auto it = record.result.metadata.find("deferredTools");
        it != record.result.metadata.end() && it->second.is_object()) {
      auto matches = it->second.find("matches");
      if (matches != it->second.end() && matches->is_array()) {
        // Entries that are not strings are skipped: matches of ["a", 3, "b"] add "a" and "b".
        // Repeated names are kept.
        for (const auto& name : *matches) {
          if (name.is_string()) deferred.push_back(name.get<std::string>());
        }
      }
    }
    // The event gets its own copy of the result, because the record's result is moved into the
    // step's list after the store.
    core::payload::ToolCallCompleted completed{record.call_id, record.tool_name, record.result, record.arguments_text,
                                               record.arguments};
    auto stored_op = host->publish_durable(core::EventPayload{std::move(completed)});
    auto stored = co_await std::move(stored_op);
    if (!stored) co_return std::unexpected(PipelineError::from_session(std::move(stored.error())));
    // Reached only once the event is stored, so the list receives no result whose event failed to
    // store.
    if (state.tool_results) state.tool_results->push_back(std::move(record.result));
  }
  co_return deferred;
}

}  // namespace quorvane::session::pipeline
