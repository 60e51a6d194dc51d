// Recording a compaction and the compact hooks.
#include "session/compact.hpp"

#include "context/text.hpp"
#include "core/event.hpp"
#include "log/log.hpp"
#include "session/live_session.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::session::compact {

namespace {

constexpr const char* kLogTarget = "quorvane_session::compact";

// Fills the fields that both hook events share. The token counts and the summary stay at their
// defaults here, so a pre-compaction hook gets none; dispatch_post_compact sets them on the
// returned input.
CompactHookInput hook_input(const Session& session, std::uint64_t message_count, CompactTrigger trigger) {
  CompactHookInput input;
  input.context.session_id = session.id();
  input.context.working_dir = session.working_dir();
  input.context.model = session.model_id();
  input.message_count = message_count;
  input.trigger = std::string(trigger_text(trigger));
  return input;
}

}  // namespace

support::Awaitable<std::expected<PersistedCompaction, SessionError>> persist_compaction(PersistRequest request) {
  auto session = request.session;
  // `request` is taken by value and lives in the coroutine frame, so this reference stays usable
  // after each suspension below. The local `session` pointer likewise keeps the session alive
  // until the coroutine ends.
  const auto& result = request.result;
  const std::string& id = session->id();

  // All three payloads are built before the first append. The summary and transcript path are
  // copied rather than moved because the continuation record below needs them again.
  core::payload::CompactBoundaryCreated boundary;
  boundary.trigger = request.trigger;
  boundary.pre_tokens = result.pre_tokens;
  boundary.post_tokens = result.post_tokens;
  boundary.summary = result.summary;
  boundary.transcript_path = result.transcript_path;
  boundary.continued_session_id = id;
  boundary.base_event_seq = request.base_event_seq;
  boundary.strategy = request.strategy;

  core::payload::SystemPromptConfigured prompt;
  prompt.text = request.system_prompt;
  prompt.fingerprint = request.fingerprint;
  // An extra prompt of whitespace only is stored as absent, not as an empty string: "  " leaves
  // the field unset, while " be brief " is stored as "be brief".
  if (request.extra_system_prompt) {
    auto trimmed = context::trim(*request.extra_system_prompt);
    if (!trimmed.empty()) prompt.extra_system_prompt = std::string(trimmed);
  }

  // The parent is the session itself: this id equals the boundary's `continued_session_id`, so the
  // conversation goes on under the same id. The parent cursor is the base sequence number in
  // decimal, for example 42 becomes "42".
  core::payload::SessionContinuedFromCompaction continued;
  continued.parent_session_id = id;
  continued.parent_cursor = std::to_string(request.base_event_seq);
  continued.summary = result.summary;
  continued.transcript_path = result.transcript_path;
  continued.context_messages = result.summary_messages;
  continued.retained_messages = result.kept_messages;

  PersistedCompaction persisted;
  persisted.base_event_seq = request.base_event_seq;
  persisted.messages_removed = result.messages_removed;

  // Each append is awaited before the next one starts, which fixes the log order as boundary,
  // prompt, continuation. If the second append fails, the boundary is already stored and the
  // function returns before the cache and snapshot steps.
  auto first_op = session->append_event(core::Event::create(id, std::nullopt, std::move(boundary)));
  auto first = co_await std::move(first_op);
  if (!first) co_return std::unexpected(std::move(first.error()));
  persisted.events.push_back(std::move(*first));
  auto second_op = session->append_event(core::Event::create(id, std::nullopt, std::move(prompt)));
  auto second = co_await std::move(second_op);
  if (!second) co_return std::unexpected(std::move(second.error()));
  persisted.events.push_back(std::move(*second));
  auto third_op = session->append_event(core::Event::create(id, std::nullopt, std::move(continued)));
  auto third = co_await std::move(third_op);
  if (!third) co_return std::unexpected(std::move(third.error()));
  persisted.events.push_back(std::move(*third));

  // Reached only when all three appends succeeded; after a failed append the cached prompt is left
  // as it was.
  session->set_cached_system_prompt(std::nullopt);

  // The records alone rebuild the compacted session; the snapshot only speeds up the next
  // load, so its failure must not undo a compaction that is already in the log.
  auto cursor = co_await session->cursor();
  // The cursor read has three results: an error is logged, an empty cursor skips the snapshot
  // silently, and a present one is passed on. Hence the double dereference, first through the
  // expected and then through the optional.
  if (!cursor) {
    log::warn(kLogTarget, "compaction recorded but its projection snapshot was not saved",
              {{"session_id", id}, {"error", cursor.error().to_string()}});
  } else if (*cursor) {
    auto saved = co_await session->repository()->save_snapshot(id, **cursor);
    if (!saved) {
      log::warn(kLogTarget, "compaction recorded but its projection snapshot was not saved",
                {{"session_id", id}, {"error", SessionError::storage(saved.error()).to_string()}});
    }
  }
  co_return persisted;
}

support::Awaitable<std::expected<std::vector<std::string>, core::ExtensionError>> collect_compact_contributions(
    std::shared_ptr<Session> session, std::uint64_t message_count, CompactTrigger trigger) {
  std::vector<std::string> texts;
  // A session without a hook dispatcher counts as success with no instructions, not as an error.
  if (!session->hooks()) co_return texts;
  auto input = hook_input(*session, message_count, trigger);
  auto dispatching = session->hooks()->dispatch_compact_hooks(CompactHookEvent::PreCompact, std::move(input));
  auto outcome = co_await std::move(dispatching);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (auto* blocked = std::get_if<CompactHookOutcome::Blocked>(&outcome->value)) {
    co_return std::unexpected(core::ExtensionError::blocked(blocked->reason));
  }
  // An outcome that is neither blocked nor a list of contributions falls through and gives an
  // empty list.
  if (auto* given = std::get_if<CompactHookOutcome::Contributions>(&outcome->value)) {
    for (const auto& text : given->texts) {
      auto trimmed = context::trim(text);
      if (!trimmed.empty()) texts.emplace_back(trimmed);
    }
  }
  co_return texts;
}

// `result` is a copy owned by this coroutine, so its summary can be moved into the hook input
// without emptying the one the caller still has to record.
support::Awaitable<std::expected<void, core::ExtensionError>> dispatch_post_compact(
    std::shared_ptr<Session> session, std::uint64_t message_count, CompactTrigger trigger,
    context::compaction::CompactResult result) {
  if (!session->hooks()) co_return std::expected<void, core::ExtensionError>{};
  auto input = hook_input(*session, message_count, trigger);
  input.pre_tokens = result.pre_tokens;
  input.post_tokens = result.post_tokens;
  input.summary = std::move(result.summary);
  auto dispatching = session->hooks()->dispatch_compact_hooks(CompactHookEvent::PostCompact, std::move(input));
  auto outcome = co_await std::move(dispatching);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::expected<void, core::ExtensionError>{};
}

// Copies the context messages first, then the step messages, and leaves the request untouched, so
// auto_compact can call it a second time for its fallback. The reserved size is an upper bound: 3
// context messages with one system message among them plus 4 others reserve 7 and return 6.
std::vector<LlmMessage> collect_conversation_messages(const StepRequestContext& request) {
  std::vector<LlmMessage> joined;
  joined.reserve(request.context_messages.size() + request.messages.size());
  for (const auto& m : request.context_messages)
    if (m.role != core::llm::LlmRole::System) joined.push_back(m);
  for (const auto& m : request.messages)
    if (m.role != core::llm::LlmRole::System) joined.push_back(m);
  return joined;
}

}  // namespace quorvane::session::compact
