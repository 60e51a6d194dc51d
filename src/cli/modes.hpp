// The modes the async main dispatches to, one function each; each returns the exit status
// and prints or logs its own failure text. Also the core start of the modes that serve
// outside clients themselves (`server`, `acp`).
#pragma once

#include "cli/command_line.hpp"

#include <expected>
#include <memory>

#include "server/api/client_fanout.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::server {
struct BootstrapError;
struct BootstrapOptions;
}  // namespace quorvane::server
namespace quorvane::server::handler {
class ActorHandle;
}

namespace quorvane::cli {

/// The start options of `tui` and `exec`: an unset approval mode falls back to yolo, and
/// `--yolo` / `--manual` replace the configured one.
server::BootstrapOptions in_process_options(bool yolo, bool manual);

/// Starts the core for `server` and `acp` with every option absent, its command actor
/// publishing to `fanout`. A failure is logged as "Bootstrap failed: {}"; the caller then
/// ends with status 1 after releasing the log, so that line reaches the log file.
support::Awaitable<std::expected<server::handler::ActorHandle, server::BootstrapError>> start_in_process_server(
    std::shared_ptr<server::ClientFanout> fanout);

/// `tui`: the interactive terminal front end ("TUI error: {}" and 1 when it fails).
support::Awaitable<int> run_tui_mode(TuiArgs args);

/// `exec`: one prompt end to end ("Exec error: {}" and 1 when it fails; 1 when the turn fails).
support::Awaitable<int> run_exec_mode(ExecArgs args);

/// `server`: the local HTTP server on `addr` (logs "Server failed: {}" and returns 1 when it fails).
support::Awaitable<int> run_server_mode(SocketAddress addr);

/// `acp`: the Agent Client Protocol agent (logs "ACP server failed: {}" and returns 1 when it fails).
support::Awaitable<int> run_acp_mode();

}  // namespace quorvane::cli
