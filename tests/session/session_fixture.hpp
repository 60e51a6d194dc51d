// Shared fixture of the session tests: a real file repository in a temporary store (with
// switches that make chosen operations fail), a scripted model provider, a scripted compact
// hook dispatcher, and a live session over them.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "core/llm/message.hpp"
#include "session/live_session.hpp"
#include "session/stored_events.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::session::testing {

using core::llm::LlmContent;
using core::llm::LlmRole;

inline LlmMessage user(std::string text) { return LlmMessage::text(LlmRole::User, std::move(text)); }
inline LlmMessage assistant(std::string text) { return LlmMessage::text(LlmRole::Assistant, std::move(text)); }
inline LlmMessage system(std::string text) { return LlmMessage::text(LlmRole::System, std::move(text)); }

/// An assistant message calling `tool` with `arguments`.
inline LlmMessage call(std::string id, std::string tool, nlohmann::json arguments) {
  // The call is the message's sole content, with no text beside it. `result` with the same `id`
  // makes the matching answer.
  LlmMessage m;
  m.role = LlmRole::Assistant;
  m.content.push_back(LlmContent::tool_call(std::move(id), std::move(tool), std::move(arguments)));
  return m;
}
/// The tool message answering call `id` of `tool`.
inline LlmMessage result(std::string id, std::string tool, std::string content, bool is_error = false) {
  // The tool's name goes on the message itself, while the call id and the text go into the
  // content.
  LlmMessage m;
  m.role = LlmRole::Tool;
  m.name = std::move(tool);
  m.content.push_back(LlmContent::tool_result(std::move(id), std::move(content), is_error));
  return m;
}

/// A store that hands every operation to `inner`; test stores override the few they change.
class ForwardingRepository : public storage::SessionRepository {
 public:
  // `inner` must not be null, as every method uses it unchecked. In the initializer the argument
  // is the parameter, which hides the member of the same name.
  explicit ForwardingRepository(std::shared_ptr<storage::SessionRepository> inner) : inner(std::move(inner)) {}
  // Public, so that a test can reach the real store behind a derived one and its changed
  // operations.
  std::shared_ptr<storage::SessionRepository> inner;

  // Like the other forwarders, this is no coroutine: it hands back the awaitable of `inner`
  // itself, so results and errors reach the caller unchanged. A new operation of the interface
  // needs a forwarder here as well.
  storage::StorageResult<core::Event> append_event(core::Event event) override {
    return inner->append_event(std::move(event));
  }
  storage::StorageResult<void> save_snapshot(std::string id, std::string cursor) override {
    return inner->save_snapshot(std::move(id), std::move(cursor));
  }
  storage::StorageResult<std::vector<core::Event>> load_events(std::string id) override {
    return inner->load_events(std::move(id));
  }
  storage::StorageResult<storage::SessionReadModel> load_read_model(std::string id) override {
    return inner->load_read_model(std::move(id));
  }
  storage::StorageResult<std::optional<std::string>> load_system_prompt(std::string id) override {
    return inner->load_system_prompt(std::move(id));
  }
  storage::StorageResult<std::vector<storage::SessionSummary>> list_sessions() override {
    return inner->list_sessions();
  }
  storage::StorageResult<std::optional<std::string>> latest_cursor(std::string id) override {
    return inner->latest_cursor(std::move(id));
  }
  storage::StorageResult<std::vector<core::Event>> read_events_after(std::string id, std::string cursor) override {
    return inner->read_events_after(std::move(id), std::move(cursor));
  }
  storage::StorageResult<std::vector<std::string>> list_session_ids() override { return inner->list_session_ids(); }
  storage::StorageResult<storage::ToolResultArtifactPage> read_tool_result_artifact(std::string id, std::string path,
                                                                                   std::uint64_t offset,
                                                                                   std::uint64_t max) override {
    return inner->read_tool_result_artifact(std::move(id), std::move(path), offset, max);
  }
  storage::StorageResult<std::optional<std::filesystem::path>> locate_session(std::string id) override {
    return inner->locate_session(std::move(id));
  }
  storage::StorageResult<core::Event> create_session(std::string id, std::string working_dir, std::string model_id,
                                                     std::optional<std::string> parent,
                                                     std::optional<core::ChildToolPolicy> policy,
                                                     std::optional<std::string> source) override {
    return inner->create_session(std::move(id), std::move(working_dir), std::move(model_id), std::move(parent),
                                 std::move(policy), std::move(source));
  }
  storage::StorageResult<void> open_session(std::string id) override { return inner->open_session(std::move(id)); }
  storage::StorageResult<void> delete_session(std::string id) override { return inner->delete_session(std::move(id)); }
  storage::StorageResult<void> recycle_session(std::string id) override {
    return inner->recycle_session(std::move(id));
  }
  storage::StorageResult<void> restore_session(std::string id) override {
    return inner->restore_session(std::move(id));
  }
  storage::StorageResult<std::string> save_compact_snapshot(std::string id,
                                                            storage::CompactSnapshotRequest request) override {
    return inner->save_compact_snapshot(std::move(id), std::move(request));
  }
  storage::StorageResult<storage::ToolResultArtifactRef> write_tool_result_artifact(
      std::string id, storage::ToolResultArtifactRequest request) override {
    return inner->write_tool_result_artifact(std::move(id), std::move(request));
  }
  storage::StorageResult<void> sync_events(std::string id) override { return inner->sync_events(std::move(id)); }
};

