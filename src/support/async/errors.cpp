// Display texts of the async toolkit's errors.
#include "support/async/errors.hpp"
#include "support/async/exception_text.hpp"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

namespace quorvane::support {

// Turns exceptions, async error codes and task failures into display text without changing any
// state; the exception path trims a Boost suffix, the other two pick a fixed wording by enum
// value.
std::string exception_text(const std::exception& error) {
  std::string text = error.what();
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  if (system == nullptr) return text;
  // what() ends with the code's own what(): "Operation canceled [system:125 at
  // /usr/include/boost/asio/...:NN in function '...']"; only its message is kept.
  const std::string full = system->code().what();
  // A text that doesn't end this way is returned whole; the check also keeps the size subtraction
  // below from wrapping.
  if (!text.ends_with(full)) return text;
  text.resize(text.size() - full.size());
  // With "read: " kept as the prefix, "read: Operation canceled [system:125]" becomes "read:
  // Operation canceled".
  return text + system->code().message();
}

// The views point at string literals, so they stay valid after the call.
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
  // Reached only by a value outside the enumerators.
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
