// The names tools go by: the built-in tools' names, which no extension tool may take, and the
// rule every tool name sent to a model provider must follow (the providers refuse a request
// whose tool list holds any other name).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvane::tools {

/// The built-in tools, in the order a session registers them.
inline constexpr std::array<std::string_view, 8> kBuiltinToolNames = {"read", "write", "edit",  "patch",
                                                                      "glob", "grep",  "shell", "terminal"};

/// The longest tool name the providers accept.
inline constexpr std::size_t kMaxToolNameBytes = 64;

/// Whether `name` is a built-in tool's name.
bool is_builtin_tool_name(std::string_view name);

/// Whether `name` follows the providers' rule: 1 to 64 ASCII letters, digits, '_' or '-'.
bool is_valid_tool_name(std::string_view name);

}  // namespace quorvane::tools
