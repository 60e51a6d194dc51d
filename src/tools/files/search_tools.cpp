// The `grep` and `glob` tools: argument records, the project walk with each tool's
// switches, paging and the result texts. An unreadable file or directory is skipped and
// counted under `unreadableEntries`; it does not fail the call.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "tools/files/file_tool_frame.hpp"
#include "tools/files/glob_pattern.hpp"
#include "tools/files/grep_search.hpp"
#include "tools/files/parallel_grep.hpp"
#include "tools/files/walk.hpp"
#include "tools/tool_args.hpp"

namespace quorvane::tools::files {
namespace {

// `recursive` is optional and not a plain boolean because its default depends on the path: true
// for a directory, false for anything else.
struct GrepArgs {
  std::string pattern;
  bool literal = false;
  std::optional<std::string> path;
  std::optional<bool> recursive;
  bool case_insensitive = false;
  bool multiline = false;
  // Counted in items of the output mode: matches for content, files for the other two modes.
  // `offset` uses the same unit.
  std::optional<std::uint64_t> max_matches;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> glob;
  std::optional<std::string> file_type;
  std::optional<std::uint64_t> before_context;
  std::optional<std::uint64_t> after_context;
  std::optional<GrepOutputMode> output_mode;
};

// The initial values here are the defaults promised in the schema texts of GlobSpec, so both have
// to change together.
struct GlobArgs {
  std::string pattern;
  std::optional<std::string> root;
  std::optional<std::uint64_t> max_results;
  std::optional<std::uint64_t> offset;
  bool respect_gitignore = true;
  bool include_hidden = true;
  bool include_dirs = true;
};

}  // namespace
}  // namespace quorvane::tools::files

template <>
struct quorvane::core::json::EnumNames<quorvane::tools::files::GrepOutputMode> {
  // The same three strings stand in the schema's `enum` and in mode_name(); a new mode has to be
  // added in all of these places.
  static constexpr std::array<std::string_view, 3> names{"content", "files_with_matches", "count"};
};

template <>
struct quorvane::core::json::Record<quorvane::tools::files::GrepArgs> {
  using Args = quorvane::tools::files::GrepArgs;
  static constexpr std::string_view name = "GrepArgs";
  // The plain booleans refuse null; the optional values take it as absent.
  static constexpr auto fields = std::make_tuple(
      field("pattern", &Args::pattern), field("literal", &Args::literal, defaulted),
      field("path", &Args::path, defaulted), field("recursive", &Args::recursive, defaulted),
      field("caseInsensitive", &Args::case_insensitive, defaulted), field("multiline", &Args::multiline, defaulted),
      field("maxMatches", &Args::max_matches, defaulted), field("offset", &Args::offset, defaulted),
      field("glob", &Args::glob, defaulted), field("fileType", &Args::file_type, defaulted),
      field("beforeContext", &Args::before_context, defaulted), field("afterContext", &Args::after_context, defaulted),
      field("outputMode", &Args::output_mode, defaulted));
};

template <>
struct quorvane::core::json::Record<quorvane::tools::files::GlobArgs> {
  using Args = quorvane::tools::files::GlobArgs;
  static constexpr std::string_view name = "GlobArgs";
  static constexpr auto fields = std::make_tuple(
      field("pattern", &Args::pattern), field("root", &Args::root, defaulted),
      field("maxResults", &Args::max_results, defaulted), field("offset", &Args::offset, defaulted),
      field("respectGitignore", &Args::respect_gitignore, defaulted),
      field("includeHidden", &Args::include_hidden, defaulted), field("includeDirs", &Args::include_dirs, defaulted));
};

