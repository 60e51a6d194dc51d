// Mode bodies. The terminal front end, the HTTP server and the ACP agent are not part of
// this build yet: their subcommands parse and start logging, then end with a clear error.
#include "cli/modes.hpp"

#include <cstdio>

#include "log/log.hpp"

namespace quorvane::cli {

support::Awaitable<int> run_tui_mode(TuiArgs args) {
  std::fputs("TUI error: the terminal front end is not built in this version\n", stderr);
  co_return 1;
}

support::Awaitable<int> run_exec_mode(ExecArgs args) {
  std::fputs("Exec error: the server core is not built in this version\n", stderr);
  co_return 1;
}

support::Awaitable<int> run_server_mode(SocketAddress addr) {
  log::error("quorvane", "Server failed: the HTTP server is not built in this version");
  co_return 1;
}

support::Awaitable<int> run_acp_mode() {
  log::error("quorvane", "ACP server failed: the ACP agent is not built in this version");
  co_return 1;
}

}  // namespace quorvane::cli
