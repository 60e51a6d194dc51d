// A counting semaphore for coroutines: at most N holders at once (N tool calls, N
// downloads). Permits are handed out in arrival order; a waiter whose task was aborted or
// whose wait timed out is skipped. A permit is released when it is destroyed (or
// `release()`d). Copies of a semaphore share one set of permits, so each task can hold its
// own copy (take it by value), and a permit may outlive the object it came from.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "support/async/runtime.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

namespace detail {

struct SemaphoreState {
  std::mutex mutex;
  std::size_t available;
  WaiterQueue waiters;

  explicit SemaphoreState(std::size_t permits) : available(permits) {}
  /// Hands a returned permit to the first waiter still waiting, or keeps it.
  void release();
};

}  // namespace detail

/// One unit of a semaphore, held until destroyed (move-only).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }
  /// Gives the permit back now (no effect on an empty permit).
  void release();
  /// Whether this object holds a permit.
  bool owns_permit() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

/// At most `permits` holders at once; waiters served first come, first served. Copies
/// share the permits.
class AsyncSemaphore {
 public:
  /// A semaphore of `permits` units (at least 1).
  explicit AsyncSemaphore(std::size_t permits);

  /// Waits for a permit (after every earlier waiter).
  Awaitable<SemaphorePermit> acquire();
  /// A permit if one is free and nobody waits for one.
  std::optional<SemaphorePermit> try_acquire();
  /// The number of free permits.
  std::size_t available() const;
  /// The number of queued waiters (abandoned ones included until they are skipped).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quorvane::support
