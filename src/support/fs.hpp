// Whole-file reading and atomic replacement, shared by every component that keeps files:
// one reader with a size limit that never blocks on a FIFO or device, the one atomic writer
// (a unique temporary sibling created exclusively with mode 0600, permission bits, fsync,
// rename, directory fsync where durability is asked; the temporary sibling is removed on
// failure, and siblings left by a crashed writer are removed on the next replace of the same
// file), the write lock that makes a read-change-write one step for this process's threads
// and, where a file is shared, for other processes (`flock`), and the project-side forms of
// reading and replacing, which never follow a symbolic link planted in a project and keep
// to the project's directory tree.
//
//   auto text = support::read_file(path, 1 << 20);              // follows links
//   auto overlay = support::read_project_file(project, ".quorvane/config.json", 1 << 20);
//   support::WriteLock lock(path, path.parent_path());          // other processes too
//   support::replace_file(path, text, {.mode = 0600});
//
// Errors are `std::error_code`s: the operating system's codes (generic category) and the
// few conditions of `FileErrc` (its own category, with display texts).
#pragma once

#include "base/os_error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvane::support {

/// Conditions of the file helpers that are not operating-system errors.
enum class FileErrc {
  too_large = 1,     ///< the file is longer than the caller's limit
  not_regular_file,  ///< a FIFO, socket or device stands where a file was expected
  symbolic_link,     ///< a project file is a symbolic link
  outside_root,      ///< a project directory resolves outside the project
};

/// The category of `FileErrc` codes.
const std::error_category& file_category();

/// A `FileErrc` as an error code.
std::error_code make_error_code(FileErrc code);

/// "<message> (os error <n>)" for an operating-system code, the message alone otherwise.
using base::os_error_text;

/// The limit that callers without a better one pass to the readers: 64 MiB.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{64} << 20;

/// Opens `path` with `flags` when it is a regular file (symbolic links followed unless the
/// flags say otherwise; a file made by O_CREAT gets mode 0600). A FIFO, socket or device
/// standing in a file's place is refused with `FileErrc::not_regular_file` without waiting for
/// a peer or reading a stream that never ends; a directory is EISDIR. The descriptor is
/// blocking unless `flags` hold O_NONBLOCK; the caller owns it.
std::expected<int, std::error_code> open_regular(const std::filesystem::path& path, int flags);

/// The whole content of the regular file at `path` (symbolic links followed), at most
/// `max_bytes` (a longer file is `FileErrc::too_large`). A directory is EISDIR; a FIFO,
/// socket or device is `FileErrc::not_regular_file`, refused without waiting for a writer.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = kDefaultReadLimit);

/// The rest of an open descriptor's content, at most `max_bytes`; the descriptor stays open.
std::expected<std::string, std::error_code> read_descriptor(int fd, std::size_t max_bytes = kDefaultReadLimit);

/// How much of a replace is flushed to stable storage.
enum class Flush {
  /// Nothing: after a crash the file may hold the old version, the new one or, on some
  /// file systems, nothing; for caches that are made again from what they summarise.
  None,
  /// The new content before the rename: after a crash the file holds the old version or the
  /// new one, each whole.
  File,
  /// The content, and the directory after the rename, so that the new version survives.
  FileAndDirectory,
};

/// How `replace_file` writes.
struct ReplaceOptions {
  /// Permission bits of the new file; nullopt keeps an existing file's bits (a new file
  /// gets 0666 less the creation mask).
  std::optional<mode_t> mode = 0600;
  /// Through a symbolic link the file it points to is replaced (a dangling link: the file it
  /// names is created); false replaces the link itself.
  bool follow_links = true;
  /// An existing file's owner and group are kept where the process may set them.
  bool keep_owner = false;
  /// What is flushed to stable storage (the durable form unless the caller says otherwise).
  Flush flush = Flush::FileAndDirectory;
};

/// Replaces the file at `path` with `data` in one step: a unique temporary sibling
/// (".<name>.<pid>.<random>.tmp", created exclusively and never wider than 0600 unless the
/// caller keeps the creation mask's bits), its permission bits, fsync, rename over the
/// target, fsync of the directory (as `flush` asks). On failure the temporary sibling is
/// removed and the target is as it was. Temporary siblings of the same target left by a
/// writer that died (its process is gone) are removed first. Replaces of one target within
/// the process are serialised; a read-change-write holds a `WriteLock` around both.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view data,
                                                  const ReplaceOptions& options = {});

/// The step of a replace that failed: making and writing the temporary sibling, or the
/// rename that puts it in place.
enum class ReplaceStep { Write, Rename };

