// Answering approvals in the session tests the way the session control does: wait until a
// call has filed its approval entry in the live state, then take the entry's sender out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "session/live_session.hpp"

namespace quorvane::session::testing {

/// Polls `live` every 5 ms, `tries` times at most, for the approval entry of `call_id`, and
/// takes its sender out of the table; none when no entry was filed in time.
inline std::optional<support::OneshotSender<core::ApprovalDecision>> take_pending_approval(
    std::shared_ptr<SessionLiveState> live, const std::string& call_id, int tries) {
  for (int i = 0; i < tries; ++i) {
    {
      std::lock_guard lock(live->approvals_mutex);
      auto it = live->pending_approvals.find(call_id);
      if (it != live->pending_approvals.end()) {
        auto sender = std::move(it->second);
        live->pending_approvals.erase(it);
        return sender;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace quorvane::session::testing
