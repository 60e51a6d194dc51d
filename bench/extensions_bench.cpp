// Extension hook overhead per tool call: the pre- and post-tool-use dispatch the pipeline
// runs around every call, with no extension and with ten registered extensions (each with
// one blocking pre- and post-tool-use hook that lets the call go on), next to the run time
// of a `read` of a small file and of an empty round trip onto the runtime.
#include <benchmark/benchmark.h>

#include <memory>

#include "extensions/runner.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "tools/files/file_tools.hpp"

namespace {

using namespace quorvane;

// Overrides nothing, so the base class's default answers are what gets dispatched.
class Passing final : public extensions::HookHandler {};

// Registers a single handler object in both hook lists. The number in the id keeps the instances
// apart, from "bench-0" to "bench-9" when ten are loaded.
class Hooked final : public extensions::Extension {
 public:
  explicit Hooked(int n) : id_("bench-" + std::to_string(n)) {}
  std::string id() const override { return id_; }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override { return {}; }
  void register_into(extensions::ExtensionRegistry& registry) override {
    auto hook = std::make_shared<Passing>();
    registry.pre_tool_use_hooks.push_back({0, extensions::HookMode::Blocking, hook});
    registry.post_tool_use_hooks.push_back({0, extensions::HookMode::Blocking, hook});
  }

 private:
  std::string id_;
};

// Creates its extensions when the runner asks for them. A count of 0 gives an empty list, which is
// the case without extensions.
class Listed final : public extensions::ExtensionSource {
 public:
  explicit Listed(int count) : count_(count) {}
  support::Awaitable<extensions::LoadedExtensions> load(extensions::LoadContext) override {
    extensions::LoadedExtensions loaded;
    for (int i = 0; i < count_; ++i) loaded.extensions.push_back(std::make_shared<Hooked>(i));
    co_return loaded;
  }

 private:
  int count_;
};

// Runs the two dispatches one after the other with no tool between them, so only the hook cost is
// measured. The runner is passed as a plain pointer and must outlive the coroutine; hooks()
// ensures this by blocking until it ends.
support::Awaitable<void> around_call(extensions::ExtensionRunner* runner) {
  extensions::PreToolUseInput pre;
  pre.tool_name = "read";
  pre.tool_input = {{"path", "small.txt"}};
  auto before = co_await runner->dispatch_pre_tool_use(std::move(pre));
  benchmark::DoNotOptimize(before);
  extensions::PostToolUseInput post;
  post.tool_name = "read";
  post.result = core::ToolResult::create("hello", false);
  auto after = co_await runner->dispatch_post_tool_use(std::move(post));
  benchmark::DoNotOptimize(after);
}

void hooks(benchmark::State& state) {
  support::Runtime runtime(2);
  extensions::ExtensionRunner runner;
  auto source = std::make_shared<Listed>(static_cast<int>(state.range(0)));
  // Registration here and the shutdown after the loop are both outside the timing, and both need
  // the runtime, which is declared first and so destroyed last.
  runtime.block_on(runner.register_extensions({source}, {}));
  for (auto _ : state) runtime.block_on(around_call(&runner));
  runtime.block_on(runner.shutdown());
}

void empty_round_trip(benchmark::State& state) {
  support::Runtime runtime(2);
  // Each call makes a fresh coroutine for block_on, so what remains is the cost of creating it and
  // of the trip to the runtime and back.
  auto nothing = []() -> support::Awaitable<void> { co_return; };
  for (auto _ : state) runtime.block_on(nothing());
}

void read_small_file(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_file(dir / "small.txt", "hello\nworld\n");
  support::Runtime runtime(2);
  tools::files::ReadTool tool;
  tools::ToolContext context;
  // The tool is given a relative path, so the context has to name the directory that holds the
  // file.
  context.working_dir = dir.path().string();
  for (auto _ : state) {
    auto result = runtime.block_on(tool.execute(nlohmann::json{{"path", "small.txt"}}, context));
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace

// Real time is used because the calling thread's CPU time would miss work done on the runtime's
// threads.
BENCHMARK(hooks)->Name("BM_HookDispatchPerToolCall")->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(empty_round_trip)->Name("BM_EmptyRoundTrip")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(read_small_file)->Name("BM_ReadSmallFile")->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
