// Benchmarks of the file search tools over the installed Boost headers (or the directory in
// QUORVANE_BENCH_TREE), through the tools themselves: `grep` for a literal and for a regex,
// first page (files_with_matches, 250 files), first content page (250 lines, as beside
// ripgrep's default run) and count mode, and `glob` for "**/*.hpp".
// Beside each, ripgrep's own run on the same tree (`rg -c`, `rg -l`, plain `rg`), when
// installed, for comparison; and the peak memory of a grep over one large file. The work
// happens on other threads and in other processes, so every benchmark is timed by the wall
// clock, not by the CPU time of the thread that waits for it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/async/runtime.hpp"
#include "tools/files/file_tools.hpp"

namespace {

using namespace quorvane::tools;
using namespace quorvane::tools::files;
using nlohmann::json;

std::string tree() {
  const char* t = std::getenv("QUORVANE_BENCH_TREE");
  return t ? t : "/usr/include/boost";
}

constexpr const char* kLiteral = "shared_ptr";
constexpr const char* kRegex = "template\\s*<\\s*class\\s+\\w+Allocator";

quorvane::support::Runtime& runtime() {
  static quorvane::support::Runtime rt{2};
  return rt;
}

void run_tool(benchmark::State& state, const Tool& tool, const json& args) {
  ToolContext ctx;
  ctx.working_dir = tree();
  for (auto _ : state) {
    auto r = runtime().block_on(tool.execute(args, ctx));
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->content.size());
  }
}

void grep(benchmark::State& state, const char* pattern, const char* mode) {
  GrepTool tool;
  run_tool(state, tool, json{{"pattern", pattern}, {"outputMode", mode}});
}

void ripgrep(benchmark::State& state, const std::string& flags, const char* pattern) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    state.SkipWithError("rg is not installed");
    return;
  }
  std::string command = "rg " + flags + " '" + pattern + "' " + tree() + " >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_GlobHpp(benchmark::State& state) {
  GlobTool tool;
  run_tool(state, tool, json{{"pattern", "**/*.hpp"}});
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

// Peak resident memory added by counting matches in one file of `range(0)` MiB (lines of 100
// bytes, or one single line when `range(1)` is 1): it should not grow with the file.
void BM_GrepPeakMemory(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const bool one_line = state.range(1) == 1;
  const std::string dir = "/tmp/quorvane-grep-bench-" + std::to_string(::getpid());
  std::system(("mkdir -p " + dir).c_str());
  {
    std::ofstream out(dir + "/big.txt", std::ios::binary);
    std::string block;
    while (block.size() < (1u << 20)) block += one_line ? std::string(100, 'x') : std::string(99, 'x') + "\n";
    block.resize(1u << 20);
    for (std::size_t i = 0; i < mib; ++i) out << block;
    out << "needle\n";
  }
  GrepTool tool;
  ToolContext ctx;
  ctx.working_dir = dir;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    std::uint64_t before = status_kib("VmRSS:");
    auto r = runtime().block_on(tool.execute(json{{"pattern", "needle"}, {"outputMode", "count"}}, ctx));
    benchmark::DoNotOptimize(r);
    std::uint64_t peak = status_kib("VmHWM:");
    state.counters["peak_added_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
  }
  std::system(("rm -rf " + dir).c_str());
}

// Each search, in each mode, beside ripgrep's run of it: BM_Grep<search><mode> next to
// BM_Rg<search><ripgrep's name for the mode>.
struct Search {
  const char* name;
  const char* pattern;
};
struct Mode {
  const char* name;
  const char* output_mode;  // of `grep`
  const char* rg_name;
  const char* rg_flags;
};
constexpr Search kSearches[] = {{"Literal", kLiteral}, {"Regex", kRegex}};
constexpr Mode kModes[] = {{"FirstPage", "files_with_matches", "Files", "-l"},
                           {"Count", "count", "Count", "-c"},
                           {"Content", "content", "Default", ""}};

// Times a registered benchmark by the wall clock (its work runs on other threads or in other
// processes).
benchmark::internal::Benchmark* wall_clock(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->UseRealTime();
}

const bool registered = [] {
  for (const Search& search : kSearches) {
    for (const Mode& mode : kModes) {
      const std::string grep_name = std::string("BM_Grep") + search.name + mode.name;
      const std::string rg_name = std::string("BM_Rg") + search.name + mode.rg_name;
      wall_clock(benchmark::RegisterBenchmark(grep_name.c_str(), [search, mode](benchmark::State& s) {
        grep(s, search.pattern, mode.output_mode);
      }));
      wall_clock(benchmark::RegisterBenchmark(rg_name.c_str(), [search, mode](benchmark::State& s) {
        ripgrep(s, mode.rg_flags, search.pattern);
      }));
    }
  }
  wall_clock(benchmark::RegisterBenchmark("BM_GlobHpp", BM_GlobHpp));
  wall_clock(benchmark::RegisterBenchmark("BM_GrepPeakMemory", BM_GrepPeakMemory)
                 ->Args({64, 0})
                 ->Args({512, 0})
                 ->Args({512, 1})
                 ->Iterations(1));
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
