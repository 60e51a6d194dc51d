// The asynchronous interface of the file session repository: each call moves one job, a
// synchronous `*_now` function of file_session_repository.cpp, to the blocking pool. A call
// only binds its job and returns the pool's awaitable (nothing runs before it is awaited);
// one coroutine per result type does the waiting, so that the calls add no frames of their own.
// Two kinds of call look at memory first: reads of an open session's model, and appends to an
// open session's log that nothing else holds at the moment, which are done in place.
#include "storage/file_session_repository.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "storage/errors.hpp"
#include "storage/layout.hpp"
#include "storage/session_files.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;

/// Runs `job` on the blocking pool; a job that failed there is an I/O error prefixed by
/// `failure_text`. One coroutine per result type R, shared by every job giving an R.
template <class R>
support::Awaitable<R> run_on_blocking_pool(std::move_only_function<R()> job, std::string failure_text) {
  auto work = support::run_blocking(std::move(job));
  auto outcome = co_await std::move(work);
  if (!outcome) co_return std::unexpected(io_error(IoErrorKind::other, fmt::format("{}: {}", failure_text, outcome.error().message())));
  co_return std::move(*outcome);
}

/// Runs `fn` (returning std::expected<T, StorageError>) on the blocking pool.
template <class F>
auto on_blocking_pool(F fn, std::string_view failure_text) -> support::Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return run_on_blocking_pool<R>(std::move_only_function<R()>(std::move(fn)), std::string(failure_text));
}

constexpr std::string_view kTaskFailed = "event log blocking task failed";

}  // namespace

