// Manual compaction of one session on request: refused while the session runs a turn (or
// another recap or compaction); otherwise the conversation is summarised by the main model,
// the compaction is stored, and clients see its progress and the refreshed session. The
// model work runs in the background so that the actor keeps serving other commands.
#include <fmt/format.h>

#include "ai/live_config/live_config.hpp"
#include "context/compaction/llm_compact.hpp"
#include "core/llm/prepare.hpp"
#include "log/log.hpp"
#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/api/snapshot_view.hpp"
#include "server/session_manager.hpp"
#include "server/turn_scheduler.hpp"
#include "session/compact.hpp"
#include "session/post_compact.hpp"
#include "session/session_setup.hpp"
#include "support/text.hpp"

namespace quorvane::server::handler {
namespace {

namespace cc = context::compaction;
// Runs a manual compaction in three layers. The entry point, on the actor's side, refuses or
// claims the session's busy mark without awaiting, then hands back a coroutine for the slow part.
// That coroutine loads the session and brackets the work with a started event and one closing
// event: completed, skipped or failed. The innermost layer reads the conversation, saves a
// transcript, has the model summarise it, restores context into the result, runs the hooks and
// only then persists. Each step feeds the next, so their order matters.
constexpr std::string_view kTrigger = "manual_command";
constexpr std::string_view kCompactTarget = "quorvane_server::handler::compact";

// Carries by value all that the background coroutine needs, so the work never touches the actor's
// own state. An absent `keep_recent_turns` means the request named no count.
struct CompactJob {
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<ai::RuntimeHandle> live_config;
  std::shared_ptr<ServerEventBus> bus;
  std::string session_id;
  std::optional<std::uint64_t> keep_recent_turns;
};

// Steps from the read model on: the outcome, or the failure to report as
// `compaction_failed`.
support::Awaitable<HandlerResult<CompactOutcome>> compact_session(CompactJob job, SessionPtr session) {
  auto reading = session->read_model();
  auto model = co_await std::move(reading);
  if (!model) {
    co_return std::unexpected(handler_error<HandlerError::Session>(session::SessionError::storage(model.error())));
  }
  // Discovery runs only when the session has no tool definitions yet, and comes before the
  // extension contributions are collected.
  if (session->tools()->definitions().empty()) {
    auto discovering = session::discover_tools(session, model->working_dir);
    co_await std::move(discovering);
  }
  // This one list feeds the transcript, the summariser and the context restore, and its size goes
  // to both extension calls, so all of them see the same conversation even if the session changes
  // meanwhile.
  std::vector<core::llm::LlmMessage> messages = core::llm::prepare_messages(*model);

  // The full conversation is saved before the model is called, because the value this save returns
  // is passed to the summariser as the transcript path. A failed save ends the compaction here.
  storage::CompactSnapshotRequest transcript;
  transcript.trigger = std::string(kTrigger);
  transcript.model_id = model->model_id;
  transcript.working_dir = model->working_dir;
  transcript.messages = messages;
  auto saving = session->repository()->save_compact_snapshot(job.session_id, std::move(transcript));
  auto saved = co_await std::move(saving);
  if (!saved) {
    co_return std::unexpected(handler_error<HandlerError::Session>(session::SessionError::storage(saved.error())));
  }

  auto provider = job.live_config->main_llm();
  auto gathering = session::compact::collect_compact_contributions(session, messages.size(),
                                                                   session::CompactTrigger::ManualCommand);
  auto contributions = co_await std::move(gathering);
  if (!contributions) co_return std::unexpected(handler_error<HandlerError::Extension>(std::move(contributions.error())));

  // The position in the event log is taken before the model call and handed to persistence as
  // `base_event_seq`, so it marks where the log stood before the summary was made, not after.
  auto reading_cursor = session->cursor();
  auto cursor = co_await std::move(reading_cursor);
  if (!cursor) co_return std::unexpected(handler_error<HandlerError::Session>(std::move(cursor.error())));
  auto base_seq = session::parse_cursor(*cursor);
  if (!base_seq) co_return std::unexpected(handler_error<HandlerError::Session>(std::move(base_seq.error())));

  auto settings = job.live_config->current_config();
  const auto& compaction = job.live_config->compaction();
  cc::CompactRequest run;
  // The request's count may be absent; the configured count travels separately in `run.settings`,
  // so both reach the compactor.
  run.keep_recent_turns = job.keep_recent_turns;
  run.enabled = true;
  run.use_llm = true;
  run.messages = messages;
  run.extras.instructions = *contributions;
  run.extras.transcript_path = *saved;
  run.settings.keep_recent_turns = compaction.compact_keep_recent_turns;
  run.settings.max_output_tokens = compaction.compact_max_output_tokens;
  run.settings.max_retry_attempts = compaction.compact_max_retry_attempts;
  run.custom_instructions = *contributions;
  run.model = cc::provider_compact_client(provider);
  run.system_prompt = model->system_prompt;
  auto compacting = cc::llm_compact(std::move(run));
  cc::CompactOutcome outcome = co_await std::move(compacting);
  // Any outcome other than `Compacted` counts as a success with a reason, not as an error. Nothing
  // is persisted as a compaction then, though the transcript has already been saved.
  auto* compacted = std::get_if<cc::CompactOutcome::Compacted>(&outcome.value);
  if (!compacted) co_return CompactOutcome{CompactOutcome::Skipped{"Nothing to compact"}};

  auto restore = session::post_compact::restore_request(*settings);
  restore.messages = messages;
  restore.working_dir = model->working_dir;
  restore.session_id = job.session_id;
  restore.project_data_dir = session->project_data_dir();
  restore.system_prompt = model->system_prompt;
  // Takes the result by pointer to work on it in place, so it must finish before the hooks and the
  // persist request read that result.
  auto restoring = session::post_compact::restore_context(std::move(restore), &compacted->result);
  co_await std::move(restoring);

  auto hooking = session::compact::dispatch_post_compact(session, messages.size(),
                                                         session::CompactTrigger::ManualCommand, compacted->result);
  auto hooked = co_await std::move(hooking);
  // A failing hook stops the job before the compaction is stored.
  if (!hooked) co_return std::unexpected(handler_error<HandlerError::Extension>(std::move(hooked.error())));

  // The prompt is optional in the read model, but the persist request dereferences it twice below,
  // for the text and for its fingerprint.
  if (!model->system_prompt) {
    co_return std::unexpected(
        handler_error<HandlerError::InvalidRequest>("Cannot compact session without system prompt"));
  }
  session::compact::PersistRequest persist;
  persist.strategy = core::CompactManual{job.keep_recent_turns};
  persist.session = session;
  persist.result = compacted->result;
  persist.trigger = std::string(kTrigger);
  persist.system_prompt = *model->system_prompt;
  persist.fingerprint = support::fnv1a_fingerprint(*model->system_prompt);
  persist.extra_system_prompt = model->extra_system_prompt;
  persist.base_event_seq = *base_seq;
  // This count reaches the client twice: 12 removed messages give `Completed{12}` as the reply and
  // `CompactionCompleted{12}` as the event.
  std::uint64_t removed = compacted->result.messages_removed;
  auto persisting = session::compact::persist_compaction(std::move(persist));
  auto persisted = co_await std::move(persisting);
  if (!persisted) {
    co_return std::unexpected(handler_error<HandlerError::InvalidRequest>(persisted.error().to_string()));
  }

  // The first read model predates the compaction, so the session is read again to give clients the
  // refreshed view.
  auto rereading = session->read_model();
  auto current = co_await std::move(rereading);
  if (!current) {
    co_return std::unexpected(handler_error<HandlerError::Session>(session::SessionError::storage(current.error())));
  }
  job.bus->client_fanout()->publish(
      core::ServerMessage{core::SessionResumedPayload{job.session_id, session_snapshot_view(*current)}});
  co_return CompactOutcome{CompactOutcome::Completed{removed}};
}

// `guard` is not used in the body but must stay a by-value parameter: it lives in the coroutine's
// frame and clears the busy mark on every way out, including early returns.
support::Awaitable<HandlerResult<CompactOutcome>> run_compaction(CompactJob job, BusyGuard guard) {
  auto loading = job.manager->get_or_load(job.session_id);
  auto loaded = co_await std::move(loading);
  // A session that cannot be loaded has nothing to publish on, so this failure reaches the caller
  // only through the result, with no started event.
  if (!loaded) co_return std::unexpected(handler_error<HandlerError::SessionManager>(std::move(loaded.error())));
  SessionPtr session = *loaded;
  session->publish_transient(core::payload::CompactionStarted{}, std::nullopt);
  // `job` is copied rather than moved because its session id is still needed for the log line
  // below.
  auto running = compact_session(job, session);
  HandlerResult<CompactOutcome> result = co_await std::move(running);
  if (!result) {
    log::warn(kCompactTarget, "manual compaction failed", {{"session_id", job.session_id}, {"error", result.error().to_string()}});
    session->publish_transient(core::payload::CompactionFailed{result.error().to_string()}, std::nullopt);
  } else if (auto* completed = std::get_if<CompactOutcome::Completed>(&result->value)) {
    session->publish_transient(core::payload::CompactionCompleted{completed->messages_removed}, std::nullopt);
  } else {
    session->publish_transient(core::payload::CompactionSkipped{std::get<CompactOutcome::Skipped>(result->value).reason},
                               std::nullopt);
  }
  co_return std::move(result);
}

}  // namespace

// Not a coroutine: both checks and the claim run without a suspension between them. Refusals come
// back through `now` after an error with code 40900 is published; accepted work comes back through
// `later`.
Handled<CompactOutcome> run_manual_compact(std::shared_ptr<CommandActor> actor, std::string session_id,
                                           std::optional<std::uint64_t> keep_recent_turns) {
  if (actor->core.scheduler->has_active_turn(session_id)) {
    actor->publish_error(40900, "Cannot compact while a turn is running");
    return Handled<CompactOutcome>::now(std::unexpected(handler_error<HandlerError::CompactWhileRunning>()));
  }
  // The mark is shared with recaps, so a running recap refuses a compaction just as another
  // compaction does.
  if (!actor->background->try_enter(session_id, BackgroundWork::Kind::Compaction)) {
    std::string text = fmt::format("session busy: {}", session_id);
    actor->publish_error(40900, text);
    return Handled<CompactOutcome>::now(std::unexpected(handler_error<HandlerError::InvalidRequest>(std::move(text))));
  }
  // Built only after `try_enter` succeeded; a guard made for a refused request would clear the
  // mark of the task that holds it. It also copies the id before the next statement moves it away.
  BusyGuard guard(actor->background, session_id);
  CompactJob job{actor->core.session_manager, actor->core.live_config, actor->bus, std::move(session_id),
                 keep_recent_turns};
  // Moving the guard into the coroutine keeps the session busy after this function returns, until
  // the background work ends.
  return Handled<CompactOutcome>::later(run_compaction(std::move(job), std::move(guard)));
}

}  // namespace quorvane::server::handler
