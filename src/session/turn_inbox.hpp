// Where input for a running turn arrives. An inject stores its user message while the turn's
// inbox is open, holding its lock; the turn's last look for such messages before it ends
// closes the inbox under the same lock. Input that comes later is never stored into a turn
// that will not read it: the deliverer finds the inbox closed and keeps the input for the
// next turn. Inboxes are kept by turn id until the turn's follower forgets them.
#pragma once

#include "support/async/sync.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::session {

/// The inbox of one turn.
class TurnInbox {
 public:
  /// Waits for the inbox's lock; `is_open` and `close` are called under it.
  support::Awaitable<support::AsyncMutexGuard> lock() { return mutex_.lock(); }
  /// Whether the turn still reads stored input.
  bool is_open() const { return open_; }
  /// The turn reads no more input.
  void close() { open_ = false; }

 private:
  support::AsyncMutex mutex_;
  bool open_ = true;
};

namespace detail {
struct TurnInboxes {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TurnInbox>> by_turn;
};
inline TurnInboxes& turn_inboxes() {
  static TurnInboxes inboxes;
  return inboxes;
}
}  // namespace detail

/// The inbox of turn `turn_id`, made open on first use.
inline std::shared_ptr<TurnInbox> turn_inbox(const std::string& turn_id) {
  auto& inboxes = detail::turn_inboxes();
  std::lock_guard lock(inboxes.mutex);
  auto& inbox = inboxes.by_turn[turn_id];
  if (!inbox) inbox = std::make_shared<TurnInbox>();
  return inbox;
}

/// Drops the inbox of a turn that has ended and been followed.
inline void forget_turn_inbox(const std::string& turn_id) {
  auto& inboxes = detail::turn_inboxes();
  std::lock_guard lock(inboxes.mutex);
  inboxes.by_turn.erase(turn_id);
}

}  // namespace quorvane::session
