// The session store as the rest of the program sees it: the `SessionRepository` interface
// (19 asynchronous operations, held behind a shared pointer) and the summary record of the
// session listing. `make_file_session_repository` builds the file implementation over
// `<home>/.quorvane/projects`; all its file work runs on the blocking pool.
#pragma once

#include "storage/session_files.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "storage/model_views.hpp"
#include "storage/read_model.hpp"
#include "storage/storage_error.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::storage {

/// One listed top-level session.
struct SessionSummary {
  std::string session_id;
  std::string created_at;
  std::string updated_at;
  std::string working_dir;
  std::string model_id;
  /// The latest sequence number in decimal ("0" when none).
  std::string latest_cursor;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> first_user_message;
  std::optional<std::string> source_extension;
  SessionPhase phase = SessionPhase::Idle;
  bool operator==(const SessionSummary&) const = default;
};

/// The result type of every repository operation.
template <class T>
using StorageResult = support::Awaitable<std::expected<T, StorageError>>;

/// The session store: create, append, read, list, delete, recycle and restore sessions.
class SessionRepository {
 public:
  virtual ~SessionRepository() = default;

  /// Every stored event of the session, in log order.
  virtual StorageResult<std::vector<core::Event>> load_events(std::string session_id) = 0;
  /// A copy of the session's read model.
  virtual StorageResult<SessionReadModel> load_read_model(std::string session_id) = 0;
  /// A copy of the read model's system prompt.
  virtual StorageResult<std::optional<std::string>> load_system_prompt(std::string session_id) = 0;
  /// One summary per stored top-level session, ascending by id.
  virtual StorageResult<std::vector<SessionSummary>> list_sessions() = 0;
  /// The latest sequence number as cursor text, or none.
  virtual StorageResult<std::optional<std::string>> latest_cursor(std::string session_id) = 0;
  /// The stored events whose sequence number is greater than `cursor`.
  virtual StorageResult<std::vector<core::Event>> read_events_after(std::string session_id, std::string cursor) = 0;
  /// The ids of all top-level sessions, sorted; never fails.
  virtual StorageResult<std::vector<std::string>> list_session_ids() = 0;
  /// One page of a tool-result artifact of the session.
  virtual StorageResult<ToolResultArtifactPage> read_tool_result_artifact(std::string session_id, std::string path,
                                                                          std::uint64_t char_offset,
                                                                          std::uint64_t max_chars) = 0;
  /// The session's directory, or none; never fails.
  virtual StorageResult<std::optional<std::filesystem::path>> locate_session(std::string session_id) = 0;
  /// Creates a session (a child one when `parent_session_id` is given) and returns its
  /// stored `session_started` event (sequence number 0).
  virtual StorageResult<core::Event> create_session(std::string session_id, std::string working_dir,
                                                    std::string model_id,
                                                    std::optional<std::string> parent_session_id,
                                                    std::optional<core::ChildToolPolicy> tool_policy,
                                                    std::optional<std::string> source_extension) = 0;
  /// Stores one event of the session its `session_id` names; returns it with its `seq`.
  virtual StorageResult<core::Event> append_event(core::Event event) = 0;
  /// Writes a projection snapshot when `cursor` is the model's latest cursor.
  virtual StorageResult<void> save_snapshot(std::string session_id, std::string cursor) = 0;
  /// Opens the session (no-op when open).
  virtual StorageResult<void> open_session(std::string session_id) = 0;
  /// Removes the session's directory tree; an unknown id is no error.
  virtual StorageResult<void> delete_session(std::string session_id) = 0;
  /// Moves a child session into its parent's recycle directory.
  virtual StorageResult<void> recycle_session(std::string session_id) = 0;
  /// Moves a recycled child session back to its live place.
  virtual StorageResult<void> restore_session(std::string session_id) = 0;
  /// Writes a compact snapshot; returns its path.
  virtual StorageResult<std::string> save_compact_snapshot(std::string session_id,
                                                           CompactSnapshotRequest request) = 0;
  /// Stores a large tool result as an artifact file.
  virtual StorageResult<ToolResultArtifactRef> write_tool_result_artifact(std::string session_id,
                                                                          ToolResultArtifactRequest request) = 0;
  /// Makes every appended event of the session durable.
  virtual StorageResult<void> sync_events(std::string session_id) = 0;

  /// Calls `visit` with the session's read model when the session is open in memory, under
  /// the model's read lock, without touching any file; false (and no call) when it is not
  /// open. For a brief look from a runtime worker; `visit` must not wait for anything.
  virtual bool visit_open_read_model(const std::string& session_id,
                                     const std::function<void(const SessionReadModel&)>& visit) {
    (void)session_id;
    (void)visit;
    return false;
  }

  /// The views kept beside the open session's model at its latest cursor, derived with
  /// `build` (under the model's read lock, no file access) when none are kept: none when the
  /// session is not open in memory, null when `build` gave none. Every append drops them.
  virtual std::optional<SharedModelViews> open_model_views(const std::string& session_id,
                                                           const ModelViewsBuilder& build);
  /// The view `name` of those stored beside the session's log (the only text of the result),
  /// while the log is still the one they were derived from; null when there is none, it is
  /// stale, or the session is open in memory (ask `open_model_views` then). Never opens the
  /// session.
  virtual StorageResult<SharedModelViews> load_stored_views(std::string session_id, std::string name);
  /// Stores the open session's kept views beside its log, when they are not there yet.
  virtual StorageResult<void> store_model_views(std::string session_id);
};

/// How many sessions the file repository keeps open at most before it closes idle ones.
inline constexpr std::size_t kDefaultMaxOpenSessions = 128;

/// The file repository over `root` (`<home>/.quorvane/projects`).
std::shared_ptr<SessionRepository> make_file_session_repository(std::filesystem::path root,
                                                                std::size_t max_open_sessions = kDefaultMaxOpenSessions);

/// The store root of the current user: `<home>/.quorvane/projects`.
std::filesystem::path default_store_root();

}  // namespace quorvane::storage
