// The live session object and the turn structures that compaction works with. `Session`
// is what a running session holds in memory: its identity, the shared repository, the
// runtime settings, the main model provider, the compaction circuit breaker, the cached
// system prompt, the live event fan-out and the extension hook dispatcher. The turn
// engine owns one per open session and hands it to the compaction pipeline; the turn
// structures below are the parts of a running turn that compaction reads or replaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/compaction/assemble.hpp"
#include "core/config/resolve.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/llm/message.hpp"
#include "session/session_error.hpp"
#include "storage/read_model.hpp"
#include "storage/session_repository.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/event_fanout.hpp"

namespace quorvane::ai {
class LlmProvider;
}

namespace quorvane::session {

using core::llm::LlmMessage;

/// Why a compaction runs.
enum class CompactTrigger : std::uint8_t { AutoThreshold = 0, ManualCommand = 1, ReactivePromptTooLong = 2 };

/// The stored text: "auto_threshold", "manual_command", "reactive_prompt_too_long".
std::string_view trigger_text(CompactTrigger trigger);
/// The log name: "AutoThreshold", "ManualCommand", "ReactivePromptTooLong".
std::string_view trigger_debug_name(CompactTrigger trigger);

/// Guards compaction against repeated failures: closed, open until an instant, or half-open.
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
  /// One probe compaction is allowed.
  struct HalfOpen {
    bool operator==(const HalfOpen&) const = default;
  };

  Clock::duration cooldown = std::chrono::seconds(60);
  std::variant<Closed, Open, HalfOpen> state = Closed{};
  std::uint32_t consecutive_failures = 0;
  std::uint32_t failure_threshold = 3;
  bool probe_in_flight = false;

  /// Counts one failure (saturating); opens when half-open or at the threshold.
  void record_failure(Clock::time_point now = Clock::now());
  /// Resets the count and opens for one cooldown.
  void trip_open(Clock::time_point now = Clock::now());
};

/// The system prompt a session built last and the fingerprint it was built for.
struct CachedSystemPrompt {
  std::string text;
  std::string fingerprint;
};

/// The input of one compact hook dispatch.
struct CompactHookInput {
  /// "pre_compact" or "post_compact".
  std::string hook;
  std::string session_id;
  std::string working_dir;
  /// The session's model id, the further text extensions see of the session.
  std::string model_id;
  std::uint64_t message_count = 0;
  CompactTrigger trigger = CompactTrigger::AutoThreshold;
  /// Only for "post_compact".
  std::optional<context::compaction::CompactResult> result;
};

/// What the compact hooks answered.
struct CompactHookOutcome {
  /// No hook contributed.
  struct NoContributions {};
  /// A hook refused the compaction.
  struct Blocked {
    std::string reason;
  };
  /// Instruction texts in dispatch order.
  struct Contributions {
    std::vector<std::string> instructions;
  };
  std::variant<NoContributions, Blocked, Contributions> value;
};

/// The extension runner's compact hook dispatch, as the session sees it.
class CompactHookDispatcher {
 public:
  virtual ~CompactHookDispatcher() = default;
  /// Dispatches `input` to the subscribed extensions under the runner's time limit.
  virtual support::Awaitable<std::expected<CompactHookOutcome, core::ExtensionError>> dispatch_compact_hooks(
      CompactHookInput input) = 0;
};

/// What a session is made of; the fields of `Session` that are not locked state.
struct SessionParts {
  std::string id;
  std::string working_dir;
  std::optional<std::string> project_data_dir;
  std::string model_id;
  std::shared_ptr<storage::SessionRepository> repository;
  std::shared_ptr<const core::config::RuntimeConfig> settings;
  std::shared_ptr<ai::LlmProvider> provider;
  /// May be null: no extension hooks run.
  std::shared_ptr<CompactHookDispatcher> hooks;
};

