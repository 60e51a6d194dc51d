// The walk over a step's plan: parallel batches of consecutive read-only calls, calls that
// run alone, results decided already, duplicates waiting for their twin, and approvals.
#include <fmt/format.h>

#include "log/log.hpp"
#include "session/pipeline/deduplicator.hpp"
#include "session/pipeline/failure_hint.hpp"
#include "session/pipeline/tool_pipeline.hpp"
#include "session/pipeline/tool_registry.hpp"
#include "session/pipeline/turn_permissions.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"

namespace quorvane::session::pipeline {

namespace {

using Decision = core::ApprovalDecision;

// Any source other than `core` reads "Extension" in the denial texts below.
std::string_view source_label(core::ApprovalSource source) {
  return source == core::ApprovalSource::core ? "Core" : "Extension";
}

/// The duplicate's copy of its twin's final result, under its own call id.
support::Awaitable<core::ToolResult> duplicate_result(ToolStepState state, ToolCallPlan plan) {
  // Without a deduplicator the missing subscription takes the same road as a failed one: it is
  // logged, and the call still gets an error result, so the walk goes on.
  auto subscription = state.dedup ? state.dedup->subscribe(plan.call_id)
                                  : std::expected<ResultSubscription, std::string>(
                                        std::unexpected(std::string("duplicate call must have registered call key")));
  if (!subscription) {
    log::error("quorvane_session::tool_pipeline", subscription.error(), {{"call_id", plan.call_id}});
  } else {
    // The walk itself waits here, so no later call starts meanwhile. A batch collected before the
    // duplicate has already run by then, and a twin inside it is not waited for in vain.
    auto got = co_await subscription->wait();
    if (got) {
      core::ToolResult copy = std::move(*got);
      copy.call_id = plan.call_id;
      co_return copy;
    }
  }
  core::ToolResult missing = error_result(plan.call_id, "Tool deduplication failed: primary call did not produce a result");
  missing.error = "same-step deduplication primary missing";
  co_return missing;
}

/// The user's answer, or what stands for it when none came.
struct Answer {
  // Refusing once is the starting value, so an answer that never came can neither run the call nor
  // be remembered as a rule.
  Decision decision = Decision::deny_once;
  std::optional<std::string> detail;
};

// Waits for the answer under two limits. Cancellation is an error that ends the step, while a
// timeout or a dropped sender becomes a `deny_once` answer whose `detail` gives the reason.
support::Awaitable<std::expected<Answer, PipelineError>> wait_for_answer(
    std::shared_ptr<const ToolStepEnv> env, support::OneshotReceiver<core::ApprovalDecision> receiver) {
  auto answer = receiver.recv();
  auto timed = support::with_timeout(env->approval_timeout, std::move(answer));
  // The wrappers nest, so the result is unpacked from the outside in: `outcome` is empty on
  // cancellation, `*outcome` on timeout, `**outcome` when the sender was dropped, and `***outcome`
  // is the decision.
  auto outcome = co_await support::with_cancellation(env->cancel, std::move(timed));
  if (!outcome) co_return std::unexpected(PipelineError::aborted());
  if (!*outcome) {
    // The cast drops fractions of a second: a limit of 1500 ms is reported as "1s".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(env->approval_timeout).count();
    co_return Answer{Decision::deny_once, fmt::format("approval timed out after {}s", secs)};
  }
  if (!**outcome) co_return Answer{Decision::deny_once, std::string("approval receiver dropped")};
  co_return Answer{***outcome, std::nullopt};
}

}  // namespace

/// Asks the user about one call and runs or refuses it accordingly.
PipelineResult<std::vector<std::string>> run_approval(std::shared_ptr<ToolStepHost> host,
                                                      std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                      ToolCallPlan plan) {
  auto [sender, receiver] = support::oneshot<core::ApprovalDecision>();
  // The sender is registered before the request is published, so that an answer arriving right
  // after the event finds a pending approval to settle.
  host->add_pending_approval(plan.call_id, std::move(sender));
  core::payload::ToolApprovalRequested requested{plan.call_id, plan.tool_name, plan.prompt, plan.rule_key,
                                                 plan.source,  plan.arguments};
  auto stored_op = host->publish_durable(core::EventPayload{std::move(requested)});
  auto stored = co_await std::move(stored_op);
  if (!stored) co_return std::unexpected(PipelineError::from_session(std::move(stored.error())));

  auto answer = co_await wait_for_answer(env, std::move(receiver));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Timeouts and dropped senders are published as resolved too, with their detail; only
  // cancellation leaves above without this event.
  core::payload::ToolApprovalResolved resolved{plan.call_id, answer->decision, answer->detail};
  auto settled_op = host->publish_durable(core::EventPayload{std::move(resolved)});
  auto settled = co_await std::move(settled_op);
  if (!settled) co_return std::unexpected(PipelineError::from_session(std::move(settled.error())));

  const Decision decision = answer->decision;
  // Only the two always answers are remembered. This happens before the call runs, so the rule
  // stays filed whatever the execution returns.
  if (decision == Decision::allow_always || decision == Decision::deny_always) {
    const auto& perms = env->permissions;
    if (perms && perms->memory) {
      record_always_answer(*perms->memory, plan.rule_key, decision);
      // Without a `history_base` the answer is still remembered, but in memory only.
      if (perms->history_base) co_await save_approval_history(perms->memory, perms->history_base);
    }
  }
  if (decision == Decision::allow_once || decision == Decision::allow_always) {
    auto result = co_await execute_tool(host, env, plan);
    auto finished = co_await ask_tool_ui(host, env, state, std::move(result), std::move(plan));
    co_return finished;
  }
  // `detail` is set only when no answer came, so it separates "denied (approval timed out after
  // 90s, Core)" from "denied by user (Core)".
  std::string message =
      answer->detail ? fmt::format("Tool execution denied ({}, {}): {}", *answer->detail, source_label(plan.source),
                                   plan.prompt)
                     : fmt::format("Tool execution denied by user ({}): {}", source_label(plan.source), plan.prompt);
  // A refusal is an ordinary tool result and not a `PipelineError`, so the calls after it are
  // still walked.
  core::ToolResult denied = error_result(plan.call_id, std::move(message));
  auto finished = co_await ask_tool_ui(host, env, state, std::move(denied), std::move(plan));
  co_return finished;
}

// Walks the plans in order and returns the names gathered from every call, also in plan order. The
// first error ends the walk, and the names gathered so far are not returned.
PipelineResult<std::vector<std::string>> run_tool_calls(std::shared_ptr<ToolStepHost> host,
                                                        std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                        std::vector<ToolCallPlan> plans,
                                                        std::shared_ptr<const std::vector<core::ToolDefinition>> exposed) {
  (void)exposed;
  // `judged` and `shared` are one vector: the walk replaces plans through the first, while batches
  // and the code below read them through the const second.
  auto judged = std::make_shared<std::vector<ToolCallPlan>>(std::move(plans));
  std::shared_ptr<const std::vector<ToolCallPlan>> shared = judged;
  std::vector<std::string> deferred;
  std::optional<std::size_t> batch_first;
  std::size_t batch_count = 0;
  // Whether a call that may change files (any call that runs alone) has run: what a later
  // call names may then lead elsewhere than when it was judged (a link an archive unpacked,
  // a folder moved), so it is judged again as the walk reaches it. Read-only calls change
  // nothing, so the members of one batch are judged before any of them runs.
  bool files_may_have_changed = false;

  // One pass beyond the last plan runs a batch still open at the end. With batchable A and B, a
  // lone C and a batchable D, pass 2 runs the batch (first 0, count 2) and then C, pass 3 collects
  // D, and pass 4 runs the batch (3, 1).
  for (std::size_t i = 0; i <= shared->size(); ++i) {
    const bool at_end = i == shared->size();
    if (!at_end && env->cancel.is_cancelled()) co_return std::unexpected(PipelineError::aborted());
    // This must come before `kind` is read, because the new judgement may give the call another
    // kind, such as one that needs approval.
    if (!at_end && files_may_have_changed) (*judged)[i] = judge_again(*env, std::move((*judged)[i]));
    if (!at_end && (*shared)[i].kind == PlanKind::Run && (*shared)[i].joins_batch) {
      if (!batch_first) batch_first = i;
      ++batch_count;
      continue;
    }
    // The open batch runs to its end before the current plan is handled, which keeps calls on
    // either side of it in order.
    if (batch_first) {
      auto names = co_await run_tool_batch(host, env, state, shared, *batch_first, batch_count);
      if (!names) co_return std::unexpected(std::move(names.error()));
      deferred.insert(deferred.end(), names->begin(), names->end());
      batch_first.reset();
      batch_count = 0;
    }
    if (at_end) break;

    // The reference holds for the rest of this pass, since plans are replaced only at the top of
    // the loop.
    const ToolCallPlan& plan = (*shared)[i];
    std::expected<std::vector<std::string>, PipelineError> names;
    switch (plan.kind) {
      case PlanKind::Run: {
        // Set before the call runs, so a call that fails halfway counts as well.
        files_may_have_changed = true;
        auto result = co_await execute_tool(host, env, plan);
        auto finished = co_await ask_tool_ui(host, env, state, std::move(result), plan);
        names = std::move(finished);
        break;
      }
      case PlanKind::Completed: {
        // A completed plan without a stored result yields an error result with an empty message.
        core::ToolResult result = plan.result ? *plan.result : error_result(plan.call_id, "");
        auto finished = co_await ask_tool_ui(host, env, state, std::move(result), plan);
        names = std::move(finished);
        break;
      }
      case PlanKind::Duplicate: {
        auto result = co_await duplicate_result(state, plan);
        auto finished = co_await ask_tool_ui(host, env, state, std::move(result), plan);
        names = std::move(finished);
        break;
      }
      case PlanKind::NeedsApproval: {
        // Set whatever the answer is; after a refusal the later calls are merely judged once more.
        files_may_have_changed = true;
        auto finished = co_await run_approval(host, env, state, plan);
        names = std::move(finished);
        break;
      }
    }
    if (!names) co_return std::unexpected(std::move(names.error()));
    deferred.insert(deferred.end(), names->begin(), names->end());
  }
  co_return deferred;
}

}  // namespace quorvane::session::pipeline
