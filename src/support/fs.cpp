// The shared file helpers: bounded whole-file reads, the durable atomic replace with its
// stale-sibling clean-up, durable directory creation, and the project-side forms that walk a
// project's directories one descriptor at a time.
#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/paths.hpp"

namespace quorvane::support {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

/// An owned descriptor, closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvane.file"; }
  std::string message(int code) const override {
    switch (static_cast<FileErrc>(code)) {
      case FileErrc::too_large: return "file is larger than the size limit";
      case FileErrc::not_regular_file: return "not a regular file";
      case FileErrc::symbolic_link: return "symbolic link inside the project, not followed";
      case FileErrc::outside_root: return "directory lies outside the project";
    }
    return "file error";
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}


// One writer per target at a time within the process: targets hash onto a fixed set of
// locks, so the table never grows with the number of files written.
std::mutex& target_lock(std::string_view key) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(key) % locks.size()];
}

// The lock key of `name` in a directory: the directory's identity, however it was reached.
std::string lock_key(const struct stat& dir, std::string_view name) {
  return fmt::format("{}:{}/{}", dir.st_dev, dir.st_ino, name);
}

// The file a write through `path` really replaces: its links followed (a dangling one to the
// file it names). A relative path whose current directory is gone is taken as it is.
fs::path written_through_links(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  return resolve_links(absolute.native());
}

std::string temp_name(std::string_view name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{}.{:016x}.tmp", name, ::getpid(), rng());
}

// The writer's pid of a temporary sibling ("." name "." pid "." 16 hex ".tmp"), with the
// name it stands for; nothing for any other entry.
std::optional<std::pair<std::string_view, long>> temporary_sibling(std::string_view entry) {
  if (entry.size() < 2 || entry[0] != '.' || !entry.ends_with(".tmp")) return std::nullopt;
  std::string_view rest = entry.substr(1, entry.size() - 5);
  auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || rest.size() - dot - 1 != 16) return std::nullopt;
  for (char c : rest.substr(dot + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  rest = rest.substr(0, dot);
  dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  long pid = 0;
  const char* first = rest.data() + dot + 1;
  const char* last = rest.data() + rest.size();
  auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end != last || pid <= 0) return std::nullopt;
  return std::pair{rest.substr(0, dot), pid};
}

