// The `shell` tool: definition, argument reading, dispatch, background launch and query,
// and the foreground run with its move into the background.
#include "tools/process/shell_tool.hpp"

#include <signal.h>

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "log/log.hpp"
#include "tools/process/tool_args.hpp"
#include "tools/process/background_shell.hpp"
#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"
#include "support/async/task.hpp"
#include "tools/process/child_process.hpp"
#include "tools/process/output_pump.hpp"
#include "tools/process/shell_info.hpp"

// Runs shell commands for a tool call, in the foreground or as background shells, and reports on
// shells already started. A call is parsed, then goes down one of three paths: querying a known
// shell, launching one in the background, or running in the foreground. A foreground run races
// process exit against cancellation and two deadlines, and may hand its process and output pumps
// over to a background shell record midway. Records live in a table shared by the process, looked
// up by session and shell id. The three paths build their results through one helper, timed from
// the start of the call.
template <>
struct quorvane::core::json::Record<quorvane::tools::process::ShellArgs> {
  using Args = quorvane::tools::process::ShellArgs;
  static constexpr std::string_view name = "ShellArgs";
  // Every field may be left out, also at the end of the array form.
  static constexpr auto fields = std::make_tuple(
      json::field("command", &Args::command, json::defaulted), json::field("intent", &Args::intent, json::defaulted),
      json::field("cwd", &Args::cwd, json::defaulted), json::field("timeout", &Args::timeout, json::defaulted), json::field("stdin", &Args::stdin_text, json::defaulted),
      json::field("runInBackground", &Args::run_in_background, json::defaulted),
      json::field("shellId", &Args::shell_id, json::defaulted), json::field("blockUntilMs", &Args::block_until_ms, json::defaulted));
};

