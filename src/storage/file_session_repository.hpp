// The file implementation of `SessionRepository`: sessions as directories under one root,
// a bounded table of open sessions (each with its open event log and its read model), and
// the synchronous operations that the asynchronous interface runs on the blocking pool.
// Exposed for tests and benchmarks; everyone else uses `make_file_session_repository`.
#pragma once

#include "storage/session_summary_file.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "storage/event_log.hpp"
#include "storage/session_repository.hpp"

namespace quorvane::storage {

/// One open session: its directories, its log and its read model.
struct SessionHandle {
  /// The session's id.
  std::string session_id;
  /// `<session dir>/snapshots`.
  std::filesystem::path snapshots_dir;
  /// The session's directory.
  std::filesystem::path session_dir;
  /// The open event log.
  std::shared_ptr<EventLog> log;
  /// Serialises append-and-fold, so the model follows the log's order.
  std::mutex append_mutex;
  /// Guards `model`.
  mutable std::shared_mutex model_mutex;
  /// The read model.
  SessionReadModel model;
  /// When the handle was last used (a counter of the repository), for closing idle ones.
  std::atomic<std::uint64_t> last_use{0};
  /// Events folded into the model since its last projection snapshot (or since the one it was
  /// restored from): what the next open would have to replay.
  std::atomic<std::uint64_t> unsnapshotted{0};
  /// Set while a projection snapshot of this session is being written.
  std::atomic<bool> snapshot_running{false};
  /// Guards `views` and `views_stored`; taken inside `model_mutex` when both are held.
  std::mutex views_mutex;
  /// Views derived from `model` at its latest cursor; every append drops them.
  SharedModelViews views;
  /// Whether `views` are already stored in the session directory.
  bool views_stored = false;
};

/// Events a session may gather beyond its newest snapshot before opening or closing it
/// writes a new one.
inline constexpr std::uint64_t kSnapshotAfterEvents = 256;
/// Events that appends alone may gather beyond the newest snapshot: this many, or half the
/// log when that is more, so that a session that is never closed still costs only its tail
/// after a crash while the writes stay a small share of the appends' own work.
inline constexpr std::uint64_t kAppendSnapshotEvents = 4096;

/// The outline of a log: first and last event that could be read, the text of the first
/// user message, and the first line that could not be read, if any (the lines after it are
/// read all the same).
struct LogOutline {
  std::optional<core::Event> first;
  std::optional<core::Event> last;
  std::optional<std::string> first_user_message;
  std::optional<LogDamage> damage;
};

/// The log's events in file order (only those with a `seq` above `cursor` when given).
std::expected<std::vector<core::Event>, StorageError> read_session_events(const std::filesystem::path& path,
                                                                          std::optional<std::uint64_t> cursor);

/// The outline of the log at `path`; all parts absent when the file cannot be stat'ed.
std::expected<LogOutline, StorageError> scan_session_file(const std::filesystem::path& path);

/// Reads a stored line's `seq` strictly, as the event reader does.
std::expected<std::optional<std::uint64_t>, StorageError> decode_event_seq(const std::filesystem::path& path,
                                                                           std::uint64_t line_number,
                                                                           std::string_view line);

/// The session store over a directory tree.
class FileSessionRepository : public SessionRepository,
                              public std::enable_shared_from_this<FileSessionRepository> {
 public:
  /// A repository over `root` keeping at most `max_open_sessions` idle sessions open.
  FileSessionRepository(std::filesystem::path root, std::size_t max_open_sessions);
  /// Writes a projection snapshot of every open session that gathered events since its last one.
  ~FileSessionRepository() override;

  StorageResult<std::vector<core::Event>> load_events(std::string session_id) override;
  StorageResult<SessionReadModel> load_read_model(std::string session_id) override;
  StorageResult<std::optional<std::string>> load_system_prompt(std::string session_id) override;
  StorageResult<std::vector<SessionSummary>> list_sessions() override;
  StorageResult<std::optional<std::string>> latest_cursor(std::string session_id) override;
  StorageResult<std::vector<core::Event>> read_events_after(std::string session_id, std::string cursor) override;
  StorageResult<std::vector<std::string>> list_session_ids() override;
  StorageResult<ToolResultArtifactPage> read_tool_result_artifact(std::string session_id, std::string path,
                                                                  std::uint64_t char_offset,
                                                                  std::uint64_t max_chars) override;
  StorageResult<std::optional<std::filesystem::path>> locate_session(std::string session_id) override;
  StorageResult<core::Event> create_session(std::string session_id, std::string working_dir, std::string model_id,
                                            std::optional<std::string> parent_session_id,
                                            std::optional<core::ChildToolPolicy> tool_policy,
                                            std::optional<std::string> source_extension) override;
  StorageResult<core::Event> append_event(core::Event event) override;
  StorageResult<void> save_snapshot(std::string session_id, std::string cursor) override;
  StorageResult<void> open_session(std::string session_id) override;
  StorageResult<void> delete_session(std::string session_id) override;
  StorageResult<void> recycle_session(std::string session_id) override;
  StorageResult<void> restore_session(std::string session_id) override;
  StorageResult<std::string> save_compact_snapshot(std::string session_id, CompactSnapshotRequest request) override;
  StorageResult<ToolResultArtifactRef> write_tool_result_artifact(std::string session_id,
                                                                  ToolResultArtifactRequest request) override;
  StorageResult<void> sync_events(std::string session_id) override;
  bool visit_open_read_model(const std::string& session_id,
                             const std::function<void(const SessionReadModel&)>& visit) override;
  std::optional<SharedModelViews> open_model_views(const std::string& session_id,
                                                   const ModelViewsBuilder& build) override;
  StorageResult<SharedModelViews> load_stored_views(std::string session_id, std::string name) override;
  StorageResult<void> store_model_views(std::string session_id) override;

  // The synchronous operations (blocking; run on the blocking pool by the ones above).
  std::expected<std::shared_ptr<SessionHandle>, StorageError> get_or_open_session(const std::string& session_id);
  std::expected<core::Event, StorageError> create_session_now(const std::string& session_id,
                                                              const std::string& working_dir,
                                                              const std::string& model_id,
                                                              const std::optional<std::string>& parent_session_id,
                                                              const std::optional<core::ChildToolPolicy>& tool_policy,
                                                              const std::optional<std::string>& source_extension);
  std::expected<core::Event, StorageError> append_event_now(core::Event event);
  /// `append_event_now` done here and now when it waits for nothing: the session is open,
  /// no other append, flush or snapshot holds its log or model, and no snapshot falls due.
  /// nullopt, with `event` untouched and nothing written, when one of these does not hold.
  std::optional<std::expected<core::Event, StorageError>> try_append_event_here(core::Event& event);
  std::expected<void, StorageError> sync_events_now(const std::string& session_id);
  std::expected<std::vector<core::Event>, StorageError> read_events_now(const std::string& session_id,
                                                                        std::optional<std::string> cursor);
  std::expected<SessionReadModel, StorageError> load_read_model_now(const std::string& session_id);
  std::expected<void, StorageError> save_snapshot_now(const std::string& session_id, const std::string& cursor);
  std::vector<std::string> list_session_ids_now();
  /// The listing. Summaries it had to take from the logs go to `refreshes` for storing later,
  /// when given; the listing itself writes nothing.
  std::expected<std::vector<SessionSummary>, StorageError> list_sessions_now(
      std::vector<SummaryRefresh>* refreshes = nullptr);
  std::optional<std::filesystem::path> find_session_dir(const std::string& session_id);
  std::expected<void, StorageError> delete_session_now(const std::string& session_id);
  std::expected<void, StorageError> recycle_session_now(const std::string& session_id);
  std::expected<void, StorageError> restore_session_now(const std::string& session_id);
  std::expected<SharedModelViews, StorageError> load_stored_views_now(const std::string& session_id,
                                                                      const std::string& name);
  std::expected<void, StorageError> store_model_views_now(const std::string& session_id);

  /// The number of sessions in the open-session table.
  std::size_t open_session_count() const;

 private:
  std::vector<std::filesystem::path> list_sessions_dirs() const;
  std::vector<std::string> collect_session_ids(std::unordered_map<std::string, std::filesystem::path>* disk_dirs);
  struct RestoredModel {
    SessionReadModel model;
    std::uint64_t replayed = 0;  // events folded from the log
  };
  std::expected<RestoredModel, StorageError> restore_read_model(const std::string& session_id,
                                                                   const std::filesystem::path& snapshots_dir,
                                                                   const EventLog& log);
  void insert_handle(const std::string& session_id, std::shared_ptr<SessionHandle> handle, bool replace);
  void evict_tree(const std::filesystem::path& dir);
  void touch(SessionHandle& handle);
  /// Writes a projection snapshot of the handle's model when it has gathered at least
  /// `threshold` events since the last one (warnings only: the log stays the truth).
  void snapshot_if_behind(SessionHandle& handle, std::uint64_t threshold);
  /// What a session leaving the table leaves behind: its snapshot, listing summary and views.
  void close_handle(SessionHandle& handle);
  /// Stores the handle's views beside its log unless they are there already or stale.
  std::expected<void, StorageError> store_views(SessionHandle& handle);

  std::filesystem::path root_;
  std::size_t max_open_;
  mutable std::shared_mutex table_mutex_;
  std::unordered_map<std::string, std::shared_ptr<SessionHandle>> open_sessions_;
  std::atomic<std::uint64_t> clock_{0};
  /// Listings asked for while one runs share the next one (session_listing.cpp): one job
  /// on the blocking pool lists for all of them, each answer taken after its request came.
  /// The last listing is kept and answered again while nothing it was taken from changed:
  /// no change in this process (`listing_changes_`, counted at appends and when the open
  /// table changes) and no change in the directories it read, which a file-change watch on
  /// them reports (from any process).
  struct ListingRound;
  struct ListingCache;
  class ListingWatch;
  std::mutex listing_mutex_;
  bool listing_running_ = false;
  std::shared_ptr<ListingRound> listing_next_;
  std::shared_ptr<ListingWatch> listing_watch_;
  bool listing_watch_tried_ = false;
  std::shared_ptr<const ListingCache> listing_cache_;
  std::atomic<std::uint64_t> listing_changes_{0};
  void run_listing_rounds(std::shared_ptr<ListingRound> round);
  std::expected<std::vector<SessionSummary>, StorageError> list_sessions_watched(std::vector<SummaryRefresh>* refreshes,
                                                                                ListingWatch* watch);
};

/// Writes a projection snapshot of `model` into `snapshots_dir` and keeps the four newest.
std::expected<void, StorageError> write_projection_snapshot(const SessionReadModel& model,
                                                            const std::filesystem::path& snapshots_dir);

}  // namespace quorvane::storage
