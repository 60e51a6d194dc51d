// Tool names, call and result summaries, and the ten result views.
#include "cli/tui/tool_views.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "core/tool_ui/ui_node.hpp"
#include "support/text.hpp"

namespace quorvane::cli::tui {

using core::ToolResult;
using core::tool_ui::UiKeyValueEntry;
using core::tool_ui::UiNode;
using core::tool_ui::UiTone;

// Describes tool calls and results for display. `default_tool_views` fills a registry with one
// `FnView` per tool name; a view found there turns a `ToolResult` into a tree of render nodes,
// reading its counts and flags from the metadata with a default for what is missing, or returns
// nullopt when it has nothing to show. `tool_call_summary` and `tool_result_summary` stand apart
// from the registry and give one short text, from the call's arguments and the result's content.
void ToolViewRegistry::add(std::shared_ptr<const ToolCallView> view) {
  // Copied into a string of its own before `view` is moved from. Adding a second view for the same
  // name replaces the first.
  std::string name(view->tool_name());
  views_[name] = std::move(view);
}

// The pointer is borrowed from the registry, which keeps the view alive; nullptr means that no
// view has this name.
const ToolCallView* ToolViewRegistry::find(std::string_view tool) const {
  auto it = views_.find(std::string(tool));
  return it == views_.end() ? nullptr : it->second.get();
}

// Returns views into `text`, which must outlive them. A "\r" is dropped only in front of a "\n",
// so "a\r\nb\r" gives "a" and "b\r". Empty text gives no lines, and a final "\n" starts no further
// one.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t non_blank_line_count(std::string_view text) {
  std::size_t n = 0;
  for (auto line : text_lines(text))
    if (!base::is_blank(line)) ++n;
  return n;
}

std::string tool_display_name(std::string_view tool) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"read", "Read"}, {"write", "Write"}, {"edit", "Edit"},  {"patch", "Patch"},     {"glob", "Glob"},
      {"grep", "Search"}, {"shell", "Bash"}, {"agent", "Task"}, {"switchMode", "Mode"}};
  for (const auto& [name, display] : names)
    if (name == tool) return std::string(display);
  return std::string(tool);
}

