// Tests of the `shell` tool: foreground results and their metadata, argument checks,
// time-outs that end the whole process group, abandoned calls, background shells with their
// output file, completion notice, queries, ownership and clean-up, and the move of a running
// command into the background.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/config/env_refs.hpp"
#include "testing/temp_dir.hpp"
#include "tools/process/background_shell.hpp"
#include "tools/process/shell_tool.hpp"
#include "tools/process_fake_session_control.hpp"
#include "tools/process_test_util.hpp"

// Runs the shell tool against real shell processes and checks what it returns, writes to disk and
// leaves running. A foreground call goes through the fixture's runner and comes back as one
// result; a background launch returns a shell id that later queries, the output file and the
// completion notice refer to. Background shells sit in a process-wide table looked up by session
// and id, so the fixture clears its two sessions after each test. Many checks are wall-clock
// bounds, set between the time the tool needs and the time the command sleeps; change a sleep and
// its bound together.
extern char** environ;

namespace quorvane::tools::process {
namespace {

using nlohmann::json;
using quorvane::testing::read_file;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::tools::testing::AsyncRunner;
using quorvane::tools::testing::FakeSessionControl;
using quorvane::tools::testing::wait_until_gone;

// Shared set-up: a temporary working directory, a runner that drives the tool's coroutines to
// their end, and a recording session control that a test has to ask for through `context(true)`.
class ShellToolTest : public ::testing::Test {
 protected:
  // Pinning the shell variable keeps the expected `shell` and `shellPath` values independent of
  // the machine. 120 is the default time-out in seconds, long enough that a test which wants a
  // time-out passes its own.
  ShellToolTest() : shell_env_("QUORVANE_SHELL", "/bin/sh"), tool_(120) {
    control_ = std::make_shared<FakeSessionControl>();
  }

  // Builds a fresh context per call, with its own cancel token. Leaving `with_control` false also
  // decides behaviour: a command that reaches its time-out is then terminated instead of moved to
  // the background.
  ToolContext context(bool with_control = false, std::string session = "s1") {
    ToolContext ctx;
    ctx.session_id = std::move(session);
    ctx.working_dir = tmp_.path().string();
    ctx.tool_call_id = "call-1";
    // The directory is only named here, not created, so the tool has to make it; the background
    // launch test checks the modes it gets.
    ctx.session_dir = (tmp_.path() / "session").string();
    if (with_control) ctx.session_control = control_;
    return ctx;
  }

  // Blocks the test thread until the coroutine has its outcome. Anything that must happen during
  // the call, such as a cancel or a clean-up, therefore needs another thread.
  ToolOutcome call(json args, ToolContext ctx) { return runner_.run(tool_.execute(std::move(args), std::move(ctx))); }
  ToolOutcome call(json args) { return call(std::move(args), context()); }

  // Expects that the tool produced a result, not that the command succeeded: a non-zero exit or a
  // time-out still arrives here as a value with `is_error` set. The check is an EXPECT because
  // ASSERT cannot be used in a function that returns a value; on failure the caller gets an empty
  // result.
  core::ToolResult ok(json args, ToolContext ctx) {
    auto outcome = call(std::move(args), std::move(ctx));
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().to_string());
    return outcome ? *outcome : core::ToolResult{};
  }
  core::ToolResult ok(json args) { return ok(std::move(args), context()); }

  // Starts a background shell and returns its id. If the launch failed, the metadata has no
  // `shellId` and the conversion to a string throws, which ends the test at this point.
  std::string launch(const std::string& command, ToolContext ctx, std::optional<std::uint64_t> timeout = std::nullopt) {
    json args{{"command", command}, {"runInBackground", true}};
    // The key is left out when no time-out is given, so an explicit 0 stays a separate case for
    // the tests.
    if (timeout) args["timeout"] = *timeout;
    auto result = ok(args, std::move(ctx));
    return result.metadata["shellId"].get<std::string>();
  }

  // The shell table outlives the fixture, so a shell still sleeping here would disturb later tests
  // that count live processes. The body runs before the members are destroyed, so the temporary
  // directory still exists while the shells are ended. A test that uses a further session id must
  // add it here.
  ~ShellToolTest() override {
    BackgroundShellCleanup().cleanup("s1");
    BackgroundShellCleanup().cleanup("s2");
  }

