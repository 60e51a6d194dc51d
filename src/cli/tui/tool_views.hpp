// What the front end says about a tool call: the display name of a tool, the one-line
// summary of a running call (status line), the summary of a finished call (cell body), and
// the per-tool views that turn a successful result's metadata into a render node.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::core {
struct ToolResult;
}
namespace quorvane::core::tool_ui {
struct UiNode;
}

namespace quorvane::cli::tui {

/// Renders the finished calls of one tool.
class ToolCallView {
 public:
  virtual ~ToolCallView() = default;
  /// The tool this view renders.
  virtual std::string_view tool_name() const = 0;
  /// The render node for `result`, or nullopt to keep the plain body.
  virtual std::optional<core::tool_ui::UiNode> render(const core::ToolResult& result, std::string_view tool) const = 0;
};

/// Views by tool name.
class ToolViewRegistry {
 public:
  /// Stores `view` under its own name, replacing an earlier one.
  void add(std::shared_ptr<const ToolCallView> view);
  /// The view of `tool`, or nullptr.
  const ToolCallView* find(std::string_view tool) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const ToolCallView>> views_;
};

/// The registry with the ten built-in views.
ToolViewRegistry default_tool_views();

/// The title of a tool's cells ("Read", "Bash", ...; other tools by their own name).
std::string tool_display_name(std::string_view tool);

/// The status text of a running call, from its arguments when known.
std::string tool_call_summary(std::string_view tool, const nlohmann::json* arguments);

/// The body of a finished call's cell.
std::string tool_result_summary(std::string_view tool, std::string_view content);

/// The non-blank lines of `content` as "⎿ " lines under a "⎿ {label}: {n}" header, at most
/// `limit` of them, then "⎿ … {} more".
std::string output_excerpt(std::string_view label, std::string_view content, std::size_t limit);

/// The lines of `text`: a final line without "\n" counts, a trailing "\n" adds none, "\r"
/// before "\n" is dropped.
std::vector<std::string_view> text_lines(std::string_view text);

/// How many of `text_lines(text)` are not blank.
std::size_t non_blank_line_count(std::string_view text);

}  // namespace quorvane::cli::tui
