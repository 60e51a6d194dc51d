// The move-only ends of the toolkit's channels: the sender of a one-shot slot or a watch
// channel, the receiver of a queue or a one-shot slot. Each is a handle on the channel's
// shared state that tells the state, exactly once, that this end is gone: when it is
// dropped, or overwritten by a move.
#pragma once

#include <memory>
#include <utility>

namespace quorvane::support::detail {

/// A move-only end of a channel whose `State` learns through `(state.*Gone)()` (which takes
/// the state's own lock) that the end is gone.
template <class State, void (State::*Gone)()>
class UniqueEnd {
 public:
  UniqueEnd() = default;
  explicit UniqueEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  UniqueEnd(UniqueEnd&&) noexcept = default;
  UniqueEnd& operator=(UniqueEnd&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  UniqueEnd(const UniqueEnd&) = delete;
  UniqueEnd& operator=(const UniqueEnd&) = delete;
  ~UniqueEnd() { release(); }

 protected:
  /// Takes the state out of this end, which holds nothing afterwards (and tells nobody).
  std::shared_ptr<State> take_state() { return std::exchange(state_, nullptr); }

  std::shared_ptr<State> state_;

 private:
  void release() {
    if (auto state = take_state()) ((*state).*Gone)();
  }
};

}  // namespace quorvane::support::detail