/// A failed replace: its step and the error.
struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::Write;
  std::error_code error;
};

/// `replace_file`, saying which step failed (for callers whose texts name the step).
std::expected<void, ReplaceFailure> replace_file_by_steps(const std::filesystem::path& path, std::string_view data,
                                                          const ReplaceOptions& options = {});

/// Whether `entry` (a file name) is a temporary sibling that `replace_file` made, and its
/// writer is gone: a process that no longer exists or, with `this_process_too`, this one
/// (for a caller that holds every writer of the directory out).
bool is_stale_temporary(std::string_view entry, bool this_process_too);

/// An exclusive advisory `flock` on the file at `path` (created 0600 when missing) or on
/// the directory there, held for the lock's lifetime and released when the process ends.
/// It holds other processes out, and other holders of this process too (each lock opens the
/// file afresh), so a thread must not take it twice. Blocking.
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const std::filesystem::path& path);
  ~CrossProcessLock();
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;

  /// Whether the lock is held (false: the file could not be opened or locked).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Holds the other writers of one file out for the lock's lifetime: the threads of this
/// process always (a striped lock keyed by the file's lexically normal path, so a holder
/// must never take a second one), and other processes too when the lock is made with a
/// `shared_lock` path (a `CrossProcessLock` on it, taken second). When the shared lock cannot
/// be taken, this process's lock alone is held (`across_processes()` says so).
class WriteLock {
 public:
  /// Within this process only.
  explicit WriteLock(const std::filesystem::path& file);
  /// Within this process and, through `flock` on `shared_lock`, across processes.
  WriteLock(const std::filesystem::path& file, const std::filesystem::path& shared_lock);
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  /// Whether other processes are held out too.
  bool across_processes() const { return shared_ && shared_->held(); }

 private:
  std::unique_lock<std::mutex> guard_;
  std::optional<CrossProcessLock> shared_;
};

/// Flushes an open file's data and metadata to stable storage, retrying on EINTR (the
/// platform's full flush where it has one).
std::error_code sync_descriptor(int fd);

/// Flushes a directory's entries (created, renamed or removed names) to stable storage.
std::error_code sync_directory(const std::filesystem::path& dir);

/// Creates `dir` and its missing ancestors with `mode` (less the creation mask), flushing
/// each new entry's parent directory so that the new directories survive a crash.
std::error_code create_directories_durably(const std::filesystem::path& dir, mode_t mode);

/// Creates `dir` and its missing ancestors like `create_directories_durably` without the
/// flushes: the parent of each directory made is appended to `to_flush`, which the caller
/// passes to `sync_directory` before anything relies on the new directories. Lets a caller
/// that also creates and flushes a file in `dir` flush it first: that one flush commits the
/// new entries too, and the directories' flushes then find little or nothing left.
std::error_code create_directories_unflushed(const std::filesystem::path& dir, mode_t mode,
                                             std::vector<std::filesystem::path>& to_flush);

/// Reads `relative` inside the project directory `root` without following a symbolic link
/// planted there: the directories on the way are opened one by one and each must still lie
/// inside `root` (a link that leads out is `FileErrc::outside_root`); the last component is
/// opened with O_NOFOLLOW (a link is `FileErrc::symbolic_link`) and must be a regular file
/// (a FIFO never blocks: `FileErrc::not_regular_file`); at most `max_bytes` are read. A
/// missing file or directory is ENOENT. `relative` must not climb out with "..".
std::expected<std::string, std::error_code> read_project_file(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative,
                                                              std::size_t max_bytes = kDefaultReadLimit);

/// Replaces `relative` inside the project directory `root` with `data` (as `replace_file`):
/// missing directories are created (mode 0777 less the mask) only inside `root`, a symbolic
/// link or non-regular file at the target is refused and left alone (`FileErrc`), and the
/// rename replaces the directory entry itself, so nothing outside the project is written.
/// `options.follow_links` is ignored.
std::expected<void, std::error_code> replace_project_file(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative, std::string_view data,
                                                          const ReplaceOptions& options = {});

/// Called with the path of every directory that `sync_directory` or a replace flushes; lets
/// tests see that new entries were made durable. Null (the default) for none.
using DirectorySyncObserver = void (*)(const std::filesystem::path& dir);
/// Installs (or, with null, removes) the directory-flush observer.
void set_directory_sync_observer(DirectorySyncObserver observer);

}  // namespace quorvane::support

template <>
struct std::is_error_code_enum<quorvane::support::FileErrc> : std::true_type {};