namespace quorvane::tools::files {
namespace {

using nlohmann::json;

// This number and the next are also written out in the schema descriptions of the two tools.
constexpr std::uint64_t kGrepPageSize = 250;
constexpr std::uint64_t kGlobPageSize = 100;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// False for a path that does not exist or cannot be examined. A symbolic link is judged by its
// target.
bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The line a search result ends with when sensitive files were left out of it.
std::string left_out_line(std::uint64_t count) {
  if (count == 1) return "1 sensitive file was left out of these results; `read` it to ask the user for access.";
  return fmt::format("{} sensitive files were left out of these results; `read` one to ask the user for access.", count);
}

// The absolute path of a walked entry: entries under `base` (resolved) come relative to it.
std::string entry_path(const std::string& base, std::string path) {
  if (path.starts_with('/')) return path;
  std::string file;
  file.reserve(base.size() + 1 + path.size());
  file.append(base);
  // The root directory already ends in a slash: "/" and "etc/hosts" give "/etc/hosts", while "/w"
  // and "src/a.cpp" need one put between them.
  if (base != "/") file += '/';
  file.append(path);
  return file;
}

// ---- grep ----


std::string_view extension_of(std::string_view path) {
  // The result is a view into `path` and lives no longer than it. "a.tar.gz" gives "gz";
  // ".gitignore" and "Makefile" give an empty view.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  return utf8_valid(ext) ? ext : std::string_view{};
}

// Named languages may cover several extensions, so "ts" also finds .tsx files. Any other type is
// taken as the extension itself, with leading dots removed: ".py" finds .py files, and ".ts" finds
// .ts but not .tsx. The comparison is case-sensitive.
bool matches_file_type(std::string_view path, const std::optional<std::string>& type) {
  if (!type) return true;
  std::string_view ext = extension_of(path);
  const std::string& t = *type;
  if (t == "rs" || t == "rust") return ext == "rs";
  if (t == "ts" || t == "typescript") return ext == "ts" || ext == "tsx";
  if (t == "js" || t == "javascript") return ext == "js" || ext == "jsx" || ext == "mjs" || ext == "cjs";
  if (t == "md" || t == "markdown") return ext == "md";
  if (t == "json") return ext == "json";
  if (t == "toml") return ext == "toml";
  std::string_view want = t;
  while (want.starts_with('.')) want.remove_prefix(1);
  return ext == want;
}

const char* mode_name(GrepOutputMode m) {
  switch (m) {
    case GrepOutputMode::Content:
      return "content";
    case GrepOutputMode::Count:
      return "count";
    // Covers FilesWithMatches, which is also the mode used when none is given.
    default:
      return "files_with_matches";
  }
}

// Both branches fill the same `page`: a regular file is searched directly, anything else goes
// through the walk and the parallel search. After that the page is turned into text items, and
// `offset`, `returned` and `has_more` into the metadata for the next call.
ToolOutcome grep_search_blocking(const GrepArgs& args, const std::string& working_dir, const std::string& search_path,
                                 const std::optional<std::string>& call_id, const CallClock& clock,
                                 const support::CancellationToken& cancel,
                                 const std::shared_ptr<const SearchExclusion>& exclusion) {
  auto matcher = GrepMatcher::compile(args.pattern, args.literal, args.case_insensitive, args.multiline);
  if (!matcher) {
    // The hint about `literal` is added for regex patterns alone; a literal search already has it
    // set.
    return std::unexpected(core::ToolError::execution(
        fmt::format("regex: {}{}", matcher.error(), args.literal ? "" : "; if you meant exact text, set literal to true")));
  }
  GrepPage page;
  page.mode = args.output_mode.value_or(GrepOutputMode::FilesWithMatches);
  page.page_size = args.max_matches.value_or(kGrepPageSize);
  page.offset = args.offset.value_or(0);
  GrepSearchSettings settings{args.before_context.value_or(0), args.after_context.value_or(0)};
  GrepBuffers buffers;
  std::uint64_t unreadable_dirs = 0;
  std::uint64_t left_out = 0;
  struct stat st{};
  if (::stat(search_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The type filter runs before the exclusion check, here and in the walk below, so a sensitive
    // file of another type is not counted as left out.
    bool keep = matches_file_type(search_path, args.file_type);
    if (keep && exclusion && exclusion->excludes(search_path)) {
      keep = false;
      ++left_out;
    }
    if (keep && args.glob) {
      auto g = GlobPattern::compile(*args.glob);
      // No walk gives a relative path here, so the glob is tested against the bare file name: for
      // "/w/src/a.cpp" that is "a.cpp".
      std::string_view name = search_path;
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
      keep = g && g->matches(name);
    }
    if (keep) grep_search_file(search_path, *matcher, settings, page, buffers);
  } else {
    WalkOptions opts;
    // A missing path also comes here, because stat failed above. It is not a directory, so
    // `recurse` defaults to false, and a failure of the walk is returned as the tool's error.
    opts.recurse = args.recursive.value_or(is_directory(search_path));
    opts.include_hidden = true;
    opts.include_dirs = false;
    // Nothing below uses the modification times, unlike in glob, which sorts by them.
    opts.read_mtime = false;
    opts.should_stop = [&cancel] { return cancel.is_cancelled(); };
    // Entries are reported relative to the working directory as resolved (the search path
    // is resolved the same way), and opened relative to the directory they were listed in.
    const std::string base = resolve_tool_path(working_dir, "");
    ParallelGrep search(*matcher, settings, page, ParallelGrep::default_workers());
    auto walked = visit_project_files(base, search_path, args.glob, opts, [&](WalkEntry&& e) {
      // False ends the walk and true goes on to the next entry, so filtered files return true. The
      // answer of submit() is passed on in the same way, which lets the search end the walk.
      if (cancel.is_cancelled()) return false;
      std::string file = entry_path(base, std::move(e.path));
      if (!matches_file_type(file, args.file_type)) return true;
      if (exclusion && exclusion->excludes(file)) {
        ++left_out;
        return true;
      }
      return search.submit(e.dir_fd, e.dir_serial, e.name, std::move(file));
    });
    // Comes before the walk's error is looked at, so the search is finished on that path too, and
    // `page` is not read until after it.
    search.finish();
    if (!walked) return std::unexpected(core::ToolError::execution("grep: " + walked.error()));
    unreadable_dirs = walked->unreadable_dirs;
  }
  // A cancelled search may have filled the page in part; returning here keeps that from looking
  // like a complete result.
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());

  std::vector<std::string> items;
  switch (page.mode) {
    case GrepOutputMode::Content:
      for (const auto& m : page.matches) {
        std::string p = utf8_lossy(m.path);
        std::string item;
        // Context lines are joined to the match with other separators: "path-" before it,
        // "path:12:" for the match itself and "path+" after it. They belong to the item of their
        // match, so they do not count towards `returned` or the next offset.
        for (const auto& b : m.before) item += p + "-" + b + "\n";
        // A match over several lines shows its range: start 12 with 3 lines gives "12-14", since
        // 12 + 3 - 1 = 14.
        std::string field = m.line_count == 1 ? std::to_string(m.line_number)
                                              : fmt::format("{}-{}", m.line_number, m.line_number + m.line_count - 1);
        item += p + ":" + field + ":" + m.text;
        for (const auto& a : m.after) item += "\n" + p + "+" + a;
        items.push_back(std::move(item));
      }
      break;
    case GrepOutputMode::FilesWithMatches:
      for (const auto& f : page.files) items.push_back(utf8_lossy(f));
      break;
    case GrepOutputMode::Count:
      for (const auto& [f, n] : page.counts) items.push_back(fmt::format("{}:{}", utf8_lossy(f), n));
      break;
  }
  std::string content;
  if (items.empty()) {
    // The pattern and the searched path are repeated, so a wrong default directory shows up in the
    // answer.
    content = fmt::format("No matches found for pattern {} in {}", args.pattern, utf8_lossy(search_path));
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) content += '\n';
      content += items[i];
    }
  }
  if (left_out > 0) content += "\n" + left_out_line(left_out);
  const std::uint64_t returned = items.size();
  std::map<std::string, json> meta{{"pattern", args.pattern},
                                   {"literal", args.literal},
                                   {"multiline", args.multiline},
                                   {"outputMode", mode_name(page.mode)},
                                   {"offset", page.offset},
                                   {"maxMatches", page.page_size},
                                   {"returned", returned},
                                   {"hasMore", page.has_more},
                                   {"truncated", page.has_more},
                                   {"skippedFiles", page.skipped_files}};
  // The next page starts after the items returned here: offset 250 with 250 items gives 500.
  if (page.has_more) meta["nextOffset"] = add_saturating(page.offset, returned);
  // Files that could not be read come from the search and directories from the walk; they are
  // reported as one sum, and the key is absent when it is 0.
  if (std::uint64_t unreadable = page.unreadable_files + unreadable_dirs; unreadable > 0) {
    meta["unreadableEntries"] = unreadable;
  }
  if (left_out > 0) meta["sensitiveLeftOut"] = left_out;
  return make_result(call_id, std::move(content), false, std::move(meta), clock);
}

