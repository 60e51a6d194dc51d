// The process entry and the async main. The order is fixed: parse, start logging (every
// mode, `version` included; no console output for the terminal front end), run exactly one
// mode, release the log (which writes out whatever is still queued), return the status.
#include "cli/app.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <exception>
#include <expected>
#include <iostream>
#include <memory>
#include <string_view>
#include <variant>

#include "cli/command_line.hpp"
#include "cli/modes.hpp"
#include "core/version.hpp"
#include "log/setup.hpp"
#include "server/api/core_lifecycle.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::cli {

namespace {

using support::Awaitable;

// How long the end of a run waits for libcurl's set-up (milliseconds when the machine is
// idle); past it the process ends anyway.
constexpr std::chrono::seconds kCurlSetupWait{10};

constexpr std::string_view kExclusive = "error: --yolo and --manual are mutually exclusive\n";

std::string_view mode_name(const Cli& cli) {
  if (!cli.command) return {};
  static constexpr std::string_view names[] = {"tui", "exec", "server", "acp", "version"};
  return names[cli.command->index()];
}

int print_version() {
  const std::string_view version = core::version();
  std::printf("quorvane v%.*s\nprotocol version: %d\n", static_cast<int>(version.size()), version.data(),
              core::kProtocolVersion);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

Awaitable<int> run_mode(Cli cli) {
  const CliCommand command = cli.command.value_or(TuiArgs{});
  if (const auto* tui = std::get_if<TuiArgs>(&command)) {
    if (tui->yolo && tui->manual) {
      std::fputs(kExclusive.data(), stderr);
      co_return 2;
    }
    auto running = run_tui_mode(*tui);
    int status = co_await std::move(running);
    co_return status;
  }
  if (const auto* exec = std::get_if<ExecArgs>(&command)) {
    if (exec->yolo && exec->manual) {
      std::fputs(kExclusive.data(), stderr);
      co_return 2;
    }
    auto running = run_exec_mode(*exec);
    int status = co_await std::move(running);
    co_return status;
  }
  if (const auto* server = std::get_if<ServerArgs>(&command)) {
    auto running = run_server_mode(server->addr);
    int status = co_await std::move(running);
    co_return status;
  }
  if (std::holds_alternative<AcpArgs>(command)) {
    auto running = run_acp_mode();
    int status = co_await std::move(running);
    co_return status;
  }
  co_return print_version();
}

}  // namespace

namespace {

// Runs the mode of a parsed command line: starts logging, runs it, releases the log.
Awaitable<int> run_parsed(Cli cli) {
  log::LogGuard log_guard = log::init_for_mode(mode_name(cli));
  auto running = run_mode(std::move(cli));
  int status = co_await std::move(running);
  // The guard goes before the status is handed back, so every queued line is written.
  log_guard = log::LogGuard();
  co_return status;
}

std::expected<Cli, ParseStop> parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& arg : args) argv.push_back(arg.c_str());
  auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), std::cout, std::cerr);
  if (!parsed) std::cout.flush();
  return parsed;
}

// The runtime's workers for a mode. The server's sessions and clients may all be busy at
// once, so it has one per hardware thread. The other modes drive a single session, whose
// work is a chain of short steps (a hook, an event, a request) that each wake the next:
// two workers keep one free for the next step, and every worker beyond them only adds
// wake-ups to that chain and start-up time.
std::size_t worker_threads(const Cli& cli) {
  if (cli.command && std::holds_alternative<ServerArgs>(*cli.command)) return 0;
  return 2;
}

}  // namespace

support::Awaitable<int> run_cli(std::vector<std::string> args) {
  auto parsed = parse(args);
  if (!parsed) co_return parsed.error().status;
  auto running = run_parsed(std::move(*parsed));
  int status = co_await std::move(running);
  co_return status;
}

int run(int argc, char** argv) {
  // A command that stops reading its standard input must not end the agent through SIGPIPE:
  // writes then fail with EPIPE, which the callers report. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // Parsing needs no runtime; its outcome sizes it.
  auto parsed = parse(args);
  if (!parsed) return parsed.error().status;
  std::unique_ptr<support::Runtime> runtime;
  try {
    runtime = std::make_unique<support::Runtime>(worker_threads(*parsed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  const int status = runtime->block_on(run_parsed(std::move(*parsed)));
  // A run that ended before its first model request (a server that could not bind, a failed
  // start) may end while libcurl is still being set up on its own thread; the exit must not
  // tear the TLS library down under it.
  (void)server::finish_core_background_setup(kCurlSetupWait);
  return status;
}

}  // namespace quorvane::cli