namespace quorvane::tools::process {

using base::is_blank;
using base::new_uuid_v4;
using base::trim_white_space;
using base::utf8_lossy;

namespace {

namespace asio = boost::asio;
using core::ToolError;
using core::ToolResult;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kShellLogTarget = "quorvane_tools::shell_tool";

// The text depends on nothing but the two parameters, which is why they can serve as the cache key
// in `definition`. Adding a further input here means widening that key as well, or callers would
// get text built for other values.
std::string build_description(const std::string& shell_name, std::uint64_t default_timeout) {
  std::vector<std::string> lines = {
      fmt::format("Executes a {} command and returns output. Working directory persists, shell state does not.",
                  shell_name),
      "",
      "When NOT to use:",
      "- File search or reading files → `grep`/`glob`/`read`",
      "- Interactive REPL or debugger sessions → `terminal`",
      "",
      "Tips:",
      "- Foreground commands expected to exceed ~30s (builds, large scans, sleeps, network fetches) → set "
      "`runInBackground` to true; do not block the turn waiting for output.",
      fmt::format("- One-shot foreground timeout up to 600s (default {}s); background up to 600s.", default_timeout),
      "- Long-running commands: `runInBackground` returns immediately; you are notified on completion (do not poll). "
      "Output is written under session background-shells/.",
      "- Foreground commands still running after ~30s may be auto-moved to background (same as `runInBackground`); "
      "you are notified on completion.",
      "- Poll/wait on a background shell with `shellId` and optional `blockUntilMs` (0 = status only).",
      "- When you receive a `<background-shell-notification>`, the command output is in `<output>`; use Read on "
      "`<output-file>` only if truncated or you need more.",
      "- Independent commands may run together; chain dependent ones with `&&`",
      "- Set `cwd` instead of using `cd`. Use `stdin` to pipe data.",
      "- Non-zero exit codes produce errors.",
      "- Foreground output is returned when the command finishes (not streamed live).",
      "- Very large output may be persisted to tool-results/; use `read` with charOffset and maxChars to paginate the "
      "saved path (do not re-run the command for more output).",
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline goes before a line rather than after it, so the text has no trailing newline;
    // the empty entries in the list become blank lines.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The schema describes the arguments to the caller but does not enforce them here. `execute`
// checks blank commands and conflicting fields itself, and the run and launch paths treat a
// time-out of 0 as the default and cap large ones, whatever the schema's bounds say.
json build_schema() {
  auto prop = [](const char* type, const char* description) { return json{{"type", type}, {"description", description}}; };
  json timeout = prop("integer", "Seconds. Override default for long commands.");
  timeout["minimum"] = 1;
  timeout["maximum"] = 600;
  json block = prop("integer", "With shellId: max ms to block waiting for completion (0 = immediate status).");
  block["minimum"] = 0;
  // A braced list of pairs that each begin with a string is turned into a JSON object by nlohmann,
  // so every entry must keep its two-element shape; one entry of another shape would turn the
  // whole value into an array.
  json properties = {
      {"command", prop("string", "Shell command to execute. Use absolute paths; chain dependent commands with &&.")},
      {"intent", prop("string", "Short active-voice reason, shown in audit/UI.")},
      {"cwd", prop("string", "Working directory. Prefer over shell-level cd.")},
      {"timeout", timeout},
      {"stdin", prop("string", "Pipe data into stdin (jq, wc, python, etc.).")},
      {"runInBackground",
       prop("boolean",
            "Run in background when the command may take more than ~30s (builds, scans, sleep). Returns shellId "
            "immediately; completion is delivered via session notification.")},
      {"shellId", prop("string", "Existing background shell id. Omit command; use with blockUntilMs to wait.")},
      {"blockUntilMs", block},
  };
  // `required` is empty because no single field fits all calls: a query leaves out `command`, a
  // run leaves out `shellId`. `json::array()` is spelled out so that it serializes as `[]`; a
  // default-made value would be null.
  return json{{"type", "object"}, {"properties", properties}, {"required", json::array()}, {"additionalProperties", false}};
}

// Guards `definition_cache`. As a function-local static it is constructed on first use, which the
// language makes thread-safe and independent of static initialization order between source files.
std::mutex& definition_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Keyed by shell name and default time-out in seconds. Hold `definition_mutex` while touching it.
// Entries must not be erased or replaced, since `definition` gives out references into the map
// that outlive the lock.
std::map<std::pair<std::string, std::uint64_t>, core::ToolDefinition>& definition_cache() {
  static std::map<std::pair<std::string, std::uint64_t>, core::ToolDefinition> cache;
  return cache;
}

// With working directory "/work", no `cwd` gives "/work", "/tmp" gives "/tmp" and "sub" gives
// "/work/sub". The path is neither normalized nor checked for existence, so ".." parts stay in it
// as written. A leading "~" gets no special treatment and counts as relative.
std::filesystem::path resolve_cwd(const std::string& working_dir, const std::optional<std::string>& cwd) {
  if (!cwd) return std::filesystem::path(working_dir);
  if (!cwd->empty() && (*cwd)[0] == '/') return std::filesystem::path(*cwd);
  return std::filesystem::path(working_dir) / *cwd;
}

// A value of white space alone counts as absent, so a blank intent neither becomes a description
// nor reaches the metadata.
bool has_text(const std::optional<std::string>& value) { return value && !is_blank(*value); }

std::string describe(const ShellArgs& args) {
  return has_text(args.intent) ? *args.intent : summarize_command(args.command);
}

// Creates the output directory and writes the header as the whole output file.
std::expected<void, std::string> prepare_output_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                                                     const std::string& header) {
  // The directory has to exist before the file can be written. Both steps touch the disk, so this
  // function is run as a blocking-pool job instead of directly in a coroutine.
  auto made = create_private_dirs(dir);
  if (!made) return std::unexpected(fmt::format("create background-shells dir: {}", made.error()));
  auto written = write_private_file(path, header);
  if (!written) return std::unexpected(fmt::format("write background shell header: {}", written.error()));
  return {};
}

// A background shell on its way in: its id, its output file and the description it shows.
struct NewShell {
  std::string shell_id;
  std::filesystem::path output_path;
  std::string description;
};

// Gives the new shell its id and writes its output file's header (on the blocking pool);
// the failure text otherwise.
asio::awaitable<std::expected<NewShell, std::string>> create_shell_output(ShellArgs args, std::filesystem::path cwd,
                                                                          std::string shell_name,
                                                                          std::optional<std::string> session_dir) {
  // The id is made here, before any file or process exists, because the file name, the header and
  // later the table record all have to carry the same one.
  NewShell shell{new_uuid_v4(), {}, describe(args)};
  auto dir = background_shell_dir(session_dir, cwd);
  shell.output_path = dir / (shell.shell_id + ".txt");
  std::string header = format_shell_header(shell.shell_id, args.command, shell.description, cwd.string(), shell_name);
  // The job captures copies, not references, so it does not depend on this coroutine's frame while
  // it runs on another thread.
  auto prepare_job = [dir, path = shell.output_path, header]() { return prepare_output_file(dir, path, header); };
  auto prepared = co_await support::run_blocking(std::move(prepare_job));
  // Two layers of failure are told apart: the outer one means the job itself did not complete on
  // the pool, the inner one carries the text from `prepare_output_file`. The outer must be tested
  // first, as the inner result exists only when it succeeded.
  if (!prepared) co_return std::unexpected(fmt::format("blocking task failed: {}", prepared.error().message()));
  if (!*prepared) co_return std::unexpected(prepared->error());
  co_return shell;
}

// Enters the record of `shell`, running `child`, into the table, which owns it from now on.
std::shared_ptr<BackgroundShell> register_shell(const NewShell& shell, const ToolContext& context,
                                                std::shared_ptr<ChildProcess> child) {
  auto record = std::make_shared<BackgroundShell>();
  record->session_id = context.session_id;
  record->shell_id = shell.shell_id;
  record->output_path = shell.output_path;
  record->description = shell.description;
  record->tool_call_id = context.tool_call_id;
  record->session_control = context.session_control;
  // The record is filled in completely, child included, before `insert` makes it visible.
  // Inserting earlier would let a concurrent query find a record with fields still unset.
  record->set_child(std::move(child));
  BackgroundShellTable::instance().insert(record);
  return record;
}

// The metadata of a call that leaves its command running in the background shell `shell`.
std::map<std::string, json> backgrounded_metadata(const NewShell& shell, const ShellArgs& args) {
  // Both the direct launch and the move out of the foreground use this map, so the two kinds of
  // result carry the same keys; the move adds `autoBackgrounded` on top.
  std::map<std::string, json> metadata{{"backgrounded", true},
                                       {"shellId", shell.shell_id},
                                       {"outputPath", shell.output_path.string()},
                                       {"command", args.command}};
  if (has_text(args.intent)) metadata["intent"] = *args.intent;
  return metadata;
}

// --- query ------------------------------------------------------------------------------

asio::awaitable<ToolOutcome> query_background_shell(std::string shell_id, std::uint64_t block_ms, ToolContext context,
                                                    Clock::time_point start) {
  // The lookup takes the session id as well as the shell id, so the error for an unknown id also
  // covers an id that is not found under the calling session.
  auto shell = BackgroundShellTable::instance().lookup(context.session_id, shell_id);
  if (!shell) co_return std::unexpected(ToolError::invalid_arguments(fmt::format("unknown shell_id: {}", shell_id)));
  // A finished shell or a block time of 0 skips the wait and answers at once. Otherwise the wait
  // ends at the first of three events: the shell finishes, the capped time runs out, or the call
  // is cancelled.
  if (shell->status() == BackgroundShellStatus::Running && block_ms > 0) {
    auto wait_for = std::chrono::milliseconds(std::min(block_ms, kMaxBlockUntilMs));
    auto finished = support::with_cancellation(context.cancel, shell->finished.fired());
    auto waiting = support::with_timeout(wait_for, std::move(finished));
    // The wait's outcome is dropped on purpose: cancellation is read from the token below and the
    // shell's state is read afresh, so running out of time is not an error and simply yields a
    // "still running" answer.
    auto waited = co_await std::move(waiting);
    (void)waited;
    // Cancelling a query ends the wait alone. Nothing here signals the shell, which goes on
    // running under its supervisor.
    if (context.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
  }
  // State is sampled once, after the wait and before the file is read, and the text and metadata
  // both use that sample. A shell that ends during the read is still reported as running,
  // consistently in both places.
  auto status = shell->status();
  auto exit_code = shell->exit_code();
  bool running = status == BackgroundShellStatus::Running;
  auto path = shell->output_path;
  auto read_job = [path]() -> std::expected<std::string, std::string> {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(ec.message());
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    // Only the last `kQueryTailBytes` bytes are read. If the limit were 1000, a file of 1500 bytes
    // would be read from offset 500 and one of 800 bytes from 0; the comparison comes first
    // because the unsigned subtraction would otherwise wrap.
    std::uint64_t start_at = size > kQueryTailBytes ? size - kQueryTailBytes : 0;
    std::fseek(file, static_cast<long>(start_at), SEEK_SET);
    std::string out(static_cast<std::size_t>(size - start_at), '\0');
    std::size_t n = std::fread(out.data(), 1, out.size(), file);
    std::fclose(file);
    // `fread` may deliver fewer bytes than the size taken earlier, for instance if the file shrank
    // in between; the resize drops the unused zero bytes.
    out.resize(n);
    return out;
  };
  auto read = co_await support::run_blocking(std::move(read_job));
  if (!read) co_return std::unexpected(ToolError::execution(fmt::format("blocking task failed: {}", read.error().message())));
  auto& bytes = *read;
  if (!bytes) {
    co_return std::unexpected(ToolError::execution(fmt::format("read background shell output: {}", bytes.error())));
  }
  // The tail is cut at a byte offset, which can fall inside a multi-byte character, and commands
  // may print bytes that are not UTF-8 at all. The lossy conversion makes the text fit to go into
  // JSON.
  std::string tail = utf8_lossy(*bytes);
  std::string content;
  if (running) {
    content = fmt::format("Shell {} is still running.\nOutput file: {}\n\nRecent output:\n{}", shell_id, path.string(), tail);
  } else {
    std::string code = exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
    content = fmt::format("Shell {} finished (status: {}, exit_code: {}).\nOutput file: {}\n\nOutput tail:\n{}", shell_id,
                          status_name(status), code, path.string(), tail);
  }
  std::map<std::string, json> metadata{{"shellId", shell_id},
                                       {"outputPath", path.string()},
                                       {"running", running},
                                       {"status", std::string(status_name(status))}};
  if (exit_code) metadata["exitCode"] = *exit_code;
  // A query of a shell that failed, timed out or was killed is itself marked as an error, yet it
  // is still a normal result, so the caller gets the output tail along with the error text.
  bool failed = status == BackgroundShellStatus::Failed || status == BackgroundShellStatus::TimedOut ||
                status == BackgroundShellStatus::Killed;
  std::optional<std::string> error;
  if (failed) error = fmt::format("background shell {}", status_name(status));
  co_return process_tool_result(std::move(content), failed, std::move(error), std::move(metadata), context, start);
}

// --- background launch ------------------------------------------------------------------

asio::awaitable<ToolOutcome> launch_background_shell(ShellArgs args, std::string working_dir,
                                                     std::uint64_t default_timeout, ToolContext context,
                                                     Clock::time_point start) {
  if (is_blank(args.command)) {
    co_return std::unexpected(ToolError::invalid_arguments("command cannot be empty when run_in_background is true"));
  }
  ShellInfo shell = detect_user_shell();
  auto cwd = resolve_cwd(working_dir, args.cwd);
  // A time-out of 0 (or none) means the default, never an immediate kill.
  std::uint64_t requested = args.timeout.value_or(0) == 0 ? default_timeout : *args.timeout;
  // With a default of 120, no time-out or 0 gives 120 and 45 gives 45; a value above
  // `kMaxShellTimeoutSecs` is cut down to it.
  std::uint64_t budget = std::min(requested, kMaxShellTimeoutSecs);
  // The output file comes before the process: if it cannot be created, the call fails with no
  // command started.
  auto creating = create_shell_output(args, cwd, shell.name, context.session_dir);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(ToolError::execution(std::move(created.error())));
  const std::string& shell_id = created->shell_id;
  const auto& output_path = created->output_path;

  auto spawned = ChildProcess::spawn(SpawnOptions{shell.path, shell_command_args(shell.kind, args.command), cwd, false, {}, true});
  if (!spawned) co_return std::unexpected(ToolError::execution(fmt::format("spawn background shell: {}", spawned.error())));
  auto child = *spawned;
  // The record goes into the table before the supervisor starts, so the id returned below can be
  // queried as soon as the caller sees it, even if the command ends at once.
  auto record = register_shell(*created, context, child);

  auto executor = co_await asio::this_coro::executor;
  // Taking the two pipe ends hands them to the supervisor, which also gets the time budget. The
  // call does not wait for the command, so its result says nothing about the exit code.
  start_launched_supervisor(executor, record, child->take_stdout(), child->take_stderr(), budget);

  auto metadata = backgrounded_metadata(*created, args);
  co_return process_tool_result(
      fmt::format("Background shell started (shell_id: {}).\nOutput is being written to: {}\nYou will be notified when "
                  "the command completes. Do not poll; use `read` on this path only if you need partial output "
                  "before completion.",
                  shell_id, output_path.string()),
      false, std::nullopt, std::move(metadata), context, start);
}

// --- foreground run ---------------------------------------------------------------------

// What a foreground run holds; whatever is still held when the run is dropped (the call was
// abandoned or aborted) is killed with its whole group.
struct RunState {
  std::shared_ptr<ChildProcess> child;
  // One switch is created per run and shared by both pumps, so a single `publish` during adoption
  // reaches stdout and stderr together.
  std::shared_ptr<OutputSwitch> output = std::make_shared<OutputSwitch>();
  std::shared_ptr<PumpHandle> out;
  std::shared_ptr<PumpHandle> err;
  // Set once nothing is left for the destructor to clean up: after a cancelled command was
  // terminated, after the pumps were awaited at the end, or after a background shell took over.
  // Setting it too early would leave a command running when the coroutine is dropped.
  bool settled = false;

  // Covers early returns too, such as a stdout pipe that could not be taken after the process was
  // started. Each member is tested since the run may be dropped before it was filled in.
  ~RunState() {
    if (settled) return;
    if (child) {
      child->signal_group(SIGKILL);
      child->kill_and_release();
    }
    if (out) out->stop();
    if (err) err->stop();
  }
};

// Writes the standard input text without holding up output collection.
struct StdinWriter {
  // A cancellation token used as a one-shot event. It is fired after `error` is set and the pipe
  // is closed, so whoever sees it fired also sees the final error.
  support::CancellationToken done;  // fired when the writer has finished
  std::mutex mutex;
  std::optional<std::string> error;
};

// Runs as a coroutine of its own beside the pumps. If the whole input were written first, a
// command that fills its output pipe before reading on would block, and the write with it. The
// shared state stays alive through the pointer even if the run has already returned.
asio::awaitable<void> write_stdin(UniqueFd fd, std::string data, std::shared_ptr<StdinWriter> state) {
  auto executor = co_await asio::this_coro::executor;
  // `release` passes ownership of the descriptor to the stream, leaving one owner to close it.
  asio::posix::stream_descriptor pipe(executor, fd.release());
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  // A command may stop reading its input and exit (head, grep -q): the closed pipe is its
  // choice, not a failure of the call.
  if (ec && ec != asio::error::broken_pipe) {
    std::lock_guard lock(state->mutex);
    state->error = ec.message();
  }
  // Closing the pipe gives the command its end of input; programs such as `wc` or `cat` wait for
  // it before they finish. It happens after a failed write as well.
  pipe.close();
  state->done.cancel();
}

// Holds plain pointers into the frame of `run_shell_command`. They stay valid because that
// coroutine awaits the adoption to its end before moving on.
struct AdoptRequest {
  Clock::time_point start;
  const ShellArgs* args;
  const ShellInfo* shell;
  std::filesystem::path cwd;
  const ToolContext* context;
  std::string reason;
  std::uint64_t effective_timeout;
  std::chrono::milliseconds auto_after;
};

// Moves a running foreground command into the background without restarting it. On failure, `run`
// is left as it was and still unsettled, so the caller can go on waiting or terminate the command;
// all checks that can fail therefore come before the record is registered.
asio::awaitable<std::expected<ToolResult, std::string>> adopt_background_shell(AdoptRequest request, RunState& run) {
  const ToolContext& context = *request.context;
  const ShellArgs& args = *request.args;
  auto creating = create_shell_output(args, request.cwd, request.shell->name, context.session_dir);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string& shell_id = created->shell_id;
  const auto& output_path = created->output_path;

  auto elapsed_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - request.start).count());
  // The background shell gets what is left of the original time, not a fresh allowance: with 120
  // seconds and a move after 30, it has 90. The comparison keeps the unsigned subtraction from
  // wrapping.
  std::uint64_t budget = request.effective_timeout > elapsed_secs ? request.effective_timeout - elapsed_secs : 0;
  // A move at the time-out itself leaves 0 seconds, which is raised to 1 so that the supervisor is
  // given a non-zero budget.
  budget = std::max<std::uint64_t>(budget, 1);

  if (!run.out) co_return std::unexpected(std::string("stdout capture task missing"));
  if (!run.err) co_return std::unexpected(std::string("stderr capture task missing"));
  if (!run.child) co_return std::unexpected(std::string("child already taken"));

  auto record = register_shell(*created, context, run.child);

  auto executor = co_await asio::this_coro::executor;
  start_adopted_supervisor(executor, record, run.out, run.err, budget);
  // The path is published after `create_shell_output` has written the header. As the header is
  // written as the whole content of the file, output sent there earlier could be overwritten.
  run.output->publish(output_path);
  run.settled = true;  // the process and the pumps belong to the background shell now

  // The reason string is compared here to pick the wording; any value other than "auto_background"
  // is described as the foreground time-out.
  std::string reason_text = request.reason == "auto_background"
                                ? fmt::format("Command exceeded {}ms and was moved to the background.",
                                              request.auto_after.count())
                                : fmt::format("Command reached the {}s foreground timeout and was moved to the background.",
                                              request.effective_timeout);
  auto metadata = backgrounded_metadata(*created, args);
  metadata["autoBackgrounded"] = true;
  co_return process_tool_result(
      fmt::format("{}\nBackground shell started (shell_id: {}).\nOutput file: {}\nYou will be notified when the command "
                  "completes. Do not poll; use `read` on this path only if you need partial output before completion.",
                  reason_text, shell_id, output_path.string()),
      false, std::nullopt, std::move(metadata), context, request.start);
}

asio::awaitable<ToolOutcome> run_shell_command(ShellArgs args, std::string working_dir, std::uint64_t default_timeout,
                                               std::chrono::milliseconds auto_after, ToolContext context,
                                               Clock::time_point start) {
  // A time-out of 0 (or none) means the default, as for background shells.
  std::uint64_t requested = args.timeout.value_or(0) == 0 ? default_timeout : *args.timeout;
  std::uint64_t effective = std::min(requested, kMaxShellTimeoutSecs);
  ShellInfo shell = detect_user_shell();
  auto argv = shell_command_args(shell.kind, args.command);
  auto cwd = resolve_cwd(working_dir, args.cwd);
  // Commands that begin by waiting, and contexts without a session control, stay in the foreground
  // for good. This governs both moves, so `sleep 700` is terminated at its time-out rather than
  // handed over.
  bool auto_background_allowed = !starts_with_wait_word(args.command) && context.session_control != nullptr;

  RunState run;
  // Presence of the stdin text decides, not its length: an empty string still opens the pipe, and
  // the writer closes it straight away.
  auto spawned = ChildProcess::spawn(SpawnOptions{shell.path, argv, cwd, args.stdin_text.has_value(), {}, true});
  if (!spawned) co_return std::unexpected(ToolError::execution(fmt::format("spawn: {}", spawned.error())));
  // From here on, any return before `settled` is set kills the process group through the
  // destructor of `run`.
  run.child = *spawned;

  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<StdinWriter> writer;
  if (args.stdin_text) {
    writer = std::make_shared<StdinWriter>();
    support::spawn_named(executor, "shell_stdin_writer", write_stdin(run.child->take_stdin(), *args.stdin_text, writer));
  }
  auto out_fd = run.child->take_stdout();
  if (!out_fd) co_return std::unexpected(ToolError::execution("failed to capture stdout"));
  auto err_fd = run.child->take_stderr();
  if (!err_fd) co_return std::unexpected(ToolError::execution("failed to capture stderr"));
  run.out = spawn_foreground_pump(executor, std::move(out_fd), run.output, false);
  run.err = spawn_foreground_pump(executor, std::move(err_fd), run.output, true);

  // The 30-second mark and the time-out count from here, the start of output collection;
  // the result's duration and a moved shell's time budget count from the call's start.
  auto collect_start = Clock::now();
  auto mark = collect_start + auto_after;
  auto timeout_at = collect_start + std::chrono::seconds(effective);
  // Allows one try at the 30-second move. Without it, a failed adoption would leave the mark in
  // the past and the loop would retry without pausing.
  bool auto_tried = false;
  bool timed_out = false;
  int exit_code = -1;

  for (;;) {
    auto next = timeout_at;
    // With a mark of 30 seconds and a time-out of 120, the first wait ends at 30 and, if the move
    // fails, the next at 120. With a time-out of 10 the mark is not reached and the time-out
    // branch decides.
    if (auto_background_allowed && !auto_tried) next = std::min(next, mark);
    auto waiting = support::with_cancellation(context.cancel, async_wait_exit(run.child, next));
    auto raced = co_await std::move(waiting);
    // Two layers again: an empty outer result means cancellation won the race, while an outer
    // result holding an empty inner one means the deadline passed with the process still running.
    if (!raced) {
      // The call was cancelled: the command goes with everything it started.
      co_await async_terminate(run.child);
      // Both pumps share one deadline, so cancellation is held up by a single grace period instead
      // of two in a row.
      auto stop_at = Clock::now() + kPumpGrace;
      auto dropped_out = co_await await_pump_until(run.out, stop_at);
      auto dropped_err = co_await await_pump_until(run.err, stop_at);
      (void)dropped_out;
      (void)dropped_err;
      run.settled = true;
      co_return std::unexpected(cancelled_error());
    }
    auto exited = std::move(*raced);
    if (exited) {
      exit_code = exited->code_or_minus_one();
      break;
    }
    auto now = Clock::now();
    // If both moments have passed by the time the loop wakes, this branch is skipped and the
    // time-out branch below handles the command, so the message names the limit that was really
    // reached.
    if (auto_background_allowed && !auto_tried && now >= mark && now < timeout_at) {
      auto_tried = true;
      AdoptRequest request{start, &args, &shell, cwd, &context, "auto_background", effective, auto_after};
      auto adopted = co_await adopt_background_shell(request, run);
      if (adopted) co_return std::move(*adopted);
      log::warn(kShellLogTarget, "auto-background adopt failed; continuing foreground wait", {{"error", adopted.error()}});
      continue;
    }
    if (now >= timeout_at) {
      // A time-out does not kill a command that may be moved; termination is the fallback when the
      // move is not allowed or fails. This second try takes place even if the one at the mark
      // failed.
      if (auto_background_allowed) {
        AdoptRequest request{start, &args, &shell, cwd, &context, "timeout_background", effective, auto_after};
        auto adopted = co_await adopt_background_shell(request, run);
        if (adopted) co_return std::move(*adopted);
        log::warn(kShellLogTarget, "timeout adopt failed; terminating shell", {{"error", adopted.error()}});
      }
      co_await async_terminate(run.child);
      timed_out = true;
      exit_code = -1;
      break;
    }
  }

  // One grace period for both pumps, counted from the end of the command.
  auto grace_end = Clock::now() + kPumpGrace;
  auto out = co_await await_pump_until(run.out, grace_end);
  auto err = co_await await_pump_until(run.err, grace_end);
  run.settled = true;

  // The writer is given its own short wait. If it has not finished by then, the result is returned
  // without a word about stdin; an error counts only from a writer that has finished.
  if (writer) {
    auto finished = writer->done.cancelled();
    auto waited = co_await support::with_timeout(kPumpGrace, std::move(finished));
    bool written = waited.has_value();
    std::optional<std::string> failure;
    {
      std::lock_guard lock(writer->mutex);
      failure = writer->error;
    }
    if (written && failure) {
      co_return std::unexpected(ToolError::execution(fmt::format("stdin write: {}", *failure)));
    }
  }

  std::string content;
  // Output "a" with error output "b" becomes "a", a newline, "STDERR:", a newline and "b". The two
  // streams are collected separately, so their original interleaving is not kept.
  if (!out.text.empty() && !err.text.empty()) {
    content = fmt::format("{}\nSTDERR:\n{}", out.text, err.text);
  } else if (!err.text.empty()) {
    content = fmt::format("STDERR:\n{}", err.text);
  } else if (!out.text.empty()) {
    content = out.text;
  } else {
    content = "(no output)";
  }
  std::optional<std::string> error;
  bool is_error = false;
  // Checked before the exit code because a timed-out run also has -1 there and would otherwise be
  // reported as "exit code -1". The output collected so far is kept, with the message after it.
  if (timed_out) {
    std::string message = fmt::format("shell command timed out after {}s", effective);
    content = content == "(no output)" ? message : content + "\n\n" + message;
    error = message;
    is_error = true;
  } else if (exit_code != 0) {
    error = fmt::format("exit code {}", exit_code);
    is_error = true;
  }

  std::map<std::string, json> metadata{{"command", args.command},
                                       {"exitCode", exit_code},
                                       {"shell", shell.name},
                                       {"shellPath", shell.path},
                                       {"cwd", cwd.string()},
                                       {"streamed", false},
                                       {"timedOut", timed_out},
                                       {"stdoutBytes", out.total_bytes},
                                       {"stderrBytes", err.total_bytes}};
  if (has_text(args.intent)) metadata["intent"] = *args.intent;
  if (out.truncated) metadata["stdoutTruncated"] = true;
  if (err.truncated) metadata["stderrTruncated"] = true;
  if (out.truncated || err.truncated) {
    metadata["captureNote"] = fmt::format(
        "Output exceeded {} bytes per stream; captured prefix only. Re-run with narrower scope or redirect to a file "
        "and use `read`.",
        kMaxCaptureBytes);
  }
  co_return process_tool_result(std::move(content), is_error, std::move(error), std::move(metadata), context, start);
}

}  // namespace

std::uint64_t elapsed_ms(Clock::time_point start) {
  auto now = Clock::now();
  // The result is unsigned, so a start later than now would turn into a huge number; it is
  // reported as 0 instead.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

ToolResult process_tool_result(std::string content, bool is_error, std::optional<std::string> error,
                               std::map<std::string, json> metadata, const ToolContext& context, Clock::time_point start) {
  ToolResult result;
  // A context without a tool call id yields an empty `call_id`, not an error.
  result.call_id = context.tool_call_id.value_or("");
  result.content = std::move(content);
  result.is_error = is_error;
  result.error = std::move(error);
  result.metadata = std::move(metadata);
  result.duration_ms = elapsed_ms(start);
  return result;
}

std::expected<ShellArgs, std::string> ShellArgs::parse(const json& value) { return read_process_args<ShellArgs>(value); }

std::string summarize_command(std::string_view command) {
  std::string_view trimmed = trim_white_space(command);
  // Count Unicode scalar values; cut after the 79th when there are more than 80.
  std::size_t count = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters without decoding them. `cut` is the offset at which the 80th character begins.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) {
      if (count == 79) cut = i;
      ++count;
    }
  }
  // Exactly 80 characters are returned whole. With 81, the first 79 are kept and the ellipsis
  // makes 80, so the summary stays within 80 and is not cut inside a character.
  if (count <= 80) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "…";
}

