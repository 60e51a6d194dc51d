// The one text form of an operating-system failure: "No such file or directory (os error 2)".
// Every I/O error text names the system's description and the errno value this way.
#pragma once

#include <string>
#include <system_error>

namespace quorvane::base {

/// "<description> (os error <n>)" for an errno value.
std::string os_error_text(int err);

/// The same for an operating-system error code (generic or system category); any other
/// code's own message.
std::string os_error_text(const std::error_code& code);

}  // namespace quorvane::base
