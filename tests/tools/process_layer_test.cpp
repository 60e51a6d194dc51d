// Tests of the process layer: spawning in a new session, piped streams, the environment
// without secrets, stepwise termination of the whole group, and reaping of dropped handles.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"
#include "tools/process/child_process.hpp"
#include "tools/process/exit_sweeper.hpp"
#include "tools/process/leftovers.hpp"
#include "tools/process_test_util.hpp"

namespace quorvane::tools::process {
namespace {

using quorvane::testing::ScopedEnv;
using quorvane::tools::testing::AsyncRunner;
using quorvane::tools::testing::process_exists;
using quorvane::tools::testing::wait_until_gone;

std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::shared_ptr<ChildProcess> spawn_sh(const std::string& script, bool pipe_stdin = false) {
  auto child = ChildProcess::spawn(SpawnOptions{"/bin/sh", {"-c", script}, {}, pipe_stdin});
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  return child ? *child : nullptr;
}

TEST(ProcessLayer, PipesStreamsAndReportsExitCodes) {
  auto child = spawn_sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(read_all(child->take_stdout()), "out\n");
  EXPECT_EQ(read_all(child->take_stderr()), "err\n");
  auto status = child->wait();
  EXPECT_EQ(status.code, 3);
  EXPECT_FALSE(process_exists(child->pid()));  // reaped, not a zombie

  auto killed = spawn_sh("kill -9 $$");
  EXPECT_EQ(killed->wait().code_or_minus_one(), -1);
}

TEST(ProcessLayer, LeadsANewSessionAndProcessGroup) {
  auto child = spawn_sh("sleep 5");
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  child->terminate();
  EXPECT_TRUE(child->reaped());
}

TEST(ProcessLayer, StdinIsNullUnlessPiped) {
  auto child = spawn_sh("cat; echo done");
  EXPECT_EQ(read_all(child->take_stdout()), "done\n");
  child->wait();

  auto piped = spawn_sh("cat", true);
  auto in = piped->take_stdin();
  ASSERT_TRUE(in);
  ASSERT_EQ(::write(in.get(), "abc", 3), 3);
  in.reset();
  EXPECT_EQ(read_all(piped->take_stdout()), "abc");
  piped->wait();
}

TEST(ProcessLayer, SpawnFailuresCarryTheSystemText) {
  auto missing_dir = ChildProcess::spawn(SpawnOptions{"/bin/sh", {"-c", "true"}, "/nonexistent/dir/x", false});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error(), "No such file or directory");
  auto missing_program = ChildProcess::spawn(SpawnOptions{"no-such-program-xyz", {}, {}, false});
  ASSERT_FALSE(missing_program.has_value());
  EXPECT_EQ(missing_program.error(), "No such file or directory");

  // A name found on PATH only as a file that may not be run is refused as such, while a
  // later directory's program of that name still runs.
  quorvane::testing::TempDir first, second;
  quorvane::testing::write_file(first.path() / "qv-probe", "#!/bin/sh\necho first\n");
  quorvane::testing::write_file(second.path() / "qv-probe", "#!/bin/sh\necho second\n");
  ::chmod((second.path() / "qv-probe").c_str(), 0755);
  {
    ScopedEnv path("PATH", first.path().string());
    auto refused = ChildProcess::spawn(SpawnOptions{"qv-probe", {}, {}, false});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Permission denied");
  }
  ScopedEnv path("PATH", first.path().string() + ":" + second.path().string() + ":/usr/bin:/bin");
  auto found = ChildProcess::spawn(SpawnOptions{"qv-probe", {}, {}, false});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(read_all((*found)->take_stdout()), "second\n");
  EXPECT_EQ((*found)->wait().code, 0);
}

// The child of a thread that has ended runs on: it dies with this process, not with the
// thread that asked for it.
TEST(ProcessLayer, AChildOutlivesTheThreadThatStartedIt) {
  std::shared_ptr<ChildProcess> child;
  std::thread([&] { child = spawn_sh("sleep 30"); }).join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(300))) << "the child ended with its thread";
  EXPECT_TRUE(process_exists(child->pid()));
  child->terminate();
}

