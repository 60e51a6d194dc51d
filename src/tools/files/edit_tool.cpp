// The `edit` tool: exact replacements in an existing UTF-8 file, refused when the file
// changed on disk since the session last read it, written through a temporary sibling.
#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "tools/files/atomic_write.hpp"
#include "tools/files/diff_preview.hpp"
#include "tools/files/file_tool_frame.hpp"
#include "tools/tool_args.hpp"

namespace quorvane::tools::files {
namespace {

// Applies one or more exact text replacements to a file and writes the result once. The frame
// reads the arguments through EditSpec::read_args, which folds alternative key spellings; run
// turns either call form into one operation list and hands a self-contained job to
// run_blocking_tool. There apply_edits compares the file with the session's last recorded read,
// applies the operations in order to a copy in memory, writes it and records the new snapshot. An
// operation that fails ends the call before the write, so the file never holds part of a list.
struct EditOperation {
  std::string old_str;
  std::string new_str;
  // Null counts as absent (false).
  std::optional<bool> replace_all;
};

struct EditFileArgs {
  std::string path;
  std::optional<std::string> old_str;
  std::optional<std::string> new_str;
  std::optional<bool> replace_all;
  // Absent or null: no list.
  std::optional<std::vector<EditOperation>> edits;
};

}  // namespace
}  // namespace quorvane::tools::files

// These specializations stand outside the tool's namespace because C++ lets a template be
// specialized only in a namespace enclosing it. They must also come before
// read_tool_args<EditFileArgs> is used below.
template <>
struct quorvane::core::json::Record<quorvane::tools::files::EditOperation> {
  using Op = quorvane::tools::files::EditOperation;
  static constexpr std::string_view name = "EditOperation";
  static constexpr auto fields = std::make_tuple(field("oldStr", &Op::old_str), field("newStr", &Op::new_str),
                                                 field("replaceAll", &Op::replace_all, defaulted));
};

template <>
struct quorvane::core::json::Record<quorvane::tools::files::EditFileArgs> {
  using Args = quorvane::tools::files::EditFileArgs;
  static constexpr std::string_view name = "EditFileArgs";
  static constexpr auto fields =
      std::make_tuple(field("path", &Args::path), field("oldStr", &Args::old_str, defaulted),
                      field("newStr", &Args::new_str, defaulted), field("replaceAll", &Args::replace_all, defaulted),
                      field("edits", &Args::edits, defaulted));
};

