// The live session object's operations, the circuit breaker and the trigger texts.
#include "session/live_session.hpp"

#include <limits>

#include <fmt/format.h>

#include "ai/live_config/live_config.hpp"
#include "log/log.hpp"

namespace quorvane::session {

namespace {
// Keeps a live session's cached state in step with its stored events, and decides when a
// compaction may be tried. An append goes to the repository first, is then folded into the cached
// read model and last published, so a failed append reaches neither model nor subscribers.
// shared_read_model serves that cache and reloads it when it is missing, stale or differs from
// storage. Model binding, prompts, tools and policy sit in the live state behind separate mutexes,
// none held across a co_await. The circuit breaker works apart from this: allow_compaction is
// asked first, and the result is reported afterwards.
constexpr const char* kLogTarget = "quorvane_session::session";
}

std::string_view trigger_text(CompactTrigger trigger) {
  switch (trigger) {
    case CompactTrigger::AutoThreshold: return core::kTriggerAutoThreshold;
    case CompactTrigger::ManualCommand: return core::kTriggerManualCommand;
    case CompactTrigger::ReactivePromptTooLong: return core::kTriggerReactivePromptTooLong;
  }
  // Reached only by a value outside the enumerators. Without a default label in the switch, a
  // compiler can still warn when a new trigger has no case.
  return core::kTriggerAutoThreshold;
}

// Gives the enumerator's own spelling, whereas trigger_text gives the core constants; the two are
// separate vocabularies and not interchangeable.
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

// ---- circuit breaker ----

void CompactCircuitBreaker::configure(std::uint32_t threshold, std::uint64_t cooldown_secs) {
  // Zero is raised to 1, so the strictest setting opens the breaker on the first failure. An Open
  // state that already exists keeps its deadline, since only the settings change here.
  failure_threshold = threshold == 0 ? 1 : threshold;
  // Seconds beyond what the clock can hold are clamped to its largest duration.
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  // The comparison comes before the conversion because turning seconds into finer clock ticks
  // could overflow. With a 64-bit nanosecond clock the limit is 9,223,372,036 seconds, and from
  // there on the largest duration is used.
  cooldown = cooldown_secs >= kMaxSecs ? Clock::duration::max()
                                       : Clock::duration(std::chrono::seconds(static_cast<std::int64_t>(cooldown_secs)));
}

CompactCircuitBreaker::Clock::time_point CompactCircuitBreaker::open_until(Clock::time_point now) const {
  // Compares with the time left on the clock instead of adding first, since the sum could
  // overflow. With the clamped largest cooldown and a `now` after the epoch, the deadline becomes
  // the latest time point.
  if (cooldown > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + cooldown;
}

// This is a query with a side effect: outside Closed, a true answer claims the single probe. The
// caller must then report a result or call end_probe, or later calls in HalfOpen keep getting
// false.
bool CompactCircuitBreaker::allow_compaction(Clock::time_point now) {
  if (std::holds_alternative<Closed>(state)) return true;
  if (const auto* open = std::get_if<Open>(&state)) {
    // The deadline itself counts as expired: with `until` at 100, a call at 99 is refused and a
    // call at 100 becomes the probe.
    if (now < open->until) return false;
    state = HalfOpen{};
    probe_in_flight = true;
    return true;
  }
  // In HalfOpen one probe runs at a time; this point is passed again only after the earlier probe
  // ended without changing the state.
  if (probe_in_flight) return false;
  probe_in_flight = true;
  return true;
}

void CompactCircuitBreaker::record_failure(Clock::time_point now) {
  // The counter stops at its maximum, because wrapping to 0 would put it below the threshold
  // again.
  if (consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures;
  // A failed probe reopens the breaker whatever the count is. From Closed the count decides: with
  // a threshold of 3 and a count of 0, two failures leave it closed and the third opens it.
  if (std::holds_alternative<HalfOpen>(state) || consecutive_failures >= failure_threshold) {
    state = Open{open_until(now)};
  }
  // Whatever the outcome, a reported probe is over.
  probe_in_flight = false;
}

// Opens at once without regard to the threshold and clears the failure count. The way out is the
// same as after counted failures: the cooldown passes, then one probe is admitted.
void CompactCircuitBreaker::trip_open(Clock::time_point now) {
  consecutive_failures = 0;
  state = Open{open_until(now)};
  probe_in_flight = false;
}

// Frees the probe slot without judging the result. State and count stay as they are, so in
// HalfOpen the next allow_compaction call admits a new probe.
void CompactCircuitBreaker::end_probe() { probe_in_flight = false; }

// ---- live state ----

std::shared_ptr<SessionLiveState> new_live_state(std::shared_ptr<ai::LlmProvider> main,
                                                 std::shared_ptr<ai::LlmProvider> small, std::string model_id) {
  auto live = std::make_shared<SessionLiveState>();
  // The binding's fields are ordered id, main, small, unlike this function's parameters. Main and
  // small have the same type, so swapping them would still compile.
  live->model = ModelBinding{std::move(model_id), std::move(main), std::move(small)};
  return live;
}

// Fills in missing live state and hooks, because the accessors dereference `parts_.live` without a
// test. The fallback binding has null providers and an empty model id. The repository gets no such
// default.
Session::Session(SessionParts parts) : parts_(std::move(parts)) {
  if (!parts_.live) parts_.live = new_live_state(nullptr, nullptr, {});
  if (!parts_.hooks) parts_.hooks = std::make_shared<ExtensionHooks>();
}

std::shared_ptr<const core::config::RuntimeConfig> Session::settings() const {
  if (parts_.runtime) {
    if (auto config = parts_.runtime->current_config()) return config;
  }
  // Used when there is no runtime or the runtime has no current configuration, so callers never
  // get null. The static object is built once and shared by all sessions.
  static const auto defaults = std::make_shared<const core::config::RuntimeConfig>();
  return defaults;
}

// Copies id and both providers under one lock, so they belong together. Calling model_id and then
// provider takes the lock twice, and a bind_model in between could mix two bindings.
ModelBinding Session::model_binding() const {
  std::lock_guard lock(parts_.live->model_mutex);
  return parts_.live->model;
}

std::string Session::model_id() const {
  std::lock_guard lock(parts_.live->model_mutex);
  return parts_.live->model.model_id;
}

std::shared_ptr<ai::LlmProvider> Session::provider() const {
  std::lock_guard lock(parts_.live->model_mutex);
  return parts_.live->model.main;
}

void Session::bind_model(ModelBinding binding) {
  // Declared before the lock so that it is destroyed after the lock is released: letting go of the
  // last reference to a provider then doesn't run its destructor under `model_mutex`.
  ModelBinding old;
  std::lock_guard lock(parts_.live->model_mutex);
  old = std::exchange(parts_.live->model, std::move(binding));
}

std::optional<CachedSystemPrompt> Session::cached_system_prompt() const {
  std::lock_guard lock(parts_.live->prompt_cache_mutex);
  return parts_.live->prompt_cache;
}

void Session::set_cached_system_prompt(std::optional<CachedSystemPrompt> prompt) {
  std::lock_guard lock(parts_.live->prompt_cache_mutex);
  parts_.live->prompt_cache = std::move(prompt);
}

std::optional<std::string> Session::extra_system_prompt() const {
  std::lock_guard lock(parts_.live->extra_prompt_mutex);
  return parts_.live->extra_system_prompt;
}

void Session::set_extra_system_prompt(std::optional<std::string> text) {
  std::lock_guard lock(parts_.live->extra_prompt_mutex);
  parts_.live->extra_system_prompt = std::move(text);
}

void Session::store_tools(ToolMap tools) {
  // Null is replaced by the empty map, so a reader of a stored map needs no null test. As in
  // bind_model, the replaced map is released after the mutex.
  if (!tools) tools = empty_tool_map();
  ToolMap old;
  std::lock_guard lock(parts_.live->tools_mutex);
  old = std::exchange(parts_.live->tools, std::move(tools));
}

ToolMap Session::tools() const {
  std::lock_guard lock(parts_.live->tools_mutex);
  return parts_.live->tools;
}

void Session::set_tool_policy(std::optional<core::ChildToolPolicy> policy) {
  std::lock_guard lock(parts_.live->policy_mutex);
  parts_.live->tool_policy = std::move(policy);
}

std::optional<core::ChildToolPolicy> Session::tool_policy() const {
  std::lock_guard lock(parts_.live->policy_mutex);
  return parts_.live->tool_policy;
}

// ---- events ----

void Session::publish_transient(core::EventPayload payload, std::optional<std::string> turn_id) {
  // Goes to current subscribers only. The event is neither stored nor folded, so a read model
  // loaded later doesn't contain it.
  parts_.live->events.publish(core::Event::create(parts_.id, std::move(turn_id), std::move(payload)));
}

void Session::fold_stored(const core::Event& stored) {
  std::lock_guard lock(model_mutex_);
  // Recorded even when no model is cached, because shared_read_model compares a finished load with
  // it to detect appends that the load missed.
  if (stored.seq && (!max_seen_seq_ || *stored.seq > *max_seen_seq_)) max_seen_seq_ = stored.seq;
  if (!model_ || model_stale_) return;
  // A model without events expects sequence number 0, otherwise the next one. With 41 as the
  // latest, 42 is applied, while 44 marks the model stale.
  const std::uint64_t expected = model_->latest_seq ? *model_->latest_seq + 1 : 0;
  if (!stored.seq || *stored.seq != expected) {
    // Another writer appended in between (or appends finished out of order): the fold
    // would miss events, so the next reader reloads.
    model_stale_ = true;
    return;
  }
  if (model_.use_count() > 1) {
    // Someone still reads the older model: copy before changing it.
    model_ = std::make_shared<storage::SessionReadModel>(*model_);
  }
  model_->apply_event(stored);
}

support::Awaitable<std::expected<core::Event, SessionError>> Session::append_event(core::Event event) {
  auto event_append = parts_.repository->append_event(std::move(event));
  auto stored = co_await std::move(event_append);
  if (!stored) co_return std::unexpected(SessionError::storage(std::move(stored.error())));
  // Folding comes before publishing, so a subscriber that reacts by asking for the shared model
  // finds the event applied or the model due for a reload. The stored copy is used because it has
  // the sequence number.
  fold_stored(*stored);
  parts_.live->events.publish(*stored);
  co_return std::move(*stored);
}

// Takes the same path as append_event, but builds the event with this session's id and returns the
// storage error unwrapped.
support::Awaitable<std::expected<core::Event, core::StorageError>> Session::append_payload(
    core::EventPayload payload, std::optional<std::string> turn_id) {
  auto event = core::Event::create(parts_.id, std::move(turn_id), std::move(payload));
  auto event_append = parts_.repository->append_event(std::move(event));
  auto stored = co_await std::move(event_append);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  fold_stored(*stored);
  parts_.live->events.publish(*stored);
  co_return std::move(*stored);
}

support::Awaitable<std::expected<std::optional<std::string>, SessionError>> Session::cursor() {
  auto cursor_read = parts_.repository->latest_cursor(parts_.id);
  auto cursor = co_await std::move(cursor_read);
  if (!cursor) co_return std::unexpected(SessionError::storage(std::move(cursor.error())));
  co_return std::move(*cursor);
}

// Loads from the repository on every call and leaves the cached model alone; shared_read_model is
// the one that can avoid the load.
support::Awaitable<std::expected<storage::SessionReadModel, core::StorageError>> Session::read_model() {
  auto read_model_load = parts_.repository->load_read_model(parts_.id);
  auto model = co_await std::move(read_model_load);
  co_return model;
}

support::Awaitable<std::optional<std::string>> Session::locate_storage() {
  auto session_locate = parts_.repository->locate_session(parts_.id);
  auto where = co_await std::move(session_locate);
  // A failed lookup and a session without a location both become nullopt, so the caller can't tell
  // them apart.
  if (!where || !*where) co_return std::nullopt;
  co_return (*where)->string();
}

// `force` always loads, `verify` first compares the cached model with the stored cursor, and with
// neither a usable cached model is returned without touching storage.
support::Awaitable<std::expected<SharedReadModel, core::StorageError>> Session::shared_read_model(bool verify,
                                                                                                  bool force) {
  bool need_load = force;
  std::optional<std::uint64_t> held_seq;
  {
    std::lock_guard lock(model_mutex_);
    if (!model_ || model_stale_) {
      need_load = true;
    } else {
      held_seq = model_->latest_seq;
    }
    if (!need_load && !verify) co_return SharedReadModel(model_);
  }
  if (!need_load) {
    auto cursor_read = parts_.repository->latest_cursor(parts_.id);
    auto cursor = co_await std::move(cursor_read);
    if (!cursor) co_return std::unexpected(std::move(cursor.error()));
    std::optional<std::uint64_t> stored_seq;
    if (*cursor) {
      auto parsed = parse_cursor(*cursor);
      if (parsed) stored_seq = *parsed;
    }
    // Two empty values match as well, which covers a session without events. If a number is held
    // and the cursor is absent or unreadable, they differ and the model is reloaded.
    if (stored_seq == held_seq) {
      std::lock_guard lock(model_mutex_);
      // Tested again because the mutex was free during the await: an append may have marked the
      // model stale meanwhile, or moved it forward.
      if (model_ && !model_stale_) co_return SharedReadModel(model_);
    }
  }
  auto read_model_load = parts_.repository->load_read_model(parts_.id);
  auto loaded = co_await std::move(read_model_load);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto fresh = std::make_shared<storage::SessionReadModel>(std::move(*loaded));
  std::lock_guard lock(model_mutex_);
  // Another load or an append may have moved the cache on while this load ran. A usable cached
  // model at 12 is kept over a loaded one at 10, but a stale one is replaced whatever its number.
  const bool current_is_newer = model_ && !model_stale_ && model_->latest_seq && fresh->latest_seq &&
                                *model_->latest_seq > *fresh->latest_seq;
  if (!current_is_newer) {
    model_ = fresh;
    // An append that finished while the load ran may be missing from it.
    model_stale_ = max_seen_seq_ && (!fresh->latest_seq || *fresh->latest_seq < *max_seen_seq_);
  }
  co_return SharedReadModel(fresh);
}

// ---- creation and loading ----

support::Awaitable<std::expected<std::shared_ptr<Session>, SessionError>> Session::create(
    SessionParts parts, std::string model_id, std::optional<std::string> parent_session_id,
    std::optional<core::ChildToolPolicy> tool_policy, std::optional<std::string> source_extension) {
  auto creating = create_started(std::move(parts), std::move(model_id), std::move(parent_session_id),
                                 std::move(tool_policy), std::move(source_extension));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return std::move(created->first);
}

support::Awaitable<std::expected<std::pair<std::shared_ptr<Session>, core::Event>, SessionError>>
Session::create_started(SessionParts parts, std::string model_id, std::optional<std::string> parent_session_id,
                        std::optional<core::ChildToolPolicy> tool_policy, std::optional<std::string> source_extension) {
  // `parts` is moved into the session only after storage has accepted it, so a failed creation
  // leaves no Session object behind.
  auto repository = parts.repository;
  auto session_create = repository->create_session(parts.id, parts.working_dir, std::move(model_id),
                                                     std::move(parent_session_id), tool_policy,
                                                     std::move(source_extension));
  auto created = co_await std::move(session_create);
  if (!created) co_return std::unexpected(SessionError::storage(std::move(created.error())));
  auto session = std::make_shared<Session>(std::move(parts));
  if (tool_policy) session->set_tool_policy(std::move(tool_policy));
  // The creation event is returned to the caller without being folded or published here; create
  // drops it and keeps only the session.
  co_return std::pair<std::shared_ptr<Session>, core::Event>(std::move(session), std::move(*created));
}

support::Awaitable<std::expected<std::shared_ptr<Session>, SessionError>> Session::load(SessionParts parts) {
  auto repository = parts.repository;
  auto session_open = repository->open_session(parts.id);
  auto restored = co_await std::move(session_open);
  if (!restored) co_return std::unexpected(SessionError::storage(std::move(restored.error())));
  auto session = std::make_shared<Session>(std::move(parts));
  // Values already in `parts` win over stored ones, including a policy held by a live state that
  // was passed in. The read model is loaded only if the policy or the directory is missing.
  const bool need_model = !session->tool_policy() || session->working_dir().empty();
  if (need_model) {
    auto read_model_load = repository->load_read_model(session->id());
    auto model = co_await std::move(read_model_load);
    if (!model) co_return std::unexpected(SessionError::storage(std::move(model.error())));
    if (session->parts_.working_dir.empty()) session->parts_.working_dir = model->working_dir;
    if (!session->tool_policy() && model->tool_policy) session->set_tool_policy(model->tool_policy);
  }
  co_return session;
}

// Passes a null configuration on as it is, unlike Session::settings, which puts defaults in its
// place.
std::shared_ptr<const core::config::RuntimeConfig> current_config(const ai::RuntimeHandle& runtime) {
  return runtime.current_config();
}

std::shared_ptr<ai::LlmProvider> main_llm(const ai::RuntimeHandle& runtime) { return runtime.main_llm(); }

std::shared_ptr<ai::LlmProvider> small_llm(const ai::RuntimeHandle& runtime) { return runtime.small_llm(); }

}  // namespace quorvane::session