bool starts_with_wait_word(std::string_view command) {
  // Only the part before the first `&`, `;` or `|` is looked at: "sleep 5 && make" counts as a
  // wait, "make; sleep 5" does not. Without a separator, `find_first_of` returns npos and `substr`
  // takes the whole text.
  auto stop = command.find_first_of("&;|");
  std::string_view head = trim_white_space(command.substr(0, stop));
  // The first word ends at the next white space (ASCII white space, or a Unicode one).
  std::size_t end = 0;
  while (end < head.size()) {
    std::string_view rest = head.substr(end);
    // `head` is already trimmed and so has no white space at its end; if trimming `rest` shortens
    // it, the white space must be at its front. That reuses the Unicode-aware trim as a test for a
    // single character.
    if (trim_white_space(rest).size() != rest.size()) {
      // `rest` begins with white space.
      break;
    }
    // Steps over one whole character, lead byte and continuation bytes, so that `rest` starts on a
    // character boundary at the next test.
    ++end;
    while (end < head.size() && (static_cast<unsigned char>(head[end]) & 0xC0) == 0x80) ++end;
  }
  std::string word(head.substr(0, end));
  // Only ASCII letters are lowered, so "Start-Sleep" matches while the bytes of multi-byte
  // characters stay untouched. The whole word must match: "sleepy" or "/bin/sleep" does not, and
  // an empty command gives an empty word and false.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return word == "ping" || word == "sleep" || word == "await" || word == "timeout" || word == "start-sleep";
}