StorageResult<std::vector<core::Event>> FileSessionRepository::load_events(std::string session_id) {
  auto self = shared_from_this();
  auto job = [self, session_id] { return self->read_events_now(session_id, std::nullopt); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<SessionReadModel> FileSessionRepository::load_read_model(std::string session_id) {
  auto self = shared_from_this();
  auto job = [self, session_id] { return self->load_read_model_now(session_id); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

namespace {

/// What `read` takes from the session's read model: read in place while the session is open
/// (a look at memory, under the model's shared lock, costs less than the hop to the pool and
/// back), else on the blocking pool, which opens it.
support::Awaitable<std::expected<std::optional<std::string>, StorageError>> read_open_model(
    std::shared_ptr<FileSessionRepository> self, std::string session_id,
    std::optional<std::string> (*read)(const SessionReadModel&)) {
  std::optional<std::string> value;
  if (self->visit_open_read_model(session_id, [&](const SessionReadModel& model) { value = read(model); })) {
    co_return value;
  }
  auto job = [self, session_id, read]() -> std::expected<std::optional<std::string>, StorageError> {
    auto handle = self->get_or_open_session(session_id);
    if (!handle) return std::unexpected(handle.error());
    std::shared_lock lock((*handle)->model_mutex);
    return read((*handle)->model);
  };
  auto reading = on_blocking_pool(std::move(job), kTaskFailed);
  co_return co_await std::move(reading);
}

}  // namespace

StorageResult<std::optional<std::string>> FileSessionRepository::load_system_prompt(std::string session_id) {
  return read_open_model(shared_from_this(), std::move(session_id),
                         [](const SessionReadModel& model) { return model.system_prompt; });
}

StorageResult<std::optional<std::string>> FileSessionRepository::latest_cursor(std::string session_id) {
  // Only the number is read: the model itself is not copied.
  return read_open_model(shared_from_this(), std::move(session_id), [](const SessionReadModel& model) {
    if (!model.latest_seq) return std::optional<std::string>{};
    return std::optional<std::string>(fmt::format("{}", *model.latest_seq));
  });
}

StorageResult<SharedModelViews> FileSessionRepository::load_stored_views(std::string session_id, std::string name) {
  auto self = shared_from_this();
  auto job = [self, session_id, name] { return self->load_stored_views_now(session_id, name); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<void> FileSessionRepository::store_model_views(std::string session_id) {
  auto self = shared_from_this();
  auto job = [self, session_id] { return self->store_model_views_now(session_id); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<std::vector<core::Event>> FileSessionRepository::read_events_after(std::string session_id,
                                                                                 std::string cursor) {
  auto self = shared_from_this();
  auto job = [self, session_id, cursor] { return self->read_events_now(session_id, cursor); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<std::vector<std::string>> FileSessionRepository::list_session_ids() {
  auto self = shared_from_this();
  auto job = 
      [self]() -> std::expected<std::vector<std::string>, StorageError> { return self->list_session_ids_now(); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<ToolResultArtifactPage> FileSessionRepository::read_tool_result_artifact(std::string session_id,
                                                                                       std::string path,
                                                                                       std::uint64_t char_offset,
                                                                                       std::uint64_t max_chars) {
  auto self = shared_from_this();
  auto job = 
      [self, session_id, path, char_offset, max_chars]() -> std::expected<ToolResultArtifactPage, StorageError> {
        auto handle = self->get_or_open_session(session_id);
        if (!handle) return std::unexpected(handle.error());
        return storage::read_tool_result_artifact(session_id, (*handle)->session_dir, path, char_offset, max_chars);
      };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<std::optional<fs::path>> FileSessionRepository::locate_session(std::string session_id) {
  auto self = shared_from_this();
  auto job = 
      [self, session_id]() -> std::expected<std::optional<fs::path>, StorageError> {
        return self->find_session_dir(session_id);
      };
  auto op = on_blocking_pool(std::move(job), kTaskFailed);
  auto r = co_await std::move(op);
  if (!r) co_return std::optional<fs::path>{};
  co_return r;
}

StorageResult<core::Event> FileSessionRepository::create_session(std::string session_id, std::string working_dir,
                                                                 std::string model_id,
                                                                 std::optional<std::string> parent_session_id,
                                                                 std::optional<core::ChildToolPolicy> tool_policy,
                                                                 std::optional<std::string> source_extension) {
  auto self = shared_from_this();
  auto job = 
      [self, session_id, working_dir, model_id, parent_session_id, tool_policy, source_extension] {
        return self->create_session_now(session_id, working_dir, model_id, parent_session_id, tool_policy,
                                        source_extension);
      };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

namespace {

/// An append of an open session's event is a write to the page cache, as a state file's is;
/// it is done in place when nothing holds the log (no other append, no flush of the log,
/// the views or a snapshot is under way), which costs less than the hop to the pool and
/// back. What is written, and when it reaches stable storage, is the same either way.
support::Awaitable<std::expected<core::Event, StorageError>> append_here_or_on_pool(
    std::shared_ptr<FileSessionRepository> self, core::Event event) {
  if (auto here = self->try_append_event_here(event)) co_return std::move(*here);
  auto job = [self, event = std::move(event)]() mutable { return self->append_event_now(std::move(event)); };
  auto pooled = on_blocking_pool(std::move(job), "event log write task failed");
  auto appended = co_await std::move(pooled);
  co_return appended;
}

}  // namespace

StorageResult<core::Event> FileSessionRepository::append_event(core::Event event) {
  return append_here_or_on_pool(shared_from_this(), std::move(event));
}

StorageResult<void> FileSessionRepository::save_snapshot(std::string session_id, std::string cursor) {
  auto self = shared_from_this();
  auto job = [self, session_id, cursor] { return self->save_snapshot_now(session_id, cursor); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<void> FileSessionRepository::open_session(std::string session_id) {
  auto self = shared_from_this();
  auto job = 
      [self, session_id]() -> std::expected<void, StorageError> {
        auto handle = self->get_or_open_session(session_id);
        if (!handle) return std::unexpected(handle.error());
        return {};
      };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<void> FileSessionRepository::delete_session(std::string session_id) {
  auto self = shared_from_this();
  auto job = [self, session_id] { return self->delete_session_now(session_id); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<void> FileSessionRepository::recycle_session(std::string session_id) {
  auto self = shared_from_this();
  auto job = [self, session_id] { return self->recycle_session_now(session_id); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<void> FileSessionRepository::restore_session(std::string session_id) {
  auto self = shared_from_this();
  auto job = [self, session_id] { return self->restore_session_now(session_id); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<std::string> FileSessionRepository::save_compact_snapshot(std::string session_id,
                                                                        CompactSnapshotRequest request) {
  auto self = shared_from_this();
  auto job = 
      [self, session_id, request = std::move(request)]() -> std::expected<std::string, StorageError> {
        auto handle = self->get_or_open_session(session_id);
        if (!handle) return std::unexpected(handle.error());
        auto path = write_compact_snapshot((*handle)->session_dir, session_id, request);
        if (!path) return std::unexpected(path.error());
        return path_text(*path);
      };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<ToolResultArtifactRef> FileSessionRepository::write_tool_result_artifact(
    std::string session_id, ToolResultArtifactRequest request) {
  auto self = shared_from_this();
  auto job = 
      [self, session_id, request = std::move(request)]() -> std::expected<ToolResultArtifactRef, StorageError> {
        auto handle = self->get_or_open_session(session_id);
        if (!handle) return std::unexpected(handle.error());
        return storage::write_tool_result_artifact((*handle)->session_dir, request);
      };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

StorageResult<void> FileSessionRepository::sync_events(std::string session_id) {
  auto self = shared_from_this();
  auto job = [self, session_id] { return self->sync_events_now(session_id); };
  return on_blocking_pool(std::move(job), kTaskFailed);
}

}  // namespace quorvane::storage
