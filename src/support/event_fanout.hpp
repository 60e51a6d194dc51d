// The event fan-out: hands every published item to every live subscriber. Each subscriber
// owns an unbounded queue, so a slow subscriber never holds up a publisher; the first live
// subscriber gets the published item itself and each later one its own copy. Subscribers
// leave by dropping their receiver; the next publish or subscribe prunes them, and a
// subscriber that leaves while nothing is published calls `drop_closed`, so that its queue
// is freed when it leaves. Publishing and
// subscribing run in the caller's task; the one mutex is never held across a wait.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "support/async/queue.hpp"

namespace quorvane::support {

/// Fans published items out to every subscriber; T needs a copy constructor.
template <class T>
class EventFanout {
 public:
  EventFanout() = default;
  EventFanout(const EventFanout&) = delete;
  EventFanout& operator=(const EventFanout&) = delete;

  /// A new subscriber that receives every item published after this call, in order.
  Receiver<T> subscribe() {
    auto [sender, receiver] = unbounded_queue<T>();
    std::lock_guard lock(mutex_);
    erase_closed();
    subscribers_.push_back(std::move(sender));
    return std::move(receiver);
  }

  /// Delivers `item` to every live subscriber (dropped when there is none); never waits.
  void publish(T item) {
    std::lock_guard lock(mutex_);
    if (subscribers_.empty()) return;
    std::optional<T> at_hand(std::move(item));
    std::optional<T> reserve;
    if (subscribers_.size() > 1) reserve.emplace(*at_hand);
    std::vector<bool> closed(subscribers_.size(), false);
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < subscribers_.size(); ++i) {
      std::optional<T> next;
      if (at_hand) {
        next.emplace(std::move(*at_hand));
        at_hand.reset();
      } else if (reserve) {
        next.emplace(*reserve);
      } else {
        throw std::logic_error("backup set when len > 1");
      }
      auto sent = subscribers_[i].send(std::move(*next));
      if (!sent) {
        // The item comes back and serves the next subscriber without another copy.
        at_hand.emplace(std::move(sent.error().value));
        closed[i] = true;
        ++dropped;
      }
    }
    if (dropped > 0) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < subscribers_.size(); ++i) {
        if (closed[i]) continue;
        if (kept != i) subscribers_[kept] = std::move(subscribers_[i]);
        ++kept;
      }
      subscribers_.erase(subscribers_.begin() + static_cast<std::ptrdiff_t>(kept), subscribers_.end());
      log::debug("quorvane_support::event_fanout", "removed closed event fanout subscribers",
                 {{"dropped", dropped}});
    }
  }

  /// Removes the subscribers whose receiver is gone, freeing their queues.
  void drop_closed() {
    std::vector<UnboundedSender<T>> dropped;  // released once the lock is
    std::lock_guard lock(mutex_);
    erase_closed(&dropped);
  }

  /// The number of subscribers in the list (closed ones stay until the next publish,
  /// subscribe or `drop_closed`).
  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }

 private:
  // Caller holds the mutex.
  void erase_closed(std::vector<UnboundedSender<T>>* dropped = nullptr) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < subscribers_.size(); ++i) {
      if (subscribers_[i].is_closed()) {
        if (dropped) dropped->push_back(std::move(subscribers_[i]));
        continue;
      }
      if (kept != i) subscribers_[kept] = std::move(subscribers_[i]);
      ++kept;
    }
    subscribers_.erase(subscribers_.begin() + static_cast<std::ptrdiff_t>(kept), subscribers_.end());
  }

  mutable std::mutex mutex_;
  std::vector<UnboundedSender<T>> subscribers_;
};

}  // namespace quorvane::support
