// The session listing: one summary per top-level session, from the open sessions' models
// and, for the others, from the summary files beside their logs. Each sessions directory is
// read once and the files of its sessions are opened relative to it. Listings asked for at
// once share one run on the blocking pool, and the last one is answered again while nothing
// it read has changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/keys.hpp"
#include "log/log.hpp"
#include "storage/errors.hpp"
#include "storage/file_session_repository.hpp"
#include "storage/layout.hpp"
#include "storage/session_summary_file.hpp"
#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kListingTarget = "quorvane_storage::session_repo";

SessionSummary summary_from_model(const SessionReadModel& m) {
  SessionSummary s;
  s.session_id = m.session_id;
  s.created_at = m.created_at;
  s.updated_at = m.updated_at;
  s.working_dir = m.working_dir;
  s.model_id = m.model_id;
  s.latest_cursor = core::cursor_to_string(m.latest_seq);
  s.parent_session_id = m.parent_session_id;
  s.source_extension = m.source_extension;
  s.phase = m.phase;
  for (const auto& msg : m.messages) {
    if (msg.message.role != core::llm::LlmRole::User || msg.source) continue;
    for (const auto& part : msg.message.content) {
      if (auto* t = part.get_if<core::llm::LlmContent::Text>()) {
        s.first_user_message = t->text;
        break;
      }
    }
    break;
  }
  return s;
}

/// An open directory descriptor, closed with it.
class DirFd {
 public:
  DirFd(int base, const char* name) : fd_(::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&&) = delete;
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

/// Calls `f(name, d_type)` for each entry of the directory open as `dir` but "." and "..";
/// the descriptor stays open. A read that fails part-way ends the walk.
template <class F>
void for_each_name(const DirFd& dir, F&& f) {
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    f(name, entry->d_type);
  }
  ::closedir(stream);
}

/// Whether the entry `name` of `dir` is itself a directory (a link to one is not).
bool entry_is_own_directory(const DirFd& dir, std::string_view name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

/// Whether the file system holding `root` (or, while it is not there yet, its nearest
/// ancestor) is local, so that a change watch on it reports every change.
bool reports_every_change(const fs::path& root) {
  struct statfs st {};
  auto at = root;
  while (::statfs(at.c_str(), &st) != 0) {
    if (errno != ENOENT || !at.has_relative_path()) return false;
    at = at.parent_path();
  }
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlayfs
    case 0x2FC12FC1:  // zfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

}  // namespace

/// A file-change watch on the directories a listing read: the store's root, its project
/// directories, their sessions directories and the session directories. Only changes are
/// watched (writes, renames, creations, removals, attributes), not reads, so a listing does
/// not report itself. A listing that read a directory not watched before is not kept (nor
/// any once the watch limit is reached). A directory stays watched from one listing to the
/// next; one that went away is watched again when it is back, and after a directory was
/// moved (which changes the paths of the watches below it) every path is looked up anew.
class FileSessionRepository::ListingWatch {
 public:
  ListingWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ListingWatch(const ListingWatch&) = delete;
  ListingWatch& operator=(const ListingWatch&) = delete;
  ~ListingWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool usable() const { return fd_ >= 0; }

  /// Called before the directory `path` is read: whether it is watched. One that is not is
  /// watched by `watch_pending`, after the listing: setting a watch costs about as much as
  /// the reads of a session, and the next listing, which is kept, has it.
  void watch(std::string path) {
    std::lock_guard lock(mutex_);
    if (by_path_.contains(path)) return;
    incomplete_ = true;
    if (!failed_) pending_.push_back(std::move(path));
  }
  /// Watches the directories `watch` was told of and did not watch yet.
  void watch_pending() {
    constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_DELETE_SELF | IN_MOVE_SELF;
    std::vector<std::string> paths;
    {
      std::lock_guard lock(mutex_);
      paths.swap(pending_);
    }
    for (auto& path : paths) {
      const int wd = ::inotify_add_watch(fd_, path.c_str(), kChanges);
      std::lock_guard lock(mutex_);
      if (wd < 0) {
        // A path that is gone shows as a change of the directory above it; past the watch
        // limit no listing is kept any more.
        if (errno == ENOSPC || errno == ENOMEM) failed_ = true;
        continue;
      }
      if (auto old = by_wd_.find(wd); old != by_wd_.end()) by_path_.erase(old->second);
      by_path_[path] = wd;
      by_wd_[wd] = std::move(path);
    }
  }
  /// Starts a listing: clears the mark of a directory not watched.
  void begin() {
    std::lock_guard lock(mutex_);
    incomplete_ = false;
  }
  /// Whether every directory read since `begin` was watched before it was read.
  bool complete() const {
    std::lock_guard lock(mutex_);
    return !incomplete_;
  }

  /// Whether a change was reported since the last call (the reports are taken in).
  bool changed() {
    bool any = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        any = true;
        take_in(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing more (EAGAIN), or the watch itself failed: then nothing can be vouched for.
      if (n < 0 && errno != EAGAIN) {
        any = true;
        forget_all();
      }
      return any;
    }
  }

 private:
  void take_in(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      inotify_event event{};
      std::memcpy(&event, data + at, sizeof event);
      const char* name = data + at + sizeof(inotify_event);
      at += sizeof(inotify_event) + event.len;
      if ((event.mask & (IN_Q_OVERFLOW | IN_MOVE_SELF)) || ((event.mask & IN_MOVED_FROM) && (event.mask & IN_ISDIR))) {
        forget_all_locked();
      } else if (event.mask & (IN_IGNORED | IN_DELETE_SELF)) {
        if (auto found = by_wd_.find(event.wd); found != by_wd_.end()) forget_locked(found->second);
      } else if ((event.mask & IN_DELETE) && (event.mask & IN_ISDIR) && event.len > 0 && at <= size) {
        // Told at once, while the removed directory's own report may wait for the last
        // holder of it to let go: a directory made again at its path is watched anew.
        if (auto parent = by_wd_.find(event.wd); parent != by_wd_.end())
          forget_locked(parent->second + '/' + std::string(name, ::strnlen(name, event.len)));
      }
    }
  }
  void forget_locked(const std::string& path) {
    auto found = by_path_.find(path);
    if (found == by_path_.end()) return;
    by_wd_.erase(found->second);
    by_path_.erase(found);
  }
  void forget_all() {
    std::lock_guard lock(mutex_);
    forget_all_locked();
  }
  // Every watch stays set; the paths are looked up again when next listed.
  void forget_all_locked() {
    by_path_.clear();
    by_wd_.clear();
  }

  int fd_;
  mutable std::mutex mutex_;
  bool incomplete_ = false;
  bool failed_ = false;
  std::vector<std::string> pending_;
  std::unordered_map<std::string, int> by_path_;
  std::unordered_map<int, std::string> by_wd_;
};