bool writer_gone(long pid, bool this_process_too) {
  if (pid == ::getpid()) return this_process_too;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Whether `entry` is a temporary sibling of `name` whose writer is this process (which holds
// the target's lock, so it is not writing it now) or a process that no longer exists.
bool is_stale_sibling(std::string_view entry, std::string_view name) {
  auto sibling = temporary_sibling(entry);
  return sibling && sibling->first == name && writer_gone(sibling->second, true);
}

void remove_stale_siblings(int dirfd, std::string_view name) {
  const int scan = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return;
  DIR* dir = ::fdopendir(scan);
  if (!dir) {
    ::close(scan);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    if (is_stale_sibling(e->d_name, name)) stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& s : stale) ::unlinkat(dirfd, s.c_str(), 0);
}

std::atomic<DirectorySyncObserver> g_sync_observer{nullptr};

void notify_sync(const fs::path& dir) {
  if (auto observer = g_sync_observer.load()) observer(dir);
}

// Writes `data` as `name` inside the open directory `dirfd` through a temporary sibling.
// `existing` describes the entry now standing at `name`, when there is one.
std::expected<void, ReplaceFailure> replace_in_directory(int dirfd, const fs::path& dir_path,
                                                         const std::string& name, std::string_view data,
                                                         const ReplaceOptions& options,
                                                         const std::optional<struct stat>& existing) {
  remove_stale_siblings(dirfd, name);
  const std::string tmp = temp_name(name);
  std::optional<mode_t> mode = options.mode;
  if (!mode && existing) mode = existing->st_mode & 07777;
  // Private from its creation on; only a new file that keeps the creation mask's bits is
  // created with them.
  const mode_t create_mode = mode ? 0600 : 0666;
  Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode));
  if (!fd.valid()) return std::unexpected(ReplaceFailure{ReplaceStep::Write, last_error()});
  auto fail = [&](std::error_code ec, ReplaceStep step = ReplaceStep::Write) -> std::expected<void, ReplaceFailure> {
    fd.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::unexpected(ReplaceFailure{step, ec});
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(last_error());
  if (options.keep_owner && existing && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
    [[maybe_unused]] int ignored = ::fchown(fd.get(), existing->st_uid, existing->st_gid);
  }
  if (!write_all(fd.get(), data)) return fail(last_error());
  if (options.flush != Flush::None) {
    if (auto ec = sync_descriptor(fd.get())) return fail(ec);
  }
  if (::close(fd.release()) != 0) return fail(last_error());
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return fail(last_error(), ReplaceStep::Rename);
  if (options.flush != Flush::FileAndDirectory) return {};
  // The content is in place; a failed directory flush only weakens durability.
  (void)sync_descriptor(dirfd);
  notify_sync(dir_path);
  return {};
}

// Components of a project-relative path; nothing when it is absolute, empty or climbs out.
std::optional<std::vector<std::string>> relative_components(const fs::path& relative) {
  if (relative.empty() || relative.has_root_path()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : relative) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out.push_back(s);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open directory `fd` is `root` or lies below it, found by climbing "..".
bool lies_inside(int fd, const struct stat& root) {
#ifdef O_PATH
  constexpr int kClimb = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kClimb = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  Fd cur(::openat(fd, ".", kClimb));
  if (!cur.valid()) return false;
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st{};
    if (::fstat(cur.get(), &st) != 0) return false;
    if (same_file(st, root)) return true;
    Fd parent(::openat(cur.get(), "..", kClimb));
    if (!parent.valid()) return false;
    struct stat pst{};
    if (::fstat(parent.get(), &pst) != 0) return false;
    if (same_file(pst, st)) return false;  // reached the file-system root
    cur = std::move(parent);
  }
  return false;
}

struct ProjectDir {
  Fd fd;
  fs::path path;
};

// Opens the directories of `components` (all but the last) inside `root` one at a time.
// A directory reached through a symbolic link must still lie inside `root`; with `create`,
// missing directories are made (0777 less the mask) inside the directory already checked.
std::expected<ProjectDir, std::error_code> open_project_dir(const fs::path& root,
                                                            const std::vector<std::string>& components,
                                                            bool create) {
  Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return std::unexpected(last_error());
  struct stat root_st{};
  if (::fstat(cur.get(), &root_st) != 0) return std::unexpected(last_error());
  fs::path path = root;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const char* name = components[i].c_str();
    path /= components[i];
    Fd next(::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name, 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
      (void)sync_descriptor(cur.get());
      next = Fd(::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid() && (errno == ELOOP || errno == ENOTDIR)) {
      // A symbolic link (or not a directory at all): follow it, then judge where it led.
      next = Fd(::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid()) return std::unexpected(last_error());
      if (!lies_inside(next.get(), root_st)) return std::unexpected(make_error_code(FileErrc::outside_root));
    }
    if (!next.valid()) return std::unexpected(last_error());
    cur = std::move(next);
  }
  return ProjectDir{std::move(cur), std::move(path)};
}

}  // namespace

const std::error_category& file_category() {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc code) { return {static_cast<int>(code), file_category()}; }

std::expected<std::string, std::error_code> read_descriptor(int fd, std::size_t max_bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileErrc::not_regular_file));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(make_error_code(FileErrc::too_large));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    // The file may have grown since fstat.
    if (out.size() + static_cast<std::size_t>(got) > max_bytes)
      return std::unexpected(make_error_code(FileErrc::too_large));
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::expected<int, std::error_code> open_regular(const fs::path& path, int flags) {
  // O_NONBLOCK: opening a FIFO must not wait for its other end; the type check then refuses it.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(last_error());
  auto refuse = [fd](std::error_code ec) -> std::expected<int, std::error_code> {
    ::close(fd);
    return std::unexpected(ec);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(last_error());
  if (S_ISDIR(st.st_mode)) return refuse(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return refuse(make_error_code(FileErrc::not_regular_file));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return refuse(last_error());
  return fd;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  return read_descriptor(fd.get(), max_bytes);
}

std::expected<void, ReplaceFailure> replace_file_by_steps(const fs::path& path, std::string_view data,
                                                          const ReplaceOptions& options) {
  auto failed = [](std::error_code ec) { return std::unexpected(ReplaceFailure{ReplaceStep::Write, ec}); };
  const fs::path target = options.follow_links ? written_through_links(path) : path;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return failed(std::make_error_code(std::errc::is_a_directory));
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.valid()) return failed(last_error());
  struct stat dir_st{};
  if (::fstat(dirfd.get(), &dir_st) != 0) return failed(last_error());
  std::lock_guard lock(target_lock(lock_key(dir_st, name)));
  std::optional<struct stat> existing;
  struct stat st{};
  if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // No rename could put a file in a directory's place.
    if (S_ISDIR(st.st_mode))
      return std::unexpected(ReplaceFailure{ReplaceStep::Rename, std::make_error_code(std::errc::is_a_directory)});
    existing = st;
  }
  return replace_in_directory(dirfd.get(), dir, name, data, options, existing);
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view data,
                                                  const ReplaceOptions& options) {
  auto replaced = replace_file_by_steps(path, data, options);
  if (!replaced) return std::unexpected(replaced.error().error);
  return {};
}