/// The file repository with failure switches.
class FlakyRepository final : public ForwardingRepository {
 public:
  using ForwardingRepository::ForwardingRepository;
  /// Appends that still succeed before every later one fails (none: never fail).
  std::optional<int> appends_left;
  // Stays in force until a test clears it, unlike the counters. The switches are plain fields
  // without a lock, so set them while no operation is running.
  bool fail_snapshot = false;
  /// Appends that fail before the later ones succeed again.
  int fail_next_appends = 0;
  /// Whether reading the read model fails.
  bool fail_read_model = false;

  // The two counters are checked in this order, and a failure from `fail_next_appends` does not
  // use up `appends_left`. With 1 and 2 set, the first append fails, the next two succeed and all
  // later ones fail. A failure made here returns before `inner` is called, so nothing is written.
  storage::StorageResult<core::Event> append_event(core::Event event) override {
    if (fail_next_appends > 0) {
      --fail_next_appends;
      co_return std::unexpected(core::StorageError::io(core::IoErrorKind::other, "disk full"));
    }
    if (appends_left) {
      // The count stays at 0, so the failure lasts until a test sets a new value or clears the
      // field.
      if (*appends_left == 0) {
        co_return std::unexpected(core::StorageError::io(core::IoErrorKind::other, "disk full"));
      }
      // Counted before the real append runs, so one that fails in `inner` uses up a place too.
      --*appends_left;
    }
    auto event_append = inner->append_event(std::move(event));
    auto stored = co_await std::move(event_append);
    co_return stored;
  }
  storage::StorageResult<void> save_snapshot(std::string id, std::string cursor) override {
    if (fail_snapshot) co_return std::unexpected(core::StorageError::io(core::IoErrorKind::other, "snapshot refused"));
    auto snapshot_save = inner->save_snapshot(std::move(id), std::move(cursor));
    auto saved = co_await std::move(snapshot_save);
    co_return saved;
  }
  // Just the read model is refused; `load_events` still works, so a test can look at the log while
  // this switch is on.
  storage::StorageResult<storage::SessionReadModel> load_read_model(std::string id) override {
    if (fail_read_model) co_return std::unexpected(core::StorageError::io(core::IoErrorKind::other, "read refused"));
    auto read_model_load = inner->load_read_model(std::move(id));
    auto model = co_await std::move(read_model_load);
    co_return model;
  }
};

