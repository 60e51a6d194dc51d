// Running tool calls: one call under a child of the turn's token, and a parallel batch of
// read-only calls, at most `max_parallel_calls` at once, finished together afterwards.
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "log/log.hpp"
#include "session/pipeline/deduplicator.hpp"
#include "session/pipeline/tool_registry.hpp"
#include "session/pipeline/turn_permissions.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "support/async/exception_text.hpp"
#include "session/pipeline/failure_hint.hpp"
#include "session/pipeline/tool_pipeline.hpp"

namespace quorvane::session::pipeline {

namespace {

// Runs tool calls and turns their outcomes into results. A single call gets a child cancellation
// token and its own context, races the tool against that token, and has queued events flushed
// before its result is returned. A batch runs the same path in several tasks that report through
// one queue, then passes all results to the post-use step together. A tool's own failure becomes
// an error result, whereas an exception in a task or cancellation while the batch is collecting
// ends the whole batch with an error.
constexpr std::string_view kExecutionTarget = "quorvane_session::tool_exec";
using Clock = std::chrono::steady_clock;

/// The tool looked up by name (exact) and run; `NotFound` when the map has no such tool.
support::Awaitable<tools::ToolOutcome> registry_execute(ToolMap tools, std::string name, nlohmann::json arguments,
                                                        tools::ToolContext context) {
  // A null tool map is treated like a missing name.
  const ToolRegistryEntry* entry = tools ? tools->find(name) : nullptr;
  if (!entry || !entry->tool) co_return std::unexpected(core::ToolError::not_found(name));
  // Holding its own reference keeps the tool alive across the suspension below.
  std::shared_ptr<const tools::Tool> tool = entry->tool;
  auto outcome = co_await tool->execute(std::move(arguments), std::move(context));
  co_return outcome;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto now = Clock::now();
  // A negative difference cast to unsigned would become a huge duration.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

support::Awaitable<core::ToolResult> execute_tool_call(std::shared_ptr<ToolStepHost> host,
                                                       std::shared_ptr<const ToolStepEnv> env, ToolCallPlan call,
                                                       support::CancellationToken token) {
  const auto start = Clock::now();
  // The environment is const and shared by parallel calls, so each call fills in its own copy.
  tools::ToolContext context = env->tool_context;
  context.session_id = env->session_id;
  context.working_dir = env->working_dir;
  context.tool_call_id = call.call_id;
  context.arguments_text = call.arguments_text;
  context.cancel = token;  // the tool stops at its own safe points too
  auto run = registry_execute(env->tools, call.tool_name, call.arguments, std::move(context));
  // Two layers come back: an empty outer value means the token was cancelled first, and otherwise
  // the inner one holds the tool's result or its error.
  auto outcome = co_await support::with_cancellation(token, std::move(run));
  // Taken before the event flush, so storing events does not count towards the tool's duration.
  const std::uint64_t ms = elapsed_ms(start);

  core::ToolResult result;
  if (!outcome) {
    result = failure_hint(call.call_id, call.tool_name, core::ToolError::execution(std::string(kInterruptedText)),
                          std::chrono::milliseconds(ms));
  } else if (*outcome) {
    result = std::move(**outcome);
    // The call id and duration are set here whatever the tool put in them.
    result.call_id = call.call_id;
    result.duration_ms = ms;
  } else {
    result = failure_hint(call.call_id, call.tool_name, std::move(outcome->error()), std::chrono::milliseconds(ms));
  }

  // Events the tool queued while it ran are stored before its result moves on.
  co_await host->flush_turn_events();

  if (result.is_error) {
    log::warn(kExecutionTarget, "tool execution completed with error",
              {{"tool_name", call.tool_name},
               {"call_id", result.call_id},
               {"duration_ms", result.duration_ms.value_or(0)},
               {"error", result.error.value_or("unknown error")}});
  } else {
    log::debug(kExecutionTarget, "tool execution completed",
               {{"tool_name", call.tool_name}, {"call_id", result.call_id}, {"duration_ms", result.duration_ms.value_or(0)}});
  }
  co_return result;
}

/// What a batch task hands back: its call's key and result, or how it failed.
struct BatchOutcome {
  // Carries the plan key, by which the batch files results that arrive in any order.
  std::uint64_t key = 0;
  // Empty when the task failed; the failure text is then set.
  std::optional<core::ToolResult> result;
  std::string failure;
};

/// One task of a batch: runs the call and reports on the batch's queue.
support::Awaitable<void> batch_task(std::shared_ptr<ToolStepHost> host, std::shared_ptr<const ToolStepEnv> env,
                                    ToolCallPlan call, support::UnboundedSender<BatchOutcome> out) {
  // Read before the call is moved into execute_tool below.
  const std::uint64_t key = call.plan_key;
  std::string failure;
  try {
    auto result = co_await execute_tool(host, env, std::move(call));
    (void)out.send(BatchOutcome{key, std::move(result), {}});
    co_return;
  } catch (const boost::system::system_error& e) {
    // An abort is rethrown so that a cancelled task ends as cancelled rather than reporting a
    // failure. This handler must precede the std::exception one, which would also catch
    // system_error.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = support::exception_text(e);
  } catch (const std::exception& e) {
    failure = support::exception_text(e);
  }
  (void)out.send(BatchOutcome{key, std::nullopt, fmt::format("task panicked: {}", failure)});
}

}  // namespace

support::Awaitable<core::ToolResult> execute_tool(std::shared_ptr<ToolStepHost> host,
                                                  std::shared_ptr<const ToolStepEnv> env, ToolCallPlan call) {
  support::CancellationToken token = env->cancel.child();
  // A call whose turn is already cancelled never reaches the tool; it yields an interrupted result
  // with zero duration, not an exception.
  if (token.is_cancelled()) {
    co_return failure_hint(call.call_id, call.tool_name, core::ToolError::execution(std::string(kInterruptedText)),
                           std::chrono::nanoseconds(0));
  }
  auto result = co_await execute_tool_call(host, env, std::move(call), std::move(token));
  co_return result;
}

PipelineResult<std::vector<std::string>> run_tool_batch(std::shared_ptr<ToolStepHost> host,
                                                        std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                        std::shared_ptr<const std::vector<ToolCallPlan>> plans,
                                                        std::size_t first, std::size_t count) {
  // Ordered by plan key, so the order in which tasks finish does not show in the results.
  std::map<std::uint64_t, core::ToolResult> results;
  if (count == 0) co_return std::vector<std::string>{};
  // A configured 0 counts as 1; otherwise no task would start and the loop below would wait for a
  // report that never comes.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(env->max_parallel_calls, 1));
  auto queue = support::unbounded_queue<BatchOutcome>();
  auto& sender = queue.first;
  auto& receiver = queue.second;
  // The group owns the batch's tasks: leaving early (cancellation, a failed task) aborts
  // every one still running.
  support::TaskGroup group;
  auto abort_all = [&group] { group.cancel_all(); };
  const auto executor = co_await boost::asio::this_coro::executor;
  std::size_t next = first;
  std::size_t started = 0;
  const std::size_t end = first + count;
  auto start_next = [&] {
    // Calls start in plan order. The reference is only used here, as the task receives its own
    // copy of the plan.
    const ToolCallPlan& call = (*plans)[next++];
    (void)group.spawn(executor, fmt::format("tool call {}", call.tool_name), batch_task(host, env, call, sender));
    ++started;
  };
  while (next < end && started < limit) start_next();

  // One report is expected per call. With count 5 and limit 2, two tasks start at first, the first
  // three reports each start another, and the last two start none.
  for (std::size_t received = 0; received < count; ++received) {
    auto outcome = receiver.recv();
    auto got = co_await support::with_cancellation(env->cancel, std::move(outcome));
    // The turn was cancelled while waiting: results already collected are dropped and the post-use
    // step does not run.
    if (!got) {
      abort_all();
      co_return std::unexpected(PipelineError::aborted());
    }
    // One failed task ends the batch and discards the finished results. A tool that merely
    // returned an error does not come here, since its error is an ordinary result.
    if (!*got || !(*got)->result) {
      abort_all();
      co_return std::unexpected(PipelineError::task_join(*got ? (*got)->failure : std::string("task ended")));
    }
    // Plan keys must differ within a batch, or a later result would replace an earlier one.
    results.insert_or_assign((*got)->key, std::move(*(*got)->result));
    // A new task starts only after one has reported, which keeps the number of unreported tasks
    // within the limit.
    if (next < end) start_next();
  }
  // Copied because the plan list is shared and const; plans keep their original order whatever
  // order they finished in.
  std::vector<ToolCallPlan> calls(plans->begin() + static_cast<std::ptrdiff_t>(first),
                                  plans->begin() + static_cast<std::ptrdiff_t>(end));
  auto finished = co_await run_post_tool_use(host, env, state, std::move(calls), std::move(results));
  co_return finished;
}

}  // namespace quorvane::session::pipeline
