// Start-up to the resolved configuration on a warm disk: load the user's config.json,
// look for the project overlay, resolve with the last-known-good snapshot written.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/config/config.hpp"
#include "log/log.hpp"
#include "storage/config/config_store.hpp"
#include "storage/config/key_command.hpp"
#include "storage/config/startup.hpp"

namespace {
namespace cfg = quorvane::storage::config;

// The user file exists before the loop starts, and the benchmark puts nothing into the project
// directory, so a pass measures loading an existing file and looking for an overlay there.
void BM_StartupResolve(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "quorvane-config-bench";
  std::filesystem::create_directories(dir / "project");
  auto path = dir / "config.json";
  ::setenv("DEEPSEEK_API_KEY", "sk-bench", 1);
  (void)cfg::load_or_create(path);  // warm: the canonical file exists
  auto runner = cfg::key_command_runner();
  for (auto _ : state) {
    // Both results are moved into the prepared configuration below, which is why they have to be
    // loaded again in each pass.
    auto user = cfg::load_or_create(path);
    auto overlay = cfg::load_overlay(dir / "project");
    quorvane::core::config::PreparedConfig prepared;
    prepared.user = std::move(*user);
    prepared.overlay = std::move(*overlay);
    auto out = cfg::resolve_with_fallbacks(path, std::move(prepared), runner);
    benchmark::DoNotOptimize(out);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartupResolve)->Unit(benchmark::kMicrosecond);

// Works on a string in memory with no file access: the default configuration is printed once
// before the loop, then parsed and printed again in each pass.
void BM_ReadAndWriteDocument(benchmark::State& state) {
  std::string text = quorvane::core::config::Config::create_default().to_json_pretty();
  for (auto _ : state) {
    auto c = quorvane::core::config::Config::from_json(text);
    benchmark::DoNotOptimize(c->to_json_pretty());
  }
}
BENCHMARK(BM_ReadAndWriteDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
