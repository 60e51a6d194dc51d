// The memory extension's costs, through the extension interface as the host calls it, in a
// temporary home:
//   - `memory_save` of a new memory into a project store of 1,000 and 10,000 records (the
//     similarity scan over every record, then MEMORY.md and the index rewritten), and of a
//     near-duplicate that the scan refuses (no write); the store is put back after each save.
//   - `memory_list` with a query that only the context files answer: 100 files of 5 KB.
//   - what memory adds to each model request, for stores of 0, 1,000 and 10,000 records:
//     the prompt hook for a session whose block is cached, the prompt hook for a new session
//     (the user store's preference lines, cached by modification time), and the before-request
//     hook that injects the staged recall (nothing staged, the usual case). Without memory
//     these hooks do not run at all, so their time is the whole difference; BM_HookCallFloor
//     is an empty coroutine call for comparison.
//   - the turn-end recall that stages the next request's project memories (a search of the
//     whole store, once per turn, off the request path), for the same store sizes.
//   - the extraction transcript of a stored session of 5,000 messages: opening the session
//     and building the transcript, and building it from messages in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/event.hpp"
#include "ext/memory/index.hpp"
#include "ext/memory/memory.hpp"
#include "ext/memory/pipeline.hpp"
#include "ext/memory/store.hpp"
#include "extensions/extension.hpp"
#include "storage/file_session_repository.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;
namespace mem = quorvane::ext::memory;
using nlohmann::json;

support::Runtime& runtime() {
  static support::Runtime rt(2);
  return rt;
}

// The home every benchmark shares; QUORVANE_TEST_HOME points at it (set in main).
quorvane::testing::TempDir& home() {
  static quorvane::testing::TempDir dir;
  return dir;
}

// A word of its own for every number: no two generated memories share it.
std::string word(std::uint64_t n) {
  std::string out;
  n = n * 2654435761u + 12345;
  for (int i = 0; i < 7; ++i) {
    out.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  }
  return out;
}

// A memory of four words of its own and three shared ones: any two are far apart.
std::string memory_text(std::uint64_t i) {
  return fmt::format("{} uses {} for {} and {}", word(4 * i), word(4 * i + 1), word(4 * i + 2), word(4 * i + 3));
}

// The memory extension over its own project directory, registered, with a project store
// seeded with `records` manual memories (index and MEMORY.md).
struct MemoryBench {
  quorvane::testing::TempDir project;
  std::shared_ptr<extensions::Extension> extension = mem::create_memory_extension();
  extensions::ExtensionRegistry registry;
  fs::path store;

  explicit MemoryBench(std::size_t records) {
    extension->register_into(registry);
    (void)list(std::nullopt);  // creates both stores
    store = mem::project_store_dir(working_dir());
    mem::MemoryIndexFile index;
    index.version = 1;
    std::string markdown = "# Memory\n\n## Project Context\n\n## Decisions\n\n## General\n";
    for (std::size_t i = 0; i < records; ++i) {
      mem::MemoryRecord r;
      r.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      r.content = memory_text(i);
      r.category = "general";
      r.source = "manual";
      r.created_at = "2026-01-01T00:00:00.000000000+00:00";
      index.records.push_back(std::move(r));
      markdown += "- " + memory_text(i) + "\n";
    }
    (void)mem::save_memory_index(store, index);
    (void)mem::write_file_atomic(store / "MEMORY.md", markdown);
  }

  std::string working_dir() const { return project.path().string(); }

  extensions::ToolHandler& tool(std::string_view name) {
    for (auto& t : registry.tools)
      if (t.definition.name == name) return *t.handler;
    throw std::runtime_error("no tool " + std::string(name));
  }

  core::ToolResult call(std::string_view name, json arguments) {
    extensions::ToolCallContext context;
    context.session_id = "bench";
    auto result = runtime().block_on(tool(name).call(std::string(name), std::move(arguments), working_dir(), context));
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  core::ToolResult list(std::optional<std::string> query) {
    json arguments = json::object();
    if (query) arguments["query"] = *query;
    return call("memory_list", std::move(arguments));
  }

  extensions::HookContext context(std::string session_id) const {
    extensions::HookContext c;
    c.session_id = std::move(session_id);
    c.working_dir = working_dir();
    return c;
  }

  // Copies of the store's files, to put back after a benchmark changed them.
  std::vector<std::pair<fs::path, std::string>> snapshot() const {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& name : {"MEMORY.md", "memory_index.json", "entities_index.json"}) {
      fs::path path = store / name;
      if (fs::exists(path)) files.emplace_back(path, quorvane::testing::read_file(path));
    }
    return files;
  }
  static void restore(const std::vector<std::pair<fs::path, std::string>>& files) {
    for (const auto& [path, text] : files) (void)mem::write_file_atomic(path, text);
  }
};

