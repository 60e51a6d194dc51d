// The `patch` tool: applies a unified diff file by file. Each file's new content is built in
// memory and written (through a temporary sibling) only when all its hunks applied; every
// line keeps its own line ending; a section that creates a file refuses an existing one,
// and a section that renames removes the old file after the new one is written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "tools/files/atomic_write.hpp"
#include "tools/files/file_tool_frame.hpp"
#include "tools/files/unified_diff.hpp"
#include "tools/tool_args.hpp"

namespace quorvane::tools::files {
namespace {

// Runs a unified diff against the working directory and reports one outcome per file section. The
// text is parsed as a whole first, so a malformed diff fails before any file is touched. Each
// section then goes through path checks, hunk application in memory and a final write, delete or
// rename, and its failure does not stop the sections after it. The outcomes are folded into one
// result whose text, counters and error describe full success, total failure or a mix. The same
// parse also tells the tool framework beforehand which files the call will modify.
struct ApplyPatchArgs {
  std::string patch;
};

}  // namespace
}  // namespace quorvane::tools::files

// The specialization has to sit in the namespace of the primary template, which is why the tool's
// own namespace is closed above and reopened below.
template <>
struct quorvane::core::json::Record<quorvane::tools::files::ApplyPatchArgs> {
  using Args = quorvane::tools::files::ApplyPatchArgs;
  static constexpr std::string_view name = "ApplyPatchArgs";
  static constexpr auto fields = std::make_tuple(field("patch", &Args::patch));
};

