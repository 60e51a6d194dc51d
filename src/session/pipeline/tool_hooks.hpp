// What the extensions' tool hooks see and answer, under the names the pipeline uses: the
// extension host's records (`pre_tool_use` before a call is judged, `post_tool_use` after a
// successful run, `post_tool_use_failure` after every failed one). The turn's side of the
// pipeline fills in the turn's event sender before a dispatch; the runner fills each
// extension's own view (storage directory, event emitter).
#pragma once

#include "extensions/hooks.hpp"

namespace quorvane::session::pipeline {

using extensions::PostToolUseFailureInput;
using extensions::PostToolUseInput;
using extensions::PostToolUseOutcome;
using extensions::PreToolUseInput;
using extensions::PreToolUseOutcome;

}  // namespace quorvane::session::pipeline