  // Members are built in this order and destroyed in reverse: the variable is set before the tool
  // is constructed, and the runner outlives the tool whose coroutines it drives.
  ScopedEnv shell_env_;
  TempDir tmp_;
  AsyncRunner runner_;
  ShellTool tool_;
  std::shared_ptr<FakeSessionControl> control_;
};

// Standard output comes first, unchanged; standard error follows under its own heading, with a
// line break put between them if both are present. With both empty a fixed text stands in, so the
// content is never blank.
TEST_F(ShellToolTest, ForegroundOutputForms) {
  struct Case {
    std::string command;
    std::string content;
    int exit_code;
  };
  // `out` without a final newline plus `err` gives `out\nSTDERR:\nerr`, and a newline the command
  // did print is kept. A shell killed by a signal has no exit code and is reported as -1.
  std::vector<Case> cases = {
      {"printf hi", "hi", 0},
      {"printf 'hi\\n'", "hi\n", 0},
      {"printf oops >&2", "STDERR:\noops", 0},
      {"printf out; printf err >&2", "out\nSTDERR:\nerr", 0},
      {"true", "(no output)", 0},
      {"exit 3", "(no output)", 3},
      {"kill -9 $$", "(no output)", -1},
  };
  for (const auto& c : cases) {
    auto result = ok({{"command", c.command}});
    EXPECT_EQ(result.content, c.content) << c.command;
    EXPECT_EQ(result.metadata["exitCode"], c.exit_code) << c.command;
    // Text on standard error does not make a result an error; the exit code alone decides in these
    // cases.
    EXPECT_EQ(result.is_error, c.exit_code != 0) << c.command;
    if (c.exit_code != 0) {
      EXPECT_EQ(result.error, fmt::format("exit code {}", c.exit_code));
    } else {
      EXPECT_FALSE(result.error.has_value());
    }
  }
}

// The call id and the duration are fields of the result, not metadata; the duration varies from
// run to run, so its presence is all that is checked.
TEST_F(ShellToolTest, ForegroundMetadata) {
  auto result = ok({{"command", "printf hi"}, {"intent", "Say hi"}});
  EXPECT_EQ(result.call_id, "call-1");
  EXPECT_TRUE(result.duration_ms.has_value());
  std::map<std::string, json> expected{{"command", "printf hi"},   {"intent", "Say hi"},
                                       {"exitCode", 0},            {"shell", "/bin/sh"},
                                       {"shellPath", "/bin/sh"},   {"cwd", tmp_.path().string()},
                                       {"streamed", false},        {"timedOut", false},
                                       {"stdoutBytes", 2},         {"stderrBytes", 0}};
  // Comparing the whole map also proves absence: output below the cap brings no truncation keys
  // and no capture note. A new metadata key has to be added to the expected map.
  EXPECT_EQ(result.metadata, expected);
  // A blank intent is left out.
  auto blank = ok({{"command", "true"}, {"intent", "  "}});
  EXPECT_FALSE(blank.metadata.contains("intent"));
}

// The cap is 524288 bytes for each stream separately. Of 600000 bytes the first 524288 are kept,
// while `stdoutBytes` still counts what the command wrote, so reading goes on past the cap. The
// single byte on standard error stays under its own cap and is not marked.
TEST_F(ShellToolTest, CapturesArePrefixesPastTheCap) {
  auto result = ok({{"command", "head -c 600000 /dev/zero | tr '\\0' a; printf e >&2"}});
  EXPECT_EQ(result.content, std::string(524288, 'a') + "\nSTDERR:\ne");
  EXPECT_EQ(result.metadata["stdoutBytes"], 600000);
  EXPECT_EQ(result.metadata["stdoutTruncated"], true);
  EXPECT_FALSE(result.metadata.contains("stderrTruncated"));
  EXPECT_EQ(result.metadata["captureNote"],
            "Output exceeded 524288 bytes per stream; captured prefix only. Re-run with narrower scope or redirect to "
            "a file and use `read`.");
  // Octal 377 is the byte 0xFF, which is never valid in UTF-8, so it becomes the replacement
  // character U+FFFD.
  auto invalid = ok({{"command", "printf 'a\\377b'"}});
  // The literal is split because a hex escape takes as many hex digits as follow, and `b` is one.
  EXPECT_EQ(invalid.content, "a\xEF\xBF\xBD" "b");
}

// A character that one read of the output cuts is completed by the next read, not replaced;
// a character the stream itself leaves unfinished is.
TEST_F(ShellToolTest, CharactersSplitBetweenReadsStayWhole) {
  // The pauses make the bytes arrive in three reads: `61 E2 82`, then `AC F0 9F`, then `98 80 7A`.
  // Joined they are `a`, the three-byte U+20AC, the four-byte U+1F600 and `z`, nine bytes in all.
  // Standard error ends after `E2 82`, so that incomplete character turns into one U+FFFD.
  auto result = ok({{"command", "printf 'a\\342\\202'; sleep 0.2; printf '\\254\\360\\237'; sleep 0.2; "
                                "printf '\\230\\200z'; printf '\\342\\202' >&2"}});
  EXPECT_EQ(result.content, "a\xE2\x82\xAC\xF0\x9F\x98\x80z\nSTDERR:\n\xEF\xBF\xBD");
  EXPECT_EQ(result.metadata["stdoutBytes"], 9);
}

TEST_F(ShellToolTest, StdinAndWorkingDirectory) {
  EXPECT_EQ(ok({{"command", "cat"}, {"stdin", "piped data"}}).content, "piped data");
  // With no `stdin` argument `cat` meets end of file at once. If it inherited an open input
  // instead, the call would hang until its time-out.
  EXPECT_EQ(ok({{"command", "cat; echo end"}}).content, "end\n");
  // Large input is written while the output is collected, so neither side stalls.
  std::string big(300000, 'x');
  // 300000 bytes is more than a Linux pipe holds by default (65536), so writing all input before
  // reading would leave both `cat` and the tool blocked on full pipes.
  EXPECT_EQ(ok({{"command", "cat"}, {"stdin", big}}).metadata["stdoutBytes"], 300000);

  std::filesystem::create_directories(tmp_.path() / "sub");
  // A relative `cwd` is resolved against the context's working directory, an absolute one replaces
  // it.
  EXPECT_EQ(ok({{"command", "pwd"}, {"cwd", "sub"}}).content, (tmp_.path() / "sub").string() + "\n");
  EXPECT_EQ(ok({{"command", "pwd"}, {"cwd", "/"}}).content, "/\n");
  // A directory that does not exist means no command ran, so the call fails with an execution
  // error instead of returning a result with an exit code.
  auto missing = call({{"command", "pwd"}, {"cwd", "nope"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), core::ToolError::execution("spawn: No such file or directory"));
}

TEST_F(ShellToolTest, InputTheCommandDoesNotReadIsNotAFailure) {
  // More input than a pipe holds, so the write is still going when the command exits.
  std::string big(1 << 20, 'x');
  struct Case {
    std::string command;
    std::string content;
    int exit_code;
  };
  // The reader goes away in three ways: after one byte, without reading at all, and by closing its
  // input while it keeps running. In the last case the write fails long before the command ends,
  // and the output printed afterwards must still be collected.
  std::vector<Case> cases = {
      {"head -c 1; echo; exit 4", "x\n", 4},
      {"printf done", "done", 0},
      {"exec 0<&-; sleep 0.2; printf closed", "closed", 0},
  };
  for (const auto& c : cases) {
    auto result = ok({{"command", c.command}, {"stdin", big}});
    EXPECT_EQ(result.content, c.content) << c.command;
    EXPECT_EQ(result.metadata["exitCode"], c.exit_code) << c.command;
  }
}

// The variable is hidden because the configuration refers to it as `env:NAME`, not because of its
// name: once the configured list is empty, the same value shows up in the child's environment.
TEST_F(ShellToolTest, ConfiguredSecretsDoNotReachTheCommand) {
  ScopedEnv key("OPENROUTER_API_KEY", "or-secret-value");
  ScopedEnv plain("QUORVANE_TEST_PLAIN", "visible");
  // The names come from the configuration, as start-up hands them over.
  auto config = core::config::Config::from_json(R"({"profiles": [{"name": "router", "providerKind": "openai",
      "baseUrl": "https://r.example", "apiKey": "env:OPENROUTER_API_KEY", "models": []}]})");
  ASSERT_TRUE(config) << config.error().to_string();
  // The list is state outside the fixture, read when a command is started, so it has to be set
  // before the call. The empty list set further down also keeps these names from reaching later
  // tests.
  set_configured_secret_env_vars(core::config::referenced_env_vars(*config));
  std::string env = ok({{"command", "env"}}).content;
  EXPECT_EQ(env.find("or-secret-value"), std::string::npos) << env;
  EXPECT_NE(env.find("QUORVANE_TEST_PLAIN=visible"), std::string::npos);
  // The list is replaced as a whole when the configuration changes.
  set_configured_secret_env_vars({});
  EXPECT_NE(ok({{"command", "env"}}).content.find("or-secret-value"), std::string::npos);
}

