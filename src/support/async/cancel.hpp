// Cancellation tokens, time-outs and the race of two awaits.
//
// A CancellationToken is a node of a tree: `child()` makes a token that is cancelled with
// its parent (a turn's token is the parent of each tool call's token), while cancelling a
// child leaves the parent alone. Work observes a token by awaiting `cancelled()` or by
// racing any await against it with `with_cancellation`, which gives AsyncError::cancelled
// when the token wins. `select` races two awaits and cancels the loser; `with_timeout` races
// an await against the runtime's timers. Who won is decided from the completion order, not
// by exceptions: the token's and the timer's side of a race end quietly when they lose, so
// an await that finishes in time costs no throw, and a time-out or a fired token is a
// value. Only an await that is stopped unwinds, as every cancelled await does (the work of a
// time-out, either loser of a `select`); `CancellationToken::fired` is the token's quiet
// wait for a `select` of one's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/errors.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::support {

/// A cancellable node of a token tree; copies share the same node.
class CancellationToken {
 public:
  /// A new root token, not cancelled.
  CancellationToken();

  /// A new token cancelled whenever this one is (at once if this one already is).
  CancellationToken child() const;
  /// Cancels this token and all its descendants; idempotent.
  void cancel() const;
  /// Whether this token was cancelled.
  bool is_cancelled() const;
  /// Completes once the token is cancelled.
  Awaitable<void> cancelled() const;
  /// Like `cancelled`, for the signalling side of a race: true once the token is
  /// cancelled, false (instead of an exception) when the wait itself is cancelled first.
  Awaitable<bool> fired() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

/// What an await produced: its value, or std::monostate for an await of nothing.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Wraps a result in an optional so the race never needs a default-constructible T.
template <class T>
Awaitable<std::optional<Outcome<T>>> boxed(Awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return std::optional<std::monostate>(std::monostate{});
  } else {
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
  }
}

// Starts `work` as a task of its own on `executor`, as an operation for a parallel group
// that completes with (exception, boxed outcome).
template <class T>
auto spawn_boxed(const boost::asio::any_io_executor& executor, Awaitable<T> work) {
  return boost::asio::co_spawn(executor, boxed(std::move(work)), boost::asio::deferred);
}

// Awaits `first` and `second` side by side until one has finished, then cancels the other
// and waits until it has stopped as well; gives the finishing order and each side's results.
template <class First, class Second>
auto race(First first, Second second) {
  auto group = boost::asio::experimental::make_parallel_group(std::move(first), std::move(second));
  return group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
}

// What a raced work gives once its race is decided against it or from outside: its value
// when it produced one before it stopped (nothing is lost), else the exception it ended
// with, or operation_aborted.
template <class T>
std::expected<T, AsyncError> settle(std::optional<Outcome<T>>& value, const std::exception_ptr& failure) {
  if (!value) {
    if (failure) std::rethrow_exception(failure);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::expected<T, AsyncError>(std::move(*value));
  }
}

}  // namespace detail

/// Runs both awaits at once; the first to finish wins and the other is cancelled (and
/// awaited until it has stopped). Index 0 of the result is `first`'s outcome, 1 `second`'s.
/// An exception from the winner is rethrown.
template <class A, class B>
Awaitable<std::variant<Outcome<A>, Outcome<B>>> select(Awaitable<A> first, Awaitable<B> second) {
  using Result = std::variant<Outcome<A>, Outcome<B>>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto racing = detail::race(detail::spawn_boxed(executor, std::move(first)), detail::spawn_boxed(executor, std::move(second)));
  auto raced = co_await std::move(racing);
  auto& [order, first_failure, first_value, second_failure, second_value] = raced;
  if (order[0] == 0) {
    if (first_failure) std::rethrow_exception(first_failure);
    Result result(std::in_place_index<0>, std::move(*first_value));
    co_return std::move(result);
  }
  if (second_failure) std::rethrow_exception(second_failure);
  Result result(std::in_place_index<1>, std::move(*second_value));
  co_return std::move(result);
}

/// Waits for `duration` on the runtime's timers.
Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

/// Runs `work` unless the token fires first: then `work` is cancelled and the result is
/// AsyncError::cancelled. A token that is already cancelled does not start `work`.
template <class T>
Awaitable<std::expected<T, AsyncError>> with_cancellation(CancellationToken token, Awaitable<T> work) {
  if (token.is_cancelled()) co_return std::unexpected(AsyncError::cancelled);
  auto executor = co_await boost::asio::this_coro::executor;
  auto signal = boost::asio::co_spawn(executor, token.fired(), boost::asio::deferred);
  auto racing = detail::race(detail::spawn_boxed(executor, std::move(work)), std::move(signal));
  auto raced = co_await std::move(racing);
  auto& [order, failure, value, signal_failure, fired] = raced;
  if (order[0] == 1 && !signal_failure && fired) co_return std::unexpected(AsyncError::cancelled);
  co_return detail::settle<T>(value, failure);
}

/// Runs `work` for at most `duration`: then `work` is cancelled and the result is
/// AsyncError::timed_out.
template <class T>
Awaitable<std::expected<T, AsyncError>> with_timeout(std::chrono::steady_clock::duration duration,
                                                     Awaitable<T> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  auto racing = detail::race(detail::spawn_boxed(executor, std::move(work)), timer.async_wait(boost::asio::deferred));
  auto raced = co_await std::move(racing);
  auto& [order, failure, value, timer_error] = raced;
  if (order[0] == 1 && !timer_error) co_return std::unexpected(AsyncError::timed_out);
  co_return detail::settle<T>(value, failure);
}

}  // namespace quorvane::support
