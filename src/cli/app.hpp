// Command-line entry: builds the one async runtime, runs the async main on it and turns its
// result into the process exit status (0 normal end, 1 a mode failed, 2 a usage error).
#pragma once

#include <string>
#include <vector>

#include "support/async/awaitable.hpp"

namespace quorvane::cli {

/// The async main: parses `args` (args[0] is the program), starts logging, runs one mode
/// and releases the log before it returns the exit status.
support::Awaitable<int> run_cli(std::vector<std::string> args);

/// Runs quorvane with the process's command line; returns the exit status.
int run(int argc, char** argv);

}  // namespace quorvane::cli
