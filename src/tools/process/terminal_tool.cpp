// The `terminal` tool: definition, argument reading and the five actions.
#include "tools/process/terminal_tool.hpp"

#include <chrono>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"
#include "tools/process/tool_args.hpp"
#include "tools/process/shell_tool.hpp"
#include "tools/process/terminal_session.hpp"

// Turns one JSON call into one of five actions on the session's terminals. execute parses the
// arguments through the field table below, picks the action by name and wraps what it produced in
// the common tool result. Starting, closing and collecting can block for seconds, so they run on
// the blocking pool, while send and read work directly on the record found in the shared
// TerminalTable. An action reports failure as a ToolError, which execute passes on unchanged. The
// property names in the definition, the field table and the branches in execute have to agree.
template <>
struct quorvane::core::json::Record<quorvane::tools::process::TerminalArgs> {
  using Args = quorvane::tools::process::TerminalArgs;
  static constexpr std::string_view name = "TerminalArgs";
  // `action` is required; the others may be left out, also at the end of the array form.
  static constexpr auto fields = std::make_tuple(
      json::field("action", &Args::action), json::field("id", &Args::id, json::defaulted),
      json::field("command", &Args::command, json::defaulted), json::field("args", &Args::args, json::defaulted),
      json::field("cwd", &Args::cwd, json::defaulted), json::field("input", &Args::input, json::defaulted),
      json::field("waitMs", &Args::wait_ms, json::defaulted));
};