void BM_MemorySaveNew(benchmark::State& state) {
  MemoryBench bench(static_cast<std::size_t>(state.range(0)));
  auto saved = bench.snapshot();
  std::uint64_t n = 1'000'000;
  for (auto _ : state) {
    auto result = bench.call("memory_save", json{{"content", memory_text(n++)}});
    state.PauseTiming();
    if (result.content != "Memory saved.") state.SkipWithError(result.content.c_str());
    MemoryBench::restore(saved);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemorySaveNew)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemorySaveSimilar(benchmark::State& state) {
  MemoryBench bench(static_cast<std::size_t>(state.range(0)));
  // The last record with one word changed: found only at the end of the scan.
  std::uint64_t last = static_cast<std::uint64_t>(state.range(0)) - 1;
  std::string near = fmt::format("{} uses {} for {} and {}", word(4 * last), word(4 * last + 1), word(4 * last + 2),
                                 "something");
  for (auto _ : state) {
    auto result = bench.call("memory_save", json{{"content", near}});
    if (!result.content.starts_with("Similar memories exist:")) state.SkipWithError(result.content.c_str());
  }
}
BENCHMARK(BM_MemorySaveSimilar)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryListSearchContexts(benchmark::State& state) {
  MemoryBench bench(100);
  std::mt19937 random(7);
  fs::create_directories(bench.store / "contexts");
  for (int f = 0; f < 100; ++f) {
    std::string text = fmt::format("# Session {}\n\n## Summary\n", f);
    while (text.size() < 5 * 1024) {
      text += word(random() % 5000) + " ";
      if (random() % 12 == 0) text += "\n";
    }
    if (f % 10 == 0) text += "\nThe deploy script lives in scripts/release.sh.\n";
    quorvane::testing::write_file(bench.store / "contexts" / fmt::format("session-{}.md", f), text);
  }
  double entries = 0;
  for (auto _ : state) {
    auto result = bench.list(std::string("release.sh deploy"));
    entries = std::atof(result.content.c_str());  // "N entries:\n..."
  }
  state.counters["entries"] = entries;
}
BENCHMARK(BM_MemoryListSearchContexts)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each of these runs its hook 100 times in one coroutine, as a session runs them one after
// another, so that handing work to the runtime is not counted; `per_call` is one call.
constexpr int kCallsPerIteration = 100;

void report_per_call(benchmark::State& state) {
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCallsPerIteration,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor: a coroutine call that does nothing.
support::Awaitable<int> nothing() { co_return 0; }
support::Awaitable<int> call_nothing() {
  int sum = 0;
  for (int i = 0; i < kCallsPerIteration; ++i) sum += co_await nothing();
  co_return sum;
}
void BM_HookCallFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runtime().block_on(call_nothing()));
  report_per_call(state);
}
BENCHMARK(BM_HookCallFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

support::Awaitable<std::size_t> build_prompts(extensions::HookHandler& hook, extensions::HookContext context,
                                              bool new_sessions, std::uint64_t& session) {
  std::size_t bytes = 0;
  for (int i = 0; i < kCallsPerIteration; ++i) {
    extensions::PromptBuildInput input;
    input.context = context;
    if (new_sessions) input.context.session_id = fmt::format("session-{}", session++);
    auto out = co_await hook.call_prompt_build(std::move(input));
    if (out) bytes += out->additional_instructions.at(0).size();
  }
  co_return bytes;
}

void BM_PromptBlockCachedSession(benchmark::State& state) {
  MemoryBench bench(static_cast<std::size_t>(state.range(0)));
  auto& hook = *bench.registry.prompt_build_hooks.at(0).handler;
  std::uint64_t session = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(runtime().block_on(build_prompts(hook, bench.context("bench"), false, session)));
  report_per_call(state);
}
BENCHMARK(BM_PromptBlockCachedSession)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PromptBlockNewSession(benchmark::State& state) {
  MemoryBench bench(static_cast<std::size_t>(state.range(0)));
  auto& hook = *bench.registry.prompt_build_hooks.at(0).handler;
  std::uint64_t session = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(runtime().block_on(build_prompts(hook, bench.context("bench"), true, session)));
  report_per_call(state);
}
BENCHMARK(BM_PromptBlockNewSession)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

support::Awaitable<int> before_requests(extensions::HookHandler& hook, extensions::HookContext context) {
  int continued = 0;
  for (int i = 0; i < kCallsPerIteration; ++i) {
    extensions::ProviderHookInput input;
    input.context = context;
    auto out = co_await hook.call_provider(extensions::ProviderHookPhase::BeforeRequest, std::move(input));
    if (out) ++continued;
  }
  co_return continued;
}

void BM_RecallInjectBeforeRequest(benchmark::State& state) {
  MemoryBench bench(static_cast<std::size_t>(state.range(0)));
  auto& hook = *bench.registry.provider_hooks.at(0).handler;
  for (auto _ : state) benchmark::DoNotOptimize(runtime().block_on(before_requests(hook, bench.context("bench"))));
  report_per_call(state);
}
BENCHMARK(BM_RecallInjectBeforeRequest)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TurnEndRecall(benchmark::State& state) {
  MemoryBench bench(static_cast<std::size_t>(state.range(0)));
  extensions::HookHandler* hook = nullptr;
  for (auto& h : bench.registry.lifecycle_hooks)
    if (h.event == extensions::HookEvent::TurnEnd) hook = h.handler.get();
  std::uint64_t last = state.range(0) > 0 ? static_cast<std::uint64_t>(state.range(0)) - 1 : 0;
  for (auto _ : state) {
    auto context = bench.context("bench");
    context.turn_input = fmt::format("how does {} work with {}?", word(4 * last), word(4 * last + 1));
    context.turn_output = "It is configured in the project settings.";
    auto out = runtime().block_on(hook->call_lifecycle(extensions::HookEvent::TurnEnd, std::move(context)));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TurnEndRecall)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A stored session of 5,000 messages: user questions and assistant answers of a few hundred bytes.
struct LongSession {
  quorvane::testing::TempDir dir;
  fs::path root = dir / "projects";
  std::shared_ptr<storage::FileSessionRepository> open() const {
    return std::make_shared<storage::FileSessionRepository>(root, 4096);
  }
  LongSession() {
    namespace pl = core::payload;
    auto repo = open();
    (void)repo->create_session_now("long", "/w", "m", std::nullopt, std::nullopt, std::nullopt);
    for (int i = 0; i < 2500; ++i) {
      (void)repo->append_event_now(core::Event::create(
          "long", "turn", pl::UserMessage{"", fmt::format("question {}: how does {} relate to {}?", i, word(i), word(i + 1)), {}}));
      std::string answer;
      while (answer.size() < 300) answer += word(answer.size() + i) + " ";
      (void)repo->append_event_now(core::Event::create("long", "turn", pl::AssistantMessageCompleted{"m", answer, std::nullopt}));
    }
  }
};

LongSession& long_session() {
  static LongSession session;
  return session;
}

void BM_TranscriptOfStoredSession5000(benchmark::State& state) {
  auto& session = long_session();
  for (auto _ : state) {
    auto repo = session.open();
    auto model = repo->load_read_model_now("long");
    if (!model || model->messages.size() != 5000) {
      state.SkipWithError("the session did not load 5,000 messages");
      return;
    }
    auto transcript = mem::session_transcript(model->messages);
    benchmark::DoNotOptimize(transcript);
  }
}
BENCHMARK(BM_TranscriptOfStoredSession5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TranscriptOfMessages5000(benchmark::State& state) {
  auto model = long_session().open()->load_read_model_now("long");
  for (auto _ : state) {
    auto transcript = mem::session_transcript(model->messages);
    benchmark::DoNotOptimize(transcript);
  }
}
BENCHMARK(BM_TranscriptOfMessages5000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QUORVANE_TEST_HOME", home().path().c_str(), 1);
  ::setenv("QUORVANE_LOG", "off", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
