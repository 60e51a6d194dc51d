// Per-session state files of the built-in extensions (mode state, plan, todo list, reminder
// counters): reading one as UTF-8 text, saving one through the shared atomic writer (a
// unique temporary sibling, flushed to disk, then renamed over the file), setting a damaged
// one aside so that its session starts that state afresh, and the lock that makes each
// read-change-save of one file a single step for every handler in the process and, for a
// file that two processes share, for the other process too. State files and their
// directories are private to the user (0600 and 0700), like the session's other files.
//
//   state_file::FileLock lock(dir / "mode-state.json", state_file::Sharing::Processes);
//   auto text = state_file::read_text(dir / "mode-state.json");  // nullopt: no file
//   auto saved = state_file::save_text(dir / "mode-state.json", data);
//   auto state = state_file::load_or_set_aside<State>(file, "mode state", parse);  // damage: set aside
//
// These are blocking calls: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs.hpp"

namespace quorvane::extensions::state_file {

/// A state file is written by the extensions themselves from tool arguments (at most 4 MiB);
/// a longer file is damage and is not read into memory.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{16} << 20;

/// Who else may change a state file while it is being updated.
enum class Sharing {
  /// Only the handlers of this process (state rewritten on every request, kept per process).
  ThisProcess,
  /// Another process too (a session driven from two front ends): the update also holds an
  /// advisory `flock` on the file's directory, which is created (0700) for it.
  Processes,
};

/// Holds the lock of one file (by its lexically normal path) for its lifetime. Locks of
/// different files may share a stripe; a holder never takes a second lock.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file, Sharing sharing = Sharing::ThisProcess);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::optional<support::WriteLock> lock_;
};

/// The file's text; nullopt when it does not exist; otherwise the system's error text
/// ("stream did not contain valid UTF-8" for text that is not UTF-8).
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& file);

/// Moves a state file that cannot be read out of the way so that its session can go on:
/// renames it to a free "<name>.damaged-<UTC time>" beside it (never over another file) and
/// logs a warning naming the file, the new name and `reason`. Its bytes are kept for the
/// user; nothing is deleted. A file that is gone already counts as moved. On failure the
/// text says what could not be read, naming the file, and why it could not be moved.
std::expected<void, std::string> set_aside(const std::filesystem::path& file, std::string_view reason);

/// Reads one state file with `parse` (text to `T` or an error text). No file reads as `T{}`.
/// A file that cannot be read (not UTF-8, too long, not a file, no access) or that `parse`
/// refuses is set aside (`set_aside`, the reason "read {what}: …" or "parse {what}: …") and
/// reads as `T{}` too, so that one damaged file never fails every later turn. A failure that
/// says nothing about the file (out of memory or descriptors, an I/O error) is an error that
/// names it, and the file stays.
template <class T, class Parse>
std::expected<T, std::string> load_or_set_aside(const std::filesystem::path& file, std::string_view what,
                                                Parse&& parse);

/// Which step of a save failed.
enum class SaveStep { CreateDirectory, Write, Rename };

/// A failed save: the step and the system's error text.
struct SaveError {
  SaveStep step = SaveStep::Write;
  std::string message;
};

/// "{prefix}: {message}" with the prefix the caller names for the failed step.
std::string describe(const SaveError& error, std::string_view create_prefix, std::string_view write_prefix,
                     std::string_view rename_prefix);

/// How much of a save is flushed to disk. `File` flushes the temporary sibling before it is
/// renamed, so the file holds one whole version or the other after a crash;
/// `FileAndDirectory` also flushes the directory after the rename, so the new version is the
/// one that survives. `None` flushes nothing: for state that is rewritten on every request
/// and whose loss in a crash of the machine costs nothing (a counter that starts again), the
/// rename still keeps a reader from seeing half a file.
enum class Durability { None, File, FileAndDirectory };

/// Creates the file's directory and its missing parents (0700), writes `data` to a unique
/// temporary sibling (mode 0600, created exclusively, so two writers never share one),
/// flushes it, renames it over the file (a symbolic link there is replaced, not followed)
/// and, for `FileAndDirectory`, flushes the directory. A failed step removes the temporary
/// sibling and leaves the file as it was.
std::expected<void, SaveError> save_text(const std::filesystem::path& file, std::string_view data,
                                         Durability durability = Durability::FileAndDirectory);

namespace detail {

/// A read failure: its text, and whether it shows the file itself is unusable.
struct ReadFailure {
  std::string message;
  bool damaged = true;
};
std::expected<std::optional<std::string>, ReadFailure> read_for_load(const std::filesystem::path& file);
std::string transient_failure(const std::filesystem::path& file, std::string_view what, std::string_view message);

}  // namespace detail

template <class T, class Parse>
std::expected<T, std::string> load_or_set_aside(const std::filesystem::path& file, std::string_view what,
                                                Parse&& parse) {
  auto text = detail::read_for_load(file);
  std::string reason;
  if (!text) {
    if (!text.error().damaged) return std::unexpected(detail::transient_failure(file, what, text.error().message));
    reason = "read " + std::string(what) + ": " + text.error().message;
  } else if (!*text) {
    return T{};
  } else {
    std::expected<T, std::string> parsed = parse(std::string_view(**text));
    if (parsed) return std::move(*parsed);
    reason = "parse " + std::string(what) + ": " + parsed.error();
  }
  if (auto aside = set_aside(file, reason); !aside) return std::unexpected(std::move(aside.error()));
  return T{};
}

}  // namespace quorvane::extensions::state_file
