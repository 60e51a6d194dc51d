// What one runtime shares with the blocking pool: the count of blocking jobs its coroutines
// started and have not seen end. An ending runtime stops its workers (no coroutine takes more
// work), then lets these jobs finish within a bound before it destroys the io_context that
// their wakes reach. Only the runtime and the pool use this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace quorvane::support::detail {

/// The blocking jobs of one runtime in flight.
class RuntimeLife {
 public:
  /// The life of the runtime whose worker is the calling thread; empty off every worker.
  static const std::shared_ptr<RuntimeLife>& current();
  /// Makes the calling thread a worker of `life` (empty: of none).
  static void set_current(std::shared_ptr<RuntimeLife> life);

  /// Counts a job in.
  void job_started();
  /// Counts a job out.
  void job_ended();
  /// Waits until no job is in flight or `limit` has passed; the number still running.
  std::size_t drain(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t jobs_ = 0;
};

}  // namespace quorvane::support::detail
