// Hands blocking work of the process tools (file appends and reads, process reaping,
// terminal termination) to a pool of threads kept off the async workers, and resumes the
// calling coroutine on its own executor afterwards.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::tools::process {

/// The pool that runs blocking work of the process tools.
boost::asio::thread_pool& blocking_pool();

/// Runs `work` on the blocking pool and returns its result on the caller's executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(blocking_pool(), boost::asio::use_awaitable);
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> value;
    try {
      value.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

}  // namespace quorvane::tools::process
