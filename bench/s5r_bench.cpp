// External extension processes, with the Python test extension: round trips of a no-op tool
// call host -> extension process -> host over the pipes (the whole handler path: envelope,
// invoke lock, peer, the process's answer, the result mapping), and the start-up of one
// extension (spawn, handshake, shutdown) against starting the same program directly and
// reading its first frame.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json/nlohmann.hpp"
#include "extensions/host_router.hpp"
#include "extensions/s5r/adapter.hpp"
#include "extensions/s5r/loader.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"
#include "tools/process/child_process.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

std::string python() {
  std::error_code ec;
  return fs::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

fs::path script() { return fs::path(testing::data_dir()) / "extensions" / "s5r_test_extension.py"; }

// A home with the test extension installed.
struct Home {
  testing::TempDir dir;
  Home() {
    fs::path ext = dir.path() / ".quorvane" / "extensions" / "pyext";
    fs::create_directories(ext);
    nlohmann::json manifest = {{"protocol", {{"s5r", "1.0"}}}, {"command", {python(), script().string()}}};
    std::ofstream(ext / "extension.json") << manifest.dump();
  }
  extensions::s5r::LoaderOptions options() const {
    extensions::s5r::LoaderOptions o;
    o.home = dir.path();
    return o;
  }
};

extensions::LoadedExtensions load(support::Runtime& runtime, const Home& home) {
  extensions::s5r::S5rExtensionSource source({}, std::make_shared<extensions::HostRouter>(), home.options());
  return runtime.block_on(source.load(extensions::LoadContext{}));
}

support::Awaitable<void> noop_calls(std::shared_ptr<extensions::ToolHandler> handler, int count) {
  for (int i = 0; i < count; ++i) {
    extensions::ToolCallContext context;
    context.session_id = "bench";
    auto calling = handler->call("noop", nlohmann::json::object(), "/tmp", std::move(context));
    auto answer = co_await std::move(calling);
    if (!answer || answer->content != "noop done") std::abort();
  }
}

void BM_ToolCallRoundTrip(benchmark::State& state) {
  support::Runtime runtime(2);
  Home home;
  auto loaded = load(runtime, home);
  if (loaded.extensions.size() != 1) {
    state.SkipWithError("extension did not load");
    return;
  }
  auto extension = std::static_pointer_cast<extensions::s5r::S5rExtension>(loaded.extensions[0]);
  auto handler = std::make_shared<extensions::s5r::S5rToolHandler>(extension->id(), extension->session());
  constexpr int kBatch = 200;
  for (auto _ : state) runtime.block_on(noop_calls(handler, kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
  runtime.block_on(extension->shutdown(extensions::ExtensionStopReason::ServerShutdown));
}
BENCHMARK(BM_ToolCallRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// Load (spawn + handshake) and shutdown of one extension.
void BM_ExtensionStartup(benchmark::State& state) {
  support::Runtime runtime(2);
  Home home;
  for (auto _ : state) {
    auto loaded = load(runtime, home);
    if (loaded.extensions.size() != 1) std::abort();
    runtime.block_on(loaded.extensions[0]->shutdown(extensions::ExtensionStopReason::ServerShutdown));
  }
}
BENCHMARK(BM_ExtensionStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same program started directly: spawn, read its first frame header, kill and reap.
void BM_DirectStartup(benchmark::State& state) {
  for (auto _ : state) {
    tools::process::SpawnOptions options;
    options.program = python();
    options.args = {script().string()};
    options.pipe_stdin = true;
    auto child = tools::process::ChildProcess::spawn(options);
    if (!child) std::abort();
    auto out = (*child)->take_stdout();
    char byte = 0;
    while (::read(out.get(), &byte, 1) == 1 && byte != '\n') {
    }
    (*child)->terminate(std::chrono::milliseconds(2000));
  }
}
BENCHMARK(BM_DirectStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
