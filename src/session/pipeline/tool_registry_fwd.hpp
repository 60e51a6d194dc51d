// The name of a session's shared tool map, for headers that only pass it on; the registry
// itself is session/pipeline/tool_registry.hpp.
#pragma once

#include <memory>

namespace quorvane::session::pipeline {

class ToolRegistry;

/// A session's published tools; shared, never changed.
using ToolMap = std::shared_ptr<const ToolRegistry>;

}  // namespace quorvane::session::pipeline