const core::ToolDefinition& ShellTool::definition() const {
  ShellInfo shell = detect_user_shell();
  // The lock covers lookup and insertion together, so two threads asking for the same key cannot
  // both build an entry.
  std::lock_guard lock(definition_mutex());
  auto key = std::pair{shell.name, default_timeout_secs_};
  auto& cache = definition_cache();
  auto it = cache.find(key);
  if (it == cache.end()) {
    core::ToolDefinition def;
    def.name = "shell";
    def.description = build_description(shell.name, default_timeout_secs_);
    def.parameters = build_schema();
    def.read_only = false;
    it = cache.emplace(key, std::move(def)).first;
  }
  // The reference is used after the lock is gone. This holds because `std::map` does not move its
  // elements when others are inserted.
  return it->second;
}

std::expected<std::vector<ResourceAccess>, core::ToolError> ShellTool::resource_accesses(const json&,
                                                                                        const ToolContext&) const {
  // The arguments are not examined: the text of a command does not reliably show what it will
  // touch, so every call, a query included, claims exclusive access to everything.
  return std::vector<ResourceAccess>{ResourceAccess::exclusive_all()};
}

// The order of the checks decides which error a mixed call gets: cancellation, unreadable
// arguments, `shellId` conflicts, then a blank command. The clock is read first so that parsing
// counts towards the reported duration.
asio::awaitable<ToolOutcome> ShellTool::execute(json args, ToolContext context) const {
  auto start = Clock::now();
  if (context.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
  auto parsed = ShellArgs::parse(args);
  if (!parsed) co_return std::unexpected(ToolError::invalid_arguments(fmt::format("invalid shell args: {}", parsed.error())));
  ShellArgs shell_args = std::move(*parsed);
  // A blank `shellId` is treated as if it were not given, so such a call carries on as a launch or
  // a run.
  if (shell_args.shell_id && !is_blank(*shell_args.shell_id)) {
    if (!is_blank(shell_args.command)) {
      co_return std::unexpected(ToolError::invalid_arguments(
          "cannot specify both shellId and command; use shellId to query an existing background shell"));
    }
    if (shell_args.run_in_background) {
      co_return std::unexpected(ToolError::invalid_arguments("cannot specify both shellId and runInBackground"));
    }
    auto queried = co_await query_background_shell(*shell_args.shell_id, shell_args.block_until_ms.value_or(0),
                                                   std::move(context), start);
    co_return queried;
  }
  if (shell_args.run_in_background) {
    // The directory is copied in a statement of its own because the order in which call arguments
    // are evaluated is unspecified; reading it beside `std::move(context)` could find it already
    // moved from.
    std::string working_dir = context.working_dir;
    auto launched = co_await launch_background_shell(std::move(shell_args), std::move(working_dir), default_timeout_secs_,
                                                     std::move(context), start);
    co_return launched;
  }
  if (is_blank(shell_args.command)) co_return std::unexpected(ToolError::invalid_arguments("command cannot be empty"));
  std::string working_dir = context.working_dir;
  auto ran = co_await run_shell_command(std::move(shell_args), std::move(working_dir), default_timeout_secs_,
                                        auto_background_after_, std::move(context), start);
  co_return ran;
}

}  // namespace quorvane::tools::process
