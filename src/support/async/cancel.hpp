// Cancellation tokens, time-outs and the race of two awaits.
//
// A CancellationToken is a node of a tree: `child()` makes a token that is cancelled with
// its parent (a turn's token is the parent of each tool call's token), while cancelling a
// child leaves the parent alone. Work observes a token by awaiting `cancelled()` or by
// racing any await against it with `with_cancellation`, which gives AsyncError::cancelled
// when the token wins. `select` races two awaits and cancels the loser; `with_timeout` and
// `sleep_for` are built on it and on the runtime's timers.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

}  // namespace detail

/// Runs both awaits at once; the first to finish wins and the other is cancelled (and
/// awaited until it has stopped). Index 0 of the result is `first`'s outcome, 1 `second`'s.
/// An exception from the winner is rethrown.
template <class A, class B>
Awaitable<std::variant<Outcome<A>, Outcome<B>>> select(Awaitable<A> first, Awaitable<B> second) {
  using boost::asio::experimental::awaitable_operators::operator||;
  using Result = std::variant<Outcome<A>, Outcome<B>>;
  auto left = detail::boxed(std::move(first));
  auto right = detail::boxed(std::move(second));
  auto race = std::move(left) || std::move(right);
  auto raced = co_await std::move(race);
  if (raced.index() == 0) {
    Result result(std::in_place_index<0>, std::move(*std::get<0>(raced)));
    co_return std::move(result);
  }
  Result result(std::in_place_index<1>, std::move(*std::get<1>(raced)));
  co_return std::move(result);
}

/// Waits for `duration` on the runtime's timers.
Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

/// Runs `work` unless the token fires first: then `work` is cancelled and the result is
/// AsyncError::cancelled. A token that is already cancelled does not start `work`.
template <class T>
Awaitable<std::expected<T, AsyncError>> with_cancellation(CancellationToken token, Awaitable<T> work) {
  if (token.is_cancelled()) co_return std::unexpected(AsyncError::cancelled);
  auto cancelled = token.cancelled();
  auto raced = co_await select(std::move(work), std::move(cancelled));
  if (raced.index() == 1) co_return std::unexpected(AsyncError::cancelled);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, AsyncError>{};
  } else {
    std::expected<T, AsyncError> result(std::move(std::get<0>(raced)));
    co_return std::move(result);
  }
}

/// Runs `work` for at most `duration`: then `work` is cancelled and the result is
/// AsyncError::timed_out.
template <class T>
Awaitable<std::expected<T, AsyncError>> with_timeout(std::chrono::steady_clock::duration duration,
                                                     Awaitable<T> work) {
  auto timer = sleep_for(duration);
  auto raced = co_await select(std::move(work), std::move(timer));
  if (raced.index() == 1) co_return std::unexpected(AsyncError::timed_out);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, AsyncError>{};
  } else {
    std::expected<T, AsyncError> result(std::move(std::get<0>(raced)));
    co_return std::move(result);
  }
}

}  // namespace quorvane::support
