// The `write` tool: creates or replaces a whole file (through a temporary sibling), with a
// preview of what changed.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "tools/files/atomic_write.hpp"
#include "tools/files/diff_preview.hpp"
#include "tools/files/file_tool_frame.hpp"
#include "tools/tool_args.hpp"

namespace quorvane::tools::files {
namespace {

// Replaces one whole file per call and reports what changed. The JSON arguments are described by
// the Record below; WriteSpec::run resolves the path and hands a job to run_blocking_tool, and
// write_file_blocking does the file work. The old content has to be read before the replacement,
// because the preview compares both texts. Failures come back as ToolError values, success as a
// one-line message with metadata.
struct WriteFileArgs {
  std::string path;
  std::string content;
  // Null counts as absent (false).
  std::optional<bool> create_dirs;
};

}  // namespace
}  // namespace quorvane::tools::files

// Ties JSON keys to members, so the key createDirs fills create_dirs and may be left out. The keys
// must stay the same as those in the schema of build_definition, or a call that follows the schema
// would not be read.
template <>
struct quorvane::core::json::Record<quorvane::tools::files::WriteFileArgs> {
  using Args = quorvane::tools::files::WriteFileArgs;
  static constexpr std::string_view name = "WriteFileArgs";
  static constexpr auto fields = std::make_tuple(field("path", &Args::path), field("content", &Args::content),
                                                 field("createDirs", &Args::create_dirs, defaulted));
};

namespace quorvane::tools::files {
namespace {

using nlohmann::json;

// Cancellation is looked at once, before any directory or file is touched; a later cancel does not
// stop the write. Directories created here stay in place when the write itself then fails.
ToolOutcome write_file_blocking(const WriteFileArgs& args, const std::string& path,
                                const std::optional<std::string>& call_id, const CallClock& clock,
                                const support::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  // Messages and metadata use this copy because JSON text must be valid UTF-8, while the file
  // calls keep the raw bytes of the path.
  const std::string shown = utf8_lossy(path);
  if (args.create_dirs.value_or(false)) {
    auto slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) {
      return std::unexpected(core::ToolError::execution("path has no parent directory"));
    }
    // For "/a.txt" the slash is at 0 and the parent is "/" rather than an empty string; for
    // "/a/b.txt" it is at 2 and the parent is "/a".
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(core::ToolError::execution("mkdir: " + ec.message()));
  }
  // The previous content, when it is a readable UTF-8 file small enough to hold.
  std::optional<std::string> previous;
  std::optional<std::uint64_t> previous_size;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A larger old file is not loaded. Its size alone is kept, which is enough for the byte counts
    // but not for a diff.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeFileBytes) {
      previous_size = static_cast<std::uint64_t>(st.st_size);
    } else {
      std::string text;
      // The limit is passed again because the file can grow between the stat and this read.
      if (read_file_bounded(path, kMaxWholeFileBytes, text) && utf8_valid(text)) previous = std::move(text);
    }
  }
  if (auto w = replace_file_contents(path, args.content); !w) {
    return std::unexpected(core::ToolError::execution("write: " + w.error()));
  }
  std::map<std::string, json> meta{{"path", shown}, {"newBytes", static_cast<std::uint64_t>(args.content.size())}};
  std::string content;
  if (previous || previous_size) {
    // At most one of the two is set. Replacing 120 bytes with 80 gives oldBytes 120 and newBytes
    // 80.
    std::uint64_t old_bytes = previous ? previous->size() : *previous_size;
    content = fmt::format("Updated {} ({}\xE2\x86\x92{} bytes)", shown, old_bytes, args.content.size());
    meta["created"] = false;
    meta["oldBytes"] = old_bytes;
    if (previous) {
      add_preview_metadata(meta, render_diff_preview(shown, *previous, args.content));
    } else {
      meta["diffOmitted"] = true;
    }
  } else {
    content = fmt::format("Created {} ({} bytes)", shown, args.content.size());
    meta["created"] = true;
  }
  return make_result(call_id, std::move(content), false, std::move(meta), clock);
}

}  // namespace

struct WriteSpec : OneFileTraits<WriteFileArgs, AccessMode::Write> {
  static constexpr std::string_view args_error = "invalid write args: ";
  static core::ToolDefinition build_definition();
  static boost::asio::awaitable<ToolOutcome> run(Args a, ToolContext context, CallClock clock) {
    // Must come before the lambda below, which moves the arguments away.
    std::string path = resolve_tool_path(context.working_dir, a.path);
    auto job = [a = std::move(a), path, call_id = context.tool_call_id, clock, cancel = context.cancel]() {
      return write_file_blocking(a, path, call_id, clock, cancel);
    };
    auto outcome = co_await run_blocking_tool(std::move(job));
    co_return outcome;
  }
};

core::ToolDefinition WriteSpec::build_definition() {
  core::ToolDefinition d;
  d.name = "write";
  d.read_only = false;
  d.description =
      "Create or completely overwrite a file.\n"
      "\n"
      "When NOT to use:\n"
      "- Incremental edits to an existing file \xE2\x86\x92 `edit`\n"
      "\n"
      "Tips:\n"
      "- New files\n"
      "- Full-file rewrite after `read`";
  d.parameters = json{
      {"type", "object"},
      {"required", json::array({"path", "content"})},
      {"additionalProperties", false},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "Target path."}}},
        {"content",
         {{"type", "string"},
          {"description",
           "Complete UTF-8 content. Replaces the whole file. MUST read existing files first. Do not create "
           "*.md/README unless requested."}}},
        {"createDirs", {{"type", "boolean"}, {"description", "Create missing parent directories."}}}}}};
  return d;
}

template class FileTool<WriteSpec>;

}  // namespace quorvane::tools::files
