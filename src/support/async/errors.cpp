// Display texts of the async toolkit's errors.
#include "support/async/errors.hpp"

#include <fmt/format.h>

namespace quorvane::support {

std::string_view to_string(AsyncError error) {
  switch (error) {
    case AsyncError::cancelled: return "operation cancelled";
    case AsyncError::timed_out: return "deadline has elapsed";
    case AsyncError::closed_without_value: return "closed without value";
    case AsyncError::empty: return "queue is empty";
    case AsyncError::disconnected: return "queue is closed";
    case AsyncError::receiver_gone: return "receiver gone";
    case AsyncError::full: return "queue is full";
  }
  return "unknown async error";
}

std::string TaskError::message() const {
  std::string who = task.empty() ? std::string("task") : fmt::format("task '{}'", task);
  switch (kind) {
    case TaskFailure::panicked: return fmt::format("{} panicked: {}", who, detail);
    case TaskFailure::cancelled: return fmt::format("{} was cancelled", who);
  }
  return who + " failed";
}

}  // namespace quorvane::support
