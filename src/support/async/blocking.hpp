// The blocking pool: threads of their own for file, process and other blocking work, so
// that no runtime worker ever blocks. `co_await run_blocking(fn)` runs `fn` there and
// resumes the awaiting coroutine on its own executor with the result.
//
// The pool grows on demand (up to a generous cap) and lets idle threads go after a few
// seconds, so many slow jobs (process waits, pty reads) never starve short file jobs.
#pragma once

#include "support/async/errors.hpp"

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "support/async/runtime.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

/// Whether the calling thread is a thread of the blocking pool.
bool on_blocking_thread();

namespace detail {

/// Queues one job on the process-wide blocking pool.
void submit_blocking(std::move_only_function<void()> job);

/// A waiter that carries a blocking job's outcome back to the awaiting coroutine.
template <class R>
struct BlockingResult : Waiter {
  std::optional<std::expected<R, TaskError>> outcome;
};

/// Runs `fn`, turning an escaped exception into a panicked TaskError.
template <class F>
auto run_catching(F& fn) -> std::expected<std::invoke_result_t<F&>, TaskError> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return std::unexpected(TaskError{TaskFailure::panicked, {}, e.what()});
  } catch (...) {
    return std::unexpected(TaskError{TaskFailure::panicked, {}, "unknown exception"});
  }
}

}  // namespace detail

namespace detail {

/// A job for the blocking pool that gives an R; the form run_blocking erases a callable to.
template <class R>
using BlockingJob = std::move_only_function<std::expected<R, TaskError>()>;

/// Runs `job` on the blocking pool and parks until it has ended. One coroutine per result
/// type, not per callable: every job with the same R shares it.
template <class R>
Awaitable<std::expected<R, TaskError>> await_blocking(BlockingJob<R> job) {
  auto slot = std::make_shared<BlockingResult<R>>();
  auto enlist = [slot, job = std::move(job)]() mutable {
    submit_blocking([slot, job = std::move(job)]() mutable {
      auto outcome = job();
      slot->wake_with([&] { slot->outcome.emplace(std::move(outcome)); });
    });
  };
  co_await Waiter::wait(slot, std::move(enlist));
  co_return std::move(*slot->outcome);
}

}  // namespace detail

/// Runs `fn` on the blocking pool and gives back its result, or a panicked TaskError when
/// it threw. If the awaiting coroutine is cancelled first, the await throws
/// operation_aborted at once; the job still runs to its end and its result is dropped, so
/// `fn` must own what it uses (capture by value).
template <class F>
Awaitable<std::expected<std::invoke_result_t<F&>, TaskError>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  detail::BlockingJob<R> job = [fn = std::move(fn)]() mutable { return detail::run_catching(fn); };
  return detail::await_blocking<R>(std::move(job));
}

/// Runs `fn` on the calling thread and gives back what run_blocking would: its result, or a
/// panicked TaskError when it threw. For the few small jobs whose hop to the pool and back
/// would cost more than the job itself (a small state file of a session read, or written
/// and renamed into place), where nothing can make them wait for long.
template <class F>
std::expected<std::invoke_result_t<F&>, TaskError> run_in_place(F fn) {
  return detail::run_catching(fn);
}

}  // namespace quorvane::support