/// One listing and the requests waiting for it: each request waits for a listing that began
/// after it came, so that it sees every change made before it.
struct FileSessionRepository::ListingRound {
  support::CancellationToken done;
  std::expected<std::vector<SessionSummary>, StorageError> result;
};

/// The last listing, with the count of changes it was taken at.
struct FileSessionRepository::ListingCache {
  std::uint64_t changes = 0;
  std::vector<SessionSummary> sessions;
};

StorageResult<std::vector<SessionSummary>> FileSessionRepository::list_sessions() {
  std::shared_ptr<ListingRound> round;
  std::shared_ptr<const ListingCache> kept;
  bool start = false;
  {
    std::lock_guard lock(listing_mutex_);
    if (listing_cache_) {
      if (listing_watch_->changed()) listing_changes_.fetch_add(1);
      if (listing_cache_->changes == listing_changes_.load()) {
        kept = listing_cache_;
      } else {
        listing_cache_.reset();
      }
    }
    if (!kept) {
      if (!listing_next_) listing_next_ = std::make_shared<ListingRound>();
      round = listing_next_;
      if (!listing_running_) {
        listing_running_ = true;
        listing_next_.reset();
        start = true;
      }
    }
  }
  if (kept) co_return kept->sessions;
  if (start) {
    // The job runs this round and then every round gathered meanwhile, so that no waiting
    // request depends on a coroutine that may be cancelled.
    support::detail::submit_blocking(
        [self = shared_from_this(), round]() mutable { self->run_listing_rounds(std::move(round)); });
  }
  auto waiting = round->done.cancelled();
  co_await std::move(waiting);
  co_return round->result;
}