namespace quorvane::tools::files {
namespace {

using nlohmann::json;


// The result of one section. A section counts as failed whenever `applied` is false, so it stays
// false until the last file operation has succeeded.
struct FileOutcome {
  std::string change_type;
  std::string path;
  std::string summary;
  std::optional<std::string> error;
  bool applied = false;
  std::optional<std::string> renamed_from;
};

// True for empty text too, since `all_of` holds on an empty range. The range from tab to carriage
// return also covers newline, vertical tab and form feed.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Works in two stages: everything up to the last hunk only reads, so an early return leaves the
// disk as it was; deleting, creating directories, writing and unlinking come after. Expected
// failures are returned as an outcome, which lets the caller go on with the next section.
FileOutcome patch_one_file(const FilePatch& fp, const std::string& working_dir) {
  FileOutcome out;
  // Copies the message into the summary before moving it into the error, so both carry the same
  // text. It captures `out` by reference, so the change type and path set so far are kept in the
  // returned copy.
  auto fail = [&](std::string message) {
    out.summary = message;
    out.error = std::move(message);
    out.applied = false;
    return out;
  };
  std::string diff_path;
  // The sides present decide the kind: both give an update, only a new one a creation, only an old
  // one a deletion. The new path is preferred because that is where the result is written.
  if (fp.new_path) {
    diff_path = *fp.new_path;
    out.change_type = fp.old_path ? "updated" : "created";
  } else if (fp.old_path) {
    diff_path = *fp.old_path;
    out.change_type = "deleted";
  } else {
    out.change_type = "error";
    out.path = "unknown";
    return fail("patch specifies neither old nor new path");
  }
  out.path = diff_path;
  // Both sides are checked, not just the one shown, because in a rename the old path is read and
  // later removed.
  for (const auto* side : {&fp.old_path, &fp.new_path}) {
    if (*side) {
      if (auto bad = path_argument_error(**side)) return fail(*bad + ": " + utf8_lossy(**side));
    }
  }
  std::string raw = diff_path.starts_with('/') ? diff_path : working_dir + "/" + diff_path;
  std::string resolved = resolve_tool_path(working_dir, diff_path);
  const std::string shown = utf8_lossy(resolved);
  if (raw.starts_with("//") || raw.starts_with("\\\\")) return fail("UNC paths are not supported: " + utf8_lossy(raw));

  // A section whose two sides name different files is a rename: the content comes from the
  // old file, which goes away once the new one is written.
  std::string source = resolved;
  std::optional<std::string> rename_from;
  if (fp.old_path && fp.new_path) {
    std::string old_resolved = resolve_tool_path(working_dir, *fp.old_path);
    // Resolved paths are compared, so two spellings that resolve to the same file count as a plain
    // update, not a rename.
    if (old_resolved != resolved) {
      struct stat ost{}, nst{};
      bool old_exists = ::stat(old_resolved.c_str(), &ost) == 0;
      bool new_exists = ::stat(resolved.c_str(), &nst) == 0;
      // Refused because the write would replace a file whose content the hunks were never checked
      // against. If only the new file exists, no rename is set up and the hunks apply to it in
      // place.
      if (old_exists && new_exists) {
        return fail(fmt::format("cannot rename {} to {}: the target already exists", utf8_lossy(old_resolved), shown));
      }
      if (old_exists) {
        const std::string old_named = join_tool_path(working_dir, *fp.old_path);
        struct stat lst{};
        if (::lstat(old_named.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
          return fail("refusing to patch symlink " + utf8_lossy(old_named));
        }
        source = old_resolved;
        rename_from = old_resolved;
      }
    }
  }

  // A link named by the diff is refused (its target may lie anywhere); the check looks at the
  // path as named, before links are resolved.
  const std::string named = join_tool_path(working_dir, diff_path);
  // `lstat` describes the link itself, where `stat` would follow it to its target. A missing path
  // passes this check, as it must for a creation.
  struct stat lst{};
  if (::lstat(named.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return fail("refusing to patch symlink " + utf8_lossy(named));
  struct stat st{};
  // Looks at the source, which in a rename is the old file; the target's absence has been
  // established by then.
  bool exists = ::stat(source.c_str(), &st) == 0;
  std::string content;
  if (out.change_type == "created") {
    // The content stays empty for a creation, so its hunks build the file from no lines at all.
    if (exists) return fail("file already exists: " + diff_path);
  } else if (!exists) {
    return fail("file does not exist: " + diff_path);
  } else {
    if (auto r = read_file_bounded(source, kMaxWholeFileBytes, content); !r) {
      return fail("failed to read existing file: " + r.error());
    }
    if (!utf8_valid(content)) return fail("failed to read existing file: stream did not contain valid UTF-8");
  }
  // One CRLF anywhere makes CRLF the default ending for the file; a new file has no content to go
  // by and gets a plain newline.
  const bool crlf = content.find("\r\n") != std::string::npos;
  const std::string_view default_eol = crlf ? "\r\n" : "\n";
  std::vector<PatchLine> lines = split_patch_lines(content);
  // Declared outside the loop so that the hunks of one file share it, along with `lines`: each
  // hunk works on the result of those before it.
  std::int64_t line_delta = 0;
  std::uint64_t adds = 0, dels = 0;
  for (std::size_t h = 0; h < fp.hunks.size(); ++h) {
    for (const auto& l : fp.hunks[h].lines) {
      adds += l.kind == HunkLineKind::Add;
      dels += l.kind == HunkLineKind::Delete;
    }
    // Hunks are numbered from 1 in messages. If the second of three fails, the changes of the
    // first exist only in `lines` and are dropped with it.
    if (auto r = apply_hunk(lines, fp.hunks[h], h + 1, line_delta, default_eol); !r) {
      return fail(fmt::format("failed to apply patch to {}: {}", shown, r.error()));
    }
  }
  if (out.change_type == "deleted") {
    // A deletion must account for the whole file: if it has five lines and the hunks remove four,
    // one is left and the file stays.
    if (!lines.empty()) return fail(fmt::format("delete patch for {} does not remove the full file", shown));
    if (::unlink(resolved.c_str()) != 0) return fail(fmt::format("failed to delete {}: {}", shown, os_error_text(errno)));
    out.applied = true;
    out.summary = "deleted " + shown;
    return out;
  }
  std::string text = join_patch_lines(lines, default_eol);
  // Only a creation or a rename can point into a directory that does not exist yet; an update in
  // place has already read its file there. A slash at index 0 means the parent is the root, which
  // needs no creating.
  if (out.change_type == "created" || rename_from) {
    auto slash = resolved.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      std::error_code ec;
      std::filesystem::create_directories(resolved.substr(0, slash), ec);
      if (ec) return fail("failed to create parent directory: " + ec.message());
    }
  }
  if (auto w = replace_file_contents(resolved, text); !w) {
    return fail(fmt::format("failed to write {}: {}", shown, w.error()));
  }
  // The old file is removed last, so a failed write leaves it in place with its content.
  if (rename_from && ::unlink(rename_from->c_str()) != 0) {
    return fail(fmt::format("wrote {} but failed to remove {}: {}", shown, utf8_lossy(*rename_from), os_error_text(errno)));
  }
  out.renamed_from = rename_from ? std::optional<std::string>(utf8_lossy(*rename_from)) : std::nullopt;
  out.applied = true;
  out.summary = fmt::format("{} {} (+{} -{})", out.change_type, shown, adds, dels);
  return out;
}

// For failures before any section is tried: the counters are all zero and no per-file list is
// attached.
core::ToolResult start_failure(const std::optional<std::string>& call_id, const std::string& message,
                               const CallClock& clock) {
  auto r = make_result(call_id, "patch failed: " + message, true,
                       {{"filesChanged", 0}, {"filesApplied", 0}, {"filesFailed", 0}}, clock);
  r.error = message;
  return r;
}

// Handles the sections in diff order, one after another, so a later section sees what an earlier
// one wrote. Cancellation is checked between sections, not inside one.
ToolOutcome apply_patch(const std::string& patch, const std::string& working_dir,
                        const std::optional<std::string>& call_id, const CallClock& clock,
                        const support::CancellationToken& cancel) {
  if (blank(patch)) return start_failure(call_id, "patch cannot be empty", clock);
  auto parsed = parse_unified_diff(patch);
  if (!parsed) return start_failure(call_id, parsed.error(), clock);
  std::vector<FileOutcome> outcomes;
  for (const auto& fp : *parsed) {
    if (cancel.is_cancelled()) {
      // Files already written stay written; the rest are reported as not tried.
      FileOutcome skipped;
      skipped.change_type = fp.new_path ? (fp.old_path ? "updated" : "created") : (fp.old_path ? "deleted" : "error");
      skipped.path = fp.new_path ? *fp.new_path : fp.old_path.value_or("unknown");
      skipped.summary = "cancelled before this file was patched";
      skipped.error = skipped.summary;
      outcomes.push_back(std::move(skipped));
      continue;
    }
    outcomes.push_back(patch_one_file(fp, working_dir));
  }
  std::uint64_t applied = 0, failed = 0;
  json files = json::array();
  std::optional<std::string> first_error;
  for (const auto& o : outcomes) {
    (o.applied ? applied : failed)++;
    // Keeps the earliest failure in diff order, which becomes the error of the whole call.
    if (!o.applied && !first_error && o.error) first_error = o.error;
    json j{{"path", o.path}, {"changeType", o.change_type}, {"applied", o.applied}, {"summary", o.summary}};
    if (o.error) j["error"] = *o.error;
    if (o.renamed_from) j["renamedFrom"] = *o.renamed_from;
    files.push_back(std::move(j));
  }
  const std::uint64_t total = outcomes.size();
  std::string text;
  // With three sections of which one fails, the last branch gives "patch: 2/3 files changed, 1
  // failed (partial changes committed)", and the call is still marked as an error below.
  if (failed == 0) {
    text = fmt::format("patch: {}/{} files changed successfully", applied, total);
  } else if (applied == 0) {
    text = fmt::format("patch: all {} file(s) failed to apply", total);
  } else {
    text = fmt::format("patch: {}/{} files changed, {} failed (partial changes committed)", applied, total, failed);
  }
  auto r = make_result(call_id, std::move(text), failed > 0,
                       {{"filesChanged", applied}, {"filesApplied", applied}, {"filesFailed", failed}, {"files", files}},
                       clock);
  r.error = failed > 0 ? std::optional<std::string>(first_error.value_or(fmt::format("{} file(s) failed to apply", failed)))
                       : std::nullopt;
  return r;
}

}  // namespace

struct PatchSpec {
  using Args = ApplyPatchArgs;
  static constexpr std::string_view args_error = "invalid patch args: ";
  static std::expected<Args, std::string> read_args(const json& v) { return read_tool_args<ApplyPatchArgs>(v); }
  static core::ToolDefinition build_definition();
  // Declares both sides of each section, so a rename claims the file it removes as well as the one
  // it writes. Whenever the files cannot be told from the patch, it claims everything exclusively
  // instead of naming too little.
  static std::vector<ResourceAccess> accesses(const Args& a, const std::string& wd) {
    if (blank(a.patch)) return {ResourceAccess::exclusive_all()};
    auto parsed = parse_unified_diff(a.patch);
    if (!parsed) return {ResourceAccess::exclusive_all()};
    std::vector<ResourceAccess> out;
    for (const auto& fp : *parsed) {
      for (const auto* p : {&fp.old_path, &fp.new_path}) {
        if (*p && path_argument_error(**p)) return {ResourceAccess::exclusive_all()};
        if (*p) out.push_back({resource_key(resolve_tool_path(wd, **p)), ResourceKind::File, AccessMode::Modify, false});
      }
    }
    if (out.empty()) out.push_back(ResourceAccess::exclusive_all());
    return out;
  }
  static boost::asio::awaitable<ToolOutcome> run(Args a, ToolContext context, CallClock clock) {
    // The job owns copies of all it needs, or takes them by move, so it holds no reference into
    // the coroutine's parameters while it runs.
    auto job = [patch = std::move(a.patch), wd = context.working_dir, call_id = context.tool_call_id, clock,
                cancel = context.cancel]() { return apply_patch(patch, wd, call_id, clock, cancel); };
    auto outcome = co_await run_blocking_tool(std::move(job));
    co_return outcome;
  }
};

core::ToolDefinition PatchSpec::build_definition() {
  core::ToolDefinition d;
  d.name = "patch";
  d.read_only = false;
  d.description =
      "Apply a unified diff across one or more files.\n"
      "\n"
      "When NOT to use:\n"
      "- Single small replacement \xE2\x86\x92 `edit`\n"
      "- New file creation \xE2\x86\x92 `write`\n"
      "\n"
      "Tips:\n"
      "- One diff can touch multiple files; per-file failures roll back only that file, others still apply\n"
      "- Format: `--- ` / `+++ ` headers + `@@` hunk markers (`a/`/`b/` prefixes stripped). New file: `--- "
      "/dev/null`. Deletion: `+++ /dev/null`\n"
      "- Context lines must match the current file exactly (re-`read` first if unsure)";
  // The required key must match the name registered for `ApplyPatchArgs`, since callers build
  // their arguments from this schema.
  d.parameters = json{
      {"type", "object"},
      {"required", json::array({"patch"})},
      {"additionalProperties", false},
      {"properties",
       {{"patch",
         {{"type", "string"},
          {"description",
           "Unified diff text. Context must match exactly; a/`b/` prefixes stripped. New file: --- /dev/null "
           "\xE2\x86\x92 +++ path. Per-file hunk failure rolls back that file; other files may still apply."}}}}}};
  return d;
}

// Explicit instantiation generates the template's members for this tool in this translation unit.
template class FileTool<PatchSpec>;

}  // namespace quorvane::tools::files
