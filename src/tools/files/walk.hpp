// The project file walk shared by `grep` and `glob`: a depth-first walk of a root directory
// that honours ignore files (".gitignore", ".ignore", the repository's info/exclude, the
// user's global excludes, and those of the root's parent directories), leaves out hidden
// entries, version-control directories and build output, optionally keeps only paths that
// match a glob, and reports entries relative to a base directory. A directory that cannot
// be opened below the root is skipped and counted; the walk goes on. The walk keeps its own
// stack (any depth) and a bounded number of directories open, and never follows a link.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tools::files {

/// Switches of one walk; the defaults honour ignore files and skip hidden entries.
struct WalkOptions {
  /// Walk the whole tree; off means the root's direct entries only.
  bool recurse = true;
  /// Keep entries whose name begins with a dot.
  bool include_hidden = false;
  /// Honour ignore files; off means none is read.
  bool respect_ignore_files = true;
  /// Neither report nor enter ".git", ".hg", ".jj", ".sl", ".svn", ".bzr".
  bool skip_vcs_dirs = true;
  /// Neither report nor enter build and dependency directories (unless the root lies in one).
  bool skip_build_dirs = true;
  /// Report directories as well as regular files.
  bool include_dirs = false;
  /// Read each reported entry's modification time (left at 0 when off).
  bool read_mtime = true;
  /// Asked before each directory is read; true ends the walk early (as a visitor returning
  /// false does). None: the walk runs to its end.
  std::function<bool()> should_stop;
};

/// One reported entry.
struct WalkEntry {
  /// Path relative to the base directory when under it, else the full path.
  std::string path;
  /// Modification time since the Unix epoch; 0 when it cannot be read.
  std::int64_t modified_secs = 0;
  /// Nanosecond part of the modification time.
  std::uint32_t modified_nanos = 0;
  /// Whether the entry is a directory.
  bool is_dir = false;
  /// During the visit only: the open directory holding the entry and the entry's name in it,
  /// for opening it with `openat` (and O_NOFOLLOW) instead of by path, so that a directory
  /// swapped for a link meanwhile cannot lead the open elsewhere. For a root that is a file
  /// itself: AT_FDCWD and the root's path.
  int dir_fd = -1;
  std::string_view name;
  /// During the visit only: tells the directory visits apart (the same for all entries
  /// reported from one open directory, never reused within a walk, even when `dir_fd` is).
  std::uint64_t dir_serial = 0;
};

/// Counters of one walk.
struct WalkStats {
  /// Directories below the root that could not be opened and were skipped.
  std::uint64_t unreadable_dirs = 0;
};

/// Called for each entry in walk order; returning false ends the walk early.
using WalkVisitor = std::function<bool(WalkEntry&&)>;

/// Walks `root`, reporting entries to `visit`; the error text names the failing path (a
/// missing or unreadable root, a bad pattern, an unreadable parent ignore file).
std::expected<WalkStats, std::string> visit_project_files(const std::string& base, const std::string& root,
                                                          const std::optional<std::string>& pattern,
                                                          const WalkOptions& options, const WalkVisitor& visit);

/// The entries of a whole walk, in walk order, with its counters.
struct WalkListing {
  std::vector<WalkEntry> entries;
  WalkStats stats;
};

/// Collects every entry of a walk of `root`.
std::expected<WalkListing, std::string> walk_project_files(const std::string& base, const std::string& root,
                                                           const std::optional<std::string>& pattern,
                                                           const WalkOptions& options);

}  // namespace quorvane::tools::files
