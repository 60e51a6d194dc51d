// The file tools' replace: the shared atomic replace, and reserved in-place rewrites for
// hard-linked files.
#include "tools/files/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/utf8.hpp"
#include "support/fs.hpp"
#include "tools/files/frame.hpp"

namespace quorvane::tools::files {
namespace {

std::string os_text(int err) { return std::generic_category().message(err); }

bool pwrite_all(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// Makes sure `more` further bytes fit before anything is overwritten: the blocks are reserved
// where the file system can do that, else the free space is checked.
int reserve_growth(int fd, off_t old_size, off_t new_size) {
  if (new_size <= old_size) return 0;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_size) == 0) return 0;
  int err = errno;
  if (err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) return err;
  struct statvfs vfs{};
  if (::fstatvfs(fd, &vfs) != 0) return 0;  // nothing to judge by: the write decides
  unsigned long long free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return free_bytes < static_cast<unsigned long long>(new_size - old_size) ? ENOSPC : 0;
}

// A file with several names keeps its inode, so it is rewritten where it is. The space is
// reserved first, and the old bytes (held in memory) are put back if the write still fails,
// so the file holds either its old content or the whole new one.
std::expected<void, std::string> rewrite_in_place(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    return std::unexpected(os_text(err));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(utf8_lossy(path) + " is " + special_file_kind(st.st_mode) + ", not a regular file");
  }
  const off_t old_size = st.st_size;
  const off_t new_size = static_cast<off_t>(data.size());
  std::string old;
  if (static_cast<std::uint64_t>(old_size) > kMaxWholeFileBytes) return fail(EFBIG);
  old.resize(static_cast<std::size_t>(old_size));
  std::size_t got = 0;
  while (got < old.size()) {
    ssize_t n = ::pread(fd, old.data() + got, old.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  old.resize(got);
  if (int err = reserve_growth(fd, old_size, new_size)) return fail(err);
  if (!pwrite_all(fd, data, 0) || ::ftruncate(fd, new_size) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    // Put the old bytes back; they fit where they were.
    if (pwrite_all(fd, old, 0)) {
      [[maybe_unused]] int t = ::ftruncate(fd, static_cast<off_t>(old.size()));
      ::fsync(fd);
    }
    return fail(err);
  }
  if (::close(fd) != 0) return std::unexpected(os_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view data) {
  struct stat st{};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  // The path comes with its links resolved; a link here was planted since then.
  if (exists && S_ISLNK(st.st_mode)) return std::unexpected(os_text(ELOOP));
  if (exists && S_ISDIR(st.st_mode)) return std::unexpected(os_text(EISDIR));
  if (exists && !S_ISREG(st.st_mode)) {
    return std::unexpected(utf8_lossy(path) + " is " + special_file_kind(st.st_mode) + ", not a regular file");
  }
  if (exists && st.st_nlink > 1) return rewrite_in_place(path, data);
  if (exists && ::access(path.c_str(), W_OK) != 0) return std::unexpected(os_text(errno));
  // The shared replace: a temporary sibling with the old file's bits and owner, flushed,
  // renamed over this very name (never through a link), the directory flushed after.
  support::ReplaceOptions options;
  options.mode = std::nullopt;
  options.follow_links = false;
  options.keep_owner = true;
  auto replaced = support::replace_file(path, data, options);
  if (replaced) return {};
  const std::error_code err = replaced.error();
  // A directory that refuses new entries: the file itself may still be writable.
  if (exists && (err == std::errc::permission_denied || err == std::errc::operation_not_permitted)) {
    return rewrite_in_place(path, data);
  }
  return std::unexpected(err.message());
}

}  // namespace quorvane::tools::files
