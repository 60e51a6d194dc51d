// Automatic compaction inside a turn, and the per-step prompt and cursor helpers.
#include "session/compaction_coordinator.hpp"

#include "context/compaction/llm_compact.hpp"
#include "core/llm/prepare.hpp"
#include "log/log.hpp"
#include "session/compact.hpp"
#include "session/live_session.hpp"
#include "session/post_compact.hpp"
#include "session/turn_context.hpp"
#include "session/turn_publish.hpp"
#include "support/async/runtime.hpp"
#include "support/text.hpp"

namespace quorvane::session::compaction_coordinator {

namespace {

constexpr const char* kLogTarget = "quorvane_session::compaction_coordinator";

namespace cc = context::compaction;

// Counts both lists with their system messages, so the hooks can be told a larger number than the
// compaction receives: 2 context and 5 step messages with one system message among them count as
// 7, while 6 are compacted.
std::uint64_t message_count(const StepRequestContext& request) {
  return request.context_messages.size() + request.messages.size();
}

// Takes its values from the session configuration alone. The request's own `keep_recent_turns` is
// set on the run separately in auto_compact.
cc::CompactSettings compact_settings(const core::config::RuntimeConfig& config) {
  cc::CompactSettings s;
  s.keep_recent_turns = config.compact_keep_recent_turns;
  s.max_output_tokens = config.compact_max_output_tokens;
  s.max_retry_attempts = config.compact_max_retry_attempts;
  return s;
}

}  // namespace

// Lists the deferred tools that are not loaded yet, in tool order and one per line. With deferred
// tools a and b, b already loaded, and a discovery tool c, the text names only a. Without c the
// result is empty, because no tool in the step could discover a.
std::optional<LlmMessage> deferred_tools_reminder(const StepToolContext& tools) {
  std::vector<std::string_view> names;
  bool has_discovery = false;
  for (const auto& tool : tools.tools) {
    if (!tool.extension) continue;
    if (tool.extension->discovery) has_discovery = true;
    // This is tested independently of the discovery part, so a tool carrying both parts counts for
    // both. The names are views into `tools`, which outlives them because the text is built before
    // returning.
    if (tool.extension->deferral && !tools.loaded_deferred.contains(tool.name)) names.push_back(tool.name);
  }
  if (names.empty() || !has_discovery) return std::nullopt;
  std::string text(kDeferredToolsHeader);
  for (auto name : names) text.append(name).append("\n");
  text.append(kDeferredToolsClose);
  return LlmMessage::text(core::llm::LlmRole::System, std::move(text));
}

support::Awaitable<std::vector<std::string>> gather_compact_contributions(std::shared_ptr<Session> session,
                                                                         std::uint64_t message_count,
                                                                         CompactTrigger trigger) {
  auto contribution_collect = compact::collect_compact_contributions(session, message_count, trigger);
  auto texts = co_await std::move(contribution_collect);
  if (!texts) co_return std::vector<std::string>{};
  co_return std::move(*texts);
}

// Runs in a fixed order: pre-compaction hook, model compaction, context restore, post-compaction
// hook, recording, then the read model reload. A compaction that is not applied, or that fails to
// be recorded, still returns a successful outcome, with `compacted` not set to true and messages
// to continue with. The error result comes only from the reload at the end.
support::Awaitable<std::expected<AutoCompactOutcome, core::StorageError>> auto_compact(AutoCompactRequest request) {
  auto session = request.session;
  // The snapshot is held in a local so that the `settings` reference stays valid across the
  // suspensions below.
  auto settings_snapshot = session->settings();
  const auto& settings = *settings_snapshot;
  // The request context, turn context and tool context are dereferenced unconditionally, so the
  // request must supply all three and they must stay alive until this coroutine finishes.
  const StepRequestContext& step = *request.request_context;
  TurnContext& turn = *request.turn_context;

  auto contribution_gather = gather_compact_contributions(session, message_count(step), request.trigger);
  auto contributions = co_await std::move(contribution_gather);
  cc::CompactRequest run;
  run.keep_recent_turns = request.keep_recent_turns;
  // `force` overrides a disabled setting: with `enabled` false and `force` true the run is
  // enabled.
  run.enabled = request.enabled || request.force;
  run.use_llm = request.use_llm;
  // The conversation goes to the compaction and comes back from it when nothing is compacted;
  // a compaction that cannot be stored collects it again from the step (which stays as it is).
  run.messages = compact::collect_conversation_messages(step);
  run.extras.instructions = contributions;
  run.settings = compact_settings(settings);
  run.custom_instructions = contributions;
  run.model = cc::provider_compact_client(session->provider());
  run.system_prompt = turn.system_prompt;
  auto model_compaction = cc::llm_compact(std::move(run));
  auto outcome = co_await std::move(model_compaction);

  AutoCompactOutcome result;
  if (auto* compacted = std::get_if<cc::CompactOutcome::Compacted>(&outcome.value)) {
    // Published only in this branch, so an outcome that is not applied or skipped emits no start
    // event. A start is followed by either the completed or the skipped event, depending on
    // whether the recording succeeds.
    session->publish_transient(core::payload::CompactionStarted{}, request.turn_id);

    // The restore gets a pointer to the compaction result and must finish before the hook and the
    // recording below, since both copy that result.
    auto restore = post_compact::restore_request(settings);
    restore.messages = core::llm::prepare_messages(step.context_messages, step.messages);
    restore.working_dir = session->working_dir();
    restore.session_id = session->id();
    restore.project_data_dir = session->project_data_dir();
    restore.system_prompt = turn.system_prompt;
    restore.tool_delta = request.tool_context->tool_delta;
    auto context_restore = post_compact::restore_context(std::move(restore), &compacted->result);
    co_await std::move(context_restore);

    // The hook is given the message count from before the compaction, the same number the
    // pre-compaction hook got. It runs ahead of the recording, so it also runs for a compaction
    // that then fails to be stored. Its own failure is logged and does not stop the recording.
    auto post_compact_hooks = compact::dispatch_post_compact(session, message_count(step), request.trigger,
                                                          compacted->result);
    auto hooked = co_await std::move(post_compact_hooks);
    if (!hooked) {
      log::warn(kLogTarget, "PostCompact extension dispatch failed", {{"error", hooked.error().to_string()}});
    }

    // The circuit breaker is touched only for threshold-triggered attempts; manual and reactive
    // compactions leave its state alone.
    const bool auto_threshold = request.trigger == CompactTrigger::AutoThreshold;
    if (auto_threshold && compacted->model_unavailable) {
      session->with_breaker([](CompactCircuitBreaker& b) { b.record_failure(); });
    }

    // The result is copied because its removed-message count is read again after the recording.
    // The prompt text and its fingerprint come from the same string, so the stored pair matches.
    compact::PersistRequest persist;
    persist.strategy = request.strategy;
    persist.session = session;
    persist.result = compacted->result;
    persist.trigger = std::string(trigger_text(request.trigger));
    persist.system_prompt = turn.system_prompt;
    persist.fingerprint = support::fnv1a_fingerprint(turn.system_prompt);
    persist.extra_system_prompt = turn.extra_system_prompt;
    persist.base_event_seq = request.base_event_seq;
    auto compaction_persist = compact::persist_compaction(std::move(persist));
    auto recorded = co_await std::move(compaction_persist);
    if (recorded) {
      if (auto_threshold && !compacted->model_unavailable) {
        session->with_breaker([](CompactCircuitBreaker& b) { b.trip_open(); });
      }
      session->publish_transient(core::payload::CompactionCompleted{compacted->result.messages_removed},
                                 request.turn_id);
      result.messages = std::move(compacted->messages);
      result.compacted = true;
    } else {
      // The turn goes on with the uncompacted conversation, collected afresh because the first
      // copy was moved into the run. Some of the three records may already be in the log at this
      // point.
      auto reason = recorded.error().to_string();
      log::warn(kLogTarget, "auto-compact persist skipped", {{"error", reason}});
      // Nothing was reported for this attempt: a probe must not stay in flight for good.
      if (auto_threshold) session->with_breaker([](CompactCircuitBreaker& b) { b.end_probe(); });
      session->publish_transient(core::payload::CompactionSkipped{reason}, request.turn_id);
      log::warn(kLogTarget, "compaction generated but persist skipped; using pre-compact messages",
                {{"trigger", std::string(trigger_debug_name(request.trigger))}});
      result.messages = compact::collect_conversation_messages(step);
    }
  } else if (auto* not_applied = std::get_if<cc::CompactOutcome::NotApplied>(&outcome.value)) {
    // An attempt that changed nothing ends its probe without recording a failure.
    if (request.trigger == CompactTrigger::AutoThreshold && request.enabled) {
      session->with_breaker([](CompactCircuitBreaker& b) { b.end_probe(); });
    }
    result.messages = std::move(not_applied->messages);
  } else {
    if (request.trigger == CompactTrigger::AutoThreshold && request.enabled) {
      session->with_breaker([](CompactCircuitBreaker& b) { b.end_probe(); });
    }
    // Only the skipped alternative is left here. If the outcome gained a fourth alternative,
    // std::get would throw for it, so a new one needs its own branch above.
    result.messages = std::move(std::get<cc::CompactOutcome::Skipped>(outcome.value).messages);
  }

  // Appended last, whatever the outcome was. Collecting the conversation drops system messages, so
  // a reminder of that role from an earlier step does not enter the compaction input and pile up.
  if (auto reminder = deferred_tools_reminder(*request.tool_context)) result.messages.push_back(std::move(*reminder));

  // The cached read model is invalidated first and then read again, so that it reflects the new
  // records. A failure here is returned although the compaction is already recorded, and the
  // messages built above are not handed back.
  if (result.compacted && request.publisher) {
    auto cache_invalidate = request.publisher->invalidate_cached_read_model();
    co_await std::move(cache_invalidate);
    auto read_model_reload = request.publisher->cached_read_model();
    auto reloaded = co_await std::move(read_model_reload);
    if (!reloaded) {
      auto error = std::move(reloaded.error());
      // The caller expects a storage error: one wrapped in the session error is returned as it is,
      // and any other kind becomes an I/O error carrying its text.
      if (auto* storage = std::get_if<SessionError::Storage>(&error.value)) co_return std::unexpected(storage->error);
      co_return std::unexpected(core::StorageError::io(core::IoErrorKind::other, error.to_string()));
    }
  }
  co_return result;
}

// `system_prompt` is read and written after the load suspends, so the caller must keep the string
// alive until this coroutine completes.
support::Awaitable<std::expected<void, core::StorageError>> refresh_system_prompt(std::shared_ptr<Session> session,
                                                                                  std::string session_id,
                                                                                  std::string* system_prompt) {
  auto prompt_load = session->repository()->load_system_prompt(session_id);
  auto stored = co_await std::move(prompt_load);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // With no stored prompt, or an identical one, the caller's string stays as it is and nothing is
  // logged.
  if (*stored && **stored != *system_prompt) {
    log::info(kLogTarget, "system_prompt changed mid-turn, refreshing", {{"session_id", session_id}});
    *system_prompt = std::move(**stored);
  }
  co_return std::expected<void, core::StorageError>{};
}

// A failed cursor read is passed on as the error. An empty cursor is not handled separately here
// but goes to parse_cursor, which decides its result.
support::Awaitable<std::expected<std::uint64_t, SessionError>> current_seq(std::shared_ptr<Session> session) {
  auto cursor = co_await session->cursor();
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  co_return parse_cursor(std::move(*cursor));
}

}  // namespace quorvane::session::compaction_coordinator
