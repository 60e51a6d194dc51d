// Benchmarks of the file search tools over the installed Boost headers (or the directory in
// QUORVANE_BENCH_TREE), through the tools themselves: `grep` for a literal and for a regex in
// each output mode (files_with_matches, count, content) with a page large enough for every
// result, so that it does the whole search that ripgrep does beside it (`rg -l`, `rg -c`,
// `rg -n`, hidden files included as the tool includes them; the counter "items" shows both
// gave as many results); the tool's first pages of 250 alone; `glob` for "**/*.hpp"; and the
// peak memory of a grep over one large file. ripgrep is started directly (no shell between)
// with its output sent to /dev/null. The work happens on other threads and in other
// processes, so every benchmark is timed by the wall clock, not by the CPU time of the thread
// that waits for it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

// A page above any result count of the tree: the tool searches every file, as ripgrep does.
constexpr std::uint64_t kWholeSearch = std::uint64_t{1} << 40;

void grep(benchmark::State& state, const char* pattern, const char* mode, std::optional<std::uint64_t> page) {
  GrepTool tool;
  json args{{"pattern", pattern}, {"outputMode", mode}};
  if (page) args["maxMatches"] = *page;
  run_tool(state, tool, args);
  ToolContext ctx;
  ctx.working_dir = tree();
  auto r = runtime().block_on(tool.execute(args, ctx));
  if (r)
    if (auto it = r->metadata.find("returned"); it != r->metadata.end()) state.counters["items"] = it->second.get<double>();
}

/// Where `rg` is on PATH, or empty.
std::string find_rg() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string candidate = std::string(rest.substr(0, colon)) + "/rg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

/// Runs ripgrep directly with its output on `out_fd`; its exit status.
int run_rg(const std::string& rg, const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(rg.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, rg.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void ripgrep(benchmark::State& state, const std::string& flags, const char* pattern) {
  const std::string rg = find_rg();
  if (rg.empty()) {
    state.SkipWithError("rg is not installed");
    return;
  }
  std::vector<std::string> args{"--hidden"};
  if (!flags.empty()) args.push_back(flags);
  args.push_back("-e");
  args.push_back(pattern);
  args.push_back(tree());
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(run_rg(rg, args, null_fd));
  ::close(null_fd);
  // Its result count, to set beside the tool's.
  char name[] = "/tmp/quorvane-rg-bench-XXXXXX";
  const int out = ::mkstemp(name);
  if (out >= 0) {
    run_rg(rg, args, out);
    std::ifstream in(name);
    double lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    state.counters["items"] = lines;
    ::close(out);
    ::unlink(name);
  }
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
constexpr Mode kModes[] = {{"Files", "files_with_matches", "Files", "-l"},
                           {"Count", "count", "Count", "-c"},
                           {"Content", "content", "Content", "-n"}};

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
        grep(s, search.pattern, mode.output_mode, kWholeSearch);
      }));
      wall_clock(benchmark::RegisterBenchmark(rg_name.c_str(), [search, mode](benchmark::State& s) {
        ripgrep(s, mode.rg_flags, search.pattern);
      }));
    }
    // The page a model call gets by default, with no ripgrep beside it (ripgrep has no such stop).
    for (const char* output_mode : {"files_with_matches", "content"}) {
      const std::string name = std::string("BM_Grep") + search.name + "FirstPage_" + output_mode;
      wall_clock(benchmark::RegisterBenchmark(name.c_str(), [search, output_mode](benchmark::State& s) {
        grep(s, search.pattern, output_mode, std::nullopt);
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