// Covers both the parsing of the arguments and the rules between them. Each refusal has the kind
// `InvalidArguments`, which callers can tell apart from a command that could not be started.
TEST_F(ShellToolTest, ArgumentChecks) {
  struct Case {
    json args;
    std::string error;  // exact text, or a prefix ending in ": "
  };
  // A blank `command` counts as absent, so next to a `shellId` it leads to the lookup and not to
  // the conflict error. The id itself is not trimmed: ` abc` is looked up with its space, hence
  // two spaces in the message. The NUL cases pass the length 8 explicitly, since a plain literal
  // would end at the NUL; as a C path the value would shrink to `sub`.
  std::vector<Case> cases = {
      {json::object(), "command cannot be empty"},
      {{{"runInBackground", true}}, "command cannot be empty when run_in_background is true"},
      {{{"shellId", "abc"}, {"command", "ls"}},
       "cannot specify both shellId and command; use shellId to query an existing background shell"},
      {{{"shellId", "abc"}, {"runInBackground", true}}, "cannot specify both shellId and runInBackground"},
      {{{"shellId", "abc"}, {"command", "   "}}, "unknown shell_id: abc"},
      {{{"shellId", " abc"}}, "unknown shell_id:  abc"},
      {{{"command", 5}}, "invalid shell args: "},
      {{{"command", nullptr}}, "invalid shell args: "},
      {{{"command", "ls"}, {"timeout", -1}}, "invalid shell args: "},
      {{{"command", "ls"}, {"timeout", 1.5}}, "invalid shell args: "},
      {json::array({"ls", nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr}), "invalid shell args: "},
      {json("ls"), "invalid shell args: "},
      {{{"command", "pwd"}, {"cwd", std::string("sub\0/etc", 8)}}, "invalid shell args: `cwd` must not contain a NUL character"},
      {{{"command", "pwd"}, {"cwd", std::string("sub\0/etc", 8)}, {"runInBackground", true}},
       "invalid shell args: `cwd` must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.args);
    // Must be an ASSERT: reading `error()` from an outcome that holds a value is undefined.
    ASSERT_FALSE(outcome.has_value()) << c.args.dump();
    EXPECT_EQ(outcome.error().kind, core::ToolError::Kind::InvalidArguments) << c.args.dump();
    // Only an expected text that ends in a colon and a space is matched as a prefix, which leaves
    // the parser's own wording free. `unknown shell_id: abc` ends in the id and is therefore
    // compared in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(outcome.error().detail.starts_with(c.error)) << outcome.error().detail;
    } else {
      EXPECT_EQ(outcome.error().detail, c.error) << c.args.dump();
    }
  }
  // Accepted forms: a null time-out, an unknown key, a blank shell id, an array.
  EXPECT_EQ(ok({{"command", "printf a"}, {"timeout", nullptr}, {"extra", 1}}).content, "a");
  // A blank shell id counts as absent, so it does not clash with the command.
  EXPECT_EQ(ok({{"command", "printf b"}, {"shellId", "   "}}).content, "b");
  EXPECT_EQ(ok(json::array({"printf c"})).content, "c");
}

