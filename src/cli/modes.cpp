// Mode bodies. `tui` and `exec` run over the in-process transport and `acp` serves the Agent
// Client Protocol on standard input and output. `server` lives in modes_server.cpp.
#include "cli/modes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "cli/exec.hpp"
#include "cli/tui/run.hpp"
#include "cli/transport.hpp"
#include "client/client.hpp"
#include "client/transport_handle.hpp"
#include "base/os_error.hpp"
#include "core/server_message.hpp"
#include "core/shared_constants.hpp"
#include "log/log.hpp"
#include "acp/agent.hpp"
#include "acp/connection.hpp"
#include "server/api/actor_handle.hpp"
#include "server/api/core_lifecycle.hpp"
#include "server/bootstrap.hpp"
#include "support/event_fanout.hpp"

namespace quorvane::cli {

using support::Awaitable;

namespace {

// How long `exec` waits, in all, for the core to stop once its wait has ended: running turns
// stopped and their ends stored, detached work joined, the extensions stopped.
constexpr std::chrono::milliseconds kExecShutdownBudget = core::kShutdownBudget;

}  // namespace

server::BootstrapOptions in_process_options(bool yolo, bool manual) {
  server::BootstrapOptions options;
  options.approval_fallback = core::config::ApprovalMode::yolo;
  if (yolo) {
    options.approval_choice = core::config::ApprovalMode::yolo;
  } else if (manual) {
    options.approval_choice = core::config::ApprovalMode::manual;
  }
  return options;
}

Awaitable<std::expected<server::handler::ActorHandle, server::BootstrapError>> start_in_process_server(
    std::shared_ptr<server::ClientFanout> fanout) {
  auto starting = server::start_core(server::BootstrapOptions{}, std::move(fanout));
  auto started = co_await std::move(starting);
  if (!started) log::error("quorvane", "Bootstrap failed: " + started.error().to_string());
  co_return std::move(started);
}

Awaitable<int> run_tui_mode(TuiArgs args) {
  client::Client client(transport::spawn(in_process_options(args.yolo, args.manual)));
  auto running = tui::run_tui(std::move(client));
  auto ended = co_await std::move(running);
  if (!ended) {
    std::fprintf(stderr, "TUI error: %s\n", ended.error().c_str());
    co_return 1;
  }
  co_return *ended;
}

Awaitable<int> run_exec_mode(ExecArgs args) {
  // Line-buffered also into pipes and files: a JSON line leaves whole with its line end.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  server::BootstrapOptions options = in_process_options(args.yolo, args.manual);
  options.refuse_placeholder_model = true;
  client::Client client(transport::spawn(std::move(options)));
  ExecSettings settings{args.prompt, args.jsonl, args.timeout, stdout, stderr};
  auto running = run_exec_with_client(client, std::move(settings));
  auto ended = co_await std::move(running);
  // However the wait ended, the core stops before the process does: a turn still running is
  // stopped and its end stored.
  auto closing = client.shutdown(kExecShutdownBudget);
  bool closed = co_await std::move(closing);
  if (!closed) log::warn("quorvane", "the server core did not stop in time; exiting anyway");
  std::fflush(stdout);
  if (!ended) {
    std::fprintf(stderr, "Exec error: %s\n", ended.error().to_string().c_str());
    co_return 1;
  }
  // A turn that failed has printed its error already; the status tells scripts about it.
  co_return *ended == ExecEnd::TurnFailed ? 1 : 0;
}

namespace {

// The protocol owns standard output in `acp` mode: the agent writes through a private copy of
// it, and descriptor 1 is pointed at standard error, so that nothing else in the process or in
// the programs it starts (tools, extensions) can put a stray line between two messages.
// Standard input is likewise read only through a private copy; descriptor 0 then reads
// nothing, so a started program cannot take the editor's requests.
struct AcpDescriptors {
  int input = -1;
  int output = -1;
};

std::expected<AcpDescriptors, std::string> take_stdio() {
  AcpDescriptors fds;
  fds.input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  fds.output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fds.input < 0 || fds.output < 0) return std::unexpected("take standard input and output: " + base::os_error_text(errno));
  std::fflush(stdout);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return std::unexpected("redirect standard output: " + base::os_error_text(errno));
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in >= 0) {
    dup2(null_in, STDIN_FILENO);
    close(null_in);
  }
  return fds;
}

}  // namespace

Awaitable<int> run_acp_mode() {
  auto fds = take_stdio();
  if (!fds) {
    log::error("quorvane", "ACP server failed: " + fds.error());
    co_return 1;
  }
  auto fanout = std::make_shared<server::ClientFanout>();
  auto starting = start_in_process_server(fanout);
  auto started = co_await std::move(starting);
  if (!started) co_return 1;
  server::handler::ActorHandle actor = std::move(*started);
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<acp::LineSource> source = acp::fd_line_source(executor, fds->input);
  std::shared_ptr<acp::LineSink> sink = acp::fd_line_sink(executor, fds->output);
  auto serving = acp::serve(actor, fanout, std::move(source), std::move(sink), acp::AgentOptions{});
  auto served = co_await std::move(serving);

  auto life = actor.lifecycle();
  auto joining = life->join_detached_turns();
  co_await std::move(joining);
  auto stopping = life->stop();
  co_await std::move(stopping);
  auto ending = actor.shutdown();
  (void)co_await std::move(ending);
  if (!served) {
    log::error("quorvane", "ACP server failed: " + served.error());
    co_return 1;
  }
  co_return 0;
}

}  // namespace quorvane::cli
