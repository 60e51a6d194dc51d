// The six file tools the model calls: `read`, `write`, `edit`, `patch`, `grep` and `glob`.
// They share one frame, `FileTool<Spec>`: the definition built once per process, the
// argument record read once for the resource keys and once for the call, every path
// resolved against the call's working directory, and all disk work of a call run as one job
// on the blocking pool. A tool object holds nothing; everything of the call comes with its
// `ToolContext`.
#pragma once

#include "tools/tool.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"

namespace quorvane::tools::files {

/// The frame of one file tool; `Spec` (defined beside the tool's code, in
/// `tools/files/file_tool_frame.hpp`'s terms) gives its argument record, definition,
/// resource entries and work.
template <class Spec>
class FileTool final : public BuiltinTool {
 public:
  FileTool() : BuiltinTool(core::kFileToolKind) {}

  /// The tool's definition, built on first use.
  const core::ToolDefinition& definition() const override;
  /// The tool's resource entries for `args`, keys resolved against `context.working_dir`.
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const ToolContext& context) const override;
  /// Runs one call.
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;
};

struct ReadSpec;
struct WriteSpec;
struct EditSpec;
struct PatchSpec;
struct GrepSpec;
struct GlobSpec;

/// `read`: a text file with line numbers, an image as an inline payload, or a notice.
using ReadTool = FileTool<ReadSpec>;
/// `write`: creates or replaces a whole file.
using WriteTool = FileTool<WriteSpec>;
/// `edit`: exact string replacements in an existing file, guarded by the read state.
using EditTool = FileTool<EditSpec>;
/// `patch`: applies a unified diff across files.
using PatchTool = FileTool<PatchSpec>;
/// `grep`: searches file contents.
using GrepTool = FileTool<GrepSpec>;
/// `glob`: lists paths matching a pattern, newest first.
using GlobTool = FileTool<GlobSpec>;

extern template class FileTool<ReadSpec>;
extern template class FileTool<WriteSpec>;
extern template class FileTool<EditSpec>;
extern template class FileTool<PatchSpec>;
extern template class FileTool<GrepSpec>;
extern template class FileTool<GlobSpec>;

}  // namespace quorvane::tools::files
