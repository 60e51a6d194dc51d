// The six file tools the model calls: `read`, `write`, `edit`, `patch`, `grep` and `glob`.
// Each holds the session's working directory; relative argument paths are resolved against
// it, never against the process's current directory. All disk work of a call runs as one
// job on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/tool_result.hpp"
#include "tools/tool.hpp"

namespace quorvane::tools::files {

/// Common shape of the file tools: the working directory and the capability record.
class FileTool : public Tool {
 public:
  explicit FileTool(std::string working_dir) : working_dir_(std::move(working_dir)) {}
  /// The session's working directory.
  const std::string& working_dir() const { return working_dir_; }
  /// The shared file-tool capability record (kind list [0]).
  std::optional<ToolCapabilities> capabilities() const override;
  /// The definition's read-only flag.
  bool is_read_only() const override { return definition().read_only; }

 private:
  std::string working_dir_;
};

/// `read`: a text file with line numbers, an image as an inline payload, or a notice.
class ReadTool final : public FileTool {
 public:
  using FileTool::FileTool;
  /// Name "read", read-only.
  core::ToolDefinition definition() const override;
  /// The file, kind file, access read.
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const std::string& working_dir) const override;
  /// Reads one file (or a page of a persisted tool result).
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;
};

/// `write`: creates or replaces a whole file.
class WriteTool final : public FileTool {
 public:
  using FileTool::FileTool;
  /// Name "write", not read-only.
  core::ToolDefinition definition() const override;
  /// The file, kind file, access write.
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const std::string& working_dir) const override;
  /// Writes the file.
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;
};

/// `edit`: exact string replacements in an existing file, guarded by the read state.
class EditTool final : public FileTool {
 public:
  using FileTool::FileTool;
  /// Name "edit", not read-only.
  core::ToolDefinition definition() const override;
  /// The file, kind file, access modify.
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const std::string& working_dir) const override;
  /// Applies the edits.
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;
};

/// `patch`: applies a unified diff across files.
class PatchTool final : public FileTool {
 public:
  using FileTool::FileTool;
  /// Name "patch", not read-only.
  core::ToolDefinition definition() const override;
  /// Every path the diff names (kind file, access modify), or one exclusive entry.
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const std::string& working_dir) const override;
  /// Applies the diff file by file.
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;
};

/// `grep`: searches file contents.
class GrepTool final : public FileTool {
 public:
  using FileTool::FileTool;
  /// Name "grep", read-only.
  core::ToolDefinition definition() const override;
  /// The search path, kind directory when recursive else file, access search.
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const std::string& working_dir) const override;
  /// Runs the search.
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;
};

/// `glob`: lists paths matching a pattern, newest first.
class GlobTool final : public FileTool {
 public:
  using FileTool::FileTool;
  /// Name "glob", read-only.
  core::ToolDefinition definition() const override;
  /// The search root, kind directory, access search.
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const std::string& working_dir) const override;
  /// Walks and pages.
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;
};

}  // namespace quorvane::tools::files
