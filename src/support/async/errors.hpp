// Errors of the async toolkit as values: why a wait, a receive or a send did not give what
// was asked, and why a task ended without its result. Display texts live in one table
// (errors.cpp).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::support {

/// Why an await, receive or send of the toolkit did not complete normally.
enum class AsyncError {
  cancelled,             ///< a cancellation token fired first
  timed_out,             ///< the time-out elapsed first
  closed_without_value,  ///< a one-shot's sender was dropped without sending
  empty,                 ///< nothing to receive right now
  disconnected,          ///< every sender is gone and nothing is left to receive
  receiver_gone,         ///< the receiving end was dropped or closed
  full,                  ///< a bounded queue has no room right now
};

/// The display text of an async error ("closed without value", "receiver gone", ...).
std::string_view to_string(AsyncError error);

/// A send that could not be delivered; the value is handed back to the sender.
template <class T>
struct SendError {
  AsyncError reason;  ///< receiver_gone, or full for a non-waiting bounded send
  T value;            ///< the value that was not delivered
};

/// How a task ended without its result.
enum class TaskFailure {
  panicked,   ///< an exception escaped the task
  cancelled,  ///< the task was aborted before it finished
};

/// The failure of a spawned task or a blocking-pool job.
struct TaskError {
  TaskFailure kind;    ///< panicked or cancelled
  std::string task;    ///< the task's name (empty for blocking-pool jobs)
  std::string detail;  ///< what() of the escaped exception, empty when cancelled

  /// Display text: "task 'x' panicked: <detail>" or "task 'x' was cancelled".
  std::string message() const;
};

}  // namespace quorvane::support
