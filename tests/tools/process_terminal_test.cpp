// Tests of the `terminal` tool: a round trip through a live program, argument and action
// errors, the cap on unread output, the per-session limit (also with overlapping starts), ownership of terminals by
// their session, the working directory, bounded input writes, ended programs and their
// collection, and termination of whole process groups by `close` and the clean-up hook.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <regex>

#include "testing/temp_dir.hpp"
#include "tools/process/terminal_session.hpp"
#include "tools/process/terminal_tool.hpp"
#include "tools/process_test_util.hpp"

namespace quorvane::tools::process {
namespace {

using nlohmann::json;
using quorvane::testing::TempDir;
using quorvane::tools::testing::AsyncRunner;
using quorvane::tools::testing::wait_until_gone;

// Fixture that drives the tool as a caller would: `call` runs one action to its end, while `start`
// and `read_until` build on it. Terminals live in `TerminalTable::instance()`, which outlasts a
// single fixture, so tests keep apart by session name and the destructor empties those sessions.
class TerminalToolTest : public ::testing::Test {
 protected:
  TerminalToolTest() = default;
  // Runs even when an ASSERT has left a test early. Several tests share the names "cwd" and
  // "ended", so a terminal left behind would still count towards the next test's limit of five.
  // Names the current test never used are passed too. The members are still alive here, so
  // programs end before the runner and the directory go.
  ~TerminalToolTest() override {
    TerminalCleanup cleanup;
    for (const char* s : {"rt", "errs", "limit", "limit-other", "owner", "intruder", "cwd", "stuck", "ended"}) {
      cleanup.cleanup(s);
    }
  }

  // The temporary directory is the base against which a relative `cwd` argument resolves, and the
  // fixed call id lets a test check that it comes back in the outcome.
  ToolContext context(const std::string& session) {
    ToolContext ctx;
    ctx.session_id = session;
    ctx.working_dir = tmp_.path().string();
    ctx.tool_call_id = "call-1";
    return ctx;
  }

  // Blocks the calling thread until the coroutine has finished on one of the runner's threads. It
  // may be entered from several threads at once, as the overlapping-starts test does.
  ToolOutcome call(json args, const std::string& session) {
    return runner_.run(tool_.execute(std::move(args), context(session)));
  }

  // Starts a terminal and returns its id.
  std::string start(const std::string& session, const std::string& command, std::vector<std::string> args = {}) {
    auto result = call(json{{"action", "start"}, {"command", command}, {"args", args}}, session);
    // EXPECT, since a fatal ASSERT cannot be used in a function that returns a value. A failed
    // start is recorded and gives an empty id.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    if (!result) return "";
    return result->metadata.at("id").get<std::string>();
  }

  // Reads until `needle` shows up (or about three seconds pass); returns everything read.
  std::string read_until(const std::string& session, const std::string& id, const std::string& needle) {
    // A read takes the output away from the terminal, and the needle may be split over two reads,
    // so the pieces are joined before each search.
    std::string seen;
    for (int i = 0; i < 30 && seen.find(needle) == std::string::npos; ++i) {
      auto r = call(json{{"action", "read"}, {"id", id}, {"waitMs", 100}}, session);
      // A failed read ends the loop quietly; the caller notices because the needle is absent from
      // the returned text.
      if (!r) break;
      seen += r->content;
    }
    return seen;
  }

  // Call this while the terminal is still in the table, so before `close` or the clean-up hook.
  // The child is read under its mutex because the table shares the terminal with the tool.
  pid_t pid_of(const std::string& session, const std::string& id) {
    auto terminal = TerminalTable::instance().lookup(session, id);
    std::lock_guard lock(terminal->child_mutex);
    return terminal->child->pid();
  }