namespace quorvane::tools::process {

using base::utf8_lossy;

namespace {

namespace asio = boost::asio;
using core::ToolError;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What one action produced before the common result fields are filled in.
struct ActionOutput {
  std::string content;
  std::map<std::string, json> metadata;
  bool is_error = false;
};

using ActionOutcome = std::expected<ActionOutput, ToolError>;

// Builds the schema that callers see. Only action is marked as required, because the needs of the
// other fields depend on the action; the actions check those themselves.
core::ToolDefinition build_definition() {
  core::ToolDefinition def;
  def.name = "terminal";
  def.description =
      "Manages long-lived PTY sessions for interactive REPLs/debuggers.\n"
      "\n"
      "Tips:\n"
      "- Lifecycle: `start` → `send`/`read` → `close`. `list` shows active sessions.\n"
      "- Always `close` when finished. Use `waitMs` (up to 10000, default 100) for slow output.\n"
      "- Output is a UTF-8 lossy view of raw PTY bytes (may include ANSI escape codes).";
  auto prop = [](const char* type, const char* description) { return json{{"type", type}, {"description", description}}; };
  json action = prop("string", "Operation to perform.");
  // Must list the same names as the branches in execute, which rejects any other text.
  action["enum"] = json::array({"start", "send", "read", "close", "list"});
  json args = prop("array", "Arguments passed to the command (start only).");
  args["items"] = json{{"type", "string"}};
  json wait = prop("integer",
                   "Milliseconds to wait before draining output (default 100). Use longer waits when expecting slower "
                   "output.");
  wait["minimum"] = 0;
  // Tells callers the range; read_action does not reject a larger value but lowers it to its own
  // limit.
  wait["maximum"] = 10000;
  def.parameters = json{
      {"type", "object"},
      {"properties",
       {{"action", action},
        {"id", prop("string", "Terminal id returned by 'start'. Required for send/read/close.")},
        {"command", prop("string", "Executable to launch (start only). e.g. 'python', 'node', 'gdb'.")},
        {"args", args},
        {"cwd", prop("string", "Working directory for the new process (start only). Defaults to tool working_dir.")},
        {"input", prop("string",
                       "Bytes to write to stdin. Required for 'send'. Include trailing newline to submit a line.")},
        {"waitMs", wait}}},
      {"required", json::array({"action"})},
      {"additionalProperties", false},
  };
  // Starting programs and sending them input changes state outside the tool.
  def.read_only = false;
  return def;
}

// Also used when the terminal belongs to another session, since the table's lookup returns nothing
// in both cases.
ToolError not_found(const std::string& id) { return ToolError::execution(fmt::format("terminal '{}' not found", id)); }

// Takes its arguments by value because the coroutine is suspended while the job runs, and moves
// them into the job so that it owns all it needs.
asio::awaitable<ActionOutcome> start_action(TerminalArgs args, std::string working_dir, std::string session_id) {
  auto job = [command = std::move(args.command), program_args = std::move(args.args), cwd = std::move(args.cwd),
              working_dir = std::move(working_dir), session_id = std::move(session_id)]() mutable {
    return spawn_pty_session(std::move(command), std::move(program_args), std::move(cwd), std::move(working_dir),
                             std::move(session_id));
  };
  auto done = co_await support::run_blocking(std::move(job));
  // There are two layers of failure: the outer one means that the job itself did not complete, the
  // inner one that the terminal could not be started. The outer must be tested first, as only then
  // is there an inner value to look at.
  if (!done) co_return std::unexpected(ToolError::execution(fmt::format("blocking task failed: {}", done.error().message())));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  ActionOutput out;
  out.content = std::move((*done)->content);
  for (auto& [key, value] : (*done)->metadata.items()) out.metadata[key] = value;
  co_return out;
}

ActionOutcome send_action(const TerminalArgs& args, const std::string& session_id) {
  if (!args.id) return std::unexpected(ToolError::invalid_arguments("'send' requires 'id'"));
  if (!args.input) return std::unexpected(ToolError::invalid_arguments("'send' requires 'input'"));
  auto terminal = TerminalTable::instance().lookup(session_id, *args.id);
  if (!terminal) return std::unexpected(not_found(*args.id));
  // Done before the write, so a terminal that was nearly idle long enough is not collected while
  // the program is slow to take its input.
  terminal->touch();
  auto written = terminal->write_input(*args.input);
  if (!written) {
    // This text is the marker that write_input returns once the terminal has been terminated,
    // which can happen between the lookup and the write. Both places must keep the same word.
    if (written.error() == "closed") {
      return std::unexpected(ToolError::execution(fmt::format("terminal '{}' is closed", *args.id)));
    }
    return std::unexpected(ToolError::execution(fmt::format("write stdin: {}", written.error())));
  }
  ActionOutput out;
  out.content = "sent";
  out.metadata["id"] = *args.id;
  // The full size is right here because write_input succeeds only after the last byte was taken;
  // "x=1" with a newline gives 4.
  out.metadata["bytesSent"] = static_cast<std::uint64_t>(args.input->size());
  return out;
}

// Waits first and drains afterwards, so output that arrives during the wait is part of the answer.
// The shared pointer keeps the record usable even if another call closes the terminal meanwhile.
asio::awaitable<ActionOutcome> read_action(TerminalArgs args, std::string session_id, support::CancellationToken cancel) {
  if (!args.id) co_return std::unexpected(ToolError::invalid_arguments("'read' requires 'id'"));
  // A missing value becomes the default and a large one is cut to the maximum. An explicit 0 is
  // kept and skips the wait.
  std::uint64_t wait_ms = std::min(args.wait_ms.value_or(kDefaultTerminalWaitMs), kMaxTerminalWaitMs);
  auto terminal = TerminalTable::instance().lookup(session_id, *args.id);
  if (!terminal) co_return std::unexpected(not_found(*args.id));
  terminal->touch();
  if (wait_ms > 0) {
    auto sleeping = support::with_cancellation(cancel, support::sleep_for(std::chrono::milliseconds(wait_ms)));
    auto waited = co_await std::move(sleeping);
    // Returns before the drain, so a cancelled read loses nothing and the next one still finds the
    // output.
    if (!waited) co_return std::unexpected(cancelled_error());
  }
  auto output = terminal->drain_output();
  auto code = terminal->exit_code();
  ActionOutput out;
  out.content = utf8_lossy(output.pending);
  out.metadata["id"] = *args.id;
  // Known from the record alone: the exit code is set when the output ends or the terminal is
  // terminated. It can thus be -1 when output has ended but the program has not been reaped.
  out.metadata["alive"] = !code.has_value();
  // Present only when unread output passed the buffer limit; the lost bytes came before the
  // returned text.
  if (output.dropped > 0) out.metadata["droppedBytes"] = output.dropped;
  if (code) out.metadata["exitCode"] = *code;
  co_return out;
}

asio::awaitable<ActionOutcome> close_action(TerminalArgs args, std::string session_id) {
  if (!args.id) co_return std::unexpected(ToolError::invalid_arguments("'close' requires 'id'"));
  // Taking the record out first frees the session's slot at once and makes a second close answer
  // "not found" instead of terminating twice.
  auto terminal = TerminalTable::instance().remove(session_id, *args.id);
  if (!terminal) co_return std::unexpected(not_found(*args.id));
  auto job = [terminal] { terminal->terminate(); };
  auto done = co_await support::run_blocking(std::move(job));
  // Falls back to this thread when the job failed, because the table no longer knows the terminal
  // and no other clean-up would reach it. If the job had already done the work, the repeated call
  // does nothing.
  if (!done) terminal->terminate();
  ActionOutput out;
  out.content = "closed";
  out.metadata["id"] = *args.id;
  // Read after termination, so it is the reaped code rather than the reader's provisional -1.
  if (auto code = terminal->exit_code()) out.metadata["exitCode"] = *code;
  co_return out;
}

asio::awaitable<ActionOutcome> list_action(std::string session_id) {
  // Collects first, so that ended and idle terminals do not appear in the list. The collection
  // covers the terminals of all sessions, the listing just those of the caller.
  auto job = [] { gc_terminals(); };
  auto done = co_await support::run_blocking(std::move(job));
  if (!done) gc_terminals();
  auto ids = TerminalTable::instance().session_ids(session_id);
  ActionOutput out;
  if (ids.empty()) {
    out.content = "no active terminals";
  } else {
    // The ids come from an unordered map, so their order can differ between calls.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out.content += '\n';
      out.content += ids[i];
    }
  }
  out.metadata["count"] = static_cast<std::uint64_t>(ids.size());
  out.metadata["terminals"] = ids;
  co_return out;
}

}  // namespace

