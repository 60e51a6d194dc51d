// The single-line text form of a log record: RFC 3339 UTC time stamp with microseconds,
// the level padded to five characters, the target, optionally the source file and line,
// the message and the named fields as `name=value`. The console form carries ANSI colour
// sequences, the file form none. Control characters and bytes that are not UTF-8 in the
// message and the values are written as escapes (\n, \xNN, \u{NN}), so a record is always
// one line and carries no terminal sequence but the form's own.
#pragma once

#include <chrono>
#include <string>

#include "log/log.hpp"

namespace quorvane::log {

/// How a line is laid out.
struct LineStyle {
  bool ansi = false;         ///< colour and dimming sequences
  bool with_source = false;  ///< "file:line: " after the target
};

/// "2026-12-15T05:49:56.123456Z" for a point in time.
std::string format_timestamp(std::chrono::system_clock::time_point time);

/// Formats one record as a line ending in a line feed.
std::string format_line(const Record& record, LineStyle style);

}  // namespace quorvane::log
