// Whole-buffer descriptor writes.
#include "storage/descriptor_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvane::storage {

// Turns the `errno` of a failed call into an error value, so it must run before another call
// overwrites `errno`.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // After a short write, 4 of 10 bytes say, the loop sends the other 6.
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace quorvane::storage
