// The byte budget: a count under a short lock, and a watch channel whose version moves
// whenever room may have appeared, which the waits for room look at.
#include "support/async/budget.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "support/async/watch.hpp"

namespace quorvane::support {

struct ByteBudget::State {
  explicit State(std::size_t limit) : limit(limit) {
    auto [sender, receiver] = watch_channel<std::uint64_t>(0);
    changes = std::move(sender);
    seen = std::move(receiver);
  }
  std::mutex mutex;
  const std::size_t limit;
  std::size_t held = 0;
  bool closed = false;
  std::uint64_t version = 0;
  WatchSender<std::uint64_t> changes;  // guarded by mutex
  WatchReceiver<std::uint64_t> seen;   // copied under mutex
};

ByteBudget::ByteBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

void ByteBudget::charge(std::size_t bytes) const {
  std::lock_guard lock(state_->mutex);
  state_->held += bytes;
}

void ByteBudget::release(std::size_t bytes) const {
  std::lock_guard lock(state_->mutex);
  state_->held -= std::min(bytes, state_->held);
  if (state_->held < state_->limit) state_->changes.send(++state_->version);
}

std::size_t ByteBudget::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::size_t ByteBudget::limit() const { return state_->limit; }

void ByteBudget::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->changes.send(++state_->version);
}

Awaitable<void> ByteBudget::room() const {
  std::shared_ptr<State> state = state_;
  for (;;) {
    WatchReceiver<std::uint64_t> seen;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed || state->held < state->limit) co_return;
      seen = state->seen;
      (void)seen.borrow();  // a change from here on ends the wait below
    }
    auto changing = seen.changed();
    const bool changed = co_await std::move(changing);
    if (!changed) co_return;
  }
}

}  // namespace quorvane::support
