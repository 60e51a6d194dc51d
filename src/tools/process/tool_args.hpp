// Reading the JSON arguments of the process tools: the built-in tools' one argument reader
// (tools/tool_args.hpp), plus the checks both process tools share.
#pragma once

#include "tools/tool_args.hpp"

#include <expected>
#include <string>
#include <string_view>

#include "core/json/nlohmann.hpp"

namespace quorvane::tools::process {

/// The refusal of a working directory holding a NUL character (the system would cut the
/// path there and run the program elsewhere).
inline constexpr std::string_view kNulInCwd = "`cwd` must not contain a NUL character";

/// Reads an argument record described for the JSON engine; the error is the reader's text,
/// placed behind "invalid shell args: " / "invalid terminal args: " by the caller.
template <class Args>
std::expected<Args, std::string> read_process_args(const nlohmann::json& value) {
  auto read = read_tool_args<Args>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->cwd && read->cwd->find('\0') != std::string::npos) return std::unexpected(std::string(kNulInCwd));
  return std::move(*read);
}

}  // namespace quorvane::tools::process
