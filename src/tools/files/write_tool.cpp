// The `write` tool: creates or replaces a whole file (through a temporary sibling), with a
// preview of what changed.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "tools/files/atomic_write.hpp"
#include "tools/files/diff_preview.hpp"
#include "tools/files/file_tool_frame.hpp"
#include "tools/files/text_util.hpp"

namespace quorvane::tools::files {
namespace {

using nlohmann::json;

struct WriteFileArgs {
  std::string path;
  std::string content;
  bool create_dirs = false;

  static std::expected<WriteFileArgs, std::string> from_value(const json& v) {
    static constexpr std::array<FieldSpec, 3> kFields = {{{"path", {}, true}, {"content", {}, true}, {"createDirs"}}};
    auto f = read_fields(v, "WriteFileArgs", kFields);
    if (!f) return std::unexpected(f.error());
    WriteFileArgs a;
    auto path = field_string((*f)[0], "path");
    if (!path) return std::unexpected(path.error());
    auto content = field_string((*f)[1], "content");
    if (!content) return std::unexpected(content.error());
    auto dirs = field_bool((*f)[2], false, true);
    if (!dirs) return std::unexpected(dirs.error());
    a.path = std::move(*path);
    a.content = std::move(*content);
    a.create_dirs = *dirs;
    return a;
  }
};

void add_preview(std::map<std::string, json>& meta, const DiffPreview& preview) {
  if (preview.omitted) {
    meta["diffOmitted"] = true;
  } else if (!preview.text.empty()) {
    meta["diff"] = preview.text;
    meta["insertions"] = preview.insertions;
    meta["deletions"] = preview.deletions;
  }
}

ToolOutcome write_file_blocking(const WriteFileArgs& args, const std::string& path,
                                const std::optional<std::string>& call_id, const CallClock& clock,
                                const support::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  const std::string shown = utf8_lossy(path);
  if (args.create_dirs) {
    auto slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) {
      return std::unexpected(core::ToolError::execution("path has no parent directory"));
    }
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
    if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeFileBytes) {
      previous_size = static_cast<std::uint64_t>(st.st_size);
    } else {
      std::string text;
      if (read_file_bounded(path, kMaxWholeFileBytes, text) && utf8_valid(text)) previous = std::move(text);
    }
  }
  if (auto w = replace_file_contents(path, args.content); !w) {
    return std::unexpected(core::ToolError::execution("write: " + w.error()));
  }
  std::map<std::string, json> meta{{"path", shown}, {"newBytes", static_cast<std::uint64_t>(args.content.size())}};
  std::string content;
  if (previous || previous_size) {
    std::uint64_t old_bytes = previous ? previous->size() : *previous_size;
    content = fmt::format("Updated {} ({}\xE2\x86\x92{} bytes)", shown, old_bytes, args.content.size());
    meta["created"] = false;
    meta["oldBytes"] = old_bytes;
    if (previous) {
      add_preview(meta, render_diff_preview(shown, *previous, args.content));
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

struct WriteSpec {
  using Args = WriteFileArgs;
  static constexpr std::string_view args_error = "invalid write args: ";
  static std::expected<Args, std::string> read_args(const json& v) {
    auto a = WriteFileArgs::from_value(v);
    if (a) {
      if (auto bad = path_argument_error(a->path)) return std::unexpected(*bad);
    }
    return a;
  }
  static core::ToolDefinition build_definition();
  static std::vector<ResourceAccess> accesses(const Args& a, const std::string& wd) {
    return {{resource_key(resolve_tool_path(wd, a.path)), ResourceKind::File, AccessMode::Write, false}};
  }
  static boost::asio::awaitable<ToolOutcome> run(Args a, ToolContext context, CallClock clock) {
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
