// What the parts of the agent-tools extension share.
#pragma once

#include "ext/agent_tools/agent_tools.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ext::agent_tools {

/// A built-in definition: its source name and its Markdown text.
struct BuiltinAgent {
  std::string_view source;
  std::string_view text;
};

/// explore, reviewer and execute, in this order.
const std::vector<BuiltinAgent>& builtin_agents();

}  // namespace quorvane::ext::agent_tools
