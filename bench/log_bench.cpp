// Cost of one log line on the hot path with the file writer on (console off): the emitting
// thread formats the line and hands it to the writer's queue.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "log/log.hpp"
#include "log/setup.hpp"

namespace {

void BM_LogLineToFile(benchmark::State& state) {
  auto home = std::filesystem::temp_directory_path() / "quorvane-log-bench";
  auto settings = quorvane::log::log_settings_for_home(home);
  settings.console_enabled = false;
  auto guard = quorvane::log::init_logging(settings);
  std::int64_t i = 0;
  for (auto _ : state) {
    quorvane::log::debug("quorvane_session::tool_exec", "tool call finished",
                         {{"tool", "read"}, {"call_id", "call_42"}, {"ms", ++i}});
    if ((i & 0xFFFF) == 0) {
      state.PauseTiming();
      guard.flush();  // keep the queue from filling, so lines are written, not dropped
      state.ResumeTiming();
    }
  }
  guard.flush();
  quorvane::log::set_sink(nullptr);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_LogLineToFile);

void BM_FilteredOutLine(benchmark::State& state) {
  auto home = std::filesystem::temp_directory_path() / "quorvane-log-bench2";
  auto settings = quorvane::log::log_settings_for_home(home);
  settings.console_enabled = false;
  auto guard = quorvane::log::init_logging(settings);
  for (auto _ : state) quorvane::log::debug("hyper::client", "ignored", {{"x", 1}});
  quorvane::log::set_sink(nullptr);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_FilteredOutLine);

}  // namespace

BENCHMARK_MAIN();