// Accepts any text as action; execute checks the name later.
std::expected<TerminalArgs, std::string> TerminalArgs::parse(const json& value) {
  return read_process_args<TerminalArgs>(value);
}

const core::ToolDefinition& TerminalTool::definition() const {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const core::ToolDefinition def = build_definition();
  return def;
}

std::expected<std::vector<ResourceAccess>, core::ToolError> TerminalTool::resource_accesses(const json&,
                                                                                           const ToolContext&) const {
  // The arguments are not looked at, so even list and read claim exclusive access.
  return std::vector<ResourceAccess>{ResourceAccess::exclusive_all()};
}

asio::awaitable<ToolOutcome> TerminalTool::execute(json args, ToolContext context) const {
  // Taken before parsing, so the reported duration includes parsing and the wait of a read.
  auto start = Clock::now();
  if (context.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
  auto parsed = TerminalArgs::parse(args);
  if (!parsed) {
    co_return std::unexpected(ToolError::invalid_arguments(fmt::format("invalid terminal args: {}", parsed.error())));
  }
  TerminalArgs call = std::move(*parsed);
  // Only a placeholder, as the type needs a value: each known action overwrites it and an unknown
  // one returns early.
  ActionOutcome outcome = std::unexpected(ToolError::invalid_arguments(""));
  if (call.action == "start") {
    // The call is moved from here on, so its action must not be read again after the branch.
    auto started = co_await start_action(std::move(call), context.working_dir, context.session_id);
    outcome = std::move(started);
  } else if (call.action == "send") {
    outcome = send_action(call, context.session_id);
  } else if (call.action == "read") {
    auto read = co_await read_action(std::move(call), context.session_id, context.cancel);
    outcome = std::move(read);
  } else if (call.action == "close") {
    auto closed = co_await close_action(std::move(call), context.session_id);
    outcome = std::move(closed);
  } else if (call.action == "list") {
    auto listed = co_await list_action(context.session_id);
    outcome = std::move(listed);
  } else {
    co_return std::unexpected(ToolError::invalid_arguments(
        fmt::format("unknown action '{}', expected start / send / read / close / list", call.action)));
  }
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return process_tool_result(std::move(outcome->content), outcome->is_error, std::nullopt,
                                std::move(outcome->metadata), context, start);
}

}  // namespace quorvane::tools::process
