// The operating-system failure text.
#include "base/os_error.hpp"

namespace quorvane::base {

// Builds the error text from the number; the error_code overload passes generic and system codes
// here, so both give the same form.
std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return os_error_text(code.value());
  return code.message();
}

}  // namespace quorvane::base