  // Members are destroyed in reverse order: the runner joins its threads first, then the tool
  // goes, then the directory, so no coroutine outlives what it uses.
  TempDir tmp_;
  TerminalTool tool_;
  AsyncRunner runner_;
};

TEST_F(TerminalToolTest, StartSendReadCloseRoundTrip) {
  auto started = call(json{{"action", "start"}, {"command", "cat"}}, "rt");
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  std::string id = started->metadata.at("id").get<std::string>();
  // The prefix "term-" takes 5 of the 41 characters, leaving 36 for the unique part.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_TRUE(id.starts_with("term-"));
  EXPECT_EQ(started->content, "terminal started: " + id);
  EXPECT_EQ(started->metadata.size(), 2u);
  EXPECT_EQ(started->metadata.at("command"), "cat");
  EXPECT_EQ(started->call_id, "call-1");
  EXPECT_TRUE(started->duration_ms.has_value());

  auto sent = call(json{{"action", "send"}, {"id", id}, {"input", "hi\n"}}, "rt");
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  EXPECT_EQ(sent->content, "sent");
  EXPECT_EQ(sent->metadata.at("bytesSent"), 3);

  EXPECT_NE(read_until("rt", id, "hi").find("hi"), std::string::npos);
  // A wait of 0 returns at once. While the program lives and no output was lost, the two optional
  // metadata keys must be missing altogether, not present with a zero.
  auto again = call(json{{"action", "read"}, {"id", id}, {"waitMs", 0}}, "rt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->metadata.at("alive"), true);
  EXPECT_FALSE(again->metadata.contains("droppedBytes"));
  EXPECT_FALSE(again->metadata.contains("exitCode"));

  auto listed = call(json{{"action", "list"}}, "rt");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->content, id);
  EXPECT_EQ(listed->metadata.at("terminals"), json::array({id}));

  // Taken before `close`, which drops the id from the table. Signal 0 only probes, and it still
  // succeeds on a zombie, so the later -1 shows that the child was reaped.
  pid_t pid = pid_of("rt", id);
  auto closed = call(json{{"action", "close"}, {"id", id}}, "rt");
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  EXPECT_EQ(closed->content, "closed");
  EXPECT_EQ(closed->metadata.at("exitCode"), 1);  // ended by the hang-up signal
  EXPECT_EQ(::kill(pid, 0), -1);                  // reaped, not a zombie
  auto twice = call(json{{"action", "close"}, {"id", id}}, "rt");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(), "Execution error: terminal '" + id + "' not found");
}

TEST_F(TerminalToolTest, ArgumentAndActionErrors) {
  struct Case {
    json args;
    std::string error;
  };
  // The rows also fix the order of checks: `send` to the unknown id "x" complains about the
  // missing input, so arguments are checked before the lookup. An empty input counts as given and
  // gets as far as "not found".
  std::vector<Case> cases = {
      {json{{"action", "Start"}}, "Invalid arguments: unknown action 'Start', expected start / send / read / close / list"},
      {json{{"action", "start"}}, "Invalid arguments: 'start' requires 'command'"},
      {json{{"action", "send"}}, "Invalid arguments: 'send' requires 'id'"},
      {json{{"action", "send"}, {"id", "x"}}, "Invalid arguments: 'send' requires 'input'"},
      {json{{"action", "read"}}, "Invalid arguments: 'read' requires 'id'"},
      {json{{"action", "close"}}, "Invalid arguments: 'close' requires 'id'"},
      {json{{"action", "read"}, {"id", "nope"}}, "Execution error: terminal 'nope' not found"},
      {json{{"action", "send"}, {"id", "nope"}, {"input", ""}}, "Execution error: terminal 'nope' not found"},
      {json{{"action", "start"}, {"command", "no such program"}}, "Execution error: spawn: "},
  };
  for (const auto& c : cases) {
    auto r = call(c.args, "errs");
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    // Only the beginning is compared, because the spawn error goes on with text from the system.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.args.dump() << " -> " << r.error().to_string();
  }
  // These fail while the arguments are being parsed, hence the different prefix: a negative and a
  // fractional wait, no action, a non-string argument, and a `cwd` with an embedded NUL. The
  // explicit length 8 keeps that NUL and the "/etc" behind it; without it the string would end at
  // "sub".
  for (json bad : {json{{"action", "read"}, {"id", "x"}, {"waitMs", -1}}, json{{"action", "read"}, {"id", "x"}, {"waitMs", 1.5}},
                   json{{"id", "x"}}, json{{"action", "start"}, {"command", "cat"}, {"args", json::array({1})}},
                   json{{"action", "start"}, {"command", "cat"}, {"cwd", std::string("sub\0/etc", 8)}}}) {
    auto r = call(bad, "errs");
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid arguments: invalid terminal args: ")) << r.error().to_string();
  }
  // The extra key does not make `list` fail. The empty result also shows that the failed starts
  // above left nothing registered for the session.
  auto empty = call(json{{"action", "list"}, {"timeout", 5}}, "errs");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->content, "no active terminals");
  EXPECT_EQ(empty->metadata.at("count"), 0);
  EXPECT_EQ(empty->metadata.at("terminals"), json::array());
}