std::error_code sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  auto ec = sync_descriptor(fd.get());
  notify_sync(dir);
  return ec;
}

namespace {

// Makes `dir` and its missing ancestors, outermost first; the parent of each directory made
// goes into `made_in`.
std::error_code make_missing_directories(const fs::path& dir, mode_t mode, std::vector<fs::path>& made_in) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto pec = make_missing_directories(parent, mode, made_in)) return pec;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno != EEXIST) return last_error();
  } else {
    made_in.push_back(parent.empty() ? fs::path(".") : parent);
  }
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

std::error_code create_directories_durably(const fs::path& dir, mode_t mode) {
  std::vector<fs::path> made_in;
  auto ec = make_missing_directories(dir, mode, made_in);
  // The parents are flushed once all the directories are made, in the same order: the first
  // flush commits every new entry at once, so the later ones find little or nothing left.
  for (const auto& parent : made_in) (void)sync_directory(parent);
  return ec;
}

std::error_code create_directories_unflushed(const fs::path& dir, mode_t mode, std::vector<fs::path>& to_flush) {
  return make_missing_directories(dir, mode, to_flush);
}

std::expected<std::string, std::error_code> read_project_file(const fs::path& root, const fs::path& relative,
                                                              std::size_t max_bytes) {
  auto components = relative_components(relative);
  if (!components) return std::unexpected(make_error_code(FileErrc::outside_root));
  auto dir = open_project_dir(root, *components, false);
  if (!dir) return std::unexpected(dir.error());
  Fd fd(::openat(dir->fd.get(), components->back().c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return std::unexpected(make_error_code(FileErrc::symbolic_link));
    return std::unexpected(last_error());
  }
  return read_descriptor(fd.get(), max_bytes);
}

std::expected<void, std::error_code> replace_project_file(const fs::path& root, const fs::path& relative,
                                                          std::string_view data, const ReplaceOptions& options) {
  auto components = relative_components(relative);
  if (!components) return std::unexpected(make_error_code(FileErrc::outside_root));
  auto dir = open_project_dir(root, *components, true);
  if (!dir) return std::unexpected(dir.error());
  struct stat dir_st{};
  if (::fstat(dir->fd.get(), &dir_st) != 0) return std::unexpected(last_error());
  const std::string& name = components->back();
  std::lock_guard lock(target_lock(lock_key(dir_st, name)));
  std::optional<struct stat> existing;
  struct stat st{};
  if (::fstatat(dir->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(make_error_code(FileErrc::symbolic_link));
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileErrc::not_regular_file));
    existing = st;
  }
  auto replaced = replace_in_directory(dir->fd.get(), dir->path, name, data, options, existing);
  if (!replaced) return std::unexpected(replaced.error().error);
  return {};
}

bool is_stale_temporary(std::string_view entry, bool this_process_too) {
  auto sibling = temporary_sibling(entry);
  return sibling && writer_gone(sibling->second, this_process_too);
}

namespace {

// The locks of `WriteLock`, apart from those `replace_file` takes, so that a holder may
// replace the file it holds.
std::mutex& write_lock_stripe(const fs::path& file) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(lexically_normal(file.native())) % stripes.size()];
}

}  // namespace

CrossProcessLock::CrossProcessLock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EISDIR) fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

CrossProcessLock::~CrossProcessLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

WriteLock::WriteLock(const fs::path& file) : guard_(write_lock_stripe(file)) {}

WriteLock::WriteLock(const fs::path& file, const fs::path& shared_lock) : guard_(write_lock_stripe(file)) {
  shared_.emplace(shared_lock);
}

void set_directory_sync_observer(DirectorySyncObserver observer) { g_sync_observer.store(observer); }

std::error_code sync_descriptor(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#else
    if (::fsync(fd) == 0) return {};
#endif
    if (errno != EINTR) return last_error();
  }
}

}  // namespace quorvane::support