/// The live session object.
class Session {
 public:
  explicit Session(SessionParts parts);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// The session id.
  const std::string& id() const { return parts_.id; }
  /// The working directory.
  const std::string& working_dir() const { return parts_.working_dir; }
  /// The base under which extensions keep `extension_data/<extension id>`.
  const std::optional<std::string>& project_data_dir() const { return parts_.project_data_dir; }
  /// The model id the session was created with.
  const std::string& model_id() const { return parts_.model_id; }
  /// The shared session store.
  const std::shared_ptr<storage::SessionRepository>& repository() const { return parts_.repository; }
  /// The runtime settings snapshot.
  const core::config::RuntimeConfig& settings() const { return *parts_.settings; }
  /// The main model provider.
  const std::shared_ptr<ai::LlmProvider>& provider() const { return parts_.provider; }
  /// The extension hook dispatcher, or null.
  const std::shared_ptr<CompactHookDispatcher>& hooks() const { return parts_.hooks; }

  /// Runs `fn` on the circuit breaker under its lock.
  template <class F>
  decltype(auto) with_breaker(F&& fn) {
    std::lock_guard lock(breaker_mutex_);
    return fn(breaker_);
  }
  /// A copy of the cached system prompt.
  std::optional<CachedSystemPrompt> cached_system_prompt() const;
  /// Replaces the cached system prompt.
  void set_cached_system_prompt(std::optional<CachedSystemPrompt> prompt);

  /// A new subscriber to the session's live events.
  support::Receiver<core::Event> subscribe() { return fanout_.subscribe(); }
  /// Wraps `payload` in a new event and hands it to live subscribers only; never stores it.
  void publish_transient(core::EventPayload payload, std::optional<std::string> turn_id);
  /// Stores `event` through the repository, publishes the stored copy and returns it.
  support::Awaitable<std::expected<core::Event, SessionError>> append_event(core::Event event);
  /// The latest sequence number as decimal text, none for a session without events.
  support::Awaitable<std::expected<std::optional<std::string>, SessionError>> cursor();
  /// The session's current read model.
  support::Awaitable<std::expected<storage::SessionReadModel, core::StorageError>> read_model();

 private:
  SessionParts parts_;
  std::mutex breaker_mutex_;
  CompactCircuitBreaker breaker_;
  mutable std::mutex prompt_mutex_;
  std::optional<CachedSystemPrompt> cached_prompt_;
  support::EventFanout<core::Event> fanout_;
};

/// The parts of a turn's context that compaction reads.
struct TurnContext {
  std::string system_prompt;
  std::optional<std::string> extra_system_prompt;
};

/// The two message lists of one model step, in the order the model sees them.
struct StepRequestContext {
  std::vector<LlmMessage> context_messages;
  std::vector<LlmMessage> messages;
};

/// The extension-contributed part of a tool entry.
struct ToolExtensionPart {
  /// Present for a tool listed by name only until discovered.
  std::optional<std::string> deferral;
  /// Present for a tool that discovers deferred tools.
  std::optional<std::string> discovery;
};

/// One tool of a step.
struct ToolEntry {
  std::string name;
  std::optional<ToolExtensionPart> extension;
};

/// Where a tool in the availability delta comes from.
enum class ToolSourceKind { Builtin, Bundled, Extension, Sdk };
/// "builtin", "bundled", "extension" or "sdk".
std::string_view tool_source_text(ToolSourceKind kind);

/// One tool that became available during the session.
struct ToolDeltaEntry {
  std::string name;
  ToolSourceKind source = ToolSourceKind::Builtin;
};

/// The tools of one step.
struct StepToolContext {
  std::vector<ToolEntry> tools;
  /// Deferred tools already loaded in this turn.
  std::set<std::string> loaded_deferred;
  std::vector<ToolDeltaEntry> tool_delta;
};

/// The turn's cached read model behind its asynchronous lock.
struct TurnPublishContext {
  support::AsyncMutex lock;
  std::optional<storage::SessionReadModel> cached_read_model;
};

/// Loads the read model and replaces the turn's cached copy with it; on error the cache stays.
support::Awaitable<std::expected<void, core::StorageError>> refresh_cached_read_model(std::shared_ptr<Session> session,
                                                                                      TurnPublishContext* publish);

}  // namespace quorvane::session
