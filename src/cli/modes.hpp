// The modes the async main dispatches to, one function each; each returns the exit status
// and prints or logs its own failure text.
#pragma once

#include "cli/command_line.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::cli {

/// `tui`: the interactive terminal front end ("TUI error: {}" and 1 when it fails).
support::Awaitable<int> run_tui_mode(TuiArgs args);

/// `exec`: one prompt end to end ("Exec error: {}" and 1 when it fails; 1 when the turn fails).
support::Awaitable<int> run_exec_mode(ExecArgs args);

/// `server`: the local HTTP server on `addr` (logs "Server failed: {}" and returns 1 when it fails).
support::Awaitable<int> run_server_mode(SocketAddress addr);

/// `acp`: the Agent Client Protocol agent (logs "ACP server failed: {}" and returns 1 when it fails).
support::Awaitable<int> run_acp_mode();

}  // namespace quorvane::cli
