// State files of the built-in extensions: striped locks, UTF-8 reading, durable saves.
#include "extensions/state_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "support/fs.hpp"

namespace quorvane::extensions::state_file {

namespace {

// Reads, saves and sets aside state files and hands system failures back as values with readable
// text. A load goes through read_for_load, which sorts failures into damage and passing trouble;
// the header's template then passes damage to set_aside, or returns the text of transient_failure
// and leaves the file alone. A save creates the directory first and then gives the bytes to the
// shared writer. The read and save functions take no lock themselves, so a caller that reads,
// changes and saves must hold one FileLock across all three steps.
constexpr std::string_view kLogTarget = "quorvane_extensions::state_file";

std::string errno_text(int err) { return base::os_error_text(err); }

std::string utf8_path(const std::filesystem::path& path) { return base::utf8_lossy(path.string()); }

// Errors that say nothing about the file: trying again later may well succeed.
bool transient(const std::error_code& ec) {
  // The numbers below are errno values, which an error code of any other category need not use;
  // such an error is not transient, and a load therefore treats the file as damaged.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EINTR:
    case EAGAIN:
    case EIO:
    case ENOBUFS: return true;
    // Everything else, EACCES for instance, is held against the file itself. ENOENT does not get
    // this far, because read_for_load answers it first.
    default: return false;
  }
}

// "20261217T093015.123Z": the time a damaged file was set aside.
std::string aside_stamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Splits the count into whole seconds and a remainder: 1500 ms gives second 1 and 500 ms,
  // printed as 19700101T000001.500Z.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Renames `from` to `to` unless `to` exists; the error number, EEXIST when it does.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel tests for `to` and renames in one step, so a file that appears there at the last
  // moment is not overwritten, as it could be with a separate check.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS lead on to the link below; any other error, EEXIST included, is the final
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link never replaces, and the old name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

std::expected<void, std::string> set_aside(const std::filesystem::path& file, std::string_view reason) {
  const std::string base = file.filename().string() + ".damaged-" + aside_stamp();
  // Starting from EEXIST lets the loop make its first attempt; after that, only a name that is
  // already taken keeps it going.
  int err = EEXIST;
  std::filesystem::path target;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    // The stamp is fixed before the loop, so a taken name needs a suffix:
    // "plan.json.damaged-20261217T093015.123Z" is tried first, then the same name with "-1", and
    // so on up to "-99".
    target = file.parent_path() / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    err = rename_no_replace(file, target);
  }
  if (err == ENOENT) return {};
  // This also covers EEXIST left over after the hundredth name.
  if (err != 0) {
    return std::unexpected(fmt::format("{} ({}); setting it aside failed: {}", reason, utf8_path(file),
                                       errno_text(err)));
  }
  log::warn(kLogTarget, "a state file that could not be read was set aside; its state starts afresh",
            {{"file", utf8_path(file)}, {"set_aside_as", utf8_path(target)}, {"error", std::string(reason)}});
  return {};
}

namespace detail {

std::expected<std::optional<std::string>, ReadFailure> read_for_load(const std::filesystem::path& file) {
  auto read = support::read_file(file, kMaxStateFileBytes);
  if (!read) {
    // A missing file is a success holding an empty optional, so a caller must test both levels:
    // first for an error, then for text.
    if (read.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(ReadFailure{base::os_error_text(read.error()), !transient(read.error())});
  }
  // Marked as damage outright, since reading the same bytes again would give the same answer.
  if (!base::utf8_valid(*read)) return std::unexpected(ReadFailure{"stream did not contain valid UTF-8", true});
  return std::optional<std::string>{std::move(*read)};
}

std::string transient_failure(const std::filesystem::path& file, std::string_view what, std::string_view message) {
  return fmt::format("read {} ({}): {}", what, utf8_path(file), message);
}

}  // namespace detail

FileLock::FileLock(const std::filesystem::path& file, Sharing sharing) {
  std::filesystem::path dir = file.parent_path();
  if (sharing == Sharing::Processes) {
    // A bare file name has an empty parent path; its directory is the current one.
    if (dir.empty()) dir = ".";
    // The directory stands for its files across processes (a lock beside each file would be
    // one more file); without it the lock of this process alone is held.
    if (!support::create_directories_durably(dir, 0700)) {
      lock_.emplace(file, dir);
      return;
    }
  }
  lock_.emplace(file);
}

// Reads as read_for_load does but gives no verdict on damage: a failure is only text, and the file
// stays where it is for the caller to deal with.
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
  // The rename prefix is the starting value; the two checks below replace it for the other steps.
  std::string_view prefix = rename_prefix;
  if (error.step == SaveStep::CreateDirectory) prefix = create_prefix;
  if (error.step == SaveStep::Write) prefix = write_prefix;
  return std::string(prefix) + ": " + error.message;
}

std::expected<void, SaveError> save_text(const std::filesystem::path& file, std::string_view data,
                                         Durability durability) {
  std::filesystem::path dir = file.parent_path();
  if (!dir.empty()) {
    // An error code converts to true when it holds an error, so this branch is the failure.
    if (std::error_code made = support::create_directories_durably(dir, 0700)) {
      return std::unexpected(SaveError{SaveStep::CreateDirectory, base::os_error_text(made)});
    }
  }
  auto saved = support::replace_file_by_steps(
      file, data,
      {.mode = 0600,
       .follow_links = false,
       .flush = durability == Durability::FileAndDirectory ? support::Flush::FileAndDirectory
                : durability == Durability::File             ? support::Flush::File
                                                             : support::Flush::None});
  if (saved) return {};
  // Only a failed rename keeps its own step. Whatever else the writer reports becomes Write, which
  // is what describe uses to choose the prefix.
  const SaveStep step = saved.error().step == support::ReplaceStep::Rename ? SaveStep::Rename : SaveStep::Write;
  return std::unexpected(SaveError{step, base::os_error_text(saved.error().error)});
}

}  // namespace quorvane::extensions::state_file