// ---- glob ----


ToolOutcome glob_walk_blocking(const GlobArgs& args, const std::string& working_dir, const std::string& root,
                               const std::optional<std::string>& call_id, const CallClock& clock,
                               const support::CancellationToken& cancel,
                               const std::shared_ptr<const SearchExclusion>& exclusion) {
  WalkOptions opts;
  opts.recurse = true;
  opts.include_hidden = args.include_hidden;
  opts.respect_ignore_files = args.respect_gitignore;
  opts.include_dirs = args.include_dirs;
  opts.should_stop = [&cancel] { return cancel.is_cancelled(); };
  auto walked = walk_project_files(working_dir, root, args.pattern, opts);
  // Checked before the walk's own result, so a walk stopped through `should_stop` is reported as
  // cancelled whatever it returned.
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  if (!walked) return std::unexpected(core::ToolError::execution("glob: " + walked.error()));
  auto& entries = walked->entries;
  std::uint64_t left_out = 0;
  if (exclusion) {
    const std::string base = resolve_tool_path(working_dir, "");
    // Runs before sorting and paging, so `totalMatches` and the offsets count visible entries
    // alone. The check needs the absolute path, while the results keep the path as the walk gave
    // it.
    std::erase_if(entries, [&](const WalkEntry& e) {
      const bool out = exclusion->excludes(entry_path(base, e.path));
      left_out += out ? 1 : 0;
      return out;
    });
  }
  // Newest first, with nanoseconds deciding within the same second. The sort is stable, so entries
  // with equal times keep the order of the walk.
  std::stable_sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) {
    if (a.modified_secs != b.modified_secs) return a.modified_secs > b.modified_secs;
    return a.modified_nanos > b.modified_nanos;
  });
  const std::uint64_t total = entries.size();
  // Limited to `total`, because `total - offset` below would wrap for an offset past the end. The
  // metadata reports this limited value, not the one asked for.
  const std::uint64_t offset = std::min(args.offset.value_or(0), total);
  const std::uint64_t page_size = args.max_results.value_or(kGlobPageSize);
  // With offset 100, page size 100 and 130 entries, this is 100 + min(100, 30) = 130, and
  // `has_more` is false. Taking the smaller value first also keeps a huge page size from
  // overflowing the sum.
  const std::uint64_t end = offset + std::min(page_size, total - offset);
  json files = json::array();
  std::string text;
  for (std::uint64_t i = offset; i < end; ++i) {
    const auto& e = entries[i];
    std::string p = utf8_lossy(e.path);
    // Times before 1970 are negative and would become huge when cast to unsigned, so they are
    // given as 0. Otherwise 5 s and 250000000 ns give 5250 ms.
    std::uint64_t ms = e.modified_secs < 0 ? 0
                                           : static_cast<std::uint64_t>(e.modified_secs) * 1000 + e.modified_nanos / 1000000;
    files.push_back(json{{"path", p}, {"isDir", e.is_dir}, {"modifiedUnixMs", ms}});
    if (i > offset) text += '\n';
    text += p;
    // The slash marks directories in the text; the `files` metadata keeps the plain path and uses
    // `isDir` for that.
    if (e.is_dir) text += '/';
  }
  const std::uint64_t count = end - offset;
  if (count == 0) text = fmt::format("No files found matching pattern {} in {}", args.pattern, utf8_lossy(root));
  if (left_out > 0) text += "\n" + left_out_line(left_out);
  const bool has_more = offset + count < total;
  std::map<std::string, json> meta{{"count", count},
                                   {"totalMatches", total},
                                   {"offset", offset},
                                   {"maxResults", page_size},
                                   {"truncated", has_more},
                                   {"hasMore", has_more},
                                   {"root", utf8_lossy(root)},
                                   {"pattern", args.pattern},
                                   {"files", std::move(files)}};
  if (has_more) meta["nextOffset"] = offset + count;
  if (walked->stats.unreadable_dirs > 0) meta["unreadableEntries"] = walked->stats.unreadable_dirs;
  if (left_out > 0) meta["sensitiveLeftOut"] = left_out;
  return make_result(call_id, std::move(text), false, std::move(meta), clock);
}

}  // namespace