void FileSessionRepository::run_listing_rounds(std::shared_ptr<ListingRound> round) {
  while (round) {
    // Every change counted or reported before this point is in what the listing reads; a
    // later one moves the count past `changes`, and the kept listing is not used.
    std::uint64_t changes = 0;
    ListingWatch* watch = nullptr;
    {
      std::lock_guard lock(listing_mutex_);
      if (!listing_watch_tried_) {
        listing_watch_tried_ = true;
        // Changes made on another machine are not reported on a network file system.
        auto watch = std::make_shared<ListingWatch>();
        if (watch->usable() && reports_every_change(root_)) listing_watch_ = std::move(watch);
      }
      if (listing_watch_) {
        watch = listing_watch_.get();
        if (watch->changed()) listing_changes_.fetch_add(1);
        changes = listing_changes_.load();
        watch->begin();
      }
    }
    std::vector<SummaryRefresh> refreshes;
    auto listing = [&] { return list_sessions_watched(&refreshes, watch); };
    auto outcome = support::detail::run_catching(listing);
    if (outcome) {
      round->result = std::move(*outcome);
    } else {
      round->result = std::unexpected(
          io_error(IoErrorKind::other, fmt::format("event log blocking task failed: {}", outcome.error().message())));
    }
    std::shared_ptr<const ListingCache> keep;
    // A listing that refreshed summaries is not kept: storing them changes the directories.
    if (watch && watch->complete() && refreshes.empty() && round->result)
      keep = std::make_shared<const ListingCache>(ListingCache{changes, *round->result});
    round->done.cancel();
    round.reset();
    // Summaries taken from the logs are stored after the replies, and the directories not
    // watched yet are watched then.
    for (const auto& refresh : refreshes) store_session_summary(refresh);
    if (watch) watch->watch_pending();
    std::lock_guard lock(listing_mutex_);
    if (keep) listing_cache_ = std::move(keep);
    round = std::exchange(listing_next_, nullptr);
    if (!round) listing_running_ = false;
  }
}

std::expected<std::vector<SessionSummary>, StorageError> FileSessionRepository::list_sessions_now(
    std::vector<SummaryRefresh>* refreshes) {
  return list_sessions_watched(refreshes, nullptr);
}

std::expected<std::vector<SessionSummary>, StorageError> FileSessionRepository::list_sessions_watched(
    std::vector<SummaryRefresh>* refreshes, ListingWatch* watch) {
  // One entry per listed id: an open top-level session (listed from its model) or a session
  // directory found on disk (listed from its summary). Each sessions directory is read once
  // and its sessions' files are opened relative to it.
  struct Entry {
    std::string id;
    std::shared_ptr<SessionHandle> open;
    std::size_t sessions = 0;  // index into `sessions_dirs`
  };
  std::vector<Entry> entries;
  {
    std::shared_lock lock(table_mutex_);
    entries.reserve(open_sessions_.size());
    for (const auto& [id, h] : open_sessions_)
      if (!has_component(h->session_dir, "subagents")) entries.push_back({id, h, 0});
  }
  std::vector<std::pair<fs::path, DirFd>> sessions_dirs;
  // Each directory is watched before it is read, so that a change after the read is reported.
  const std::string root_text = root_.native() + '/';
  if (watch) watch->watch(root_.native());
  if (DirFd root(AT_FDCWD, root_.c_str()); root) {
    for_each_name(root, [&](std::string_view project, unsigned char) {
      const auto relative = std::string(project) + "/sessions";
      if (watch) {
        watch->watch(root_text + std::string(project));
        watch->watch(root_text + relative);
      }
      DirFd sessions(root.get(), relative.c_str());
      if (!sessions) return;
      const auto index = sessions_dirs.size();
      const std::string sessions_text = watch ? root_text + relative + '/' : std::string();
      for_each_name(sessions, [&](std::string_view name, unsigned char type) {
        if (is_reserved_session_dir_name(name) || !base::utf8_valid(name)) return;
        if (!entry_is_own_directory(sessions, name, type)) return;
        if (watch) watch->watch(sessions_text + std::string(name));
        entries.push_back({std::string(name), nullptr, index});
      });
      sessions_dirs.emplace_back(root_ / project / "sessions", std::move(sessions));
    });
  }
  // By id; an open session before its directory, and the first directory found before others.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.open && !b.open;
  });
  std::vector<SessionSummary> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (i > 0 && entries[i - 1].id == entry.id) continue;
    if (entry.open) {
      std::shared_lock lock(entry.open->model_mutex);
      out.push_back(summary_from_model(entry.open->model));
      continue;
    }
    const auto& [sessions_path, sessions_fd] = sessions_dirs[entry.sessions];
    auto found = look_up_session_summary(sessions_path / entry.id, entry.id, SummaryScan::full, sessions_fd.get());
    if (!found) {
      // One damaged session must not hide the others.
      log::warn(kListingTarget, fmt::format("Skipping unreadable session in listing: {}", found.error().to_string()),
                {{"session_id", entry.id}});
      continue;
    }
    if (found->damage) {
      // Listed all the same, from the lines that can be read, and marked so.
      log::warn(kListingTarget, "Session log has a line that cannot be read; listing the session from the rest",
                {{"session_id", entry.id},
                 {"path", (sessions_path / entry.id / log_file_name(entry.id)).string()},
                 {"line", found->damage->line},
                 {"error", found->damage->error}});
    }
    if (found->refresh && refreshes) refreshes->push_back(std::move(*found->refresh));
    if (found->summary) out.push_back(std::move(*found->summary));
  }
  return out;
}

}  // namespace quorvane::storage
