// Command-line entry. Only `version` is served so far; the other modes arrive with the
// server core.
#include "cli/app.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

#include "core/version.hpp"
#include "log/setup.hpp"

namespace quorvane::cli {
int run(int argc, char** argv) {
  // A command that stops reading its standard input must not end the agent through SIGPIPE:
  // writes then fail with EPIPE, which the callers report. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view("tui");
  // Every mode, `version` included, logs to its own file; the console output is off for the TUI.
  log::LogGuard log_guard = log::init_for_mode(argc > 1 ? command : std::string_view());
  if (command == "version") {
    const std::string_view version = core::version();
    std::printf("quorvane v%.*s\nprotocol version: %d\n", static_cast<int>(version.size()), version.data(),
                core::kProtocolVersion);
    return 0;
  }
  std::fprintf(stderr, "error: the `%.*s` mode is not available in this build\n",
               static_cast<int>(command.size()), command.data());
  return 2;
}

}  // namespace quorvane::cli
