// What the built-in session extensions add to each agent step, and what their catalogues
// cost to build: the mode extension's transition injector (one read of the mode state per
// model request) and tool gate (one read per tool call), the todo reminder (two reads and
// one durable write per model request), each called through the extension interface as the
// host calls it; and the first and the cached discovery of skills and agents for a working
// directory 30 directories deep whose ancestors hold 1,000 skill files and 1,000 agent files.
//
// With the extensions off these costs are zero; compare them with the time of one step with
// a small tool call (quorvane_bench_session).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ext/agent_tools/agent_tools.hpp"
#include "ext/mode/mode.hpp"
#include "ext/skill/skill.hpp"
#include "ext/todo/todo.hpp"
#include "extensions/extension.hpp"
#include "extensions/state_file.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

constexpr int kDepth = 30;
constexpr int kFiles = 1000;

struct Registered {
  std::shared_ptr<extensions::Extension> extension;
  extensions::ExtensionRegistry registry;
  explicit Registered(std::shared_ptr<extensions::Extension> e) : extension(std::move(e)) {
    extension->register_into(registry);
  }
};

support::Runtime& runtime() {
  static support::Runtime rt(2);
  return rt;
}

extensions::HookContext context_in(const fs::path& store) {
  extensions::HookContext c;
  c.session_id = "bench";
  c.working_dir = store.string();
  c.session_store_dir = store.string();
  return c;
}

void BM_ModeInjectorPerRequest(benchmark::State& state) {
  testing::TempDir store;
  Registered mode(ext::mode::create_mode_extension());
  auto hook = mode.registry.provider_hooks.at(0).handler;
  for (auto _ : state) {
    extensions::ProviderHookInput input;
    input.context = context_in(store.path());
    auto outcome = runtime().block_on(hook->call_provider(extensions::ProviderHookPhase::BeforeRequest, std::move(input)));
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ModeInjectorPerRequest)->Unit(benchmark::kMicrosecond);

void BM_ModeGatePerToolCall(benchmark::State& state) {
  testing::TempDir store;
  Registered mode(ext::mode::create_mode_extension());
  auto gate = mode.registry.pre_tool_use_hooks.at(0).handler;
  for (auto _ : state) {
    extensions::PreToolUseInput input;
    input.context = context_in(store.path());
    input.tool_name = "read";
    auto outcome = runtime().block_on(gate->call_pre_tool_use(std::move(input)));
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ModeGatePerToolCall)->Unit(benchmark::kMicrosecond);

void BM_TodoReminderPerRequest(benchmark::State& state) {
  testing::TempDir store;
  Registered todo(ext::todo::create_todo_extension());
  auto hook = todo.registry.provider_hooks.at(0).handler;
  testing::write_file(ext::todo::todo_dir(store.path()) / "progress.json",
                      R"({"schemaVersion":1,"items":[{"content":"A","activeForm":"a","status":"pending"}],"updatedAt":"t"})");
  for (auto _ : state) {
    extensions::ProviderHookInput input;
    input.context = context_in(store.path());
    auto outcome = runtime().block_on(hook->call_provider(extensions::ProviderHookPhase::BeforeRequest, std::move(input)));
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_TodoReminderPerRequest)->Unit(benchmark::kMicrosecond);

// One save of a state file by durability: 0 flushes the temporary sibling before the rename
// (the reminder state, saved before every request), 1 also flushes the directory after it
// (the other state files).
void BM_StateFileSave(benchmark::State& state) {
  namespace sf = extensions::state_file;
  testing::TempDir store;
  const auto durability = state.range(0) == 0 ? sf::Durability::File : sf::Durability::FileAndDirectory;
  const fs::path file = store.path() / ".reminder-state.json";
  for (auto _ : state) {
    auto saved = sf::save_text(file, "{\n  \"assistantCyclesSinceTodoWrite\": 1,\n  \"assistantCyclesSinceReminder\": 1\n}",
                               durability);
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_StateFileSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A working directory kDepth levels deep; each ancestor holds its share of the files.
struct DeepTree {
  testing::TempDir root;
  testing::TempDir home;
  fs::path working_dir;
  DeepTree() {
    fs::path dir = root.path();
    std::vector<fs::path> levels;
    for (int i = 0; i < kDepth; ++i) {
      dir /= "d" + std::to_string(i);
      levels.push_back(dir);
    }
    fs::create_directories(dir);
    working_dir = dir;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path& level = levels[static_cast<std::size_t>(i % kDepth)];
      std::string name = "s" + std::to_string(i);
      testing::write_file(level / ".quorvane/skills" / name / "SKILL.md",
                          "---\ndescription: Skill " + name + "\n---\nDo " + name + ".\n");
      testing::write_file(level / ".quorvane/agents" / (name + ".md"),
                          "---\ndescription: Agent " + name + "\n---\nYou are " + name + ".\n");
    }
  }
};

DeepTree& tree() {
  static DeepTree t;
  return t;
}

void BM_SkillDiscoveryFirst(benchmark::State& state) {
  for (auto _ : state) {
    auto skills = ext::skill::discover_skills(tree().working_dir.string(), tree().home.path());
    benchmark::DoNotOptimize(skills);
  }
}
BENCHMARK(BM_SkillDiscoveryFirst)->Unit(benchmark::kMillisecond);

void BM_SkillDiscoveryCached(benchmark::State& state) {
  testing::ScopedEnv home("QUORVANE_TEST_HOME", tree().home.path().string());
  ext::skill::SkillCatalogCache cache;
  (void)ext::skill::load_skill_catalog(cache, tree().working_dir.string());
  for (auto _ : state) {
    auto skills = ext::skill::load_skill_catalog(cache, tree().working_dir.string());
    benchmark::DoNotOptimize(skills);
  }
}
BENCHMARK(BM_SkillDiscoveryCached)->Unit(benchmark::kMicrosecond);

void BM_AgentDiscoveryFirst(benchmark::State& state) {
  for (auto _ : state) {
    auto agents = ext::agent_tools::build_agent_catalog(tree().working_dir.string(), tree().home.path());
    benchmark::DoNotOptimize(agents);
  }
}
BENCHMARK(BM_AgentDiscoveryFirst)->Unit(benchmark::kMillisecond);

void BM_AgentDiscoveryCached(benchmark::State& state) {
  testing::ScopedEnv home("QUORVANE_TEST_HOME", tree().home.path().string());
  ext::agent_tools::AgentCatalogCache cache;
  (void)ext::agent_tools::load_agent_catalog(cache, tree().working_dir.string());
  for (auto _ : state) {
    auto agents = ext::agent_tools::load_agent_catalog(cache, tree().working_dir.string());
    benchmark::DoNotOptimize(agents);
  }
}
BENCHMARK(BM_AgentDiscoveryCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
