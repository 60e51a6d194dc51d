// The live session object. A `Session` is what a session is while it is open: its id, the
// shared repository, the live state that exists only while the process runs (the tools it
// offers, the model it talks to, pending approvals and questions, the compaction circuit
// breaker, the prompt cache), the live configuration holder and the extension hooks. Every
// event of the session is written through it: `append_payload` stores the event and only
// then hands the stored copy to the session's live subscribers; `publish_transient` reaches
// subscribers without storing anything.
//
// The session also keeps a shared read model, folded from every event it stores, so that a
// running turn reads the conversation without copying it: `shared_read_model` hands out a
// reference, and an append copies the model only while someone still holds an older one.
// When the sequence numbers show that another writer appended, the model is reloaded.
//
//   auto session = co_await Session::create(repo, new_live_state(main, small, "m"), runtime, hooks, "s1", ...);
//   auto stored = co_await (*session)->append_payload(payload::TurnStarted{}, "t1");
#pragma once

#include "support/async/oneshot.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/config/resolve.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/llm/message.hpp"
#include "core/payload_tool.hpp"
#include "session/compact_hooks.hpp"
#include "session/compact_tools.hpp"
#include "session/extension_hooks.hpp"
#include "session/pipeline/approval_memory.hpp"
#include "session/session_error.hpp"
#include "session/streaming_text.hpp"
#include "session/tool_map.hpp"
#include "storage/read_model.hpp"
#include "storage/session_repository.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/event_fanout.hpp"

namespace quorvane::ai {
class LlmProvider;
class RuntimeHandle;
}  // namespace quorvane::ai

namespace quorvane::session {

using core::llm::LlmMessage;

/// A shared, read-only view of a session's read model.
using SharedReadModel = std::shared_ptr<const storage::SessionReadModel>;

/// Guards automatic compaction against repeated failures: closed, open until an instant, or
/// half-open with one probe let through.
struct CompactCircuitBreaker {
  using Clock = std::chrono::steady_clock;
  /// Compactions are allowed.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  /// Compactions are refused until `until`.
  struct Open {
    Clock::time_point until;
    bool operator==(const Open&) const = default;
  };
  /// The cool-down has passed and one probe was let through.
  struct HalfOpen {
    bool operator==(const HalfOpen&) const = default;
  };

  Clock::duration cooldown = std::chrono::seconds(60);
  std::variant<Closed, Open, HalfOpen> state = Closed{};
  std::uint32_t consecutive_failures = 0;
  std::uint32_t failure_threshold = 3;
  bool probe_in_flight = false;

  /// Sets the threshold (0 acts as 1) and the cool-down; state and count stay.
  void configure(std::uint32_t threshold, std::uint64_t cooldown_secs);
  /// Whether an automatic compaction may be attempted now; the first check at or after the
  /// open instant lets one probe through.
  bool allow_compaction(Clock::time_point now = Clock::now());
  /// Counts one failure (saturating); opens when half-open or at the threshold.
  void record_failure(Clock::time_point now = Clock::now());
  /// Resets the count and opens for one cool-down.
  void trip_open(Clock::time_point now = Clock::now());
  /// Ends a probe whose outcome was reported neither way (its compaction was not recorded),
  /// so that later checks are not refused for good.
  void end_probe();

  /// `now + cooldown`, clamped to the latest representable instant.
  Clock::time_point open_until(Clock::time_point now) const;
};

/// The system prompt a session built last and the fingerprint it was built for.
struct CachedSystemPrompt {
  std::string text;
  std::string fingerprint;
};

/// The model a session talks to.
struct ModelBinding {
  std::string model_id;
  std::shared_ptr<ai::LlmProvider> main;
  std::shared_ptr<ai::LlmProvider> small;
};

/// The remembered "always" approval answers of a session (the tool pipeline's record).
using pipeline::ApprovalMemory;

/// Answers to a tool-UI question, by question key.
using ToolUiAnswers = std::map<std::string, std::string>;

/// The state of a session that exists only while it is live; every field that changes has
/// its own short-held mutex, never held across a wait or together with another.
struct SessionLiveState {
  std::mutex tools_mutex;
  ToolMap tools = empty_tool_map();

