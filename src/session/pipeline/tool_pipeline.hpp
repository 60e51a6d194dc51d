// The tool call pipeline of one step: everything between the model's tool calls and the
// results the model reads next. `prepare_tool_calls` decides for every call, in order, what
// happens to it (repair, unknown tools, `pre_tool_use` hooks, permission rules and remembered
// answers, same-step duplicates) and stores its `tool_call_requested`; `run_tool_calls` then
// walks the plan: consecutive read-only calls run as one parallel batch, every other call
// alone; approvals are asked and waited for; every result is finished (tool-UI questions,
// `post_tool_use` hooks, large-result persistence) and stored as `tool_call_completed`.
//
// The pipeline reaches the turn only through `ToolStepHost` (event publication, the pending
// approval and question tables, the extension hooks) and the read-only `ToolStepEnv`, so the
// turn engine adapts its own types to it and tests drive it with fakes.
#pragma once

#include "session/pipeline/tool_hooks.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/payload.hpp"
#include "core/payload_tool.hpp"
#include "core/tool_result.hpp"
#include "session/pipeline/tool_registry_fwd.hpp"
#include "session/session_error.hpp"
#include "support/async/awaitable.hpp"
#include "support/async/cancel.hpp"
#include "support/async/oneshot.hpp"
#include "tools/tool.hpp"

namespace quorvane::storage {
class SessionRepository;  // storage/session_repository.hpp
}

namespace quorvane::session {
struct TurnPermissionContext;  // session/pipeline/turn_permissions.hpp
}

namespace quorvane::session::pipeline {

class ToolDeduplicator;  // session/pipeline/deduplicator.hpp

/// How long a call waits for the user's approval or for the answers to a tool-UI question.
inline constexpr std::chrono::seconds kApprovalTimeout{300};
inline constexpr std::chrono::seconds kToolUiTimeout{300};

/// The answers to a tool-UI question, by question key.
using ToolUiAnswers = std::map<std::string, std::string>;

/// Why a step's tool calls could not be carried through; the turn ends with it.
struct PipelineError {
  enum class Kind : std::uint8_t { Aborted, Extension, Session, TaskJoin };
  Kind kind = Kind::Aborted;
  /// `Extension`: the hook's error.
  core::ExtensionError extension;
  /// `Session`: the storage or publication error.
  std::optional<SessionError> session;
  /// `TaskJoin`: how the tool task failed.
  std::string join;

