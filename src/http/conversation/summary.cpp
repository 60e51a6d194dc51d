// Tool-call summary lines: a few tools get a line of their own, everything else the generic
// "key=value" form of its first arguments.
#include "http/conversation/summary.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "support/text.hpp"

namespace quorvane::http::conversation {

namespace {

// The member `key` when it is a string that is not blank, trimmed of white space.
std::optional<std::string> string_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(std::string(key));
  if (found == args.end() || !found->is_string()) return std::nullopt;
  // The view points into the string held by `args`; only the trimmed part is copied on return. A
  // blank value counts as absent, so callers move on to their next choice.
  std::string_view trimmed = base::trim_white_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// `a` wins when both are usable, so argument order is preference order. With `{"pattern": " ",
// "query": "foo"}` the blank pattern is passed over and the result is "foo".
std::optional<std::string> first_of(const nlohmann::json& args, std::string_view a, std::string_view b) {
  auto first = string_member(args, a);
  if (first) return first;
  return string_member(args, b);
}

// Every non-empty summary ends here, so `kSummaryMaxChars` covers the whole line, including added
// words such as "$ " or "pattern: ".
std::string finish(std::string_view text) { return support::single_line_preview(text, kSummaryMaxChars); }

std::string generic_summary(const nlohmann::json& args) {
  if (args.is_null()) return {};
  if (args.is_string()) return finish(args.get_ref<const std::string&>());
  if (args.is_object()) {
    if (args.empty()) return {};
    // The object keeps its members in ascending byte order of their keys.
    std::string joined;
    std::size_t taken = 0;
    // Takes at most four members, by key order and not by importance; later ones are dropped
    // without a mark. `{"b": 1, "a": "x"}` gives "a=x, b=1".
    for (auto it = args.begin(); it != args.end() && taken < 4; ++it, ++taken) {
      // Strings are taken as they are, since compact JSON would put quotes around them.
      std::string value = it->is_string() ? it->get<std::string>() : core::json::value_to_compact(*it);
      if (taken > 0) joined += ", ";
      joined += it.key();
      joined += '=';
      // Each value is shortened on its own first, so one long value does not use up the line
      // before later keys appear.
      joined += support::single_line_preview(value, kSummaryValueMaxChars);
    }
    return finish(joined);
  }
  return finish(core::json::value_to_compact(args));
}

std::optional<std::string> todo_summary(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto todos = args.find("todos");
  if (todos == args.end() || !todos->is_array()) return std::nullopt;
  if (todos->empty()) return finish("todoWrite · no items");
  std::size_t pending = 0, in_progress = 0, done = 0;
  for (const auto& item : *todos) {
    if (!item.is_object()) continue;
    auto status = item.find("status");
    if (status == item.end() || !status->is_string()) continue;
    const auto& text = status->get_ref<const std::string&>();
    if (text == "pending") ++pending;
    else if (text == "in_progress") ++in_progress;
    else if (text == "completed") ++done;
  }
  std::string line = "todoWrite";
  if (pending > 0) line += fmt::format(" · {} pending", pending);
  if (in_progress > 0) line += fmt::format(" · {} in-progress", in_progress);
  if (done > 0) line += fmt::format(" · {} done", done);
  return finish(line);
}

// No value means either a tool without a line of its own or a known tool lacking usable arguments.
// Names match exactly, including case.
std::optional<std::string> special_summary(std::string_view tool, const nlohmann::json& args) {
  if (tool == "read" || tool == "edit" || tool == "write") {
    auto path = string_member(args, "path");
    if (path) return finish(*path);
    return std::nullopt;
  }
  if (tool == "shell") {
    auto command = string_member(args, "command");
    if (command) return finish("$ " + *command);
    return std::nullopt;
  }
  if (tool == "patch") return finish("workspace patch");
  if (tool == "glob") {
    auto pattern = string_member(args, "pattern");
    if (pattern) return finish("pattern: " + *pattern);
    return std::nullopt;
  }
  if (tool == "grep") {
    auto pattern = first_of(args, "pattern", "query");
    auto where = first_of(args, "path", "glob");
    if (pattern && where) return finish(*pattern + " in " + *where);
    if (pattern) return finish("pattern: " + *pattern);
    if (where) return finish(*where);
    return std::nullopt;
  }
  if (tool == "agent") {
    auto description = string_member(args, "description");
    auto type = first_of(args, "subagentType", "subagent_type");
    if (description && type) return finish(*description + " (" + *type + ")");
    if (description) return finish(*description);
    if (type) return finish("subagent: " + *type);
    // The prompt is used only when both description and type are missing.
    auto prompt = string_member(args, "prompt");
    if (prompt) return finish(*prompt);
    return std::nullopt;
  }
  if (tool == "todoWrite") return todo_summary(args);
  return std::nullopt;
}

}  // namespace

std::string tool_call_summary(std::string_view tool_name, const nlohmann::json& arguments) {
  auto special = special_summary(tool_name, arguments);
  // Tests for presence, not for empty text. A `shell` call with only `{"cmd": "ls"}` has no
  // special line and becomes "cmd=ls".
  if (special) return std::move(*special);
  return generic_summary(arguments);
}

}  // namespace quorvane::http::conversation