TEST_F(ShellToolTest, DefinitionAndDeclarations) {
  // Built before the variable changes, while the fixture's `/bin/sh` is still in force. The
  // description below names zsh all the same, so the shell is looked up when the definition is
  // asked for and not stored at construction.
  ShellTool zsh_tool(1000);
  ScopedEnv zsh("QUORVANE_SHELL", "/usr/bin/zsh");
  auto def = zsh_tool.definition();
  EXPECT_EQ(def.name, "shell");
  EXPECT_FALSE(def.read_only);
  EXPECT_TRUE(def.description.starts_with(
      "Executes a /usr/bin/zsh command and returns output. Working directory persists, shell state does not.\n\nWhen "
      "NOT to use:\n"));
  EXPECT_NE(def.description.find("(default 1000s)"), std::string::npos);
  EXPECT_FALSE(def.description.ends_with("\n"));
  // The advertised maximum stays at 600 even though this tool's default is 1000 seconds; the two
  // numbers are independent.
  EXPECT_EQ(def.parameters["properties"]["timeout"]["maximum"], 600);
  // No key is required by the schema because a call needs either `command` or `shellId`; that rule
  // is enforced when the call runs.
  EXPECT_EQ(def.parameters["required"], json::array());
  EXPECT_EQ(def.parameters["additionalProperties"], false);
  EXPECT_EQ(zsh_tool.resource_accesses(json::object(), context()).value(),
            std::vector<ResourceAccess>{ResourceAccess::exclusive_all()});
  EXPECT_EQ(zsh_tool.capabilities()->kinds, std::vector<std::uint8_t>{1});
}

TEST_F(ShellToolTest, SummaryAndWaitWords) {
  // Surrounding blanks are removed before the length is measured, so 80 characters inside 84 still
  // fit uncut.
  EXPECT_EQ(summarize_command("  " + std::string(80, 'a') + "  "), std::string(80, 'a'));
  // The limit of 80 includes the ellipsis: 81 characters become 79 plus one ellipsis, which is a
  // single character but three bytes in UTF-8.
  EXPECT_EQ(summarize_command(std::string(81, 'b')), std::string(79, 'b') + "…");
  EXPECT_EQ(summarize_command(std::string(100, 'e') ), std::string(79, 'e') + "…");
  // The first word decides, after leading blanks and regardless of case; what follows it, even
  // another command, does not matter.
  for (const char* waiting : {"sleep 40", "Sleep 1", "   ping host", "timeout 5 make", "await x", "start-sleep 3",
                              "sleep 1; make"}) {
    EXPECT_TRUE(starts_with_wait_word(waiting)) << waiting;
  }
  // A wait later in the line does not count, and the word must match as a whole, so `sleepy` is
  // not `sleep`.
  for (const char* moving : {"cd build && sleep 40", "make", "", "sleepy", "echo sleep"}) {
    EXPECT_FALSE(starts_with_wait_word(moving)) << moving;
  }
}