TEST_F(TerminalToolTest, LimitOfFivePerSessionHoldsForOverlappingStarts) {
  // Eight starts of one session at once: exactly five may win.
  std::vector<std::future<ToolOutcome>> starts;
  for (int i = 0; i < 8; ++i) {
    // `launch::async` gives each start its own thread, so the calls really overlap. Counting and
    // claiming a slot must act as one step, or more than five could pass the check together. Of
    // the eight, five succeed and three get the limit error.
    starts.push_back(std::async(std::launch::async, [this] {
      return call(json{{"action", "start"}, {"command", "cat"}}, "limit");
    }));
  }
  int ok = 0;
  std::string first_id;
  for (auto& f : starts) {
    auto r = f.get();
    if (r) {
      ++ok;
      // Overwritten by each success, so it ends up as the last winner in the vector's order. Any
      // of the five would do for the close below.
      first_id = r->metadata.at("id").get<std::string>();
    } else {
      EXPECT_EQ(r.error().to_string(), "Execution error: session already has 5 active terminals; close one first");
    }
  }
  EXPECT_EQ(ok, 5);
  // Other sessions are not counted, and closing one frees a slot.
  EXPECT_FALSE(start("limit-other", "cat").empty());
  // Five open terminals become four, so the next start in the same session fits again.
  ASSERT_TRUE(call(json{{"action", "close"}, {"id", first_id}}, "limit").has_value());
  EXPECT_FALSE(start("limit", "cat").empty());
}

TEST_F(TerminalToolTest, TerminalsBelongToTheirSession) {
  std::string id = start("owner", "cat");
  // Another session gets the same error as for an id that does not exist, so the answer does not
  // reveal that the terminal is there.
  for (json args : {json{{"action", "read"}, {"id", id}, {"waitMs", 0}}, json{{"action", "send"}, {"id", id}, {"input", "x"}},
                    json{{"action", "close"}, {"id", id}}}) {
    auto r = call(args, "intruder");
    ASSERT_FALSE(r.has_value()) << args.dump();
    EXPECT_EQ(r.error().to_string(), "Execution error: terminal '" + id + "' not found");
  }
  auto listed = call(json{{"action", "list"}}, "intruder");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->content, "no active terminals");
  // Still alive for its owner.
  auto read = call(json{{"action", "read"}, {"id", id}, {"waitMs", 0}}, "owner");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->metadata.at("alive"), true);
}

TEST_F(TerminalToolTest, WorkingDirectoryAndWindowSize) {
  std::filesystem::create_directory(tmp_.path() / "sub");
  // The sleep keeps the program alive while its output is read.
  auto started = call(json{{"action", "start"}, {"command", "/bin/sh"}, {"args", json::array({"-c", "pwd; stty size; sleep 5"})}, {"cwd", "sub"}},
                      "cwd");
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  std::string id = started->metadata.at("id").get<std::string>();
  // The size, rows before columns, is printed after the directory, so once it shows up the path
  // has been read as well.
  std::string out = read_until("cwd", id, "24 80");
  // Symbolic links in the temporary path are resolved, to match the directory as the shell reports
  // it.
  std::string expected = std::filesystem::canonical(tmp_.path() / "sub").string();
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_NE(out.find("24 80"), std::string::npos) << out;

  // `cat` itself can be started, as other tests show, so this failure comes from the missing
  // directory.
  auto missing = call(json{{"action", "start"}, {"command", "cat"}, {"cwd", "absent"}}, "cwd");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("Execution error: spawn: No such file")) << missing.error().to_string();
}

TEST_F(TerminalToolTest, CancelledReadStopsWaiting) {
  auto id = start("cwd", "cat");
  auto ctx = context("cwd");
  // The thread cancels a copy of the token, so the test relies on copies sharing one state.
  auto token = ctx.cancel;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  auto r = runner_.run(tool_.execute(json{{"action", "read"}, {"id", id}, {"waitMs", 10000}}, ctx));
  // Joined before any ASSERT can return, because destroying a joinable thread terminates the
  // process. A read that ignored the token would last the full 10 seconds and break the 3 second
  // bound.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), cancelled_error());
}

TEST_F(TerminalToolTest, ConfiguredSecretsDoNotReachTheProgram) {
  quorvane::testing::ScopedEnv key("OPENROUTER_API_KEY", "or-secret-value");
  set_configured_secret_env_vars({"OPENROUTER_API_KEY"});
  auto id = start("cwd", "/bin/sh", {"-c", "env; echo END-OF-ENV"});
  // The marker is printed after the environment, so reaching it means the whole listing was read.
  // Together with the PATH check this gives the absence of the value its meaning.
  std::string out = read_until("cwd", id, "END-OF-ENV");
  // The list of names outlives this test, so it is emptied again for the ones that follow.
  set_configured_secret_env_vars({});
  EXPECT_NE(out.find("PATH="), std::string::npos) << out;
  EXPECT_EQ(out.find("or-secret-value"), std::string::npos) << out;
}

