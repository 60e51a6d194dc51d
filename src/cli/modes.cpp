// Mode bodies. `exec` runs over the in-process transport; the terminal front end, the HTTP
// server and the ACP agent are not part of this build yet: their subcommands parse, start
// logging (and for `server` and `acp` the core), then end with a clear error.
#include "cli/modes.hpp"

#include <cstdio>

#include "ai/live_config/live_config.hpp"
#include "cli/exec.hpp"
#include "cli/transport.hpp"
#include "log/log.hpp"
#include "server/server_core.hpp"
#include "tools/process/child_process.hpp"

namespace quorvane::cli {

using support::Awaitable;

server::BootstrapOptions in_process_options(bool yolo, bool manual) {
  server::BootstrapOptions options;
  options.approval_fallback = server::ApprovalSetting::yolo;
  if (yolo) {
    options.approval_choice = server::ApprovalSetting::yolo;
  } else if (manual) {
    options.approval_choice = server::ApprovalSetting::manual;
  }
  return options;
}

void apply_core_settings(const server::ServerCore& core) {
  if (!core.live_config) return;
  auto config = core.live_config->current_config();
  if (config) tools::process::set_configured_secret_env_vars(config->secret_env_vars);
}

Awaitable<std::expected<std::shared_ptr<server::ServerCore>, server::BootstrapError>> start_in_process_server() {
  auto building = server::build_server(server::BootstrapOptions{});
  auto built = co_await std::move(building);
  if (!built) {
    log::error("quorvane", "Bootstrap failed: " + built.error().to_string());
    co_return std::unexpected(std::move(built.error()));
  }
  auto core = std::make_shared<server::ServerCore>(std::move(*built));
  apply_core_settings(*core);
  co_return core;
}

Awaitable<int> run_tui_mode(TuiArgs args) {
  std::fputs("TUI error: the terminal front end is not built in this version\n", stderr);
  co_return 1;
}

Awaitable<int> run_exec_mode(ExecArgs args) {
  // Line-buffered also into pipes and files: a JSON line leaves whole with its line end.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  client::Client client(transport::spawn(in_process_options(args.yolo, args.manual)));
  ExecSettings settings{args.prompt, args.jsonl, args.timeout, stdout, stderr};
  auto running = run_exec_with_client(client, std::move(settings));
  auto ended = co_await std::move(running);
  std::fflush(stdout);
  if (!ended) {
    std::fprintf(stderr, "Exec error: %s\n", ended.error().to_string().c_str());
    co_return 1;
  }
  // A turn that failed has printed its error already; the status tells scripts about it.
  co_return *ended == ExecEnd::TurnFailed ? 1 : 0;
}

Awaitable<int> run_server_mode(SocketAddress addr) {
  auto starting = start_in_process_server();
  auto core = co_await std::move(starting);
  if (!core) co_return 1;
  log::error("quorvane", "Server failed: the HTTP server is not built in this version");
  co_return 1;
}

Awaitable<int> run_acp_mode() {
  auto starting = start_in_process_server();
  auto core = co_await std::move(starting);
  if (!core) co_return 1;
  log::error("quorvane", "ACP server failed: the ACP agent is not built in this version");
  co_return 1;
}

}  // namespace quorvane::cli
