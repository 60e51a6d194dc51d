// What `quorvane exec` started ends with it: a terminal the model left open at a clean end,
// and every command, with what it started in turn, when exec is killed outright.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "cli/exec_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/process_probes.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// A terminal the model never closed is ended with the run: a clean exit status, and its
// shell does not outlive the process.
TEST(ProcessLifetimeEndToEnd, ATerminalLeftOpenEndsWithTheRun) {
  ExecFixture fx;
  fx.configure("openai_chat");
  for (const auto& turn : open_terminal_turns(fx.project)) fx.enqueue(turn);
  auto run = fx.run({"exec", "--prompt", "open a terminal and leave it"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Left it open.\n") << run.err;
  pid_t shell = read_pid(fx.project / "term.pid");
  ASSERT_GT(shell, 0) << "the terminal's shell never started; " << run.err;
  EXPECT_TRUE(process_ended(shell, 10s)) << "terminal shell " << shell << " outlived exec";
}

// `exec` killed outright while a terminal is open and a shell command runs: the terminal's
// shell, the command's shell and the program that shell started in the background all end.
TEST(ProcessLifetimeEndToEnd, NothingItStartedOutlivesAKilledExec) {
  ExecFixture fx;
  fx.configure("openai_chat");
  auto turns = open_terminal_turns(fx.project);
  fx.enqueue(turns[0]);
  fx.enqueue({.tool_calls = {{"call_s", "shell",
                              R"({"command":"while [ ! -s term.pid ]; do sleep 0.05; done; sleep 300 & echo $! > sleep.pid; echo $$ > shell.pid; wait"})"}}});
  RunningProgram program(quorvane_binary(), fx.options({"exec", "--prompt", "start things"}));
  ASSERT_TRUE(eventually([&] { return read_pid(fx.project / "shell.pid") > 0; }, 60s)) << program.output_so_far();
  const std::pair<const char*, pid_t> started[] = {
      {"terminal shell", read_pid(fx.project / "term.pid")},
      {"command shell", read_pid(fx.project / "shell.pid")},
      {"background sleep", read_pid(fx.project / "sleep.pid")},
  };
  for (const auto& [what, pid] : started) ASSERT_GT(pid, 0) << what;
  program.kill(SIGKILL);
  auto killed = program.wait();
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  for (const auto& [what, pid] : started) {
    bool ended = process_ended(pid, 10s);
    if (!ended) ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended) << what << " " << pid << " outlived the killed exec";
  }
}

}  // namespace
}  // namespace quorvane::testing
