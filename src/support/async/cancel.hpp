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

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/errors.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::support {

namespace detail {
struct TokenAccess;
class Waiter;
}  // namespace detail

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
  /// Wakes `waiter` when the token is cancelled (at once if it already is), for a waker
  /// that runs no coroutine of its own; a waiter that has ended is dropped in due course.
  void wake_on_cancel(const std::shared_ptr<detail::Waiter>& waiter) const;

 private:
  friend struct detail::TokenAccess;
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

/// What an await produced: its value, or std::monostate for an await of nothing.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// The races below are type-erased: each side is an Awaitable<void> that stores its own
// result, and the race itself (the shared state both sides complete, the spawning of the
// sides, the token's and the timer's side) is compiled once in cancel.cpp. A call site of a
// typed wrapper adds only the small coroutine that stores its result, not a new race
// machine.

/// How a type-erased race ended: which side finished first, and how each side ended.
struct RaceEnd {
  bool first_won = true;               ///< the first side finished before the second
  std::exception_ptr first_failure;    ///< the exception the first side ended with
  std::exception_ptr second_failure;   ///< the exception the second side ended with
  bool signalled = false;              ///< a signal race: the signal fired (not cancelled)
};

/// Awaits `first` and `second` side by side, each as a task of its own on the caller's
/// strand (or on a strand of the race's own when the caller runs on none), until one has
/// finished; then cancels the other and waits until it has stopped. A cancellation of the
/// race itself cancels both sides, and the race still ends only once both have stopped.
Awaitable<RaceEnd> race_both(Awaitable<void> first, Awaitable<void> second);
/// Races `work` against `token`; `signalled` tells whether the token fired and won.
Awaitable<RaceEnd> race_token(Awaitable<void> work, CancellationToken token);
/// Races `work` against a timer of `duration`; `signalled` tells whether it expired and won.
Awaitable<RaceEnd> race_timer(Awaitable<void> work, std::chrono::steady_clock::duration duration);

// Runs `work` and stores its outcome in `*slot`, which outlives the race it runs in.
template <class T>
Awaitable<void> boxed(Awaitable<T> work, std::optional<Outcome<T>>* slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    slot->emplace(std::monostate{});
  } else {
    T value = co_await std::move(work);
    slot->emplace(std::move(value));
  }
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
  std::optional<Outcome<A>> first_value;
  std::optional<Outcome<B>> second_value;
  auto racing = detail::race_both(detail::boxed<A>(std::move(first), &first_value),
                                  detail::boxed<B>(std::move(second), &second_value));
  detail::RaceEnd end = co_await std::move(racing);
  if (end.first_won) {
    if (end.first_failure) std::rethrow_exception(end.first_failure);
    Result result(std::in_place_index<0>, std::move(*first_value));
    co_return std::move(result);
  }
  if (end.second_failure) std::rethrow_exception(end.second_failure);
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
  std::optional<Outcome<T>> value;
  auto racing = detail::race_token(detail::boxed<T>(std::move(work), &value), std::move(token));
  detail::RaceEnd end = co_await std::move(racing);
  if (end.signalled) co_return std::unexpected(AsyncError::cancelled);
  co_return detail::settle<T>(value, end.first_failure);
}

/// Runs `work` for at most `duration`: then `work` is cancelled and the result is
/// AsyncError::timed_out.
template <class T>
Awaitable<std::expected<T, AsyncError>> with_timeout(std::chrono::steady_clock::duration duration,
                                                     Awaitable<T> work) {
  std::optional<Outcome<T>> value;
  auto racing = detail::race_timer(detail::boxed<T>(std::move(work), &value), duration);
  detail::RaceEnd end = co_await std::move(racing);
  if (end.signalled) co_return std::unexpected(AsyncError::timed_out);
  co_return detail::settle<T>(value, end.first_failure);
}

}  // namespace quorvane::support