namespace {

// A null pointer, arguments that are no object, a missing key and a value that is no string all
// end as nullopt, so callers need just one fallback.
std::optional<std::string> string_arg(const nlohmann::json* args, const char* key) {
  if (!args || !args->is_object()) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> meta_string(const ToolResult& r, const char* key) {
  auto it = r.metadata.find(key);
  if (it == r.metadata.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<std::uint64_t> meta_uint(const ToolResult& r, const char* key) {
  auto it = r.metadata.find(key);
  if (it == r.metadata.end()) return std::nullopt;
  const auto& v = it->second;
  // The JSON library keeps unsigned and signed integers apart, so both are tried. A negative
  // number or a fraction gives nullopt, and the caller's default applies.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> meta_int(const ToolResult& r, const char* key) {
  auto it = r.metadata.find(key);
  if (it == r.metadata.end()) return std::nullopt;
  const auto& v = it->second;
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Only a JSON `true` counts; a missing key, the number 1 or the string "true" reads as false.
bool meta_flag(const ToolResult& r, const char* key) {
  auto it = r.metadata.find(key);
  return it != r.metadata.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::string tool_preview(std::string_view text, std::size_t n) { return support::first_line_preview(text, n); }

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The shape shared by the shell, glob and grep views: up to `limit` lines as code, a muted
// "… n more{suffix}" line, then the headline.
UiNode listing_box(std::string_view content, std::size_t limit, std::string headline, UiTone tone,
                   std::string_view more_suffix) {
  // Trimmed first, so that blank lines around the output use up none of `limit`. With 11 lines and
  // a limit of 8, the box holds 8 lines, "… 3 more" with the suffix, and the headline.
  auto lines = text_lines(base::trim_white_space(content));
  if (lines.empty()) return UiNode::text(std::move(headline), tone);
  std::vector<UiNode> children;
  children.push_back(UiNode::code(std::nullopt, join_lines(lines, limit)));
  if (lines.size() > limit)
    children.push_back(UiNode::text(fmt::format("… {} more{}", lines.size() - limit, more_suffix), UiTone::Muted));
  children.push_back(UiNode::text(std::move(headline), tone));
  return UiNode::box(std::nullopt, std::move(children));
}

UiNode diff_box(const ToolResult& r, const std::string& diff) {
  // Missing counts show as 0, so the diff always has its "+n -n" line below it.
  return UiNode::box(std::nullopt, {UiNode::diff(diff), UiNode::text(fmt::format("+{} -{}", meta_uint(r, "insertions").value_or(0),
                                                                                    meta_uint(r, "deletions").value_or(0)),
                                                                        UiTone::Muted)});
}

// A view made of a name and a function.
class FnView : public ToolCallView {
 public:
  using Fn = std::optional<UiNode> (*)(const ToolResult&);
  // `name` is kept as a view, not copied, so it must outlive the object; the string literals in
  // `default_tool_views` do.
  FnView(std::string_view name, Fn fn, bool takes_errors = false) : name_(name), fn_(fn), takes_errors_(takes_errors) {}
  std::string_view tool_name() const override { return name_; }
  std::optional<UiNode> render(const ToolResult& result, std::string_view) const override {
    // Failed results stop here unless the view asked for them, which is why most view functions
    // below never look at `is_error`.
    if (result.is_error && !takes_errors_) return std::nullopt;
    return fn_(result);
  }

 private:
  std::string_view name_;
  Fn fn_;
  bool takes_errors_;
};

std::optional<UiNode> shell_view(const ToolResult& r) {
  // A missing exit code becomes -1 and so shows as "exit -1" instead of passing for success. The
  // tone below follows `is_error`, not this code.
  std::int64_t exit_code = meta_int(r, "exitCode").value_or(-1);
  std::string headline;
  if (meta_flag(r, "timedOut")) {
    headline = "timed out";
  } else {
    std::uint64_t ms = r.duration_ms.value_or(0);
    // 850 prints "850ms" and 1500 prints "1.5s". The exit code goes in front only when it is not
    // zero, and a timeout replaces both.
    std::string duration = ms < 1000 ? fmt::format("{}ms", ms) : fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
    headline = exit_code != 0 ? fmt::format("exit {} · {}", exit_code, duration) : duration;
  }
  return listing_box(r.content, 8, std::move(headline), r.is_error ? UiTone::Error : UiTone::Success, " lines");
}

std::optional<UiNode> read_view(const ToolResult& r) {
  std::string path = meta_string(r, "path").value_or("file");
  auto file_type = meta_string(r, "fileType");
  if (file_type && *file_type == "image") {
    std::uint64_t bytes = meta_uint(r, "bytes").value_or(0);
    // Whole kilobytes, rounded down: 1023 gives "1023B" and 2047 gives "1KB".
    std::string size = bytes < 1024 ? fmt::format("{}B", bytes) : fmt::format("{}KB", bytes / 1024);
    return UiNode::text(fmt::format("Read image ({}) — {}", size, path), UiTone::Success);
  }
  // Counted from the content, and never below 1, so an empty file shows as 1 line.
  std::size_t lines = std::max<std::size_t>(text_lines(r.content).size(), 1);
  std::string type = file_type && !file_type->empty() ? ", " + *file_type : "";
  return UiNode::text(fmt::format("{} ({} lines{})", path, lines, type), UiTone::Success);
}

std::optional<UiNode> write_view(const ToolResult& r) {
  // A diff says the most and wins. Without one, a new file shows its size, and anything else shows
  // the tool's own text.
  if (auto diff = meta_string(r, "diff")) return diff_box(r, *diff);
  if (meta_flag(r, "created"))
    return UiNode::text(fmt::format("created ({} bytes)", meta_uint(r, "newBytes").value_or(0)), UiTone::Success);
  return UiNode::text(r.content, UiTone::Success);
}

std::optional<UiNode> edit_view(const ToolResult& r) {
  if (auto diff = meta_string(r, "diff")) return diff_box(r, *diff);
  return UiNode::text(fmt::format("{} edit(s) applied", meta_uint(r, "operationCount").value_or(1)), UiTone::Success);
}

std::optional<UiNode> patch_view(const ToolResult& r) {
  if (auto diff = meta_string(r, "diff")) return diff_box(r, *diff);
  std::string_view trimmed = base::trim_white_space(r.content);
  if (trimmed.empty()) return UiNode::text("⎿ done");
  // The excerpt skips blank lines and shows at most 12 of the others.
  return UiNode::text(output_excerpt("result", trimmed, 12));
}

std::optional<UiNode> glob_view(const ToolResult& r) {
  std::uint64_t count = meta_uint(r, "count").value_or(0);
  // Without a total, the count stands in for it. The headline comes from the metadata, while the
  // "more" line in the box counts lines of the content: 20 listed files of 57 give "… 12 more"
  // and, with `hasMore` set, "20 of 57 files".
  std::uint64_t total = meta_uint(r, "totalMatches").value_or(count);
  std::string headline = meta_flag(r, "hasMore") ? fmt::format("{} of {} files", count, total) : fmt::format("{} file(s)", total);
  return listing_box(r.content, 8, std::move(headline), UiTone::Success, "");
}

std::optional<UiNode> grep_view(const ToolResult& r) {
  std::uint64_t returned = meta_uint(r, "returned").value_or(0);
  // No total is read here, so a cut-off search shows its returned number with a plus, as in "50+
  // matches".
  std::string headline = meta_flag(r, "hasMore") ? fmt::format("{}+ matches", returned) : fmt::format("{} match(es)", returned);
  return listing_box(r.content, 6, std::move(headline), UiTone::Success, "");
}

std::optional<UiNode> agent_view(const ToolResult& r) {
  std::vector<UiNode> children;
  if (auto child = meta_string(r, "child_session_id"))
    children.push_back(UiNode::key_value({UiKeyValueEntry{"session", *child, UiTone::Muted}}));
  // Blank content adds no child, so the box may hold the session line alone or just its title.
  if (!base::is_blank(r.content)) children.push_back(UiNode::markdown(r.content, r.is_error ? UiTone::Error : UiTone::Default));
  UiNode box = UiNode::box(r.is_error ? "Failed" : "Done", std::move(children), r.is_error ? UiTone::Error : UiTone::Success);
  return box;
}

std::optional<UiNode> switch_mode_view(const ToolResult& r) {
  auto gate = meta_string(r, "gateStatus");
  auto plan = meta_string(r, "planContent");
  // Only a plan that waits for review gets a box; any other mode switch, or a pending one without
  // plan text, has no view.
  if (!gate || *gate != "review_pending" || !plan) return std::nullopt;
  std::int64_t pass = meta_int(r, "reviewPass").value_or(1);
  std::int64_t required = meta_int(r, "requiredPasses").value_or(1);
  return UiNode::box("Plan review",
                     {UiNode::text(fmt::format("Review the plan below. Call switchMode again to approve (pass {}/{}).", pass,
                                               required)),
                      UiNode::markdown(*plan)},
                     UiTone::Accent);
}

std::optional<UiNode> plan_view(const ToolResult& r) {
  auto plan = meta_string(r, "planContent");
  // The plan text is the whole point of this view, so without it there is none. A missing
  // operation reads as "Plan updated".
  if (!plan) return std::nullopt;
  std::string operation = meta_string(r, "operation").value_or("updated");
  return UiNode::box(fmt::format("Plan {}", operation), {UiNode::markdown(*plan)}, UiTone::Success);
}

}  // namespace

ToolViewRegistry default_tool_views() {
  ToolViewRegistry registry;
  registry.add(std::make_shared<FnView>("read", &read_view));
  registry.add(std::make_shared<FnView>("write", &write_view));
  registry.add(std::make_shared<FnView>("edit", &edit_view));
  registry.add(std::make_shared<FnView>("patch", &patch_view));
  registry.add(std::make_shared<FnView>("glob", &glob_view));
  registry.add(std::make_shared<FnView>("grep", &grep_view));
  // The shell and agent views take failed results as well, since they show the failure themselves
  // through their tone and, for the agent, the title "Failed".
  registry.add(std::make_shared<FnView>("shell", &shell_view, true));
  registry.add(std::make_shared<FnView>("agent", &agent_view, true));
  registry.add(std::make_shared<FnView>("switchMode", &switch_mode_view));
  registry.add(std::make_shared<FnView>("upsertSessionPlan", &plan_view));
  return registry;
}

std::string tool_call_summary(std::string_view tool, const nlohmann::json* arguments) {
  // Arguments may be null or lack the key, and the fallback then fills the gap: a read without a
  // path gives "Reading ...".
  auto arg = [&](const char* key, std::string fallback = "...") { return string_arg(arguments, key).value_or(std::move(fallback)); };
  if (tool == "read") return fmt::format("Reading {}", arg("path"));
  if (tool == "edit" || tool == "write") return fmt::format("{} {}", tool_display_name(tool), arg("path"));
  if (tool == "glob") return fmt::format("Finding {}", arg("pattern"));
  if (tool == "grep") {
    auto label = string_arg(arguments, "pattern");
    // "pattern" wins when both keys are present; "query" is only the second choice.
    if (!label) label = string_arg(arguments, "query");
    return fmt::format("Searching {}", label.value_or("..."));
  }
  if (tool == "shell") {
    auto command = string_arg(arguments, "command");
    return fmt::format("Running  $ {}", command ? support::first_line_preview(*command, 60) : std::string("..."));
  }
  if (tool == "agent") return fmt::format("Task: {}", arg("description", "subtask"));
  // Tools without a case above end here: "patch" gives "Patch...", and a name missing from the
  // display table is used as it stands.
  return fmt::format("{}...", tool_display_name(tool));
}

std::string tool_result_summary(std::string_view tool, std::string_view content) {
  // Works on the text alone, without metadata or an error flag, so these counts can differ from
  // those in the views.
  std::string_view trimmed = base::trim_white_space(content);
  if (tool == "read") return fmt::format("● Read {} line(s)", std::max<std::size_t>(text_lines(trimmed).size(), 1));
  if (tool == "edit" || tool == "write" || tool == "patch") return "● Done";
  if (tool == "glob") return fmt::format("● Found {} file(s)", non_blank_line_count(trimmed));
  if (tool == "grep") return fmt::format("● {} match(es)", non_blank_line_count(trimmed));
  if (tool == "shell") {
    if (trimmed.empty()) return "● Ran (no output)";
    auto lines = text_lines(trimmed);
    // A single line is short enough to show itself; from two lines on, only their number is given.
    if (lines.size() == 1) return fmt::format("● {}", tool_preview(trimmed, 80));
    return fmt::format("● ({} lines of output)", lines.size());
  }
  if (trimmed.empty()) return "● Done";
  return fmt::format("● {}", tool_preview(trimmed, 60));
}

std::string output_excerpt(std::string_view label, std::string_view content, std::size_t limit) {
  std::vector<std::string_view> lines;
  // Blank lines are dropped before counting, so both numbers refer to the lines with text: 14 of
  // them with a limit of 12 give the count 14, 12 previews and "… 2 more".
  for (auto line : text_lines(content))
    if (!base::is_blank(line)) lines.push_back(line);
  if (lines.empty()) return "⎿ done";
  std::string out = fmt::format("⎿ {}: {}", label, lines.size());
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) out += "\n⎿ " + support::single_line_preview(lines[i], 180);
  if (lines.size() > limit) out += fmt::format("\n⎿ … {} more", lines.size() - limit);
  return out;
}

}  // namespace quorvane::cli::tui