TEST_F(ShellToolTest, TimeOutKillsTheWholeGroup) {
  // No session control: the command may not move to the background and is terminated.
  auto start = std::chrono::steady_clock::now();
  auto result = ok({{"command", "sleep 200 & echo $!; sleep 200"}, {"timeout", 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The content starts with the id that `echo $!` printed; `stoi` stops at the newline after it.
  pid_t grandchild = std::stoi(result.content);
  // Of the three newlines the first ends the echoed line and the other two set the notice apart.
  // With no output, as in the quiet case below, the notice stands alone.
  EXPECT_TRUE(result.content.ends_with("\n\n\nshell command timed out after 1s")) << result.content;
  EXPECT_EQ(result.error, "shell command timed out after 1s");
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.metadata["exitCode"], -1);
  EXPECT_EQ(result.metadata["timedOut"], true);
  EXPECT_TRUE(wait_until_gone(grandchild));

  auto quiet = ok({{"command", "sleep 200"}, {"timeout", 1}});
  EXPECT_EQ(quiet.content, "shell command timed out after 1s");
  // The call itself has to end its process; nothing started by the earlier calls may still be
  // registered when it returns.
  EXPECT_EQ(live_process_count(), 0u);

  // A time-out of 0 means the tool's default, not an immediate end.
  ShellTool one_second(1);
  // A tool with a default of 1 second is used because the fixture's default would make this check
  // last two minutes.
  auto zero = runner_.run(one_second.execute({{"command", "sleep 200"}, {"timeout", 0}}, context()));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->content, "shell command timed out after 1s");
}

TEST_F(ShellToolTest, ForegroundCallEndsWhatTheCommandLeftRunning) {
  // Each command leaves a process behind and prints its id: in the command's own group, in
  // a session of its own, a daemon whose parent left at once, and one in the group that
  // ended under a parent that never waits for it (a zombie once the command ends). None
  // outlives the call, and none is left as a zombie.
  // The daemon's id goes through a file that the command waits for, so a busy machine cannot
  // end the command before the daemon has said who it is.
  const std::string daemon_pid = (tmp_.path() / "daemon-pid").string();
  for (const std::string& command : {std::string("sleep 300 & echo $!"), std::string("true & echo $!; exec sleep 0.1"),
                                    std::string("setsid sleep 300 & echo $!"),
                                    "(setsid sh -c 'sleep 300 & echo $! > " + daemon_pid + "' &); until [ -s " +
                                        daemon_pid + " ]; do sleep 0.01; done; cat " + daemon_pid}) {
    auto start = std::chrono::steady_clock::now();
    auto result = ok({{"command", command}});
    // The processes left behind inherit the output pipes. A call that waited for end of file
    // without ending them first would last as long as their sleep, far beyond this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << command;
    ASSERT_FALSE(result.content.empty()) << command;
    pid_t left = std::stoi(result.content);
    // The id may already belong to another process: only what this command left counts, and
    // only that is ended here.
    const bool still_there = quorvane::tools::testing::left_by_this_process(left);
    EXPECT_FALSE(still_there) << command;
    if (still_there) ::kill(left, SIGKILL);
  }
}

// The context allows a move to the background, yet a cancel must end the command and not keep it
// alive there.
TEST_F(ShellToolTest, CancelledCallEndsTheCommandAtOnce) {
  auto pid_file = tmp_.path() / "pid";
  auto ctx = context(true);
  // Copies of the token share one state: cancelling this copy reaches the copy of the context
  // inside the call. It also leaves `ctx` cancelled for good, which the checks at the end rely on.
  auto token = ctx.cancel;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto outcome = call({{"command", "sleep 200 & echo $! > " + pid_file.string() + "; sleep 200"}}, ctx);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), cancelled_error());
  // There is no waiting here on purpose: the grandchild must already be gone when the cancelled
  // call returns.
  EXPECT_FALSE(quorvane::tools::testing::left_by_this_process(std::stoi(read_file(pid_file))));
  // A cancelled call starts nothing, and a waiting query gives up.
  EXPECT_TRUE(call({{"command", "true"}}, ctx) == std::unexpected(cancelled_error()));
  // Launched with a fresh context, since the cancelled one would be refused.
  auto id = launch("sleep 100", context());
  EXPECT_TRUE(call({{"shellId", id}, {"blockUntilMs", 20000}}, ctx) == std::unexpected(cancelled_error()));
}

