// The FIFO async mutex and the fair read-write lock.
#include "support/async/sync.hpp"

#include <utility>

namespace quorvane::support {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    // Emptying the other guard leaves exactly one to release the mutex.
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->release();
}

Awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  bool acquired = false;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) locked_ = acquired = true;
  }
  if (acquired) co_return AsyncMutexGuard(this);
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [this, waiter] {
    std::lock_guard lock(mutex_);
    // The mutex may have been freed since the first check. An unlocked mutex has an empty queue,
    // because `release` clears `locked_` only after draining it, so taking it here passes nobody.
    if (!locked_) {
      locked_ = true;
      waiter->wake();
    } else {
      waiters_.push_back(waiter);
    }
  };
  co_await detail::Waiter::wait(waiter, std::move(enlist));
  co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  // Testing `locked_` is enough to respect the queue, since it stays set while anyone is queued.
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncMutexGuard(this);
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::release() {
  std::lock_guard lock(mutex_);
  // Hand the mutex to the first waiter still waiting; it stays locked meanwhile.
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    if (waiter->wake()) return;
  }
  locked_ = false;
}

AsyncRwGuard& AsyncRwGuard::operator=(AsyncRwGuard&& other) noexcept {
  if (this != &other) {
    // Must come before the two assignments: `unlock` passes the old `exclusive_` to tell the lock
    // which kind of hold ends.
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncRwGuard::unlock() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release(exclusive_);
}

// Caller holds `mutex_`. A queued request refuses even a reader that would fit, which keeps new
// readers from overtaking a waiting writer.
bool AsyncRwLock::grantable(bool exclusive) const {
  if (!queue_.empty() || writer_) return false;
  return !exclusive || readers_ == 0;
}

Awaitable<AsyncRwGuard> AsyncRwLock::acquire(bool exclusive) {
  bool acquired = false;
  {
    std::lock_guard lock(mutex_);
    if (grantable(exclusive)) {
      acquired = true;
      if (exclusive) {
        writer_ = true;
      } else {
        ++readers_;
      }
    }
  }
  if (acquired) co_return AsyncRwGuard(this, exclusive);
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [this, waiter, exclusive] {
    std::lock_guard lock(mutex_);
    // The request is queued even if the lock has become free meanwhile; `grant_queued` then serves
    // it at once if its turn has come, so arrival order is decided in one place.
    queue_.push_back(Request{waiter, exclusive});
    grant_queued();
  };
  co_await detail::Waiter::wait(waiter, std::move(enlist));
  co_return AsyncRwGuard(this, exclusive);
}

Awaitable<AsyncRwGuard> AsyncRwLock::read() { return acquire(false); }

Awaitable<AsyncRwGuard> AsyncRwLock::write() { return acquire(true); }

std::optional<AsyncRwGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (!grantable(false)) return std::nullopt;
  ++readers_;
  return AsyncRwGuard(this, false);
}

std::optional<AsyncRwGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (!grantable(true)) return std::nullopt;
  writer_ = true;
  return AsyncRwGuard(this, true);
}

void AsyncRwLock::release(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  // With two readers in and a writer at the front, the first release leaves `readers_` at 1 and
  // grants nothing; the second brings it to 0 and admits the writer.
  grant_queued();
}

// Caller holds mutex_. Grants queued requests from the front while they fit: a run of
// readers together, or one writer once nobody holds the lock.
void AsyncRwLock::grant_queued() {
  while (!queue_.empty() && !writer_) {
    Request& front = queue_.front();
    // Ended requests go before the reader check, or an abandoned writer would hold back the
    // readers behind it while others still read.
    if (front.waiter->ended()) {
      queue_.pop_front();
      continue;
    }
    if (front.exclusive && readers_ > 0) return;
    // Moved out before the pop, which destroys the element `front` refers to.
    Request request = std::move(front);
    queue_.pop_front();
    // The hold is recorded only after a successful wake; otherwise it would belong to no guard and
    // never be released. For a free lock with reader, reader, writer, reader queued, `readers_`
    // reaches 2, the writer stops the loop and the last reader stays behind it.
    if (!request.waiter->wake()) continue;
    if (request.exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
  }
}

}  // namespace quorvane::support