/// A provider answering each request with the next scripted reply (text, or an error event).
class ScriptedProvider final : public ai::LlmProvider {
 public:
  // Wrapped in a type of its own so that the variant can tell an error message from a reply text,
  // both being strings.
  struct Fail {
    std::string message;
  };
  using Reply = std::variant<std::string, Fail>;

  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // Returns a copy made under the lock, so the caller can go through it while further requests
  // arrive.
  std::vector<std::vector<LlmMessage>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The whole reply is queued before the receiver is returned, so the reader has nothing to wait
  // for. A scripted failure arrives as an event in the stream; the call itself returns a receiver
  // in either case. The tool definitions are ignored.
  std::expected<ai::LlmEventReceiver, ai::LlmError> stream(std::vector<LlmMessage> messages,
                                                           std::vector<core::ToolDefinition>) override {
    // Stands when no reply is left: a request too many gets an error event with this text instead
    // of waiting for one.
    Reply reply = Fail{"script exhausted"};
    {
      // One lock covers both the recording and the taking of the reply, so the nth request gets
      // the nth reply even when calls overlap. The request is recorded before the script is looked
      // at and thus shows up even when the script has run out.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(messages));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    auto [tx, rx] = ai::make_event_queue();
    if (auto* text = std::get_if<std::string>(&reply)) {
      // Two deltas make the reader join pieces: "hello" has 5 bytes, so it is sent as "he" and
      // "llo". An empty text still gives two empty deltas and a stop.
      auto half = text->size() / 2;
      (void)tx.send(ai::LlmEvent{ai::LlmEvent::TextDelta{text->substr(0, half)}});
      (void)tx.send(ai::LlmEvent{ai::LlmEvent::TextDelta{text->substr(half)}});
      (void)tx.send(ai::LlmEvent{ai::LlmEvent::Stop{"stop"}});
    } else {
      (void)tx.send(ai::LlmEvent{ai::LlmEvent::Error{std::get<Fail>(reply).message}});
    }
    // `rx` is a structured binding, which a return statement does not move by itself, so the move
    // is written out.
    return std::move(rx);
  }
  ai::ModelLimits model() const override { return {200000, 8000}; }

 private:
  // Mutable because `requests` is const and still has to lock it.
  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<std::vector<LlmMessage>> requests_;
};

/// A hook dispatcher answering every dispatch with one fixed outcome, recording the inputs.
class ScriptedHooks final : public ExtensionHooks {
 public:
  // By default an empty outcome. A test sets another outcome or an error before the dispatch; it
  // is copied out each time, so it holds for all later dispatches too.
  std::expected<CompactHookOutcome, core::ExtensionError> answer{CompactHookOutcome{}};
  // Entry i here and entry i of `events` belong to the same dispatch. Neither has a lock, so read
  // them once the work that dispatches has ended.
  std::vector<CompactHookInput> inputs;
  std::vector<CompactHookEvent> events;
  support::Awaitable<std::expected<CompactHookOutcome, core::ExtensionError>> dispatch_compact_hooks(
      CompactHookEvent event, CompactHookInput input) override {
    events.push_back(event);
    inputs.push_back(std::move(input));
    co_return answer;
  }
};

/// A live session over a fresh store with one created session "s1".
struct Harness {
  // Declared first because `work` is built from it, and members are destroyed in reverse order:
  // the session, the store and the runtime are gone before the directory is.
  quorvane::testing::TempDir dir;
  support::Runtime runtime{2};
  // Kept under its concrete type so that tests can flip the switches; the session gets the same
  // object as a plain repository.
  std::shared_ptr<FlakyRepository> repo;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
  std::shared_ptr<ai::RuntimeHandle> runtime_handle;
  std::shared_ptr<Session> session;
  std::filesystem::path work = dir / "work";

  // Creates the session directly in the store and then wraps it, without the setup steps of the
  // turn fixture: no tools are discovered and no system prompt is recorded here. The switches are
  // still off at this point, so the creation is not affected by them.
  explicit Harness(core::config::RuntimeConfig config = {}) {
    std::filesystem::create_directories(work);
    repo = std::make_shared<FlakyRepository>(storage::make_file_session_repository(dir / "store"));
    auto created = runtime.block_on(repo->create_session("s1", work.string(), "model-x", std::nullopt,
                                                         std::nullopt, std::nullopt));
    if (!created) throw std::runtime_error(created.error().to_string());
    // The same provider fills both places, here and in the live state, so all model requests draw
    // on one script in the order they arrive.
    runtime_handle = std::make_shared<ai::RuntimeHandle>(
        provider, provider, std::make_shared<ai::ExtensionSettingsMap>(),
        std::make_shared<const core::config::RuntimeConfig>(std::move(config)));
    SessionParts parts;
    parts.id = "s1";
    parts.working_dir = work.string();
    parts.repository = repo;
    parts.live = new_live_state(provider, provider, "model-x");
    parts.runtime = runtime_handle;
    parts.hooks = hooks;
    session = std::make_shared<Session>(std::move(parts));
  }

  template <class T>
  T run(support::Awaitable<T> work) {
    return runtime.block_on(std::move(work));
  }

  /// Every event stored in the session log, read back from disk.
  std::vector<core::Event> stored() {
    // Reads through `inner`, so the check does not depend on what the flaky store overrides.
    auto events = run(repo->inner->load_events("s1"));
    if (!events) throw std::runtime_error(events.error().to_string());
    return *events;
  }

  /// The projection snapshot files of the session, by file name.
  std::vector<std::string> snapshot_files() {
    auto where = run(repo->inner->locate_session("s1"));
    std::vector<std::string> names;
    // A failed lookup and a session without a directory both give an empty list, just like a
    // session without snapshots.
    if (!where || !*where) return names;
    // The walk takes in subdirectories and has no defined order, so compare the names without
    // regard to order. Entries are picked by name alone, not by type.
    for (const auto& e : std::filesystem::recursive_directory_iterator(**where)) {
      auto name = e.path().filename().string();
      if (name.starts_with("snapshot-")) names.push_back(name);
    }
    return names;
  }
};

/// Everything a subscriber has received so far.
inline std::vector<core::Event> drain(support::Receiver<core::Event>& rx) {
  // Does not wait: the loop stops at the first moment the queue is empty. Call it after the work
  // that publishes has ended; a second call returns just what came in since.
  std::vector<core::Event> out;
  while (auto next = rx.try_recv()) out.push_back(std::move(*next));
  return out;
}

}  // namespace quorvane::session::testing
