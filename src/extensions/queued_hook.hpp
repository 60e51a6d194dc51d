// Hook handlers the dispatcher does not time.
//
// Handlers whose calls queue: an extension process takes one call at a time, so a call may
// first wait for the one before it. Such a handler bounds each of its calls itself, from the
// moment the call is taken, by the hook time limit, and tells the process when it gives a call
// up. The dispatcher then leaves its own timer off: a call that waited behind a hung one must
// not fail for the other's sake.
//
// Handlers that run in this process and finish on their own: they read or write a small file
// of the session, or look at their input, and never wait for another process, the network or
// the user. No deadline can fire before such a call is done, so the dispatcher awaits it in
// place, without a timer and the two tasks a timed race costs.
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

/// Marks a `HookHandler` of this process whose calls end on their own (see the file comment).
class DirectCallHook {
 public:
  virtual ~DirectCallHook() = default;
};

/// Marks a `HookHandler` of this process whose provider calls never read the request's
/// messages (they only add their own): it is handed none, so the conversation is not copied
/// for it at every request.
class MessagesUnreadHook {
 public:
  virtual ~MessagesUnreadHook() = default;
};

}  // namespace quorvane::extensions
