// The text of an escaped exception as log lines and replies show it.
#pragma once

#include <exception>
#include <string>

namespace quorvane::support {

/// What `error` says: its what() without the source location and error category that
/// Boost's system errors append ("Operation canceled", not "Operation canceled [system:125
/// at /usr/include/boost/...]").
std::string exception_text(const std::exception& error);

}  // namespace quorvane::support