TEST(ProcessLayer, SecretsAreRemovedFromTheChildEnvironment) {
  ScopedEnv provider("OPENAI_API_KEY", "sk-secret");
  ScopedEnv gemini("GEMINI_API_KEY", "g-secret");
  ScopedEnv token("QUORVANE_HTTP_TOKEN", "tok-secret");
  ScopedEnv custom("MY_CUSTOM_KEY_VAR", "custom-secret");
  ScopedEnv plain("QUORVANE_TEST_PLAIN", "visible");
  register_secret_env_var("MY_CUSTOM_KEY_VAR");

  auto child = spawn_sh("env");
  std::string env = read_all(child->take_stdout());
  child->wait();
  EXPECT_EQ(env.find("secret"), std::string::npos) << env;
  EXPECT_NE(env.find("QUORVANE_TEST_PLAIN=visible"), std::string::npos);
}

// git's bare-repository rule goes after the configuration variables already set; a count
// git would refuse is left alone.
TEST(ProcessLayer, GitFindsNoBareRepositoryOnItsOwn) {
  using Env = std::vector<std::string>;
  const std::string key = "safe.bareRepository";
  struct Case {
    Env given;
    Env expected;
  };
  const std::vector<Case> cases = {
      {{"PATH=/bin"},
       {"PATH=/bin", "GIT_CONFIG_KEY_0=" + key, "GIT_CONFIG_VALUE_0=explicit", "GIT_CONFIG_COUNT=1"}},
      {{"GIT_CONFIG_COUNT=", "A=1"},
       {"A=1", "GIT_CONFIG_KEY_0=" + key, "GIT_CONFIG_VALUE_0=explicit", "GIT_CONFIG_COUNT=1"}},
      {{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=Tester", "GIT_CONFIG_KEY_1=a.b",
        "GIT_CONFIG_VALUE_1=c", "GIT_CONFIG_KEY_2=stale"},
       {"GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=Tester", "GIT_CONFIG_KEY_1=a.b", "GIT_CONFIG_VALUE_1=c",
        "GIT_CONFIG_KEY_2=" + key, "GIT_CONFIG_VALUE_2=explicit", "GIT_CONFIG_COUNT=3"}},
      {{"GIT_CONFIG_COUNT=two"}, {"GIT_CONFIG_COUNT=two"}},
      {{"GIT_CONFIG_COUNT=-1"}, {"GIT_CONFIG_COUNT=-1"}},
  };
  for (const auto& c : cases) {
    Env env = c.given;
    refuse_implicit_bare_repositories(env);
    EXPECT_EQ(env, c.expected) << ::testing::PrintToString(c.given);
  }
}

TEST(ProcessLayer, TerminateEndsTheWholeGroup) {
  // The shell starts a grandchild in its group and reports its pid.
  auto child = spawn_sh("sleep 100 & echo $!; wait");
  auto out = child->take_stdout();
  char buf[64] = {};
  ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
  pid_t grandchild = std::stoi(buf);
  child->terminate();
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(wait_until_gone(grandchild));
}

TEST(ProcessLayer, ReapingTheLeaderEndsWhatItLeftBehind) {
  // A grandchild in the group and one in a session of its own, both tagged as the leader's,
  // and a great-grandchild in another session whose own parent is still alive.
  auto child = spawn_sh(
      "sleep 100 >/dev/null & echo $!; setsid sleep 100 >/dev/null & echo $!; "
      "setsid sh -c 'sleep 100 >/dev/null & echo $!; exec sleep 100 >/dev/null' &");
  std::string out = read_all(child->take_stdout());
  std::istringstream pids(out);
  pid_t in_group = 0;
  pid_t escaped = 0;
  pid_t deep = 0;
  pids >> in_group >> escaped >> deep;
  ASSERT_GT(deep, 0) << out;
  EXPECT_EQ(child->wait().code, 0);
  EXPECT_FALSE(process_exists(in_group));
  EXPECT_FALSE(process_exists(escaped));
  EXPECT_FALSE(process_exists(deep));
  // After the reap nothing is sent to the old group any more.
  child->signal_group(SIGKILL);
}

