// The file session repository: session creation and lookup, appends and reads, read-model
// restore from projection snapshots, listing, deletion, recycling and restoring, as the
// synchronous `*_now` functions (the asynchronous interface over them is in
// file_session_repository_async.cpp).
#include "storage/file_session_repository.hpp"
#include "storage/text_spill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "core/event_line.hpp"
#include "core/keys.hpp"
#include "log/log.hpp"
#include "storage/errors.hpp"
#include "storage/layout.hpp"
#include "storage/session_summary_file.hpp"
#include "storage/snapshot_json.hpp"
#include "support/fs.hpp"
#include "support/home.hpp"

namespace quorvane::storage {
namespace {

// Room for an event's line before it is written: its long texts, a share for their escapes
// and a fixed part for the rest, up to the slices in which a long text goes to the file, so
// that the buffer is not grown by doubling copies of itself.
std::size_t line_bytes_hint(const core::Event& event) {
  namespace p = core::payload;
  std::size_t text = 0;
  if (const auto* done = std::get_if<p::AssistantMessageCompleted>(&event.payload)) {
    text = done->text.size() + (done->reasoning_content ? done->reasoning_content->size() : 0);
  } else if (const auto* tool = std::get_if<p::ToolCallCompleted>(&event.payload)) {
    text = tool->result.content.size() + tool->arguments.size();
  } else if (const auto* user = std::get_if<p::UserMessage>(&event.payload)) {
    text = user->text.size();
  }
  // A long text is written in slices that the log writer takes off as they come.
  return 256 + std::min<std::size_t>(text + text / 8, 512 * 1024);
}

// The longest line (as line_bytes_hint reckons it) that an append writes on the caller's
// thread; longer ones are written on the blocking pool.
constexpr std::size_t kInPlaceLineBytes = 64 * 1024;

namespace fs = std::filesystem;
constexpr std::string_view kRepoTarget = "quorvane_storage::session_repo";
constexpr std::string_view kSnapshotTarget = "quorvane_storage::snapshot";
constexpr std::size_t kKeptSnapshots = 4;
// A snapshot holds a whole read model; far beyond any real one, it is not read.
constexpr std::size_t kMaxSnapshotBytes = std::size_t{1} << 30;


/// Whether `path` equals `dir` or lies below it, compared component by component.
bool is_same_or_below(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

/// Entries of `dir` in listing order; an unreadable directory or a failure part-way ends it.
template <class F>
void for_each_entry(const fs::path& dir, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!f(*it)) return;
  }
}

bool own_type_is_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

struct SnapshotEntry {
  fs::path path;
  std::uint64_t number;
};

std::expected<std::vector<SnapshotEntry>, StorageError> list_snapshots(const fs::path& dir) {
  std::vector<SnapshotEntry> out;
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_failure(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_failure(ec));
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(os_failure(ec));
    if (type != fs::file_type::regular) continue;
    const auto name = it->path().filename().native();
    if (path_text(name) != name) continue;
    if (auto n = parse_snapshot_file_name(name)) out.push_back({it->path(), *n});
  }
  if (ec) return std::unexpected(os_failure(ec));
  return out;
}

/// The newest valid snapshot of `dir`, or none.
std::expected<std::optional<SessionProjectionSnapshot>, StorageError> load_latest_snapshot(const fs::path& dir) {
  auto entries = list_snapshots(dir);
  if (!entries) return std::unexpected(entries.error());
  std::stable_sort(entries->begin(), entries->end(),
                   [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.number > b.number; });
  for (const auto& entry : *entries) {
    std::string problem;
    auto text = support::read_file(entry.path, kMaxSnapshotBytes);
    if (!text) {
      problem = os_error_text(text.error());
    } else {
      auto snapshot = read_snapshot_text(*text);
      if (!snapshot) {
        problem = snapshot.error().to_string();
      } else if (snapshot->version != kSnapshotVersion) {
        problem = fmt::format("unsupported version {}", snapshot->version);
      } else if (fmt::format("{}", entry.number) != core::cursor_to_string(snapshot->model.latest_seq)) {
        problem = fmt::format("snapshot cursor {} does not match model cursor {} (created_at={})", entry.number,
                              core::cursor_to_string(snapshot->model.latest_seq), snapshot->created_at);
      } else {
        return std::optional<SessionProjectionSnapshot>(std::move(*snapshot));
      }
    }
    log::warn(kSnapshotTarget, fmt::format("Ignoring invalid projection snapshot: {}", problem),
              {{"path", entry.path.string()}});
  }
  return std::optional<SessionProjectionSnapshot>{};
}

