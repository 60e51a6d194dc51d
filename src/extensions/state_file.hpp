// Per-session state files of the built-in extensions (mode state, plan, todo list, reminder
// counters): reading one as UTF-8 text, saving one through its named temporary sibling
// ("<name>.tmp": written, flushed to disk, then renamed over the file), and the lock that
// makes each read-change-save of one file a single step for every handler in the process.
//
//   state_file::FileLock lock(dir / "mode-state.json");      // held for the whole update
//   auto text = state_file::read_text(dir / "mode-state.json");  // nullopt: no file
//   auto saved = state_file::save_text(dir / "mode-state.json", data);
//
// These are blocking calls: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::extensions::state_file {

/// A state file is written by the extensions themselves from tool arguments (at most 4 MiB);
/// a longer file is damage and is not read into memory.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{16} << 20;

/// Holds the process-wide lock of one file (by its lexically normal path) for its lifetime.
/// Locks of different files may share a stripe; a holder never takes a second lock.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

/// The file's text; nullopt when it does not exist; otherwise the system's error text
/// ("stream did not contain valid UTF-8" for text that is not UTF-8).
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& file);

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

/// How much of a save is flushed to disk. The temporary sibling is always flushed before it
/// is renamed, so the file holds one whole version or the other after a crash;
/// `FileAndDirectory` also flushes the directory after the rename, so the new version is the
/// one that survives. `File` suits state that is rewritten on every request (a counter that
/// may fall back by one step), where the second flush would double the cost.
enum class Durability { File, FileAndDirectory };

/// Creates the file's directory and its missing parents (0777 less the mask), writes `data`
/// to "<name>.tmp" beside the file (replacing an earlier one), flushes it, renames it over
/// the file and, for `FileAndDirectory`, flushes the directory. A failed step leaves the
/// temporary file behind.
std::expected<void, SaveError> save_text(const std::filesystem::path& file, std::string_view data,
                                         Durability durability = Durability::FileAndDirectory);

}  // namespace quorvane::extensions::state_file
