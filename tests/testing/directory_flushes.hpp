// The directories that the program flushes, as a test sees them: while one of these lives,
// every directory flush (support::sync_directory and the replaces) is recorded in order.
#pragma once

#include <filesystem>
#include <vector>

namespace quorvane::testing {

/// Records directory flushes from construction until destruction (one at a time).
class DirectoryFlushes {
 public:
  DirectoryFlushes();
  ~DirectoryFlushes();
  DirectoryFlushes(const DirectoryFlushes&) = delete;
  DirectoryFlushes& operator=(const DirectoryFlushes&) = delete;

  /// The directories flushed so far, in order.
  std::vector<std::filesystem::path> taken() const;
  /// Whether `dir` was flushed.
  bool contains(const std::filesystem::path& dir) const;
  /// Forgets what was recorded.
  void clear();
};

}  // namespace quorvane::testing