/// Hands the log's events (those above `cursor` when given) to `take` in file order. With a
/// cursor the read starts at the first line above it, found by bisection, so a long log costs
/// only its tail. When that read fails part-way, `restart` decides: true clears what was taken
/// and reads the whole log, so the failure is reported with its line as the full read finds
/// it; false gives the failure as it is. Gives how many events were taken.
template <class Take, class Restart>
std::expected<std::uint64_t, StorageError> for_each_event(const fs::path& path, std::optional<std::uint64_t> cursor,
                                                          Take&& take, Restart&& restart) {
  std::uint64_t taken = 0;
  auto visit = [&](std::uint64_t n, std::string_view line) -> std::expected<void, StorageError> {
    auto event = core::event_log::parse_event_line(line, path, n);
    if (!event) return std::unexpected(event.error());
    if (!cursor || (event->seq && *event->seq > *cursor)) {
      ++taken;
      take(std::move(*event));
    }
    return {};
  };
  if (cursor) {
    if (auto offset = find_offset_after(path, *cursor, decode_event_seq)) {
      auto fast = read_log_lines_from(path, *offset, visit);
      if (fast) return taken;
      if (!restart()) return std::unexpected(fast.error());
      taken = 0;
    }
  }
  auto r = read_log_lines(path, visit);
  if (!r) return std::unexpected(r.error());
  return taken;
}

/// Folds the log's events (those above `cursor` when given) into `model` one at a time; gives
/// how many were folded.
std::expected<std::uint64_t, StorageError> replay_into(SessionReadModel& model, const fs::path& path,
                                                       std::optional<std::uint64_t> cursor) {
  return for_each_event(path, cursor, [&](core::Event&& e) { model.apply_event(e); }, [] { return false; });
}

/// Takes `covered` events off a session's count of events beyond its snapshot, never below 0.
void discount(std::atomic<std::uint64_t>& count, std::uint64_t covered) {
  auto current = count.load();
  while (!count.compare_exchange_weak(current, current > covered ? current - covered : 0)) {
  }
}

StorageError removal_failure(std::error_code ec) { return os_failure(ec); }

