// Benchmarks of the file search tools' engines over the installed Boost headers (or the
// directory in QUORVANE_BENCH_TREE): grep for a literal and for a regex, first page and
// count mode, and the glob walk for "**/*.hpp". Compare with `rg` and `find` on the same tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tools/files/grep_search.hpp"
#include "tools/files/walk.hpp"

namespace {

using namespace quorvane::tools::files;

std::string tree() {
  const char* t = std::getenv("QUORVANE_BENCH_TREE");
  return t ? t : "/usr/include/boost";
}

void grep(benchmark::State& state, const char* pattern, GrepOutputMode mode) {
  auto matcher = GrepMatcher::compile(pattern, false, false, false);
  WalkOptions opts;
  opts.include_hidden = true;
  opts.read_mtime = false;
  for (auto _ : state) {
    GrepPage page;
    page.mode = mode;
    GrepBuffers buffers;
    GrepSearchSettings settings;
    auto r = visit_project_files(tree(), tree(), std::nullopt, opts, [&](WalkEntry&& e) {
      return grep_search_file(tree() + "/" + e.path, *matcher, settings, page, buffers);
    });
    benchmark::DoNotOptimize(page.counts.size() + page.files.size());
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_GrepLiteralFirstPage(benchmark::State& s) { grep(s, "shared_ptr", GrepOutputMode::FilesWithMatches); }
void BM_GrepLiteralCount(benchmark::State& s) { grep(s, "shared_ptr", GrepOutputMode::Count); }
void BM_GrepRegexFirstPage(benchmark::State& s) { grep(s, "template\\s*<\\s*class\\s+\\w+Allocator", GrepOutputMode::FilesWithMatches); }
void BM_GrepRegexCount(benchmark::State& s) { grep(s, "template\\s*<\\s*class\\s+\\w+Allocator", GrepOutputMode::Count); }

void BM_GlobHpp(benchmark::State& state) {
  WalkOptions opts;
  opts.include_hidden = true;
  opts.include_dirs = true;
  for (auto _ : state) {
    auto r = walk_project_files(tree(), tree(), std::string("**/*.hpp"), opts);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_GrepLiteralFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepLiteralCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepRegexFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepRegexCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobHpp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
