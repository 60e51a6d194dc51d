// The limits of one extension process session, for headers that hold them without needing
// the session itself (extensions/s5r/session.hpp).
#pragma once

#include "extensions/queued_hook.hpp"

#include <chrono>

namespace quorvane::extensions::s5r {

/// The limits of one session; tests shorten them.
struct SessionOptions {
  /// Bound of one handler call from the moment it holds the invoke lock (also the peer's).
  std::chrono::milliseconds call_timeout{120000};
  /// Bound of one hook call (its continuations included) from the moment the first of its
  /// calls holds the invoke lock; the dispatcher leaves hook calls of a process to this.
  std::chrono::milliseconds hook_time_limit{kHookTimeLimit};
  /// Pause after cancelling the call in flight at shutdown.
  std::chrono::milliseconds shutdown_cancel_wait{100};
  /// How long a process may take to exit after its input closed (and after SIGTERM) before
  /// its process group is killed.
  std::chrono::milliseconds shutdown_grace{2000};
};

}  // namespace quorvane::extensions::s5r