namespace quorvane::tools::files {
namespace {

constexpr AlternativeKey kEditAlternatives[] = {
    {"oldStr", "old_string"}, {"newStr", "new_string"}, {"replaceAll", "replace_all"}};

// The arguments with the snake_case spellings of the operation keys renamed, at the top and
// in each element of `edits`.
std::expected<EditFileArgs, std::string> read_edit_args(const nlohmann::json& v) {
  auto top = fold_alternative_keys(v, kEditAlternatives);
  if (!top) return std::unexpected(top.error());
  std::optional<nlohmann::json> renamed = std::move(*top);
  const nlohmann::json& current = renamed ? *renamed : v;
  if (auto edits = current.is_object() ? current.find("edits") : current.end();
      current.is_object() && edits != current.end() && edits->is_array()) {
    for (std::size_t i = 0; i < edits->size(); ++i) {
      auto op = fold_alternative_keys((*edits)[i], kEditAlternatives);
      if (!op) return std::unexpected(op.error() + " at `edits[" + std::to_string(i) + "]`");
      if (!*op) continue;
      if (!renamed) renamed = v;  // `edits` keeps pointing into `v`, which is left as it is
      (*renamed)["edits"][i] = std::move(**op);
    }
  }
  return read_tool_args<EditFileArgs>(renamed ? *renamed : v);
}

using nlohmann::json;

// The operation list: `edits`, or the single operation of the top-level keys.
std::expected<std::vector<EditOperation>, std::string> operation_list(const EditFileArgs& a) {
  std::vector<EditOperation> ops;
  if (a.old_str || a.new_str) {
    // An empty `edits` beside oldStr/newStr is let through. An empty string still counts as given,
    // so newStr may be "" to delete text.
    if (a.edits && !a.edits->empty()) return std::unexpected("use either oldStr/newStr or edits, not both");
    if (!a.old_str) return std::unexpected("oldStr is required");
    if (!a.new_str) return std::unexpected("newStr is required");
    ops.push_back({*a.old_str, *a.new_str, a.replace_all});
  } else {
    if (!a.edits || a.edits->empty()) return std::unexpected("oldStr is required");
    // Each element brings its own replaceAll; a top-level one is not carried over to the list.
    ops = *a.edits;
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // An empty oldStr would be found at every position, and the replaceAll loop in apply_edits,
    // which moves on by its length, would not advance. The single form is reported as edits[0].
    if (ops[i].old_str.empty()) return std::unexpected(fmt::format("edits[{}].oldStr cannot be empty", i));
  }
  return ops;
}

std::string normalized(std::string_view s) {
  std::string t = normalize_quotes(s, U'\u201C', U'\u201D', U'"');
  return normalize_quotes(t, U'\u2018', U'\u2019', U'\'');
}

std::size_t char_length_at(std::string_view s, std::size_t p) { return utf8_advance(s, 1, p) - p; }

ToolOutcome apply_edits(const std::string& path, const std::vector<EditOperation>& ops,
                        const std::optional<std::string>& call_id, const CallClock& clock,
                        const std::shared_ptr<FileReadState>& store, const support::CancellationToken& cancel) {
  const std::string shown = utf8_lossy(path);
  // A file without a recorded read is edited without this comparison. A stale one is reported as a
  // result with its error set, not as a ToolError, so the caller also gets the path and the
  // staleFile flag.
  if (store) {
    if (auto recorded = store->get(shown)) {
      auto fresh = snapshot_file(path);
      if (!fresh) return std::unexpected(core::ToolError::execution("read: " + fresh.error()));
      if (!snapshot_is_current(*recorded, *fresh)) {
        auto r = make_result(call_id,
                             "File changed on disk after the last read in this session. Call read on '" + shown +
                                 "' first, then retry edit.",
                             true, {{"path", shown}, {"staleFile", true}}, clock);
        r.error = "file changed on disk after the last read in this session: " + shown;
        return r;
      }
    }
  }
  std::string original;
  if (auto r = read_file_bounded(path, kMaxWholeFileBytes, original); !r) {
    return std::unexpected(core::ToolError::execution("read: " + r.error()));
  }
  if (!utf8_valid(original)) return std::unexpected(core::ToolError::execution("read: stream did not contain valid UTF-8"));
  // `original` stays untouched for the byte count and the diff; every operation works on `text`,
  // so a later one sees what earlier ones inserted.
  std::string text = original;
  std::uint64_t replacements = 0;
  // Each step may grow the text (replaceAll of "a" by "aa" doubles it): the result is bounded
  // like every whole file this tool holds.
  auto too_large = [] {
    return core::ToolError::execution(
        fmt::format("edit: the edited text would be larger than {} bytes", kMaxWholeFileBytes));
  };
  for (const auto& op : ops) {
    std::string old_n = normalized(op.old_str), new_n = normalized(op.new_str);
    std::vector<std::pair<std::string, std::string>> variants{{old_n, new_n}};
    // A second try for text the file holds in escaped form: newStr is escaped the same way, so the
    // replacement keeps the file's spelling. It is reached only if the first variant is nowhere in
    // the text.
    if (std::string esc = escape_control_chars(old_n); esc != old_n) variants.emplace_back(esc, escape_control_chars(new_n));
    std::optional<std::uint64_t> count;
    for (const auto& [from, to] : variants) {
      if (op.replace_all.value_or(false)) {
        if (text.find(from) == std::string::npos) continue;
        std::string out;
        std::uint64_t n = 0;
        std::size_t pos = 0;
        // The search goes on behind each match in the old text, so inserted text is not matched
        // again: "a" to "aa" turns "aba" into "aabaa" with two replacements.
        for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
          out.append(text, pos, hit - pos);
          if (out.size() + to.size() > kMaxWholeFileBytes) return std::unexpected(too_large());
          out += to;
          ++n;
        }
        out.append(text, pos);
        if (out.size() > kMaxWholeFileBytes) return std::unexpected(too_large());
        text = std::move(out);
        count = n;
        break;
      }
      std::size_t p = text.find(from);
      if (p == std::string::npos) continue;
      // Starts one character, not one match, further on, so overlapping matches count as
      // ambiguous: "aa" in "aaa" is found at 0 and again at 1, and refused. With replaceAll only
      // the match at 0 would be replaced.
      if (text.find(from, p + char_length_at(text, p)) != std::string::npos) {
        return std::unexpected(core::ToolError::execution(
            "oldStr matches multiple locations. Add surrounding lines to oldStr until it is unique, or set "
            "replaceAll=true if every match should change."));
      }
      // `from` was found in `text`, so the subtraction cannot wrap below zero.
      if (text.size() - from.size() + to.size() > kMaxWholeFileBytes) return std::unexpected(too_large());
      text.replace(p, from.size(), to);
      count = 1;
      break;
    }
    if (!count) {
      return std::unexpected(core::ToolError::execution(
          "oldStr not found in " + shown +
          ". Re-`read` the file and copy oldStr verbatim from the output \xE2\x80\x94 whitespace and line endings must "
          "match exactly."));
    }
    replacements = replacements > UINT64_MAX - *count ? UINT64_MAX : replacements + *count;
  }
  // The token is not consulted again after this check, so a write once begun is not broken off.
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  if (auto w = replace_file_contents(path, text); !w) {
    return std::unexpected(core::ToolError::execution("write: " + w.error()));
  }
  // Without a new snapshot the session's next edit would take this write for an outside change and
  // be refused.
  record_read_snapshot(store.get(), path);
  std::map<std::string, json> meta{{"path", shown},
                                   {"operationCount", static_cast<std::uint64_t>(ops.size())},
                                   {"replacements", replacements},
                                   {"oldBytes", static_cast<std::uint64_t>(original.size())},
                                   {"newBytes", static_cast<std::uint64_t>(text.size())}};
  // If the operations leave the text as it was, the file is still written and the replacements
  // counted, but no diff is added.
  add_preview_metadata(meta, render_diff_preview(shown, original, text));
  return make_result(call_id, "Edited " + shown, false, std::move(meta), clock);
}

}  // namespace