  support::EventFanout<core::Event> events;

  /// The answer the model streams now (the server's live record reads it).
  std::shared_ptr<StreamingText> streaming_text = std::make_shared<StreamingText>();

  std::shared_ptr<ApprovalMemory> approval_memory = std::make_shared<ApprovalMemory>();

  std::mutex model_mutex;
  ModelBinding model;

  std::mutex extra_prompt_mutex;
  std::optional<std::string> extra_system_prompt;

  std::mutex policy_mutex;
  std::optional<core::ChildToolPolicy> tool_policy;

  std::mutex prompt_cache_mutex;
  std::optional<CachedSystemPrompt> prompt_cache;

  std::mutex breaker_mutex;
  CompactCircuitBreaker compact_breaker;

  std::mutex approvals_mutex;
  std::map<std::string, support::OneshotSender<core::ApprovalDecision>> pending_approvals;

  std::mutex tool_ui_mutex;
  std::map<std::string, support::OneshotSender<ToolUiAnswers>> pending_tool_ui;
};

/// A fresh live state: the model binding from the arguments, everything else empty, the
/// breaker closed (threshold 3, cool-down 60 s).
std::shared_ptr<SessionLiveState> new_live_state(std::shared_ptr<ai::LlmProvider> main,
                                                 std::shared_ptr<ai::LlmProvider> small, std::string model_id);

/// Lock-free loads of the live configuration holder's slots: the current configuration, the
/// current main and small provider (a replacement installed meanwhile is seen by the next
/// load). A turn uses the provider copied at its submission instead.
std::shared_ptr<const core::config::RuntimeConfig> current_config(const ai::RuntimeHandle& runtime);
std::shared_ptr<ai::LlmProvider> main_llm(const ai::RuntimeHandle& runtime);
std::shared_ptr<ai::LlmProvider> small_llm(const ai::RuntimeHandle& runtime);

/// What a session is made of.
struct SessionParts {
  std::string id;
  /// The session's working directory (known at creation, or read from the log on load).
  std::string working_dir;
  /// The base under which extensions keep `extension_data/<extension id>`.
  std::optional<std::string> project_data_dir;
  std::shared_ptr<storage::SessionRepository> repository;
  std::shared_ptr<SessionLiveState> live;
  /// The live configuration holder (current configuration, main and small provider).
  std::shared_ptr<ai::RuntimeHandle> runtime;
  /// The extension hooks; null means none are loaded.
  std::shared_ptr<ExtensionHooks> hooks;
};

/// The live session object, shared by reference counting.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(SessionParts parts);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Stores a brand-new session (`session_started` is its first event) and returns its
  /// handle; a given tool policy is copied into the live state.
  static support::Awaitable<std::expected<std::shared_ptr<Session>, SessionError>> create(
      SessionParts parts, std::string model_id, std::optional<std::string> parent_session_id,
      std::optional<core::ChildToolPolicy> tool_policy, std::optional<std::string> source_extension);
  /// `create`, handing back with the handle the `session_started` event as it was stored.
  static support::Awaitable<std::expected<std::pair<std::shared_ptr<Session>, core::Event>, SessionError>>
  create_started(SessionParts parts, std::string model_id, std::optional<std::string> parent_session_id,
                 std::optional<core::ChildToolPolicy> tool_policy, std::optional<std::string> source_extension);
  /// Restores a stored session; seeds the live state's tool policy from the read model when
  /// the live state holds none.
  static support::Awaitable<std::expected<std::shared_ptr<Session>, SessionError>> load(SessionParts parts);