// Declares what a call touches in accesses() and does the work in run(). Both resolve `path`
// against the working directory in the same way, and that has to stay so, or the declared resource
// would not be the one searched.
struct GrepSpec {
  using Args = GrepArgs;
  static constexpr std::string_view args_error = "invalid grep args: ";
  static std::expected<Args, std::string> read_args(const json& v) {
    auto a = read_tool_args<GrepArgs>(v);
    // A failed parse goes straight to the return below with its own error. The path is checked
    // when it was given; without one the working directory is used.
    if (a && a->path) {
      if (auto bad = path_argument_error(*a->path)) return std::unexpected(*bad);
    }
    return a;
  }
  static core::ToolDefinition build_definition();
  static std::vector<ResourceAccess> accesses(const Args& a, const std::string& wd) {
    std::string path = resolve_tool_path(wd, a.path.value_or(""));
    // The same default as in grep_search_blocking; the two have to agree for the declared kind to
    // describe the search.
    bool recursive = a.recursive.value_or(is_directory(path));
    return {{resource_key(path), recursive ? ResourceKind::Directory : ResourceKind::File, AccessMode::Search, false}};
  }
  static boost::asio::awaitable<ToolOutcome> run(Args a, ToolContext context, CallClock clock) {
    std::string path = resolve_tool_path(context.working_dir, a.path.value_or(""));
    // `path` is resolved before this line because `a` is moved into the job. The job owns its
    // values, including the shared exclusion, so it does not rely on the coroutine's arguments
    // while it runs.
    auto job = [a = std::move(a), wd = context.working_dir, path, call_id = context.tool_call_id, clock,
                cancel = context.cancel, exclusion = context.search_exclusion]() {
      return grep_search_blocking(a, wd, path, call_id, clock, cancel, exclusion);
    };
    auto outcome = co_await run_blocking_tool(std::move(job));
    co_return outcome;
  }
};