TEST(ProcessLayer, ProgramExitEndsTheCommandsStillRunning) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The "program": starts a command that leaves a process behind, then exits without
    // any shutdown of its own.
    auto child = ChildProcess::spawn(SpawnOptions{"/bin/sh", {"-c", "setsid sleep 100 >/dev/null & echo $!; sleep 100"}, {}, false});
    if (!child) ::_exit(2);
    char buf[32] = {};
    auto out = (*child)->take_stdout();
    ssize_t n = ::read(out.get(), buf, sizeof buf - 1);
    pid_t leader = (*child)->pid();
    std::string line = std::to_string(leader) + " " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    [[maybe_unused]] auto w = ::write(report[1], line.data(), line.size());
    std::exit(0);
  }
  ::close(report[1]);
  std::string line = read_all(UniqueFd(report[0]));
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  std::istringstream pids(line);
  pid_t leader = 0;
  pid_t escaped = 0;
  pids >> leader >> escaped;
  ASSERT_GT(escaped, 0) << line;
  EXPECT_TRUE(wait_until_gone(leader));
  EXPECT_TRUE(wait_until_gone(escaped));
}

// The look for leftovers passes over the program's exit sweeper only while the sweeper runs:
// once it has gone, its pid is a process like any other.
TEST(ProcessLayer, TheSweepPassesOverTheExitSweeperOnlyWhileItRuns) {
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // A copy made by fork is no subreaper and has no sweeper of its own until it asks.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    start_exit_sweeper();
    auto ran = spawn_sh("exit 0");
    if (!ran || ran->wait().code != 0) ::_exit(2);
    const pid_t sweeper = running_exit_sweeper();
    auto entry = sweeper > 0 ? read_proc_entry(sweeper) : std::nullopt;
    if (!entry || entry->ppid != ::getpid()) ::_exit(3);
    ::kill(sweeper, SIGKILL);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(sweeper), &info, WEXITED | WNOWAIT) != 0) ::_exit(4);
    if (running_exit_sweeper() != 0) ::_exit(5);
    // What a command leaves behind is still ended at its reap.
    auto child = spawn_sh("setsid sleep 100 >/dev/null & echo $!");
    if (!child) ::_exit(6);
    std::string out = read_all(child->take_stdout());
    pid_t escaped = std::atoi(out.c_str());
    if (escaped <= 0 || child->wait().code != 0) ::_exit(7);
    ::_exit(wait_until_gone(escaped) ? 0 : 8);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(program, &raw, 0), program);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

TEST(ProcessLayer, DroppedHandleKillsGroupAndIsReaped) {
  auto child = spawn_sh("sleep 100 & echo $!; sleep 100");
  pid_t pid = child->pid();
  auto out = child->take_stdout();
  char buf[64] = {};
  ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
  pid_t grandchild = std::stoi(buf);
  child.reset();
  EXPECT_TRUE(wait_until_gone(grandchild));
  // The reaper thread collects the leader: no zombie is left behind.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (process_exists(pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(ProcessLayer, AsyncWaitHonoursItsDeadline) {
  AsyncRunner runner;
  auto child = spawn_sh("sleep 0.2");
  auto early = runner.run(async_wait_exit(child, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(early.has_value());
  auto done = runner.run(async_wait_exit(child));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->code, 0);
}

TEST(ProcessLayer, ShutdownTerminatesEveryLiveProcess) {
  auto a = spawn_sh("sleep 100");
  auto b = spawn_sh("sleep 100");
  EXPECT_GE(live_process_count(), 2u);
  terminate_all_processes();
  EXPECT_TRUE(a->reaped());
  EXPECT_TRUE(b->reaped());
}

TEST(ProcessLayer, ThreadNamesAreCutToFifteenBytes) {
  std::string seen;
  std::thread([&] {
    set_thread_name("quorvane-terminal-reader-term-0123");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  EXPECT_EQ(seen, "quorvane-termin");
}

TEST(SlowProcessLayer, TerminateEscalatesToSigkillAfterTheGrace) {
  AsyncRunner runner;
  auto child = spawn_sh("trap '' TERM; sleep 100");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  runner.run(async_terminate(child));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(child->reaped());
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_EQ(child->status()->signal, SIGKILL);
}

}  // namespace
}  // namespace quorvane::tools::process
