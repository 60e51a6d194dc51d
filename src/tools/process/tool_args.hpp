// Reading the JSON arguments of the process tools through the JSON engine's record
// descriptions: one rule for every tool (an object, unknown keys skipped, or an array of the
// values in field order; integers only in integer form), plus the checks both tools share.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace quorvane::tools::process {

/// The refusal of a working directory holding a NUL character (the system would cut the
/// path there and run the program elsewhere).
inline constexpr std::string_view kNulInCwd = "`cwd` must not contain a NUL character";

/// Reads an argument record described for the JSON engine; the error is the reader's
/// message, placed behind "invalid shell args: " / "invalid terminal args: " by the caller.
template <class Args>
std::expected<Args, std::string> read_process_args(const nlohmann::json& value) {
  auto read = core::json::from_value<Args>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  if (read->cwd && read->cwd->find('\0') != std::string::npos) return std::unexpected(std::string(kNulInCwd));
  return std::move(*read);
}

}  // namespace quorvane::tools::process
