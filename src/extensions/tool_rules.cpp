// The refusal texts of extension tools and the one warning each refusal gets.
#include "extensions/tool_rules.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "tools/tool_names.hpp"

namespace quorvane::extensions {

// Decides whether an extension may use a tool name, and writes the warning for one that may not.
// The checks run in a fixed order and the first that fails gives the text, so a malformed name is
// never looked up among the taken ones.
std::optional<std::string> tool_name_refusal(std::string_view name, const TakenToolNames& taken) {
  if (!tools::is_valid_tool_name(name)) return std::string("a tool name is 1 to 64 letters, digits, '_' or '-'");
  if (tools::is_builtin_tool_name(name)) return fmt::format("the built-in tool {} has this name", name);
  // The map's std::less<> lets find take the string_view without building a std::string.
  if (auto other = taken.find(name); other != taken.end())
    return fmt::format("extension {} registered a tool of this name first", other->second);
  return std::nullopt;
}

void refuse_tool(const std::string& extension_id, std::string_view tool, std::string reason) {
  log::warn("quorvane_extensions::runner", fmt::format("extension tool {} of {} refused: {}", tool, extension_id, reason),
            {{"extension_id", extension_id}, {"tool", std::string(tool)}});
}

}  // namespace quorvane::extensions
