// A byte budget: what a peer's work holds in memory (output queued for a reader that is slow
// to read, inputs being worked on), counted against a limit. Charging never waits and never
// refuses, so nothing that was already taken on is lost; the side that takes on new work
// (the reader of the peer's requests) awaits `room()` first and so stops while the budget is
// spent. Copies share one budget.
//
//   ByteBudget budget(kLimit);
//   co_await budget.room();          // before reading the next request
//   budget.charge(reply.size());     // the reply is queued
//   budget.release(reply.size());    // ... and written
#pragma once

#include <cstddef>
#include <memory>

#include "support/async/runtime.hpp"

namespace quorvane::support {

/// Bytes held against a limit (see the file comment).
class ByteBudget {
 public:
  /// A budget that counts as spent from `limit` held bytes on.
  explicit ByteBudget(std::size_t limit);

  /// Adds `bytes` to what is held.
  void charge(std::size_t bytes) const;
  /// Takes `bytes` off what is held (never below nothing) and wakes waiters when there is room.
  void release(std::size_t bytes) const;
  /// The bytes held now.
  std::size_t held() const;
  /// The limit.
  std::size_t limit() const;
  /// Completes once less than the limit is held (at once when it already is), or once the
  /// budget is closed.
  Awaitable<void> room() const;
  /// Ends every wait for room, now and later (the work is over).
  void close() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::support
