// Keys made from outside text: the check that an id may become a path component of the
// session store, the directory name of a project under `<home>/.quorvane/projects`, the
// resource key of a file tool's path argument, and the text form of an event cursor.
// All are plain functions; only `project_key` looks at the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvane::core {

/// Why an id was refused as a storage path component.
struct StorageIdError {
  /// The two ways an id can fail, in declaration order.
  enum class Kind { Invalid, PathTraversal };

  Kind kind;
  /// For `Invalid` the message ("empty ID", "character 'x' not allowed in ID"); for
  /// `PathTraversal` the id itself.
  std::string detail;

  /// The display text: "Invalid characters in ID: {}" or "Path traversal attempt in ID: {}".
  std::string to_string() const;

  bool operator==(const StorageIdError&) const = default;
};

/// Checks that `id` is non-empty, free of "..", "/" and back-slashes, and made only of ASCII
/// letters, digits, "-" and "_" (the first failing rule decides).
std::expected<void, StorageIdError> validate_storage_id(std::string_view id);

/// `validate_storage_id` as the session repository reports it: a refused id becomes the
/// `InvalidId` storage error carrying the check's text ("Invalid session ID: Path traversal
/// attempt in ID: a..b").
std::expected<void, StorageError> validate_session_id(std::string_view id);

/// The file-system-safe directory name of the project whose working directory is
/// `working_dir` (canonicalised when possible). Never fails; may be empty.
std::string project_key(const std::filesystem::path& working_dir);

/// The resource key of a file tool's path argument: "/"-separated, without empty or "."
/// components, ".." resolved lexically and never climbing above the start.
std::string normalize_tool_path(std::string_view path);

/// The decimal text of an event sequence number, "0" when there is none.
std::string cursor_to_string(std::optional<std::uint64_t> cursor);

}  // namespace quorvane::core