TEST_F(TerminalToolTest, SendToAProgramThatDoesNotReadIsBounded) {
  // Raw mode, so the line discipline holds input back instead of discarding it.
  std::string id = start("stuck", "/bin/sh", {"-c", "stty raw -echo; echo ready; sleep 60"});
  // "ready" is printed after `stty`, so from here on the terminal is in raw mode. Sending earlier
  // could meet the normal line handling.
  ASSERT_NE(read_until("stuck", id, "ready").find("ready"), std::string::npos);
  auto began = std::chrono::steady_clock::now();
  // One mebibyte (1 << 20 = 1048576 bytes) is far more than the terminal queues for a program that
  // does not read, so the write has to give up by itself.
  auto r = call(json{{"action", "send"}, {"id", id}, {"input", std::string(1 << 20, 'a')}}, "stuck");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Execution error: write stdin: timed out")) << r.error().to_string();
  // Well below the program's 60 second sleep, so a write that merely waited for the program to end
  // would fail here.
  EXPECT_LT(took, std::chrono::seconds(15));
  // The terminal stays usable.
  EXPECT_TRUE(call(json{{"action", "close"}, {"id", id}}, "stuck").has_value());
}

TEST_F(TerminalToolTest, EndedProgramIsReportedThenCollected) {
  std::string id = start("ended", "/bin/sh", {"-c", "printf 'bye\\377\\n'; exit 3"});
  std::string seen;
  json last;
  // Output and exit code may arrive in different reads, so the text is collected over all rounds
  // while only the latest metadata is kept.
  for (int i = 0; i < 30; ++i) {
    auto r = call(json{{"action", "read"}, {"id", id}, {"waitMs", 100}}, "ended");
    ASSERT_TRUE(r.has_value());
    seen += r->content;
    last = r->metadata;
    if (last.contains("exitCode")) break;
  }
  // Octal 377 is the byte 0xFF, which is never valid in UTF-8. It must come back as the
  // replacement character U+FFFD, encoded as EF BF BD.
  EXPECT_NE(seen.find("bye\xEF\xBF\xBD"), std::string::npos) << seen;
  EXPECT_EQ(last.at("alive"), false);
  EXPECT_EQ(last.at("exitCode"), -1);
  ASSERT_TRUE(call(json{{"action", "list"}}, "ended").has_value());
  auto gone = call(json{{"action", "read"}, {"id", id}, {"waitMs", 0}}, "ended");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().to_string(), "Execution error: terminal '" + id + "' not found");
}

TEST_F(TerminalToolTest, UnreadOutputKeepsTheLastMebibyte) {
  // Turning the zero bytes into `a` keeps the count exact: there is no newline for the terminal to
  // expand and no invalid byte to replace.
  std::string id = start("ended", "/bin/sh", {"-c", "head -c 3145728 /dev/zero | tr '\\0' a"});
  auto terminal = TerminalTable::instance().lookup("ended", id);
  ASSERT_TRUE(terminal);
  // Polls the terminal directly, since a `read` would take pending output and spoil the counts.
  // The program can finish only if its output is drained without any `read`, as 3 MiB do not fit
  // into the terminal's own buffer.
  for (int i = 0; i < 200 && !terminal->exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(terminal->exit_code().has_value());
  auto r = call(json{{"action", "read"}, {"id", id}, {"waitMs", 0}}, "ended");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content.size(), kMaxPendingBytes);
  // Of 3145728 bytes, the last 1048576 are kept and 2097152 are reported as dropped.
  EXPECT_EQ(r->metadata.at("droppedBytes"), 3145728 - kMaxPendingBytes);
  // The first read takes both the text and the dropped count, so a second one starts from nothing.
  auto next = call(json{{"action", "read"}, {"id", id}, {"waitMs", 0}}, "ended");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->content, "");
  EXPECT_FALSE(next->metadata.contains("droppedBytes"));
}

TEST_F(TerminalToolTest, TerminationKillsTheWholeGroupAndReaps) {
  // A shell with a background grandchild; both must go, by `close` and by the clean-up hook.
  for (bool by_hook : {false, true}) {
    std::string session = by_hook ? "hook" : "closer";
    // `wait` keeps the shell alive as the parent of the background sleep, so both processes exist
    // when the termination comes.
    std::string id = start(session, "/bin/sh", {"-c", "sleep 300 & echo child=$!; wait"});
    // Reading up to the newline makes sure that all digits of the id have arrived; a partial read
    // could yield a shorter, wrong number.
    std::string out = read_until(session, id, "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("child=([0-9]+)"))) << out;
    pid_t grandchild = std::stoi(m[1]);
    pid_t leader = pid_of(session, id);
    if (by_hook) {
      TerminalCleanup().cleanup(session);
      EXPECT_EQ(TerminalTable::instance().session_ids(session).size(), 0u);
    } else {
      ASSERT_TRUE(call(json{{"action", "close"}, {"id", id}}, session).has_value());
    }
    // The leader must already be reaped when the call returns, so it is probed once. The
    // grandchild is not this process's child and may vanish a little later, so it is polled for up
    // to 3 seconds, and a zombie counts as gone.
    EXPECT_EQ(::kill(leader, 0), -1);
    EXPECT_TRUE(wait_until_gone(grandchild));
  }
}

}  // namespace
}  // namespace quorvane::tools::process
