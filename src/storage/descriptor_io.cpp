// Opening store files and whole-buffer descriptor writes.
#include "storage/descriptor_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs.hpp"

namespace quorvane::storage {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::expected<int, std::error_code> open_regular(const std::filesystem::path& path, int flags) {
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
  if (!S_ISREG(st.st_mode)) return refuse(support::make_error_code(support::FileErrc::not_regular_file));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return refuse(last_error());
  return fd;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace quorvane::storage
