// A session's tools by name, as the live session stores them and every turn takes them: the
// one registry of session/pipeline/tool_registry.hpp (definition, capability record and tool
// per name, never changed once published) under the names the turn engine uses.
#pragma once

#include "session/pipeline/tool_registry.hpp"

namespace quorvane::session {

using pipeline::apply_tool_policy;
using pipeline::empty_tool_map;
using pipeline::ToolMap;
using pipeline::ToolRegistry;
using pipeline::ToolRegistryEntry;

}  // namespace quorvane::session
