// Command-line entry: parses the subcommand and runs the chosen mode.
#pragma once

namespace quorvane::cli {

/// Runs quorvane with the process's command line; returns the exit status.
int run(int argc, char** argv);

}  // namespace quorvane::cli
