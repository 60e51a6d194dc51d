// The built-in tool names and the providers' tool-name rule.
#include "tools/tool_names.hpp"

#include <algorithm>

namespace quorvane::tools {

// The match is exact and case-sensitive, so `Read` is not taken for `read`.
bool is_builtin_tool_name(std::string_view name) {
  return std::find(kBuiltinToolNames.begin(), kBuiltinToolNames.end(), name) != kBuiltinToolNames.end();
}

bool is_valid_tool_name(std::string_view name) {
  // Without the empty check, all_of over no characters would accept "". Size 64 passes, 65 does
  // not.
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace quorvane::tools
