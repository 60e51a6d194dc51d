// Benchmarks of the process tools: the latency of a `shell` call running `true` through the
// login shell against `sh -c true` spawned directly, and draining 1 GB of output past the
// 512 KiB capture cap (time and peak memory), and a spawn of `sh -c true` on a machine with
// no and with 4,000 further processes (the check for leftovers after it should not see them).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "testing/temp_dir.hpp"
#include "tools/process/child_process.hpp"
#include "tools/process/shell_tool.hpp"
#include "tools/process_test_util.hpp"

namespace {

using namespace quorvane::tools;

// One `shell` call of the benchmark session in `dir`, run to its end.
ToolOutcome shell_call(testing::AsyncRunner& runner, const process::ShellTool& tool,
                       const quorvane::testing::TempDir& dir, nlohmann::json args) {
  ToolContext ctx;
  ctx.session_id = "bench";
  ctx.working_dir = dir.path().string();
  return runner.run(tool.execute(std::move(args), std::move(ctx)));
}

void BM_ShellToolTrue(benchmark::State& state) {
  quorvane::testing::TempDir dir;
  testing::AsyncRunner runner(2);
  process::ShellTool tool(120);
  for (auto _ : state) {
    auto outcome = shell_call(runner, tool, dir, {{"command", "true"}});
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ShellToolTrue)->Unit(benchmark::kMillisecond);

void BM_SpawnShTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto child = process::ChildProcess::spawn(process::SpawnOptions{"/bin/sh", {"-c", "true"}, {}, false});
    if (!child) {
      state.SkipWithError("spawn failed");
      return;
    }
    (*child)->wait();
  }
}
BENCHMARK(BM_SpawnShTrue)->Unit(benchmark::kMillisecond);

void BM_DrainOneGigabyte(benchmark::State& state) {
  quorvane::testing::TempDir dir;
  testing::AsyncRunner runner(2);
  process::ShellTool tool(600);
  for (auto _ : state) {
    auto outcome = shell_call(runner, tool, dir, {{"command", "head -c 1000000000 /dev/zero"}, {"timeout", 600}});
    if (!outcome || outcome->metadata["stdoutBytes"] != 1000000000) state.SkipWithError("short drain");
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
/// `count` sleeping processes that belong to the machine, not to this process's tree: their
/// first parent leaves them to init while this process is not a subreaper. Gives their group.
pid_t start_machine_processes(int count) {
  int was_subreaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper, 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  const pid_t group = ::fork();
  if (group == 0) {
    ::setsid();
    for (int i = 0; i < count; ++i) {
      if (::fork() == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(group, &status, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper, 0, 0, 0);
  return group;
}

void BM_SpawnShTrueBesideMachineProcesses(benchmark::State& state) {
  const pid_t group = state.range(0) > 0 ? start_machine_processes(static_cast<int>(state.range(0))) : 0;
  for (auto _ : state) {
    auto child = process::ChildProcess::spawn(process::SpawnOptions{"/bin/sh", {"-c", "true"}, {}, false});
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    (*child)->wait();  // ends what the command left behind, then reaps it
  }
  if (group > 0) ::kill(-group, SIGKILL);
}
BENCHMARK(BM_SpawnShTrueBesideMachineProcesses)->Arg(0)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_DrainOneGigabyte)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
