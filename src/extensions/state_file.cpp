// State files of the built-in extensions: striped locks, UTF-8 reading, durable saves.
#include "extensions/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "support/fs.hpp"

namespace quorvane::extensions::state_file {

namespace {

// Enough stripes that sessions rarely wait for each other; each update holds one briefly.
constexpr std::size_t kLockStripes = 64;

std::mutex& stripe_for(const std::filesystem::path& file) {
  static std::array<std::mutex, kLockStripes> stripes;
  std::size_t hash = std::hash<std::string>{}(file.lexically_normal().string());
  return stripes[hash % kLockStripes];
}

std::string errno_text(int err) { return base::os_error_text(err); }

// Writes all of `data` to a new `tmp` and flushes it; the error number of the failing call.
int write_flushed(const std::filesystem::path& tmp, std::string_view data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (std::error_code synced = support::sync_descriptor(fd)) {
    ::close(fd);
    return synced.value();
  }
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& file) : lock_(stripe_for(file)) {}

std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& file) {
  auto read = support::read_file(file, kMaxStateFileBytes);
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(base::os_error_text(read.error()));
  }
  if (!base::utf8_valid(*read)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>{std::move(*read)};
}

std::string describe(const SaveError& error, std::string_view create_prefix, std::string_view write_prefix,
                     std::string_view rename_prefix) {
  std::string_view prefix = rename_prefix;
  if (error.step == SaveStep::CreateDirectory) prefix = create_prefix;
  if (error.step == SaveStep::Write) prefix = write_prefix;
  return std::string(prefix) + ": " + error.message;
}

std::expected<void, SaveError> save_text(const std::filesystem::path& file, std::string_view data,
                                         Durability durability) {
  std::filesystem::path dir = file.parent_path();
  if (!dir.empty()) {
    if (std::error_code made = support::create_directories_durably(dir, 0777)) {
      return std::unexpected(SaveError{SaveStep::CreateDirectory, base::os_error_text(made)});
    }
  }
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  if (int err = write_flushed(tmp, data); err != 0) {
    return std::unexpected(SaveError{SaveStep::Write, errno_text(err)});
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    return std::unexpected(SaveError{SaveStep::Rename, errno_text(errno)});
  }
  // The rename itself is durable once the directory is flushed; a failure here loses nothing
  // that is not already on disk in one of its two forms.
  if (durability == Durability::FileAndDirectory) {
    (void)support::sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
  }
  return {};
}

}  // namespace quorvane::extensions::state_file
