// The turn engine's run of one turn. `run_turn_task` is the task the scheduler spawns per
// turn: it starts the turn's event publication and ingress worker, runs the step loop
// `run_agent_steps`, waits until every queued turn event is stored, settles an aborted turn,
// stores the closing events (`error_occurred` for a failed turn, `turn_completed` always),
// cancels the turn's token and sends a `TurnCompletion` to the scheduler, which keeps a
// `TurnHandle` to wait for it.
//
// Each step of the loop syncs user messages that arrived meanwhile, builds the request,
// streams the answer and either hands its tool calls to the tool pipeline or, when the model
// stopped, decides whether one more step is wanted (continue-after-stop, at most three per
// turn, or pending user input); a prompt that is too long is compacted once per turn.
#pragma once

#include "session/turn_context.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/shared_text.hpp"
#include "core/tool_result.hpp"
#include "session/turn_error.hpp"
#include "storage/read_model.hpp"
#include "support/async/cancel.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace quorvane::session {

class TurnPublisher;

/// The result of a turn that ended normally.
struct TurnSummary {
  core::SharedText assistant_text;
  std::vector<core::ToolResult> tool_results;
  std::string finish_reason;
};

/// What the turn task reports when it ends.
struct TurnCompletion {
  std::expected<TurnSummary, TurnError> result;
  /// Whether an `error_occurred` was published live during the turn.
  bool error_reported = false;
};

/// The turn ended without a completion (its task was dropped or stopped early).
struct TurnDropped {};

/// What the scheduler keeps of a running turn.
struct TurnHandle {
  std::string turn_id;
  support::TaskHandle<void> task;
  support::CancellationToken cancel;
  support::AbortHandle abort;
  support::OneshotReceiver<TurnCompletion> completion;

  /// Waits for the completion (never cancels or aborts the turn).
  static support::Awaitable<std::expected<TurnCompletion, TurnDropped>> wait(TurnHandle handle);
};

/// What the step loop tells its caller beyond its result.
struct StepLoopNotes {
  /// Set once the loop dispatched `turn_end` (successfully or not).
  bool turn_end_dispatched = false;
};

/// The step loop of one turn; `context` and `notes` are lent for the call.
support::Awaitable<std::expected<TurnSummary, TurnError>> run_agent_steps(std::string input, TurnContext* context,
                                                                          std::string turn_id,
                                                                          std::shared_ptr<TurnPublisher> publisher,
                                                                          StepLoopNotes* notes);

/// The turn task; its result travels through `completion`.
support::Awaitable<void> run_turn_task(TurnContext context, std::string input, std::string turn_id,
                                       support::CancellationToken cancel,
                                       support::OneshotSender<TurnCompletion> completion);

/// Spawns the turn task as "turn" on the ambient runtime and returns its handle.
TurnHandle spawn_turn(TurnContext context, std::string input, std::string turn_id);

/// The user messages of `model` that are not compaction messages.
std::uint64_t count_user_messages(const storage::SessionReadModel& model);

}  // namespace quorvane::session
