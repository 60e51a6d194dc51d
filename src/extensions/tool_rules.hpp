// The rules an extension's tools are held to when they are registered or listed: none takes a
// name outside the providers' tool-name rule, a built-in tool's name, or the name of a tool
// another extension (or the same one) registered first.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::extensions {

/// Tool names already taken, each with the extension that has it.
using TakenToolNames = std::map<std::string, std::string, std::less<>>;

/// Why an extension tool named `name` is refused, if it is.
std::optional<std::string> tool_name_refusal(std::string_view name, const TakenToolNames& taken);

/// Logs the refusal of `tool` of `extension_id` (a warning naming both and the reason).
void refuse_tool(const std::string& extension_id, std::string_view tool, std::string reason);

}  // namespace quorvane::extensions
