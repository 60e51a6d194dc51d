// Running an API-key command (`apiKey: "!command"`): `sh -lc <command>` with standard input
// from the null device and both output streams captured, bounded by a time-out and by a cap
// on the captured output. It blocks the calling thread, so callers on the async runtime run
// it (or the whole resolution) on the blocking pool.
#pragma once

#include "base/utf8.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/config/resolve.hpp"

namespace quorvane::storage::config {

/// Limits of one key command.
struct KeyCommandLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  ///< killed after this
  std::size_t max_output_bytes = 64 * 1024;                      ///< per stream; killed past it
};

/// Runs the command and returns its trimmed standard output, or `ApiKeyCommandFailed` with
/// the reason (start failure, "timed out after …", "output exceeded …", "exit_code=…
/// stderr=…", "command returned empty stdout").
std::expected<std::string, core::ProfileResolutionError> run_key_command(std::string_view command,
                                                                                  KeyCommandLimits limits = {});

/// A runner for resolution contexts, with the default limits.
core::config::KeyCommandRunner key_command_runner(KeyCommandLimits limits = {});

/// UTF-8 text with each invalid sequence replaced by U+FFFD.
using base::utf8_lossy;

}  // namespace quorvane::storage::config