core::ToolDefinition GrepSpec::build_definition() {
  core::ToolDefinition d;
  d.name = "grep";
  d.read_only = true;
  d.description =
      "Search file contents by regex or literal text.\n"
      "\n"
      "When NOT to use:\n"
      "- Finding paths \xE2\x86\x92 `glob`\n"
      "\n"
      "Tips:\n"
      "- Symbols, strings, classes, or regex patterns across files\n"
      "- Multiple searches may run together when helpful\n"
      "- When hasMore/truncated is true, re-run the same search with offset set to nextOffset \xE2\x80\x94 do not use "
      "`read` on tool-results paths";
  auto prop = [](const char* type, const char* desc) { return json{{"type", type}, {"description", desc}}; };
  // `min` tells the model the lowest useful value: page sizes start at 1, offsets and context
  // counts at 0.
  auto num = [](int min, const char* desc) { return json{{"type", "integer"}, {"minimum", min}, {"description", desc}}; };
  d.parameters = json{
      {"type", "object"},
      {"required", json::array({"pattern"})},
      {"additionalProperties", false},
      {"properties",
       {{"pattern", prop("string", "Regex pattern, or literal text when literal=true (e.g. class Foo, exact strings with special chars).")},
        {"literal", prop("boolean", "Treat pattern as exact text.")},
        {"path", prop("string", "File or directory. Defaults to working directory.")},
        {"recursive", prop("boolean", "Recurse into subdirs (default true for directories).")},
        {"caseInsensitive", prop("boolean", "Case-insensitive search (default false).")},
        {"multiline", prop("boolean", "Allow matches across lines; '.' matches newline.")},
        {"maxMatches", num(1, "Default 250. Paginate with offset+nextOffset.")},
        {"offset", num(0, "Items to skip. Unit follows outputMode (lines for content, files otherwise).")},
        {"glob", prop("string", "Path filter within search scope (e.g. '*.md'), not the `glob` tool.")},
        {"fileType", prop("string", "Type filter, e.g. rust, typescript, markdown.")},
        {"beforeContext", num(0, "Context lines before match (content mode).")},
        {"afterContext", num(0, "Context lines after match (content mode).")},
        {"outputMode",
         {{"type", "string"},
          {"enum", json::array({"content", "files_with_matches", "count"})},
          {"description", "content | files_with_matches (default) | count."}}}}}};
  return d;
}