// A finished shell stays in the table with its old process id, and the kernel may give that id to
// another process. The test forces this reuse and then checks that clean-up leaves the new owner
// alone.
TEST_F(ShellToolTest, CleanupNeverSignalsAReusedProcessId) {
  auto id = launch("exit 0", context());
  // The shell has to be finished and collected first, because the kernel does not reuse an id
  // while its process or zombie exists.
  auto done = ok({{"shellId", id}, {"blockUntilMs", 10000}});
  ASSERT_EQ(done.metadata["status"], "completed");
  pid_t old_pid = BackgroundShellTable::instance().lookup("s1", id)->child()->pid();
  // Make the kernel hand the finished shell's id to an unrelated group leader.
  pid_t stranger = -1;
  // Another process may take the id between the write and the spawn, so the attempt is repeated up
  // to 20 times.
  for (int attempt = 0; attempt < 20 && stranger != old_pid; ++attempt) {
    // The stranger from the last attempt got a wrong id; it is ended and collected before the next
    // one replaces the variable.
    if (stranger > 0) {
      ::kill(stranger, SIGKILL);
      ::waitpid(stranger, nullptr, 0);
    }
    // The kernel gives out ids upwards from this value, so writing `old_pid - 1` makes `old_pid`
    // the next candidate. Writing needs privileges, hence the skips.
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!last) GTEST_SKIP() << "process ids cannot be chosen here";
    last << (old_pid - 1);
    last.close();
    // The stream buffers the number, so a refused write may not show until the flush in `close()`;
    // this second check catches it.
    if (!last) GTEST_SKIP() << "process ids cannot be chosen here";
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session makes the stranger the leader of a group whose id equals its process id. A
    // signal sent to the old shell's group would then hit it, which is the mistake the test looks
    // for.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char sleep_arg[] = "sleep";
    char duration[] = "30";
    char* argv[] = {sleep_arg, duration, nullptr};
    posix_spawnp(&stranger, "sleep", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
  }
  if (stranger != old_pid) {
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    GTEST_SKIP() << "the id was taken by another process";
  }
  BackgroundShellCleanup().cleanup("s1");
  // Gives a signal sent by mistake time to take effect before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Asks for a running process and not just an existing one: if killed, the stranger would remain
  // as a zombie until the `waitpid` below.
  EXPECT_TRUE(quorvane::tools::testing::process_running(stranger));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// Drops a running call the way a caller's own cancellation does, without touching `ctx.cancel`.
// The arguments are taken by value because the coroutine outlives the expression that starts it;
// the tool is a plain pointer and must stay alive until the run ends.
boost::asio::awaitable<void> abandon_after(const ShellTool* tool, json args, ToolContext ctx,
                                           std::chrono::milliseconds delay) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The `||` operator finishes with whichever side ends first and cancels the other, so the delay
  // running out cancels the tool's coroutine in mid-wait.
  auto outcome = co_await (tool->execute(std::move(args), std::move(ctx)) ||
                           quorvane::tools::testing::async_sleep(delay));
  (void)outcome;
}

TEST_F(ShellToolTest, AbandonedCallKillsTheGroup) {
  auto pid_file = tmp_.path() / "pid";
  json args{{"command", "sleep 200 & echo $! > " + pid_file.string() + "; sleep 200"}};
  // The delay must be long enough for the shell to write the id file; with an empty file `stoi`
  // below would throw.
  runner_.run(abandon_after(&tool_, args, context(true), std::chrono::milliseconds(500)));
  pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_TRUE(wait_until_gone(grandchild));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The abandoned call can no longer wait for its process, so the leader may be collected a little
  // later. The loop polls with a limit of three seconds instead of expecting zero at once.
  while (live_process_count() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live_process_count(), 0u);
}

TEST_F(ShellToolTest, BackgroundLaunchWritesTheOutputFileAndNotifies) {
  auto result = ok({{"command", "sleep 0.3; printf hi"}, {"runInBackground", true}, {"intent", "Greet"}},
                   context(true));
  std::string id = result.metadata["shellId"];
  ASSERT_EQ(id.size(), 36u);
  auto path = tmp_.path() / "session" / "background-shells" / (id + ".txt");
  EXPECT_EQ(result.content,
            fmt::format("Background shell started (shell_id: {}).\nOutput is being written to: {}\nYou will be notified "
                        "when the command completes. Do not poll; use `read` on this path only if you need partial "
                        "output before completion.",
                        id, path.string()));
  std::map<std::string, json> meta{{"backgrounded", true}, {"shellId", id}, {"outputPath", path.string()},
                                   {"command", "sleep 0.3; printf hi"}, {"intent", "Greet"}};
  EXPECT_EQ(result.metadata, meta);
  EXPECT_FALSE(result.is_error);

  // Waiting for the notice also settles the file: it is sent after the closing status lines are
  // written, so the file can be compared as a whole.
  auto deliveries = control_->wait_for(1);
  // `wait_for` returns whatever has arrived when its limit runs out, so the size is checked before
  // the first element is used.
  ASSERT_EQ(deliveries.size(), 1u);
  std::string header = fmt::format("---\nshell_id: {}\ncommand: sleep 0.3; printf hi\ndescription: Greet\ncwd: {}\nshell: "
                                   "/bin/sh\n---\n\n",
                                   id, tmp_.path().string());
  // The separator appears although nothing went to standard error, and it precedes `hi` because
  // that output comes only after 0.3 seconds. The closing block starts with a newline of its own,
  // since `hi` has none.
  std::string file = header + "\n--- STDERR ---\nhi\n---\nstatus: completed\nexit_code: 0\n---\n";
  EXPECT_EQ(read_file(path), file);
  // The session is both caller and target: the notice goes back to the conversation that launched
  // the shell.
  EXPECT_EQ(deliveries[0].caller, "s1");
  EXPECT_EQ(deliveries[0].target, "s1");
  EXPECT_EQ(deliveries[0].text,
            fmt::format("<background-shell-notification>\n<shell-id>{}</shell-id>\n<tool-call-id>call-1</tool-call-id>\n"
                        "<output-file>{}</output-file>\n<status>completed</status>\n<exit-code>0</exit-code>\n"
                        "<output><![CDATA[\n{}\n]]></output>\n<summary>Background command \"Greet\" completed (exit "
                        "code 0)</summary>\n</background-shell-notification>",
                        id, path.string(), file));

  struct stat st{};
  // Command output can be private, so the file is for its owner only, and so are both directories
  // the tool created. The mask drops the file type bits from the mode.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The finished shell stays queryable.
  auto query = ok({{"shellId", id}, {"blockUntilMs", 600000}});
  // The long `blockUntilMs` costs nothing, because a finished shell is answered at once. The exit
  // code is printed as `Some(0)`, or as `None` where there is none.
  EXPECT_EQ(query.content, fmt::format("Shell {} finished (status: completed, exit_code: Some(0)).\nOutput file: {}\n\n"
                                       "Output tail:\n{}",
                                       id, path.string(), file));
  std::map<std::string, json> qmeta{{"shellId", id}, {"outputPath", path.string()}, {"running", false},
                                    {"status", "completed"}, {"exitCode", 0}};
  EXPECT_EQ(query.metadata, qmeta);
  EXPECT_FALSE(query.is_error);
}

