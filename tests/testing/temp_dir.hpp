// Small fixtures shared by the test suites: a temporary directory removed on destruction,
// a scoped environment variable, and whole-file helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::testing {

/// A fresh directory under the system temp directory, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// The directory's absolute, canonical path.
  const std::filesystem::path& path() const { return path_; }
  /// `path() / relative`.
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

/// Sets (or, with nullopt, unsets) an environment variable, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// The checked-in test data folder (`tests/data`); QUORVANE_TEST_DATA_DIR in the environment
/// overrides it.
std::string data_dir();

/// Writes `content` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);

/// The whole content of `path` (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace quorvane::testing
