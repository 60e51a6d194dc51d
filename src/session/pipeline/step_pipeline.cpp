// The step loop's tool pipeline over the live session, the turn's publisher and hooks.
#include "session/pipeline/step_pipeline.hpp"

#include <mutex>

#include "session/live_session.hpp"
#include "session/pipeline/deduplicator.hpp"
#include "session/pipeline/tool_pipeline.hpp"
#include "session/pipeline/tool_registry.hpp"
#include "session/pipeline/turn_permissions.hpp"
#include "session/tool_batch.hpp"
#include "session/turn_context.hpp"
#include "session/turn_error.hpp"
#include "session/turn_publish.hpp"
#include "session/turn_tool_state.hpp"
#include "storage/read_model.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "tools/session_control.hpp"
#include "tools/tool.hpp"

namespace quorvane::session {

namespace {

/// Puts `sender` in the waiting call's slot of `table`; the sender it replaces is dropped
/// once the lock is released.
template <class Mutex, class Table, class Sender>
void put_pending(Mutex& mutex, Table& table, const std::string& call_id, Sender sender) {
  // Declared ahead of the lock because locals are destroyed in reverse order: the mutex is
  // released first, then the old sender goes, so whatever its destruction sets off runs without
  // the table locked.
  Sender stale;
  std::lock_guard lock(mutex);
  // A new id gets an empty slot from the lookup, so a first entry and a repeated id take the same
  // path; for a new id the value moved out is just the empty one.
  auto& slot = table[call_id];
  stale = std::move(slot);
  slot = std::move(sender);
}

/// Reads the session's own persisted tool results for `read`.
class ArtifactReader final : public tools::ToolResultReader {
 public:
  // The session id is fixed here, so a caller of `read_tool_result` chooses only the path and the
  // range, not the session.
  ArtifactReader(std::shared_ptr<storage::SessionRepository> repository, std::string session_id)
      : repository_(std::move(repository)), session_id_(std::move(session_id)) {}

  support::Awaitable<std::expected<tools::ToolResultPage, core::StorageError>> read_tool_result(
      std::string path, std::uint64_t char_offset, std::uint64_t max_chars) override {
    auto reading = repository_->read_tool_result_artifact(session_id_, std::move(path), char_offset, max_chars);
    auto page = co_await std::move(reading);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The page is carried over field by field, with `has_more` and `next_char_offset` exactly as
    // the storage set them; no paging arithmetic happens here.
    tools::ToolResultPage out;
    out.path = std::move(page->path);
    out.content = std::move(page->content);
    out.char_offset = page->char_offset;
    out.returned_chars = page->returned_chars;
    out.total_bytes = page->total_bytes;
    out.has_more = page->has_more;
    out.next_char_offset = page->next_char_offset;
    co_return out;
  }

 private:
  std::shared_ptr<storage::SessionRepository> repository_;
  std::string session_id_;
};

/// The turn's side of the pipeline.
class TurnToolHost final : public pipeline::ToolStepHost {
 public:
  // `context` is used only during construction; the members keep their own copies and shared
  // pointers. The host keeps the slot rather than the sender in it, so each use looks up whichever
  // sender the slot holds at that moment.
  TurnToolHost(const TurnContext& context, std::shared_ptr<TurnPublisher> publisher)
      : session_(context.session),
        publisher_(std::move(publisher)),
        slot_(context.event_sender),
        hooks_(context.hooks),
        cancel_(context.cancel) {}