TEST_F(ShellToolTest, BackgroundQueriesWhileRunningAndAfterTimeout) {
  auto ctx = context(true);
  ctx.session_dir.reset();  // output then goes under the working directory
  // With a budget of 1 second the query after 300 ms finds the shell running, while the later
  // blocking query sees it end at its time-out, well before `sleep 5` is over.
  auto id = launch("echo started; sleep 5", ctx, 1);
  auto path = tmp_.path() / ".quorvane" / "background-shells" / (id + ".txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto running = ok({{"shellId", id}});
  EXPECT_TRUE(running.content.starts_with(fmt::format("Shell {} is still running.\nOutput file: {}\n\nRecent output:\n---\n",
                                                      id, path.string())))
      << running.content;
  EXPECT_EQ(running.metadata["running"], true);
  EXPECT_EQ(running.metadata["status"], "running");

  auto done = ok({{"shellId", id}, {"blockUntilMs", 10000}});
  EXPECT_NE(done.content.find("(status: timed_out, exit_code: None)"), std::string::npos) << done.content;
  // A shell that timed out has no exit code: the metadata key is missing, not null, and the
  // closing block of the file has no `exit_code` line.
  EXPECT_FALSE(done.metadata.contains("exitCode"));
  EXPECT_TRUE(done.is_error);
  EXPECT_EQ(done.error, "background shell timed_out");
  EXPECT_TRUE(read_file(path).ends_with("\n---\nstatus: timed_out\n---\n"));

  auto notice = control_->wait_for(1).at(0).text;
  // The notice writes `timed out` with a space where metadata and file use `timed_out`. The output
  // tag follows the status directly, so there is no exit code tag.
  EXPECT_NE(notice.find("<status>timed out</status>\n<output>"), std::string::npos);
  EXPECT_TRUE(notice.ends_with("\" timed out (timed out)</summary>\n</background-shell-notification>")) << notice;
}

TEST_F(ShellToolTest, BackgroundTimeoutZeroMeansTheDefault) {
  auto id = launch("sleep 3", context(), 0);
  // 1.5 seconds is past both an immediate end and a budget rounded up to 1 second, yet before
  // `sleep 3` finishes, so `running` can only mean that a longer budget applies.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto query = ok({{"shellId", id}});
  EXPECT_EQ(query.metadata["status"], "running");
}

TEST_F(ShellToolTest, BackgroundShellsBelongToTheirSession) {
  auto mine = launch("sleep 100", context(false, "s1"));
  auto theirs = launch("sleep 100", context(false, "s2"));
  auto foreign = call({{"shellId", theirs}}, context(false, "s1"));
  ASSERT_FALSE(foreign.has_value());
  // The shell exists, but the answer is the same as for an id that was never given out, so one
  // session learns nothing about another's shells.
  EXPECT_EQ(foreign.error(), core::ToolError::invalid_arguments("unknown shell_id: " + theirs));

  // The pointer is taken before the clean-up, because afterwards the table no longer finds the id,
  // as the last check shows. The shell object itself stays valid through this reference.
  auto shell = BackgroundShellTable::instance().lookup("s1", mine);
  ASSERT_TRUE(shell);
  pid_t pid = shell->child()->pid();
  BackgroundShellCleanup().cleanup("s1");
  EXPECT_EQ(shell->status(), BackgroundShellStatus::Killed);
  EXPECT_TRUE(wait_until_gone(pid));
  EXPECT_FALSE(ok({{"shellId", theirs}}, context(false, "s2")).is_error);  // the other session keeps its shell
  EXPECT_FALSE(call({{"shellId", mine}}, context(false, "s1")).has_value());
}

TEST_F(ShellToolTest, CleanupWakesAWaitingQuery) {
  auto id = launch("sleep 100", context());
  // The query blocks the test thread, so the clean-up comes from a second one. It removes the
  // shell while the query is waiting on it, and the query must still return the final status.
  std::thread cleaner([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    BackgroundShellCleanup().cleanup("s1");
  });
  auto start = std::chrono::steady_clock::now();
  auto query = ok({{"shellId", id}, {"blockUntilMs", 20000}});
  cleaner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The woken query returns a result marked as an error, not a failed call, although the shell is
  // already out of the table.
  EXPECT_EQ(query.metadata["status"], "killed");
  EXPECT_EQ(query.error, "background shell killed");
}

TEST_F(ShellToolTest, LaunchFailuresLeaveTheHeader) {
  auto ctx = context(true);
  auto failed = call({{"command", "true"}, {"runInBackground", true}, {"cwd", "missing-dir"}}, ctx);
  ASSERT_FALSE(failed.has_value());
  // The prefix differs from the foreground's `spawn: `, so the two kinds of launch can be told
  // apart in the message.
  EXPECT_EQ(failed.error(), core::ToolError::execution("spawn background shell: No such file or directory"));

  // A regular file in the place of the session directory makes creating anything below it fail,
  // even for a user whom permissions would not stop.
  quorvane::testing::write_file(tmp_.path() / "blocked", "x");
  ctx.session_dir = (tmp_.path() / "blocked").string();
  auto no_dir = call({{"command", "true"}, {"runInBackground", true}}, ctx);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().detail.starts_with("create background-shells dir: ")) << no_dir.error().detail;
}