// Works like GrepSpec, with `root` in place of `path`; an absent root means the working directory.
struct GlobSpec {
  using Args = GlobArgs;
  static constexpr std::string_view args_error = "invalid glob args: ";
  static std::expected<Args, std::string> read_args(const json& v) {
    auto a = read_tool_args<GlobArgs>(v);
    if (a && a->root) {
      if (auto bad = path_argument_error(*a->root)) return std::unexpected(*bad);
    }
    return a;
  }
  static core::ToolDefinition build_definition();
  static std::vector<ResourceAccess> accesses(const Args& a, const std::string& wd) {
    // A glob walks from its root, so the access is declared on a directory without asking the file
    // system.
    return {{resource_key(resolve_tool_path(wd, a.root.value_or(""))), ResourceKind::Directory, AccessMode::Search, false}};
  }
  static boost::asio::awaitable<ToolOutcome> run(Args a, ToolContext context, CallClock clock) {
    std::string root = resolve_tool_path(context.working_dir, a.root.value_or(""));
    // As in grep, the root is resolved first, since `a` is moved into the job here.
    auto job = [a = std::move(a), wd = context.working_dir, root, call_id = context.tool_call_id, clock,
                cancel = context.cancel, exclusion = context.search_exclusion]() {
      return glob_walk_blocking(a, wd, root, call_id, clock, cancel, exclusion);
    };
    auto outcome = co_await run_blocking_tool(std::move(job));
    co_return outcome;
  }
};

core::ToolDefinition GlobSpec::build_definition() {
  core::ToolDefinition d;
  d.name = "glob";
  d.read_only = true;
  d.description =
      "Match file and directory paths by glob pattern (not file contents).\n"
      "\n"
      "When NOT to use:\n"
      "- Searching inside file contents \xE2\x86\x92 `grep`\n"
      "\n"
      "Tips:\n"
      "- Unknown path locations (e.g. `**/*.rs`, `src/**/*.ts`)\n"
      "- Multiple patterns may run together when helpful\n"
      "- When hasMore/truncated is true, re-run with offset set to nextOffset \xE2\x80\x94 do not use `read` on "
      "tool-results paths";
  // The keys have to match the Record for GlobArgs; with `additionalProperties` false, a key
  // missing here is one the schema does not allow.
  d.parameters = json{
      {"type", "object"},
      {"required", json::array({"pattern"})},
      {"additionalProperties", false},
      {"properties",
       {{"pattern",
         {{"type", "string"},
          {"description",
           "Glob pattern for paths, e.g. '*.rs', '**/*.ts', '*.{json,toml}'. Directories end with `/`."}}},
        {"root", {{"type", "string"}, {"description", "Search root. Defaults to working directory. Results newest first."}}},
        {"maxResults",
         {{"type", "integer"}, {"minimum", 1}, {"description", "Default 100. Paginate with offset+nextOffset."}}},
        {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "Paths to skip (pagination)."}}},
        {"respectGitignore",
         {{"type", "boolean"},
          {"description", "Honor .gitignore (default true). Skips .git/target/node_modules unless false."}}},
        {"includeHidden", {{"type", "boolean"}, {"description", "Include hidden files (default true)."}}},
        {"includeDirs",
         {{"type", "boolean"},
          {"description", "Include directories in results (default true). Set false for files only."}}}}}};
  return d;
}

// These need the specs and the Records of their arguments to be complete, which is why they stand
// at the end.
template class FileTool<GrepSpec>;
template class FileTool<GlobSpec>;

}  // namespace quorvane::tools::files