  support::Awaitable<std::expected<void, SessionError>> publish_durable(core::EventPayload payload) override {
    auto publishing = publisher_->publish_durable(std::move(payload));
    auto stored = co_await std::move(publishing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return std::expected<void, SessionError>{};
  }

  support::Awaitable<void> flush_turn_events() override {
    // Without a slot, or with an empty one, there is no queue to wait for and the flush is
    // finished at once.
    auto sender = slot_ ? slot_->get() : nullptr;
    if (!sender) co_return;
    // The tool's queued events are stored before its result moves on; an aborted turn does
    // not wait for them (the turn task stores what is left before the turn's end).
    auto flushing = sender->flush(cancel_);
    // The return type has no room for a failure, so a flush ended early by `cancel_` looks to the
    // caller like a completed one.
    auto flushed = co_await std::move(flushing);
    (void)flushed;
  }

  // Requires a session whose `live()` is not null. Approvals and tool-UI questions have separate
  // tables and mutexes, so one call id can wait in both without either entry replacing the other.
  void add_pending_approval(std::string call_id, support::OneshotSender<core::ApprovalDecision> sender) override {
    auto& live = *session_->live();
    put_pending(live.approvals_mutex, live.pending_approvals, call_id, std::move(sender));
  }

  void add_pending_tool_ui(std::string call_id, support::OneshotSender<pipeline::ToolUiAnswers> sender) override {
    auto& live = *session_->live();
    put_pending(live.tool_ui_mutex, live.pending_tool_ui, call_id, std::move(sender));
  }

  support::Awaitable<std::expected<pipeline::PreToolUseOutcome, core::ExtensionError>> pre_tool_use(
      pipeline::PreToolUseInput input) override {
    // Overwrites any sender already in the input. It is looked up just before the dispatch, so the
    // handlers get the slot's sender of this moment, or none.
    input.context.event_sender = current_sender();
    auto dispatching = hooks_->dispatch_pre_tool_use(std::move(input));
    auto outcome = co_await std::move(dispatching);
    co_return outcome;
  }

  support::Awaitable<std::expected<pipeline::PostToolUseOutcome, core::ExtensionError>> post_tool_use(
      pipeline::PostToolUseInput input) override {
    input.context.event_sender = current_sender();
    auto dispatching = hooks_->dispatch_post_tool_use(std::move(input));
    auto outcome = co_await std::move(dispatching);
    co_return outcome;
  }

  // Has no error to return, so a failing handler cannot change the outcome of the call that is
  // being reported.
  support::Awaitable<void> post_tool_use_failure(pipeline::PostToolUseFailureInput input) override {
    input.context.event_sender = current_sender();
    auto dispatching = hooks_->dispatch_post_tool_use_failure(std::move(input));
    co_await std::move(dispatching);
  }

 private:
  // Hands out only the `events` half of the slot's sender, enough to queue events; flushing stays
  // with `flush_turn_events`.
  std::optional<support::UnboundedSender<core::EventPayload>> current_sender() const {
    auto sender = slot_ ? slot_->get() : nullptr;
    if (!sender) return std::nullopt;
    return sender->events;
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<TurnPublisher> publisher_;
  std::shared_ptr<EventSenderSlot> slot_;
  std::shared_ptr<ExtensionHooks> hooks_;
  support::CancellationToken cancel_;
};

// Takes the error by value so that the one field belonging to its kind can be moved out; the
// fields of the other kinds are ignored.
TurnError turn_error(pipeline::PipelineError error) {
  using K = pipeline::PipelineError::Kind;
  switch (error.kind) {
    case K::Aborted: return TurnError::aborted();
    case K::Extension: return TurnError::extension(std::move(error.extension));
    // Dereferenced without a check: an error of this kind must carry its `session` value, as
    // `PipelineError::from_session` ensures.
    case K::Session: return TurnError::session(std::move(*error.session));
    case K::TaskJoin: return TurnError::task_join(std::move(error.join));
  }
  // Reached only if `kind` holds a value outside the enumerators; such an error ends the turn as
  // aborted.
  return TurnError::aborted();
}

// Collects the turn's settings into one environment that is const once returned, so the calls of a
// parallel batch can share it. Session id, working directory and storage directory go in twice:
// for the pipeline itself and for the `ToolContext` each call starts from.
std::shared_ptr<const pipeline::ToolStepEnv> step_env(const TurnContext& context,
                                                     const std::shared_ptr<const std::vector<core::ToolDefinition>>& exposed) {
  auto env = std::make_shared<pipeline::ToolStepEnv>();
  env->session_id = context.session_id;
  env->working_dir = context.working_dir;
  env->model_id = context.model_id;
  if (context.storage_dir) env->storage_dir = std::filesystem::path(*context.storage_dir);
  // An empty map stands in for a missing one, so the pipeline sees a turn without tools as having
  // no known tool names rather than a null map.
  env->tools = context.tools ? context.tools : empty_tool_map();
  env->permissions = context.permissions;
  env->cancel = context.cancel;
  env->approval_timeout = context.approval_timeout;
  env->tool_ui_timeout = context.tool_ui_timeout;
  // Without settings the environment keeps its own default of 5 parallel calls.
  if (context.settings) env->max_parallel_calls = context.settings->agent_tool_max_parallel_calls;
  env->repository = context.session ? context.session->repository() : nullptr;
  env->tool_context.session_id = context.session_id;
  env->tool_context.working_dir = context.working_dir;
  env->tool_context.session_dir = context.storage_dir;
  env->tool_context.session_control = context.session_control;
  env->tool_context.file_read_state = context.file_read_state;
  // Tools publish their own events (output, extension events) into the turn's queue; the
  // pipeline flushes it after each call.
  env->tool_context.event_sender = turn_event_sender(context);
  env->tool_context.main_model_id = context.model_id;
  // The models of the configuration in force: the small pair only when it selects a small
  // model of its own (the `agent` tool runs its children on it).
  if (context.settings) {
    const core::config::RuntimeConfig& config = *context.settings;
    if (!config.main_profile.empty()) env->tool_context.main_model_profile = config.main_profile;
    // Profile and model id of the small pair are set together or not at all, so a tool does not
    // find one without the other.
    if (config.small_profile) {
      env->tool_context.small_model_profile = *config.small_profile;
      env->tool_context.small_model_id = config.small.model_id;
    }
  }
  // Outside yolo mode a search leaves out the sensitive files whose key was not approved,
  // as a `read` of them would ask first.
  if (context.permissions && context.permissions->approval_mode != core::config::ApprovalMode::yolo) {
    env->tool_context.search_exclusion =
        pipeline::sensitive_search_exclusion(context.permissions->memory, context.working_dir);
  }
  env->tool_context.available_tools = exposed;
  // Depends on `repository` having been set above. Without a session there is no repository, and
  // the tools get no reader for stored results.
  if (env->repository) env->tool_context.tool_result_reader = std::make_shared<ArtifactReader>(env->repository, context.session_id);
  return env;
}

// Has no fields: what a step needs lives in its own coroutine frame, so one instance can serve one
// step after another.
class StepToolPipeline final : public ToolCallPipeline {
 public:
  support::Awaitable<std::expected<std::vector<std::string>, TurnError>> run_step_tool_calls(
      StepToolCalls step) override {
    // Named and of the parameter types already: converted temporaries inside a co_await
    // expression are not safe with this compiler.
    std::shared_ptr<const pipeline::ToolStepEnv> env = step_env(*step.context, step.exposed);
    std::shared_ptr<pipeline::ToolStepHost> host = std::make_shared<TurnToolHost>(*step.context, step.publisher);
    // Duplicates are recognised within this one step: its table lives for this call, and
    // the finished calls' keys go to the turn state's repetition tracker afterwards.
    pipeline::ToolDeduplicator dedup;
    // Holds plain pointers to the local table and to the turn's results. Preparing and running
    // each get a copy but write to the same two objects, which must outlive both awaits.
    pipeline::ToolStepState state{&dedup, &step.state->tool_results};
    std::vector<pipeline::ToolCallEntry> calls;
    calls.reserve(step.calls.size());
    for (auto& call : step.calls) {
      calls.push_back({std::move(call.call_id), std::move(call.tool_name), std::move(call.arguments)});
    }
    auto preparing = pipeline::prepare_tool_calls(host, env, state, std::move(calls), step.exposed);
    auto plans = co_await std::move(preparing);
    // A failed preparation returns before the signatures are merged, so the turn's repetition
    // tracker is left as it was.
    if (!plans) co_return std::unexpected(turn_error(std::move(plans.error())));
    auto running = pipeline::run_tool_calls(host, env, state, std::move(*plans), std::move(step.exposed));
    auto names = co_await std::move(running);
    auto& signatures = step.state->dedup.step_call_signatures;
    // Merged before the run's result is checked, so an aborted or failed run still counts what it
    // finished. If a step of three calls is aborted after two have recorded their signatures,
    // those two are appended and the error is returned afterwards.
    signatures.insert(signatures.end(), dedup.step_call_signatures.begin(), dedup.step_call_signatures.end());
    if (!names) co_return std::unexpected(turn_error(std::move(names.error())));
    co_return std::move(*names);
  }
};

}  // namespace

std::shared_ptr<ToolCallPipeline> make_tool_pipeline() { return std::make_shared<StepToolPipeline>(); }

support::Awaitable<TurnContext> build_turn_context(std::shared_ptr<Session> session, TurnSubmission submission) {
  TurnContext context;
  auto settings = session->settings();
  // From here on `settings` is not null: a session without a configuration gets the default one,
  // which also becomes `context.settings`. The same snapshot, taken before the await below, serves
  // the permissions, the breaker and the context, so they agree even if the session's
  // configuration changes meanwhile.
  if (!settings) settings = std::make_shared<const core::config::RuntimeConfig>();
  context.session = session;
  context.session_id = session->id();
  context.working_dir = session->working_dir();
  context.model_id = session->model_id();
  context.has_parent_session = submission.has_parent_session;
  context.storage_dir = submission.storage_dir;
  std::optional<std::filesystem::path> base;
  if (submission.storage_dir) base = std::filesystem::path(*submission.storage_dir);
  auto tool_policy = session->tool_policy();
  // Needs a non-null `live()`, whose approval memory is passed on. `base` stays empty when the
  // submission has no storage directory.
  auto building = build_turn_permissions(settings, session->live()->approval_memory, base, tool_policy,
                                         submission.has_parent_session);
  context.permissions = co_await std::move(building);
  session->with_breaker([&](CompactCircuitBreaker& breaker) {
    // The threshold is raised to at least 1: a configured 0 becomes 1, while 3 stays 3. The
    // settings are applied again for each context built, so a changed configuration reaches the
    // breaker with the next turn.
    breaker.configure(std::max<std::uint32_t>(settings->compact_circuit_breaker_threshold, 1),
                      settings->compact_circuit_breaker_cooldown_secs);
  });
  context.tools = session->tools();
  context.hooks = session->hooks();
  context.extra_system_prompt = session->extra_system_prompt();
  // The submission's provider wins; the session's own is asked for only when the submission has
  // none.
  context.provider = submission.provider ? std::move(submission.provider) : session->provider();
  context.system_prompt = submission.system_prompt.value_or(std::string());
  context.settings = settings;
  context.runtime = session->runtime();
  context.tool_pipeline = make_tool_pipeline();
  context.cancel = submission.cancel;
  context.session_control = std::move(submission.session_control);
  context.file_read_state = std::move(submission.file_read_state);
  co_return context;
}

// Builds a complete turn context, not only the permissions. It leaves `session_control` and
// `file_read_state` null, so a caller that needs them must fill them in on the returned context.
support::Awaitable<TurnContext> load_permission_state(std::shared_ptr<Session> session,
                                                      storage::SessionReadModel read_model,
                                                      std::optional<std::string> storage_dir,
                                                      std::shared_ptr<ai::LlmProvider> provider,
                                                      support::CancellationToken cancel) {
  TurnSubmission submission;
  submission.storage_dir = std::move(storage_dir);
  submission.has_parent_session = read_model.parent_session_id.has_value();
  submission.cancel = std::move(cancel);
  submission.system_prompt = read_model.system_prompt.value_or(std::string());
  submission.provider = std::move(provider);
  auto building = build_turn_context(std::move(session), std::move(submission));
  auto context = co_await std::move(building);
  co_return context;
}

}  // namespace quorvane::session