TEST_F(ShellToolTest, AdoptionAtTheTimeOut) {
  // At its time-out an eligible command moves to the background with a budget of at least
  // 1 second and then ends as timed out.
  auto result = ok({{"command", "echo begun; sleep 30"}, {"timeout", 1}}, context(true));
  std::string id = result.metadata["shellId"];
  auto path = tmp_.path() / "session" / "background-shells" / (id + ".txt");
  EXPECT_EQ(result.content,
            fmt::format("Command reached the 1s foreground timeout and was moved to the background.\nBackground shell "
                        "started (shell_id: {}).\nOutput file: {}\nYou will be notified when the command completes. Do "
                        "not poll; use `read` on this path only if you need partial output before completion.",
                        id, path.string()));
  // Marks a shell the tool moved by itself, as opposed to one launched with `runInBackground`.
  EXPECT_EQ(result.metadata["autoBackgrounded"], true);
  auto notice = control_->wait_for(1).at(0).text;
  EXPECT_NE(notice.find("<status>timed out</status>"), std::string::npos);
  std::string file = read_file(path);
  // `begun` was printed while the command was still in the foreground, so what was captured before
  // the move has to be carried over into the file.
  EXPECT_NE(file.find("begun\n"), std::string::npos) << file;
  EXPECT_NE(file.find(std::string(kStderrSeparator)), std::string::npos);
  EXPECT_TRUE(file.ends_with("status: timed_out\n---\n"));
}

TEST_F(ShellToolTest, PipesHeldByAnEscapedDescendantDoNotHoldTheCall) {
  // A process that leaves the command's session and clears its environment is out of reach;
  // holding the output pipes, it delays the call only by the grace period.
  auto start = std::chrono::steady_clock::now();
  // The absolute paths do not depend on PATH, which `env -i` clears as well. Both `env` and
  // `setsid` replace themselves with the next program here, so the id from `$!` is that of the
  // final `sleep`.
  auto result = ok({{"command", "env -i /usr/bin/setsid /bin/sleep 60 & echo $!"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  // The tool cannot reach this process, so the test has to end it; otherwise it would sleep on for
  // a minute.
  pid_t left = std::stoi(result.content);
  ::kill(left, SIGKILL);
}

TEST_F(ShellToolTest, LongCommandMovesToTheBackgroundAtTheMark) {
  // The second argument sets the mark at which a command moves to the background. At 1 second it
  // comes long before the 120 second time-out, which plays no part here.
  ShellTool tool(120, std::chrono::milliseconds(1000));
  auto start = std::chrono::steady_clock::now();
  // The command runs well past the mark, so a call that waited for it shows on a loaded machine too.
  auto outcome = runner_.run(tool.execute({{"command", "echo first; sleep 4; echo second"}}, context(true)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome.has_value());
  // The lower bound allows for a little timer slack below the mark; the upper one stays under the
  // command's 4 seconds, so it fails if the call waited for the command.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_TRUE(outcome->content.starts_with("Command exceeded 1000ms and was moved to the background.\nBackground shell "
                                           "started (shell_id: "))
      << outcome->content;
  std::string id = outcome->metadata["shellId"];
  auto notice = control_->wait_for(1, std::chrono::seconds(10)).at(0).text;
  EXPECT_NE(notice.find("<status>completed</status>"), std::string::npos) << notice;
  std::string file = read_file(tmp_.path() / "session" / "background-shells" / (id + ".txt"));
  // Both pumps append to the file as their chunks arrive, so the standard-error separator
  // may fall between the two lines; what matters is that both are there, in order.
  auto first = file.find("\nfirst\n");
  // The newlines around the word matter: the header repeats the command line, which holds both
  // words too.
  auto second = file.find("\nsecond\n");
  ASSERT_NE(first, std::string::npos) << file;
  ASSERT_NE(second, std::string::npos) << file;
  EXPECT_LT(first, second) << file;
  // Exit code 0 after the move shows that the same process ran on to its own end and was not
  // restarted or cut short.
  EXPECT_TRUE(file.ends_with("\n---\nstatus: completed\nexit_code: 0\n---\n"));
}

}  // namespace
}  // namespace quorvane::tools::process
