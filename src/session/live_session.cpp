// The live session object's operations, the circuit breaker and the trigger texts.
#include "session/live_session.hpp"

#include <limits>

namespace quorvane::session {

std::string_view trigger_text(CompactTrigger trigger) {
  switch (trigger) {
    case CompactTrigger::AutoThreshold: return core::kTriggerAutoThreshold;
    case CompactTrigger::ManualCommand: return core::kTriggerManualCommand;
    case CompactTrigger::ReactivePromptTooLong: return core::kTriggerReactivePromptTooLong;
  }
  return core::kTriggerAutoThreshold;
}

std::string_view trigger_debug_name(CompactTrigger trigger) {
  switch (trigger) {
    case CompactTrigger::AutoThreshold: return "AutoThreshold";
    case CompactTrigger::ManualCommand: return "ManualCommand";
    case CompactTrigger::ReactivePromptTooLong: return "ReactivePromptTooLong";
  }
  return "AutoThreshold";
}

std::string_view tool_source_text(ToolSourceKind kind) {
  switch (kind) {
    case ToolSourceKind::Builtin: return "builtin";
    case ToolSourceKind::Bundled: return "bundled";
    case ToolSourceKind::Extension: return "extension";
    case ToolSourceKind::Sdk: return "sdk";
  }
  return "builtin";
}

void CompactCircuitBreaker::record_failure(Clock::time_point now) {
  if (consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures;
  if (std::holds_alternative<HalfOpen>(state) || consecutive_failures >= failure_threshold) {
    state = Open{now + cooldown};
    probe_in_flight = false;
  }
}

void CompactCircuitBreaker::trip_open(Clock::time_point now) {
  consecutive_failures = 0;
  state = Open{now + cooldown};
  probe_in_flight = false;
}

Session::Session(SessionParts parts) : parts_(std::move(parts)) {
  if (parts_.settings) {
    breaker_.failure_threshold = parts_.settings->compact_circuit_breaker_threshold;
    breaker_.cooldown = std::chrono::seconds(parts_.settings->compact_circuit_breaker_cooldown_secs);
  } else {
    parts_.settings = std::make_shared<const core::config::RuntimeConfig>();
  }
}

std::optional<CachedSystemPrompt> Session::cached_system_prompt() const {
  std::lock_guard lock(prompt_mutex_);
  return cached_prompt_;
}

void Session::set_cached_system_prompt(std::optional<CachedSystemPrompt> prompt) {
  std::lock_guard lock(prompt_mutex_);
  cached_prompt_ = std::move(prompt);
}

void Session::publish_transient(core::EventPayload payload, std::optional<std::string> turn_id) {
  fanout_.publish(core::Event::create(parts_.id, std::move(turn_id), std::move(payload)));
}

support::Awaitable<std::expected<core::Event, SessionError>> Session::append_event(core::Event event) {
  auto stored = co_await parts_.repository->append_event(std::move(event));
  if (!stored) co_return std::unexpected(SessionError::storage(std::move(stored.error())));
  fanout_.publish(*stored);
  co_return std::move(*stored);
}

support::Awaitable<std::expected<std::optional<std::string>, SessionError>> Session::cursor() {
  auto cursor = co_await parts_.repository->latest_cursor(parts_.id);
  if (!cursor) co_return std::unexpected(SessionError::storage(std::move(cursor.error())));
  co_return std::move(*cursor);
}

support::Awaitable<std::expected<storage::SessionReadModel, core::StorageError>> Session::read_model() {
  auto model = co_await parts_.repository->load_read_model(parts_.id);
  co_return model;
}

support::Awaitable<std::expected<void, core::StorageError>> refresh_cached_read_model(std::shared_ptr<Session> session,
                                                                                      TurnPublishContext* publish) {
  auto model = co_await session->read_model();
  if (!model) co_return std::unexpected(std::move(model.error()));
  auto guard = co_await publish->lock.lock();
  publish->cached_read_model = std::move(*model);
  co_return std::expected<void, core::StorageError>{};
}

}  // namespace quorvane::session
