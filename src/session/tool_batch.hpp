// Where the step loop hands a model answer's tool calls to the tool pipeline. The loop
// collects the calls while the answer streams (`ToolCallEntry`, arguments as raw text),
// stores the assistant message, and then makes one `run_step_tool_calls` call per step; the
// pipeline prepares every call (one durable `tool_call_requested` each, before any runs),
// runs the plan, stores one `tool_call_completed` per call in call order, appends every
// result to the turn state's `tool_results`, and gives back the names of the deferred tools
// the results asked to load. Problems of single calls become error results; only failures
// that must end the turn come back as a `TurnError`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/tool_result.hpp"
#include "session/turn_error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::session {

struct TurnContext;     // session/turn_context.hpp
class TurnToolState;    // session/turn_tool_state.hpp
class TurnPublisher;    // session/turn_publish.hpp

/// One tool call of a model answer, as streamed.
struct ToolCallEntry {
  std::string call_id;
  std::string tool_name;
  /// The raw argument text, not parsed.
  std::string arguments;
  bool operator==(const ToolCallEntry&) const = default;
};

/// One step's tool calls and what the pipeline may use while it handles them. The pointed-to
/// records are lent by the step loop for the duration of the call and used by it alone.
struct StepToolCalls {
  /// The turn's context (session, tools, hooks, permissions, cancellation token).
  TurnContext* context = nullptr;
  /// The turn's tool state (duplicate detection, results, deferred-tool activation).
  TurnToolState* state = nullptr;
  /// The turn's publication (durable events, live notices, read model).
  std::shared_ptr<TurnPublisher> publisher;
  /// The calls in the order the model emitted them (never empty).
  std::vector<ToolCallEntry> calls;
  /// The tool definitions the model saw in this step.
  std::shared_ptr<const std::vector<core::ToolDefinition>> exposed;
};

/// The tool pipeline as the step loop calls it.
class ToolCallPipeline {
 public:
  virtual ~ToolCallPipeline() = default;

  /// Prepares and runs one step's calls; yields the deferred tool names to activate, or
  /// the error that ends the turn (`TurnError::Aborted` once the turn's token fired).
  virtual support::Awaitable<std::expected<std::vector<std::string>, TurnError>> run_step_tool_calls(
      StepToolCalls step) = 0;
};

}  // namespace quorvane::session