/// The view `name` of the views file at `path` (read alone, the other texts skipped); none
/// when the file is missing, unreadable or not whole.
std::optional<DecodedModelViews> read_views_file(const fs::path& path, const std::string& name) {
  auto opened = support::open_regular(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  struct stat st {};
  std::optional<DecodedModelViews> decoded;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxModelViewsBytes) {
    auto read_at = [fd](std::uint64_t offset, std::uint64_t size) {
      std::string out(size, '\0');
      std::size_t done = 0;
      while (done < size) {
        const auto n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      out.resize(done);
      return out;
    };
    decoded = decode_model_views(static_cast<std::uint64_t>(st.st_size), read_at, name);
  }
  ::close(fd);
  return decoded;
}

std::expected<void, StorageError> remove_tree(const fs::path& dir) {
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (ec) return std::unexpected(removal_failure(ec));
  if (st.type() == fs::file_type::symlink) {
    fs::remove(dir, ec);
  } else {
    fs::remove_all(dir, ec);
  }
  if (ec) return std::unexpected(removal_failure(ec));
  return {};
}

/// Whether the log at `path` has a line that is not blank; a log that cannot be read counts
/// as having one, so that its fault is reported where it is read.
bool log_has_a_line(const fs::path& path) {
  bool found = false;
  auto read = read_log_lines(path, [&found](std::uint64_t, std::string_view line) -> std::expected<void, StorageError> {
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) return {};
    found = true;
    return std::unexpected(not_found(""));  // ends the read at the first line
  });
  return found || !read;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, StorageError> decode_event_seq(const fs::path& path,
                                                                           std::uint64_t line_number,
                                                                           std::string_view line) {
  auto event = core::event_log::parse_event_line(line, path, line_number);
  if (!event) return std::unexpected(event.error());
  return event->seq;
}

std::expected<std::vector<core::Event>, StorageError> read_session_events(const fs::path& path,
                                                                          std::optional<std::uint64_t> cursor) {
  std::vector<core::Event> events;
  auto r = for_each_event(
      path, cursor, [&](core::Event&& e) { events.push_back(std::move(e)); },
      [&] {
        events.clear();
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return events;
}

std::expected<LogOutline, StorageError> scan_session_file(const fs::path& path) {
  LogOutline outline;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return outline;
  // A last line cut off by a crash is left for the next open to set aside: the listing only reads.
  // A line that cannot be decoded (damaged, or written by another program) does not hide
  // the rest of the log: the first one is noted and the outline is made of the others.
  auto r = read_log_lines(
      path,
      [&](std::uint64_t n, std::string_view line) -> std::expected<void, StorageError> {
        auto event = core::event_log::parse_event_line(line, path, n);
        if (!event) {
          if (!outline.damage) outline.damage = LogDamage{n, event.error().to_string()};
          return {};
        }
        if (!outline.first_user_message)
          if (auto* u = std::get_if<core::payload::UserMessage>(&event->payload)) outline.first_user_message = u->text;
        if (!outline.first) outline.first = *event;
        outline.last = std::move(*event);
        return {};
      },
      CutLastLine::ignore_if_broken);
  if (!r) return std::unexpected(r.error());
  return outline;
}

std::expected<void, StorageError> write_projection_snapshot(const SessionReadModel& model, const fs::path& dir) {
  if (auto ec = make_private_dirs(dir)) return std::unexpected(os_failure(ec));
  const auto cursor = core::cursor_to_string(model.latest_seq);
  const auto target = dir / snapshot_file_name(cursor);
  SessionProjectionSnapshot snapshot{kSnapshotVersion, format_store_time(store_now()), model};
  const auto text = write_snapshot_text(snapshot);
  // The replace writes a temporary sibling, syncs it and renames it over an older file of the
  // same number in one step.
  if (auto replaced = support::replace_file(target, text, {.mode = 0600, .follow_links = false}); !replaced)
    return std::unexpected(os_failure(replaced.error()));

  auto entries = list_snapshots(dir);
  if (!entries) return std::unexpected(entries.error());
  if (entries->size() <= kKeptSnapshots) return {};
  std::stable_sort(entries->begin(), entries->end(),
                   [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.number > b.number; });
  for (std::size_t i = kKeptSnapshots; i < entries->size(); ++i) {
    std::error_code ec;
    fs::remove((*entries)[i].path, ec);
    if (ec)
      log::warn(kSnapshotTarget, fmt::format("Failed to remove old snapshot: {}", os_error_text(ec)),
                {{"path", (*entries)[i].path.string()}});
  }
  return {};
}

FileSessionRepository::FileSessionRepository(fs::path root, std::size_t max_open_sessions)
    : root_(std::move(root)), max_open_(std::max<std::size_t>(max_open_sessions, 1)) {}

std::size_t FileSessionRepository::open_session_count() const {
  std::shared_lock lock(table_mutex_);
  return open_sessions_.size();
}

void FileSessionRepository::touch(SessionHandle& handle) { handle.last_use.store(++clock_); }

void FileSessionRepository::insert_handle(const std::string& session_id, std::shared_ptr<SessionHandle> handle,
                                          bool replace) {
  std::vector<std::shared_ptr<SessionHandle>> closed;  // dropped after the lock is released
  std::vector<std::shared_ptr<SessionHandle>> evicted;
  listing_changes_.fetch_add(1);
  {
    std::unique_lock lock(table_mutex_);
    auto [it, inserted] = open_sessions_.try_emplace(session_id, handle);
    if (!inserted && replace) {
      closed.push_back(std::move(it->second));
      it->second = handle;
    }
    if (open_sessions_.size() > max_open_) {
      // Close the least recently used sessions that nobody but the table holds.
      std::vector<std::pair<std::uint64_t, std::string>> idle;
      for (const auto& [id, h] : open_sessions_)
        if (h.use_count() == 1) idle.emplace_back(h->last_use.load(), id);
      std::sort(idle.begin(), idle.end());
      for (const auto& [use, id] : idle) {
        if (open_sessions_.size() <= max_open_) break;
        auto found = open_sessions_.find(id);
        evicted.push_back(std::move(found->second));
        open_sessions_.erase(found);
      }
    }
  }
  // A session leaving the table is opened from its snapshot next time.
  for (auto& h : evicted) close_handle(*h);
}

std::vector<fs::path> FileSessionRepository::list_sessions_dirs() const {
  std::vector<fs::path> out;
  for_each_entry(root_, [&](const fs::directory_entry& entry) {
    const auto sessions = entry.path() / "sessions";
    if (is_dir(sessions)) out.push_back(sessions);
    return true;
  });
  return out;
}

std::optional<fs::path> FileSessionRepository::find_session_dir(const std::string& session_id) {
  {
    std::shared_lock lock(table_mutex_);
    if (auto it = open_sessions_.find(session_id); it != open_sessions_.end()) return it->second->session_dir;
  }
  for (const auto& sessions : list_sessions_dirs()) {
    if (is_dir(sessions / session_id)) return sessions / session_id;
    std::vector<fs::path> stack{sessions};
    while (!stack.empty()) {
      const auto dir = std::move(stack.back());
      stack.pop_back();
      std::optional<fs::path> found;
      for_each_entry(dir, [&](const fs::directory_entry& entry) {
        const auto subagents = entry.path() / "subagents";
        if (!is_dir(subagents)) return true;
        for_each_entry(subagents, [&](const fs::directory_entry& x) {
          if (x.path().filename() == ".recycled") return true;
          if (is_dir(x.path() / session_id)) {
            found = x.path() / session_id;
            return false;
          }
          stack.push_back(x.path());
          return true;
        });
        return !found;
      });
      if (found) return found;
    }
  }
  return std::nullopt;
}

std::expected<FileSessionRepository::RestoredModel, StorageError> FileSessionRepository::restore_read_model(const std::string& session_id,
                                                                                     const fs::path& snapshots_dir,
                                                                                     const EventLog& log) {
  auto snapshot = load_latest_snapshot(snapshots_dir);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (*snapshot) {
    auto model = std::move((*snapshot)->model);
    auto restored = [&]() -> std::expected<std::uint64_t, StorageError> {
      if (model.session_id != session_id)
        return std::unexpected(invalid_id(
            fmt::format("snapshot belongs to session {} instead of {}", model.session_id, session_id)));
      if (!model.latest_seq) return std::unexpected(invalid_id("snapshot model.latest_seq is missing"));
      const auto next = log.next_seq();
      if (next && *model.latest_seq >= *next)
        return std::unexpected(invalid_id(
            fmt::format("snapshot latest_seq {} is outside event log (next_seq={})", *model.latest_seq, *next)));
      return replay_into(model, log.path(), model.latest_seq);
    }();
    if (restored) return RestoredModel{std::move(model), *restored};
    log::warn(kRepoTarget,
              fmt::format("Falling back to full event replay after snapshot restore failed: {}",
                          restored.error().to_string()),
              {{"session_id", session_id}});
  }
  auto model = SessionReadModel::create(session_id);
  auto replayed = replay_into(model, log.path(), std::nullopt);
  if (!replayed) return std::unexpected(replayed.error());
  return RestoredModel{std::move(model), *replayed};
}

void FileSessionRepository::snapshot_if_behind(SessionHandle& handle, std::uint64_t threshold) {
  if (handle.unsnapshotted.load() < threshold || handle.log->retired()) return;
  if (handle.snapshot_running.exchange(true)) return;
  std::expected<void, StorageError> written;
  {
    // Appends wait for the write; readers do not.
    std::shared_lock lock(handle.model_mutex);
    const auto covered = handle.unsnapshotted.load();
    written = write_projection_snapshot(handle.model, handle.snapshots_dir);
    if (written) discount(handle.unsnapshotted, covered);
  }
  handle.snapshot_running.store(false);
  if (!written)
    log::warn(kSnapshotTarget, fmt::format("Failed to write projection snapshot: {}", written.error().to_string()),
              {{"path", handle.snapshots_dir.string()}});
}

void FileSessionRepository::close_handle(SessionHandle& handle) {
  snapshot_if_behind(handle, kSnapshotAfterEvents);
  if (auto stored = store_views(handle); !stored)
    log::warn(kRepoTarget, fmt::format("Failed to store derived views: {}", stored.error().to_string()),
              {{"session_id", handle.session_id}});
  if (handle.log->retired() || has_component(handle.session_dir, "subagents")) return;
  // Bring the listing's summary up to date while the appended bytes are still in the cache.
  (void)session_summary(handle.session_dir, handle.session_id, SummaryScan::tail_only);
}

FileSessionRepository::~FileSessionRepository() {
  for (auto& [id, handle] : open_sessions_) close_handle(*handle);
}

std::expected<std::shared_ptr<SessionHandle>, StorageError> FileSessionRepository::get_or_open_session(
    const std::string& session_id) {
  if (auto checked = check_session_id(session_id); !checked) return std::unexpected(checked.error());
  {
    std::shared_lock lock(table_mutex_);
    if (auto it = open_sessions_.find(session_id); it != open_sessions_.end()) {
      auto handle = it->second;
      lock.unlock();
      touch(*handle);
      return handle;
    }
  }
  auto dir = find_session_dir(session_id);
  if (!dir) return std::unexpected(not_found(session_id));
  auto log = EventLog::open(*dir / log_file_name(session_id), session_id, decode_event_seq);
  if (!log) return std::unexpected(log.error());
  // A log without a single event (its maker was stopped before the first line was written)
  // holds no session: the listing leaves it out, and opening it would append a conversation
  // to a log that no listing ever shows.
  if ((*log)->next_seq() == std::optional<std::uint64_t>(1) && !log_has_a_line((*log)->path()))
    return std::unexpected(not_found(session_id));
  auto handle = std::make_shared<SessionHandle>();
  handle->session_id = session_id;
  handle->snapshots_dir = *dir / "snapshots";
  handle->session_dir = *dir;
  handle->log = std::move(*log);
  auto model = restore_read_model(session_id, handle->snapshots_dir, *handle->log);
  if (!model) return std::unexpected(model.error());
  handle->model = std::move(model->model);
  handle->unsnapshotted.store(model->replayed);
  touch(*handle);
  // A long replay is paid once: the next open starts from here.
  snapshot_if_behind(*handle, kSnapshotAfterEvents);
  spill_large_texts(handle->model, handle->session_dir);
  {
    std::shared_lock lock(table_mutex_);
    if (auto it = open_sessions_.find(session_id); it != open_sessions_.end()) return it->second;
  }
  insert_handle(session_id, handle, false);
  std::shared_lock lock(table_mutex_);
  auto it = open_sessions_.find(session_id);
  return it != open_sessions_.end() ? it->second : handle;
}

std::expected<core::Event, StorageError> FileSessionRepository::create_session_now(
    const std::string& session_id, const std::string& working_dir, const std::string& model_id,
    const std::optional<std::string>& parent_session_id, const std::optional<core::ChildToolPolicy>& tool_policy,
    const std::optional<std::string>& source_extension) {
  if (auto checked = check_session_id(session_id); !checked) return std::unexpected(checked.error());
  fs::path dir;
  if (parent_session_id) {
    if (!source_extension)
      return std::unexpected(invalid_id("child session requires source_extension to choose subagents directory"));
    auto parent_dir = find_session_dir(*parent_session_id);
    if (!parent_dir) return std::unexpected(not_found(*parent_session_id));
    if (source_extension->empty()) return std::unexpected(invalid_id("source_extension cannot be empty"));
    dir = *parent_dir / "subagents" / extension_dir_name(*source_extension) / session_id;
  } else {
    dir = root_ / core::project_key(working_dir) / "sessions" / session_id;
  }
  {
    std::shared_lock lock(table_mutex_);
    if (open_sessions_.contains(session_id))
      return std::unexpected(io_error(IoErrorKind::already_exists, fmt::format("session {} already exists", session_id)));
  }
  // The new directories' entries are flushed after the log's first line: the log's flush
  // commits them with it on a journaling file system, so theirs cost little. Every return
  // below, a failed one too, flushes them first, as when they were flushed as made.
  std::vector<fs::path> made_in;
  auto flush_made = [&made_in] {
    for (const auto& parent : made_in) (void)support::sync_directory(parent);
  };
  if (auto ec = make_private_dirs_unflushed(dir, made_in)) {
    flush_made();
    return std::unexpected(os_failure(ec));
  }
  auto event = core::Event::create(
      session_id, std::nullopt,
      core::payload::SessionStarted{working_dir, model_id, parent_session_id, tool_policy, source_extension});
  auto log = EventLog::create(dir / log_file_name(session_id), session_id,
                              [&event](std::uint64_t seq) -> std::expected<std::string, StorageError> {
                                event.seq = seq;
                                std::string out;
                                out.reserve(128);
                                if (auto w = event.write_json(out); !w)
                                  return std::unexpected(StorageError::serialization(w.error()));
                                return out;
                              });
  if (!log) {
    flush_made();
    return std::unexpected(log.error());
  }
  // The log's entry in the new directory must survive a crash as well as its first line, and
  // so must the directory's own entries up to the store root.
  if (auto ec = support::sync_directory(dir))
    log::warn(kRepoTarget, fmt::format("Failed to sync new session directory: {}", os_error_text(ec)),
              {{"session_id", session_id}});
  flush_made();
  auto handle = std::make_shared<SessionHandle>();
  handle->session_id = session_id;
  handle->snapshots_dir = dir / "snapshots";
  handle->session_dir = dir;
  handle->log = std::move(*log);
  handle->model = SessionReadModel::create(session_id);
  handle->model.apply_event(event);
  touch(*handle);
  insert_handle(session_id, handle, true);
  // The listing's summary starts with the log, so that later ones only read what was appended.
  if (!parent_session_id) store_new_session_summary(dir, session_id, event);
  return event;
}

namespace {

// Writes `event` as the log's line `seq`, in pieces (a large reply's line is never held).
PieceLineWriter event_line_writer(core::Event& event) {
  return [&event](std::uint64_t seq, std::string& out,
                  const std::function<void(std::string&)>& drain) -> std::expected<void, StorageError> {
    event.seq = seq;
    out.reserve(line_bytes_hint(event));
    if (auto w = event.write_json(out, drain); !w) return std::unexpected(StorageError::serialization(w.error()));
    return {};
  };
}

// Folds an appended event into the model; caller holds the model's lock. A large reply
// leaves the heap here; the event goes on with the moved text, so that everyone who keeps it
// (the session's own model, readers' queues) shares that one.
void fold_appended(SessionHandle& handle, core::Event& event) {
  handle.model.apply_event(event);
  if (event.seq) {
    for (const auto& moved : spill_large_texts(handle.model, handle.session_dir, *event.seq)) {
      if (auto* completed = std::get_if<core::payload::AssistantMessageCompleted>(&event.payload);
          completed && completed->text.shares_with(moved.from))
        completed->text = moved.to;
    }
  }
  // What was derived from the model before this event no longer shows it.
  std::lock_guard views_lock(handle.views_mutex);
  handle.views.reset();
  handle.views_stored = false;
}

}  // namespace

std::expected<core::Event, StorageError> FileSessionRepository::append_event_now(core::Event event) {
  auto handle = get_or_open_session(event.session_id);
  if (!handle) return std::unexpected(handle.error());
  std::unique_lock append_lock((*handle)->append_mutex);
  auto seq = (*handle)->log->append_in_pieces(event_line_writer(event));
  if (!seq) return std::unexpected(seq.error());
  {
    std::unique_lock model_lock((*handle)->model_mutex);
    fold_appended(**handle, event);
  }
  listing_changes_.fetch_add(1);
  const auto behind = (*handle)->unsnapshotted.fetch_add(1) + 1;
  if (behind >= kAppendSnapshotEvents && behind >= *seq / 2) {
    append_lock.unlock();
    snapshot_if_behind(**handle, kAppendSnapshotEvents);
  }
  return event;
}

std::optional<std::expected<core::Event, StorageError>> FileSessionRepository::try_append_event_here(
    core::Event& event) {
  std::shared_ptr<SessionHandle> handle;
  {
    std::shared_lock lock(table_mutex_);
    auto it = open_sessions_.find(event.session_id);
    if (it == open_sessions_.end()) return std::nullopt;
    handle = it->second;
  }
  // An append that may fall due for a snapshot takes the pool's way, which writes it; so does
  // a long line (a large reply, which is also moved out of the heap as it is folded).
  if (handle->unsnapshotted.load() + 1 >= kAppendSnapshotEvents) return std::nullopt;
  if (line_bytes_hint(event) > kInPlaceLineBytes) return std::nullopt;
  std::unique_lock append_lock(handle->append_mutex, std::try_to_lock);
  if (!append_lock.owns_lock()) return std::nullopt;
  // Taken before the line is written, so that the fold after it waits for nothing either.
  std::unique_lock model_lock(handle->model_mutex, std::try_to_lock);
  if (!model_lock.owns_lock()) return std::nullopt;
  auto seq = handle->log->try_append_in_pieces(event_line_writer(event));
  if (!seq) return std::nullopt;
  if (!*seq) return std::unexpected(seq->error());
  touch(*handle);
  fold_appended(*handle, event);
  model_lock.unlock();
  listing_changes_.fetch_add(1);
  handle->unsnapshotted.fetch_add(1);
  return std::move(event);
}

bool FileSessionRepository::visit_open_read_model(const std::string& session_id,
                                                  const std::function<void(const SessionReadModel&)>& visit) {
  std::shared_ptr<SessionHandle> handle;
  {
    std::shared_lock lock(table_mutex_);
    auto it = open_sessions_.find(session_id);
    if (it == open_sessions_.end()) return false;
    handle = it->second;
  }
  touch(*handle);
  std::shared_lock lock(handle->model_mutex);
  visit(handle->model);
  return true;
}

std::optional<SharedModelViews> FileSessionRepository::open_model_views(const std::string& session_id,
                                                                       const ModelViewsBuilder& build) {
  std::shared_ptr<SessionHandle> handle;
  {
    std::shared_lock lock(table_mutex_);
    auto it = open_sessions_.find(session_id);
    if (it == open_sessions_.end()) return std::nullopt;
    handle = it->second;
  }
  touch(*handle);
  std::shared_lock model_lock(handle->model_mutex);
  {
    std::lock_guard views_lock(handle->views_mutex);
    if (handle->views && handle->views->cursor == handle->model.latest_seq) return handle->views;
  }
  // Readers that race here each derive the views; the first one kept is used from then on.
  SharedModelViews built = build(handle->model);
  if (!built || built->cursor != handle->model.latest_seq) return built;
  std::lock_guard views_lock(handle->views_mutex);
  if (!handle->views) {
    handle->views = built;
    handle->views_stored = false;
  }
  return handle->views;
}

std::expected<void, StorageError> FileSessionRepository::store_views(SessionHandle& handle) {
  if (handle.log->retired()) return {};
  {
    std::lock_guard views_lock(handle.views_mutex);
    if (!handle.views || handle.views_stored) return {};
  }
  // The views name a log length; it must be on stable storage before they are, or a crash
  // could leave a shorter log that grows back to that length with other events.
  if (auto synced = handle.log->sync(); !synced) return std::unexpected(synced.error());
  SharedModelViews views;
  std::uint64_t log_bytes = 0;
  {
    std::lock_guard append_lock(handle.append_mutex);
    if (handle.log->retired() || handle.log->unsynced()) return {};
    std::shared_lock model_lock(handle.model_mutex);
    std::lock_guard views_lock(handle.views_mutex);
    if (!handle.views || handle.views_stored || handle.views->cursor != handle.model.latest_seq) return {};
    struct stat st {};
    if (::stat(handle.log->path().c_str(), &st) != 0)
      return std::unexpected(os_failure(std::error_code(errno, std::generic_category())));
    log_bytes = static_cast<std::uint64_t>(st.st_size);
    views = handle.views;
  }
  const auto text = encode_model_views(*views, log_bytes);
  if (auto replaced = support::replace_file(handle.session_dir / kModelViewsFileName, text,
                                            {.mode = 0600, .follow_links = false});
      !replaced)
    return std::unexpected(os_failure(replaced.error()));
  std::lock_guard views_lock(handle.views_mutex);
  if (handle.views == views) handle.views_stored = true;
  return {};
}

std::expected<void, StorageError> FileSessionRepository::store_model_views_now(const std::string& session_id) {
  std::shared_ptr<SessionHandle> handle;
  {
    std::shared_lock lock(table_mutex_);
    auto it = open_sessions_.find(session_id);
    if (it == open_sessions_.end()) return {};
    handle = it->second;
  }
  return store_views(*handle);
}

std::expected<SharedModelViews, StorageError> FileSessionRepository::load_stored_views_now(
    const std::string& session_id, const std::string& name) {
  if (auto checked = check_session_id(session_id); !checked) return std::unexpected(checked.error());
  {
    std::shared_lock lock(table_mutex_);
    if (open_sessions_.contains(session_id)) return SharedModelViews{};
  }
  auto dir = find_session_dir(session_id);
  if (!dir) return std::unexpected(not_found(session_id));
  auto decoded = read_views_file(*dir / kModelViewsFileName, name);
  if (!decoded) return SharedModelViews{};
  // Only the log they were derived from: the same length (it only ever grows, and a shorter
  // log after a crash was ruled out by syncing before storing) and the same last event.
  const auto log_path = *dir / log_file_name(session_id);
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != decoded->log_bytes)
    return SharedModelViews{};
  auto next = find_next_seq(log_path, decoded->log_bytes, decode_event_seq);
  if (!next || !decoded->views.cursor || *next != *decoded->views.cursor + 1) return SharedModelViews{};
  return std::make_shared<const ModelViews>(std::move(decoded->views));
}

std::expected<void, StorageError> FileSessionRepository::sync_events_now(const std::string& session_id) {
  auto handle = get_or_open_session(session_id);
  if (!handle) return std::unexpected(handle.error());
  return (*handle)->log->sync();
}

std::expected<std::vector<core::Event>, StorageError> FileSessionRepository::read_events_now(
    const std::string& session_id, std::optional<std::string> cursor) {
  auto handle = get_or_open_session(session_id);
  if (!handle) return std::unexpected(handle.error());
  std::optional<std::uint64_t> after;
  if (cursor) {
    after = parse_cursor(*cursor);
    if (!after) return std::unexpected(invalid_id(fmt::format("Invalid cursor: {}", *cursor)));
  }
  return read_session_events((*handle)->log->path(), after);
}

std::expected<SessionReadModel, StorageError> FileSessionRepository::load_read_model_now(
    const std::string& session_id) {
  auto handle = get_or_open_session(session_id);
  if (!handle) return std::unexpected(handle.error());
  std::shared_lock lock((*handle)->model_mutex);
  return (*handle)->model;
}

std::expected<void, StorageError> FileSessionRepository::save_snapshot_now(const std::string& session_id,
                                                                           const std::string& cursor) {
  auto handle = get_or_open_session(session_id);
  if (!handle) return std::unexpected(handle.error());
  SessionReadModel copy;
  std::uint64_t covered = 0;
  {
    std::shared_lock lock((*handle)->model_mutex);
    copy = (*handle)->model;
    covered = (*handle)->unsnapshotted.load();
  }
  const auto latest = core::cursor_to_string(copy.latest_seq);
  if (cursor != latest)
    return std::unexpected(invalid_id(fmt::format("checkpoint cursor {} does not match latest cursor {}", cursor, latest)));
  auto written = write_projection_snapshot(copy, (*handle)->snapshots_dir);
  if (written) discount((*handle)->unsnapshotted, covered);
  return written;
}

std::vector<std::string> FileSessionRepository::list_session_ids_now() { return collect_session_ids(nullptr); }

std::vector<std::string> FileSessionRepository::collect_session_ids(
    std::unordered_map<std::string, fs::path>* disk_dirs) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(table_mutex_);
    for (const auto& [id, h] : open_sessions_)
      if (!has_component(h->session_dir, "subagents")) ids.push_back(id);
  }
  std::unordered_map<std::string, fs::path> seen;
  for (const auto& sessions : list_sessions_dirs()) {
    for_each_entry(sessions, [&](const fs::directory_entry& entry) {
      if (!own_type_is_directory(entry)) return true;
      auto name = path_text(entry.path().filename());
      if (is_reserved_session_dir_name(name)) return true;
      if (seen.try_emplace(name, entry.path()).second) ids.push_back(std::move(name));
      return true;
    });
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (disk_dirs) *disk_dirs = std::move(seen);
  return ids;
}

void FileSessionRepository::evict_tree(const fs::path& dir) {
  std::vector<std::shared_ptr<SessionHandle>> evicted;
  listing_changes_.fetch_add(1);
  {
    std::unique_lock lock(table_mutex_);
    for (auto it = open_sessions_.begin(); it != open_sessions_.end();) {
      if (is_same_or_below(it->second->session_dir, dir)) {
        evicted.push_back(std::move(it->second));
        it = open_sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Holders of an evicted handle must not write into a removed or moved file.
  for (auto& h : evicted) h->log->retire();
}

std::expected<void, StorageError> FileSessionRepository::delete_session_now(const std::string& session_id) {
  if (auto checked = check_session_id(session_id); !checked) return std::unexpected(checked.error());
  auto dir = find_session_dir(session_id);
  if (!dir) {
    std::shared_ptr<SessionHandle> dropped;
    listing_changes_.fetch_add(1);
    {
      std::unique_lock lock(table_mutex_);
      if (auto it = open_sessions_.find(session_id); it != open_sessions_.end()) {
        dropped = std::move(it->second);
        open_sessions_.erase(it);
      }
    }
    if (dropped) dropped->log->retire();
    return {};
  }
  evict_tree(*dir);
  return remove_tree(*dir);
}

std::expected<void, StorageError> FileSessionRepository::recycle_session_now(const std::string& session_id) {
  if (auto checked = check_session_id(session_id); !checked) return std::unexpected(checked.error());
  auto dir = find_session_dir(session_id);
  if (!dir) return std::unexpected(not_found(session_id));
  const auto parent = dir->parent_path();
  const auto grandparent = parent.parent_path();
  const bool child = dir->has_parent_path() && parent.has_parent_path() && grandparent.filename() == "subagents";
  if (!child)
    return std::unexpected(StorageError::unsupported(
        fmt::format("recycle_session: {} is a top-level session; only child sessions can be recycled", session_id)));
  evict_tree(*dir);
  const auto recycled = grandparent / ".recycled" / parent.filename();
  if (auto ec = make_private_dirs(recycled)) return std::unexpected(os_failure(ec));
  std::error_code ec;
  fs::rename(*dir, recycled / dir->filename(), ec);
  if (ec) return std::unexpected(os_failure(ec));
  return {};
}

std::expected<void, StorageError> FileSessionRepository::restore_session_now(const std::string& session_id) {
  if (auto checked = check_session_id(session_id); !checked) return std::unexpected(checked.error());
  static constexpr std::array<std::string_view, 4> kSkipped = {"compact-snapshots", "tool-results", ".recycled",
                                                               "snapshots"};
  std::optional<fs::path> found;
  for (const auto& sessions : list_sessions_dirs()) {
    std::vector<fs::path> stack{sessions};
    while (!stack.empty() && !found) {
      const auto dir = std::move(stack.back());
      stack.pop_back();
      for_each_entry(dir, [&](const fs::directory_entry& entry) {
        if (!own_type_is_directory(entry)) return true;
        const auto name = entry.path().filename().string();
        if (std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end()) return true;
        const auto s = entry.path();
        if (is_dir(s / "subagents" / ".recycled")) {
          for_each_entry(s / "subagents" / ".recycled", [&](const fs::directory_entry& x) {
            if (is_dir(x.path() / session_id)) {
              found = x.path() / session_id;
              return false;
            }
            return true;
          });
          if (found) return false;
        }
        if (is_dir(s / "subagents")) {
          for_each_entry(s / "subagents", [&](const fs::directory_entry& y) {
            if (y.path().filename() != ".recycled" && own_type_is_directory(y)) stack.push_back(y.path());
            return true;
          });
        }
        return true;
      });
    }
    if (found) break;
  }
  if (!found) return std::unexpected(not_found(session_id));
  const auto ext_dir = found->parent_path();
  const auto recycled_dir = ext_dir.parent_path();
  const auto subagents = recycled_dir.parent_path();
  if (ext_dir.empty() || recycled_dir.empty() || subagents.empty())
    return std::unexpected(invalid_id("unexpected recycled path"));
  const auto live = subagents / ext_dir.filename();
  if (auto ec = make_private_dirs(live)) return std::unexpected(os_failure(ec));
  std::error_code ec;
  fs::rename(*found, live / session_id, ec);
  if (ec) return std::unexpected(os_failure(ec));
  return {};
}

std::shared_ptr<SessionRepository> make_file_session_repository(fs::path root, std::size_t max_open_sessions) {
  return std::make_shared<FileSessionRepository>(std::move(root), max_open_sessions);
}

fs::path default_store_root() { return support::data_dir() / "projects"; }

}  // namespace quorvane::storage