  static PipelineError aborted() { return {}; }
  static PipelineError from_extension(core::ExtensionError e) { return {Kind::Extension, std::move(e), {}, {}}; }
  static PipelineError from_session(SessionError e) { return {Kind::Session, {}, std::move(e), {}}; }
  static PipelineError task_join(std::string text) { return {Kind::TaskJoin, {}, {}, std::move(text)}; }
  /// "turn aborted", "Extension error: {}", the session error's text, "tool task join failed: {}".
  std::string to_string() const;
};

template <class T>
using PipelineResult = support::Awaitable<std::expected<T, PipelineError>>;

/// One tool call as the model's answer brought it.
struct ToolCallEntry {
  std::string call_id;
  std::string tool_name;
  /// The raw argument text accumulated from the stream.
  std::string arguments;
};

/// What the pipeline reads of the turn; built once per step (or turn) by the turn engine.
struct ToolStepEnv {
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  /// The session's storage directory (approval history; hook inputs).
  std::optional<std::filesystem::path> storage_dir;
  /// The turn's tool map.
  ToolMap tools;
  /// The turn's permission context.
  std::shared_ptr<const TurnPermissionContext> permissions;
  /// The turn's cancellation token; every call runs under a child of it.
  support::CancellationToken cancel;
  /// Calls of one parallel batch running at once (0 counts as 1).
  std::uint64_t max_parallel_calls = 5;
  std::chrono::steady_clock::duration approval_timeout = kApprovalTimeout;
  std::chrono::steady_clock::duration tool_ui_timeout = kToolUiTimeout;
  /// The context fields every call's `ToolContext` starts from (session id, working
  /// directory, session directory, session control, artifact reader, read state).
  tools::ToolContext tool_context;
  /// Where large results go (`write_tool_result_artifact` of the session).
  std::shared_ptr<storage::SessionRepository> repository;
};

/// The turn's side of the pipeline.
class ToolStepHost {
 public:
  virtual ~ToolStepHost() = default;
  /// Stores `payload` as an event of the turn and publishes it; waits until it is stored.
  virtual support::Awaitable<std::expected<void, SessionError>> publish_durable(core::EventPayload payload) = 0;
  /// Waits until every event that tools and extensions queued for the turn is stored.
  virtual support::Awaitable<void> flush_turn_events() = 0;
  /// Files the sender that delivers the user's decision for `call_id` (replacing an entry
  /// left for the same id).
  virtual void add_pending_approval(std::string call_id, support::OneshotSender<core::ApprovalDecision> sender) = 0;
  /// Files the sender that delivers the answers to the question of `call_id`.
  virtual void add_pending_tool_ui(std::string call_id, support::OneshotSender<ToolUiAnswers> sender) = 0;
  /// The blocking `pre_tool_use` handlers' answer.
  virtual support::Awaitable<std::expected<PreToolUseOutcome, core::ExtensionError>> pre_tool_use(
      PreToolUseInput input) = 0;
  /// The blocking `post_tool_use` handlers' answer.
  virtual support::Awaitable<std::expected<PostToolUseOutcome, core::ExtensionError>> post_tool_use(
      PostToolUseInput input) = 0;
  /// Tells the `post_tool_use_failure` handlers; their failures are only logged.
  virtual support::Awaitable<void> post_tool_use_failure(PostToolUseFailureInput input) = 0;
};

/// The turn state the pipeline writes: the step's duplicate table and the turn's results.
struct ToolStepState {
  ToolDeduplicator* dedup = nullptr;
  std::vector<core::ToolResult>* tool_results = nullptr;
};

/// What preparation decided for one call.
enum class PlanKind : std::uint8_t { Run, Completed, Duplicate, NeedsApproval };

/// One prepared call of the step.
struct ToolCallPlan {
  PlanKind kind = PlanKind::Run;
  std::string call_id;
  /// The name as the model wrote it.
  std::string tool_name;
  /// The effective arguments (repaired, or as a hook replaced them).
  nlohmann::json arguments;
  /// The model's argument text, while `arguments` is exactly what it reads as (no repair,
  /// no hook rewrite): readers that refuse a key given twice look at it.
  std::optional<std::string> arguments_text;
  /// The call's 0-based position in the step.
  std::uint64_t plan_key = 0;
  /// `Run` of a read-only tool: joins the current parallel batch.
  bool joins_batch = false;
  /// `Completed`: the call's result.
  std::optional<core::ToolResult> result;
  /// `NeedsApproval`: the question, its rule key and who asked.
  std::string prompt;
  std::optional<std::string> rule_key;
  core::ApprovalSource source = core::ApprovalSource::core;
};

/// Prepares every call of the step in order and stores its `tool_call_requested`.
PipelineResult<std::vector<ToolCallPlan>> prepare_tool_calls(std::shared_ptr<ToolStepHost> host,
                                                             std::shared_ptr<const ToolStepEnv> env,
                                                             ToolStepState state, std::vector<ToolCallEntry> calls,
                                                             std::shared_ptr<const std::vector<core::ToolDefinition>> exposed);

/// `plan` judged again by the permission rules and the approval memory, on the files as they
/// are now: a `Run` or a question the rules asked gets the plan they give it now (another
/// call of the step may have made a path the call names lead somewhere else); any other
/// plan is returned as it is.
ToolCallPlan judge_again(const ToolStepEnv& env, ToolCallPlan plan);

/// Carries out the prepared plan; returns the deferred tool names the results announce. Once
/// a call that may change files has run, each later call is judged again before it runs.
PipelineResult<std::vector<std::string>> run_tool_calls(std::shared_ptr<ToolStepHost> host,
                                                        std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                        std::vector<ToolCallPlan> plans,
                                                        std::shared_ptr<const std::vector<core::ToolDefinition>> exposed);

/// Runs one call (under a child of the turn's token); every failure becomes an error result.
support::Awaitable<core::ToolResult> execute_tool(std::shared_ptr<ToolStepHost> host,
                                                  std::shared_ptr<const ToolStepEnv> env, ToolCallPlan call);

/// Runs the batch `plans[first, first + count)` in parallel and finishes its results.
PipelineResult<std::vector<std::string>> run_tool_batch(std::shared_ptr<ToolStepHost> host,
                                                        std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                        std::shared_ptr<const std::vector<ToolCallPlan>> plans,
                                                        std::size_t first, std::size_t count);

/// Finishes the result of a call that did not run in a batch: a tool-UI question of an
/// extension's tool is put to the user and its answers become the result; then post-tool-use
/// handling.
PipelineResult<std::vector<std::string>> ask_tool_ui(std::shared_ptr<ToolStepHost> host,
                                                     std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                     core::ToolResult result, ToolCallPlan plan);

/// Whether a result is a tool-UI question (content a JSON object with "status"
/// "awaiting_user_input").
bool is_tool_ui_question(const core::ToolResult& result);

/// Finishes consecutive calls with their raw results (by plan key): hooks, duplicates,
/// persistence, `tool_call_completed`, `tool_results`. Returns the deferred tool names.
PipelineResult<std::vector<std::string>> run_post_tool_use(std::shared_ptr<ToolStepHost> host,
                                                           std::shared_ptr<const ToolStepEnv> env, ToolStepState state,
                                                           std::vector<ToolCallPlan> calls,
                                                           std::map<std::uint64_t, core::ToolResult> results);

}  // namespace quorvane::session::pipeline
