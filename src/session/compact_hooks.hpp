// The compaction hooks as the session sees them: why a compaction runs, and the dispatcher
// interface the extension hooks implement. What the pre- and post-compaction hooks receive
// and answer are the extension host's records.
#pragma once

#include "extensions/hooks.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/error.hpp"
#include "session/compact_trigger.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::session {

using extensions::CompactHookEvent;
using extensions::CompactHookInput;
using extensions::CompactHookOutcome;

/// The extension runner's compact hook dispatch, as the session sees it.
class CompactHookDispatcher {
 public:
  virtual ~CompactHookDispatcher() = default;
  /// Dispatches `input` to the extensions subscribed to `event` under the runner's time limit.
  virtual support::Awaitable<std::expected<CompactHookOutcome, core::ExtensionError>> dispatch_compact_hooks(
      CompactHookEvent event, CompactHookInput input) = 0;
};

}  // namespace quorvane::session
