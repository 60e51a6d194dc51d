// The tool pipeline as the turn engine's step loop calls it: adapts one step's
// `StepToolCalls` (turn context, turn state, publisher) to the pipeline's host and
// environment, prepares the calls, runs the plan and reports failures as `TurnError`s.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/async/awaitable.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::ai {
class LlmProvider;
}

namespace quorvane::storage {
struct SessionReadModel;
}

namespace quorvane::tools {
class FileReadState;
class SessionControl;
}  // namespace quorvane::tools

namespace quorvane::session {

class Session;
class ToolCallPipeline;  // session/tool_batch.hpp
struct TurnContext;      // session/turn_context.hpp

/// What the scheduler hands `build_turn_context` besides the session.
struct TurnSubmission {
  /// The session's storage directory (`Session::locate_storage`), or none.
  std::optional<std::string> storage_dir;
  /// Whether the session is a child session.
  bool has_parent_session = false;
  /// The turn's cancellation token.
  support::CancellationToken cancel;
  std::shared_ptr<tools::SessionControl> session_control;
  std::shared_ptr<tools::FileReadState> file_read_state;
  /// The session's stored system prompt (the read model's), the turn's starting copy; the
  /// step request keeps it current either way.
  std::optional<std::string> system_prompt;
  /// The main provider for this turn; none takes the session's model binding.
  std::shared_ptr<ai::LlmProvider> provider;
};

/// The context of a turn submitted now: the current configuration, the session's texts and
/// tools, the approval memory reloaded from its file, the turn's permission policies, the
/// child tool policy, the circuit breaker's settings refreshed, and this pipeline.
support::Awaitable<TurnContext> build_turn_context(std::shared_ptr<Session> session, TurnSubmission submission);

/// The turn's run context from what the scheduler has at submission: the read model (its
/// system prompt, empty without one, and whether the session has a parent), the storage
/// directory, the main provider and the turn's token; the rest as `build_turn_context`.
support::Awaitable<TurnContext> load_permission_state(std::shared_ptr<Session> session,
                                                      storage::SessionReadModel read_model,
                                                      std::optional<std::string> storage_dir,
                                                      std::shared_ptr<ai::LlmProvider> provider,
                                                      support::CancellationToken cancel);

/// The pipeline every turn runs its tool calls through.
std::shared_ptr<ToolCallPipeline> make_tool_pipeline();

}  // namespace quorvane::session