// Takes the argument type and the resource entry from OneFileTraits but hides its read_args, so
// the key folding runs both when accesses are claimed and when the call executes.
struct EditSpec : OneFileTraits<EditFileArgs, AccessMode::Modify> {
  static constexpr std::string_view args_error = "invalid edit args: ";
  static std::expected<Args, std::string> read_args(const json& v) { return with_checked_path(read_edit_args(v)); }
  static core::ToolDefinition build_definition();
  static boost::asio::awaitable<ToolOutcome> run(Args a, ToolContext context, CallClock clock) {
    auto ops = operation_list(a);
    // Found before the file is touched and reported as invalid arguments, without the args_error
    // prefix the frame adds to reading errors.
    if (!ops) co_return std::unexpected(core::ToolError::invalid_arguments(ops.error()));
    std::string path = resolve_tool_path(context.working_dir, a.path);
    // The job owns copies of what it needs and a share of the store, so nothing in it refers to
    // this coroutine's locals.
    auto job = [path, ops = std::move(*ops), call_id = context.tool_call_id, clock, store = context.file_read_state,
                cancel = context.cancel]() { return apply_edits(path, ops, call_id, clock, store, cancel); };
    auto outcome = co_await run_blocking_tool(std::move(job));
    co_return outcome;
  }
};

core::ToolDefinition EditSpec::build_definition() {
  core::ToolDefinition d;
  d.name = "edit";
  d.read_only = false;
  d.description =
      "Exact string replacement in an existing file.\n"
      "\n"
      "When NOT to use:\n"
      "- New files \xE2\x86\x92 `write`\n"
      "- Multi-file changes \xE2\x86\x92 `patch`\n"
      "- Large rewrites of an existing file\n"
      "\n"
      "Tips:\n"
      "- Single-file, small, precise edits after `read`";
  // The anyOf also admits a call with both forms; operation_list refuses that one unless `edits`
  // is empty. Key names must match the Record fields above, and the snake_case spellings are
  // accepted by the reader but not listed here.
  d.parameters = json{
      {"type", "object"},
      {"required", json::array({"path"})},
      {"additionalProperties", false},
      {"anyOf", json::array({json{{"required", json::array({"oldStr", "newStr"})}},
                             json{{"required", json::array({"edits"})}}})},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "Existing UTF-8 file to edit."}}},
        {"oldStr",
         {{"type", "string"},
          {"description",
           "Exact text to replace, copied verbatim from read output (no line numbers). Must be unique unless "
           "replaceAll."}}},
        {"newStr", {{"type", "string"}, {"description", "Replacement text. Preserve indentation from read output."}}},
        {"replaceAll", {{"type", "boolean"}, {"description", "Replace every occurrence."}}},
        {"edits",
         {{"type", "array"},
          {"description", "Multiple atomic replacements in order. Re-read if the file changed externally since last read."},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"oldStr", {{"type", "string"}}}, {"newStr", {{"type", "string"}}}, {"replaceAll", {{"type", "boolean"}}}}},
            {"required", json::array({"oldStr", "newStr"})},
            {"additionalProperties", false}}}}}}}};
  return d;
}

// Emits the member functions defined in file_tool_frame.hpp, so that any other unit using this
// tool can link against them. It must follow the complete EditSpec.
template class FileTool<EditSpec>;

}  // namespace quorvane::tools::files
