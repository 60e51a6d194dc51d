// Hook handlers whose calls queue: an extension process takes one call at a time, so a call
// may first wait for the one before it. Such a handler bounds each of its calls itself, from
// the moment the call is taken, by the hook time limit, and tells the process when it gives a
// call up. The dispatcher then leaves its own timer off: a call that waited behind a hung one
// must not fail for the other's sake.
#pragma once

#include <chrono>

#include "core/shared_constants.hpp"

namespace quorvane::extensions {

/// The hook time limit of the dispatcher and of every handler that bounds its own calls.
inline constexpr std::chrono::milliseconds kHookTimeLimit = core::kExtensionCallBudget;

/// Marks a `HookHandler` that bounds its own calls (see the file comment).
class QueuedCallHook {
 public:
  virtual ~QueuedCallHook() = default;
};

}  // namespace quorvane::extensions
