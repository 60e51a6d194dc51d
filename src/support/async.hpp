// The async toolkit: everything asynchronous in quorvane is built from these pieces, and no
// component grows its own. All of it runs C++20 coroutines (`Awaitable<T>`, an alias of
// boost::asio::awaitable<T>) on the one multi-threaded runtime.
//
// The general words used across the code base map to exactly one piece each:
//
//   "runtime"           Runtime (runtime.hpp): one io_context, N worker threads;
//                       `block_on` from main and tests.
//   "spawn", "task"     spawn_named(name, awaitable) -> TaskHandle<T> (task.hpp): abort(),
//                       is_finished(), co_await join(); logs "background task panicked" /
//                       "background task cancelled" (target quorvane_support::task).
//   "channel", "queue"  unbounded_queue<T>() -> UnboundedSender<T> + Receiver<T>, and
//                       bounded_queue<T>(n) -> BoundedSender<T> + Receiver<T> (queue.hpp);
//                       a failed send gives AsyncError::receiver_gone with the value back.
//   "one-shot"          oneshot<T>() -> OneshotSender<T> + OneshotReceiver<T> (oneshot.hpp);
//                       a dropped sender gives AsyncError::closed_without_value.
//   "async mutex", "lock", "read-write lock"
//                       AsyncMutex (FIFO, try_lock) and AsyncRwLock (fair) (sync.hpp).
//   "cancellation", "token"
//                       CancellationToken with child(), cancel(), co_await cancelled(),
//                       and with_cancellation(token, awaitable) (cancel.hpp).
//   "select"            select(a, b) -> std::variant of the winner's outcome; the loser is
//                       cancelled (cancel.hpp).
//   "time-out", "sleep" with_timeout(duration, awaitable) -> AsyncError::timed_out, and
//                       sleep_for(duration) (cancel.hpp).
//   "task group"        TaskGroup (group.hpp): spawn(name, awaitable) -> TaskHandle<T>,
//                       co_await wait_all(), cancel_all() (token cancelled, children
//                       aborted, later ones never run); dropping it aborts the children.
//   "semaphore", "limit"
//                       AsyncSemaphore(n) (semaphore.hpp): co_await acquire() ->
//                       SemaphorePermit, try_acquire(); at most n holders, FIFO; copies
//                       share the permits.
//   "blocking pool", "blocking task"
//                       run_blocking(fn) -> std::expected<R, TaskError> (blocking.hpp):
//                       runs on threads of its own, never on a runtime worker.
//   "watch", "status"   watch_channel<T>(initial) -> WatchSender<T> + WatchReceiver<T>
//                       (watch.hpp): one current value, borrow(), co_await changed().
//   "fan-out"           EventFanout<T> (support/event_fanout.hpp, not included here): one
//                       unbounded queue per subscriber.
//
// Two kinds of stopping exist and are kept apart. A task abort (TaskHandle::abort) or the
// losing side of a select cancels the current await through Asio's per-operation
// cancellation: the await throws boost::system::system_error(operation_aborted), which
// unwinds the task. A CancellationToken is a value the work looks at: awaits raced against
// it with with_cancellation return AsyncError::cancelled, and the code decides what to do.
// The timer of with_timeout and the token of with_cancellation stop quietly when the work
// wins, so a race whose work finishes in time throws nothing.
//
// Example:
//
//   Awaitable<void> serve(CancellationToken turn) {
//     auto [tx, rx] = unbounded_queue<std::string>();
//     auto reader = spawn_named("file reader", [](UnboundedSender<std::string> out) -> Awaitable<void> {
//       auto text = co_await run_blocking([] { return read_some_file(); });
//       if (text) out.send(std::move(*text));
//     }(tx));
//     auto receive = rx.recv();
//     auto next = co_await with_cancellation(turn.child(), std::move(receive));
//     if (!next) co_return;              // the turn was cancelled
//     ...
//   }
//
// g++ 12 rules for coroutines: one co_await per statement, bound to a named variable;
// coroutine parameters by value (lambdas that are coroutines take what they need as
// parameters, not captures, as above).
#pragma once

#include "support/async/semaphore.hpp"

#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"
#include "support/async/errors.hpp"
#include "support/async/group.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"
#include "support/async/watch.hpp"