  const std::string& id() const { return parts_.id; }
  const std::string& working_dir() const { return parts_.working_dir; }
  const std::optional<std::string>& project_data_dir() const { return parts_.project_data_dir; }
  const std::shared_ptr<storage::SessionRepository>& repository() const { return parts_.repository; }
  const std::shared_ptr<SessionLiveState>& live() const { return parts_.live; }
  const std::shared_ptr<ai::RuntimeHandle>& runtime() const { return parts_.runtime; }
  /// The extension hooks (never null).
  const std::shared_ptr<ExtensionHooks>& hooks() const { return parts_.hooks; }

  /// The current configuration snapshot.
  std::shared_ptr<const core::config::RuntimeConfig> settings() const;
  /// A copy of the model binding.
  ModelBinding model_binding() const;
  /// The model id of the binding.
  std::string model_id() const;
  /// The main provider of the binding.
  std::shared_ptr<ai::LlmProvider> provider() const;
  /// Replaces the model binding (a model or configuration change).
  void bind_model(ModelBinding binding);

  /// Runs `fn` on the circuit breaker under its lock.
  template <class F>
  decltype(auto) with_breaker(F&& fn) {
    std::lock_guard lock(parts_.live->breaker_mutex);
    return fn(parts_.live->compact_breaker);
  }
  /// A copy of the cached stable prompt part.
  std::optional<CachedSystemPrompt> cached_system_prompt() const;
  /// Replaces (or, with none, empties) the cached stable prompt part.
  void set_cached_system_prompt(std::optional<CachedSystemPrompt> prompt);
  /// A copy of the extra system prompt.
  std::optional<std::string> extra_system_prompt() const;
  /// Replaces the extra system prompt.
  void set_extra_system_prompt(std::optional<std::string> text);

  /// Stores a new shared tool map; turns already running keep theirs.
  void store_tools(ToolMap tools);
  /// The current tool map.
  ToolMap tools() const;
  /// Replaces the child tool policy.
  void set_tool_policy(std::optional<core::ChildToolPolicy> policy);
  /// A copy of the child tool policy.
  std::optional<core::ChildToolPolicy> tool_policy() const;

  /// A new subscriber to the session's live events.
  support::Receiver<core::Event> subscribe() { return parts_.live->events.subscribe(); }
  /// Wraps `payload` in a new event and hands it to live subscribers only; never stores it.
  void publish_transient(core::EventPayload payload, std::optional<std::string> turn_id);
  /// Builds a new event, stores it, publishes the stored copy and returns it; a failed
  /// append publishes nothing.
  support::Awaitable<std::expected<core::Event, core::StorageError>> append_payload(
      core::EventPayload payload, std::optional<std::string> turn_id);
  /// The same for an event the caller built.
  support::Awaitable<std::expected<core::Event, SessionError>> append_event(core::Event event);

  /// The latest sequence number as decimal text, none for a session without events.
  support::Awaitable<std::expected<std::optional<std::string>, SessionError>> cursor();
  /// A copy of the session's current read model, from the repository.
  support::Awaitable<std::expected<storage::SessionReadModel, core::StorageError>> read_model();
  /// The session's storage directory; none when it is not found or the look-up fails.
  support::Awaitable<std::optional<std::string>> locate_storage();

  /// The session's read model, shared. With `verify`, a model that may lag behind storage
  /// (another writer appended) is checked against the stored cursor and reloaded when it
  /// does; `force` always reloads.
  support::Awaitable<std::expected<SharedReadModel, core::StorageError>> shared_read_model(bool verify,
                                                                                              bool force = false);

 private:
  void fold_stored(const core::Event& stored);

  SessionParts parts_;
  mutable std::mutex model_mutex_;
  std::shared_ptr<storage::SessionReadModel> model_;
  bool model_stale_ = true;
  std::optional<std::uint64_t> max_seen_seq_;
};

}  // namespace quorvane::session
