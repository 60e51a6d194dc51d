// Async locks: a FIFO mutex and a fair read-write lock. Waiters are served strictly in
// arrival order (a waiter whose task was aborted is skipped); `try_lock` fails while the
// lock is held or anyone is queued, so it never jumps the queue. Guards release on
// destruction; a lock must outlive its guards.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "support/async/runtime.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

class AsyncMutex;

/// Holds an AsyncMutex until destroyed (or `unlock()`ed).
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  explicit AsyncMutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }
  /// Releases the mutex now (no effect on an empty guard).
  void unlock();
  /// Whether this guard holds the mutex.
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  AsyncMutex* mutex_ = nullptr;
};

/// A mutex for coroutines, handed to waiters in arrival order.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits for the mutex (after every earlier waiter).
  Awaitable<AsyncMutexGuard> lock();
  /// The mutex if it is free and nobody waits for it.
  std::optional<AsyncMutexGuard> try_lock();
  /// The number of queued waiters (abandoned ones included until they are skipped).
  std::size_t waiting();

 private:
  friend class AsyncMutexGuard;
  void release();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

class AsyncRwLock;

/// Holds an AsyncRwLock shared (reading) or exclusive (writing) until destroyed.
class AsyncRwGuard {
 public:
  AsyncRwGuard() = default;
  AsyncRwGuard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
  AsyncRwGuard(AsyncRwGuard&& other) noexcept : lock_(other.lock_), exclusive_(other.exclusive_) {
    other.lock_ = nullptr;
  }
  AsyncRwGuard& operator=(AsyncRwGuard&& other) noexcept;
  AsyncRwGuard(const AsyncRwGuard&) = delete;
  AsyncRwGuard& operator=(const AsyncRwGuard&) = delete;
  ~AsyncRwGuard() { unlock(); }
  /// Releases the lock now (no effect on an empty guard).
  void unlock();
  /// Whether this guard holds the lock.
  bool owns_lock() const { return lock_ != nullptr; }

 private:
  AsyncRwLock* lock_ = nullptr;
  bool exclusive_ = false;
};

/// A fair read-write lock: many readers or one writer; requests are granted in arrival
/// order, so a waiting writer holds back readers that come after it.
class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  /// Waits for shared access.
  Awaitable<AsyncRwGuard> read();
  /// Waits for exclusive access.
  Awaitable<AsyncRwGuard> write();
  /// Shared access if it can be had at once without passing a queued request.
  std::optional<AsyncRwGuard> try_read();
  /// Exclusive access if the lock is free and nobody waits.
  std::optional<AsyncRwGuard> try_write();

 private:
  friend class AsyncRwGuard;
  struct Request {
    std::shared_ptr<detail::Waiter> waiter;
    bool exclusive;
  };
  Awaitable<AsyncRwGuard> acquire(bool exclusive);
  bool grantable(bool exclusive) const;
  void release(bool exclusive);
  void grant_queued();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Request> queue_;
};

}  // namespace quorvane::support
