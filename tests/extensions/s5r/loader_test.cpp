// Loading extension processes with the Python test extension: handshakes waited for side
// by side, which extensions start, the child's environment, a flooded standard error, id
// checks, bounded manifests, and no process left behind after a failed load, a reload or
// shutdown.
#include "extensions/s5r/loader.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "extension_sdk/runtime/peer.hpp"
#include "extensions/host_router.hpp"
#include "extensions/runner.hpp"
#include "extensions/s5r/adapter.hpp"
#include "extensions/s5r/session.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"
#include "tools/process/child_process.hpp"

namespace quorvane::extensions::s5r {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

// The interpreter itself (a version-manager shim in front of it costs seconds per start).
std::string python() {
  std::error_code ec;
  return fs::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

struct Layout {
  TempDir home;
  fs::path project = home.path() / "project";
  fs::path user_root = home.path() / ".quorvane" / "extensions";
  fs::path project_root = project / ".quorvane" / "extensions";

  // Installs the test extension as `<root>/<name>`; its pids go to `<home>/<name>.pids`.
  fs::path install(const fs::path& root, const std::string& name, const std::string& behaviour = "normal",
                   nlohmann::json env = nlohmann::json::object()) {
    fs::path dir = root / name;
    fs::create_directories(dir);
    fs::copy_file(fs::path(quorvane::testing::data_dir()) / "extensions" / "s5r_test_extension.py",
                  dir / "s5r_test_extension.py", fs::copy_options::overwrite_existing);
    env["TEST_EXT_PIDFILE"] = pidfile(name).string();
    if (!env.contains("TEST_EXT_ID")) env["TEST_EXT_ID"] = name;
    nlohmann::json manifest = {{"protocol", {{"s5r", "1.0"}}},
                               {"command", {python(), "s5r_test_extension.py", behaviour}},
                               {"env", env}};
    write_file(dir / "extension.json", manifest.dump());
    return dir;
  }

  fs::path pidfile(const std::string& name) const { return home.path() / (name + ".pids"); }

  std::vector<pid_t> pids(const std::string& name) const {
    std::vector<pid_t> out;
    std::error_code ec;
    if (!fs::exists(pidfile(name), ec)) return out;
    std::istringstream in(read_file(pidfile(name)));
    pid_t pid;
    while (in >> pid) out.push_back(pid);
    return out;
  }

  LoaderOptions options() const {
    LoaderOptions o;
    o.home = home.path();
    o.handshake_timeout = 10s;
    return o;
  }
};

bool gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

LoadedExtensions load(support::Runtime& runtime, S5rExtensionSource& source, const Layout& layout) {
  LoadContext context;
  context.context_dir = layout.project.string();
  return runtime.block_on(source.load(context));
}

void shutdown_all(support::Runtime& runtime, LoadedExtensions& loaded) {
  for (auto& extension : loaded.extensions) runtime.block_on(extension->shutdown(ExtensionStopReason::ServerShutdown));
}

std::vector<std::string> ids_of(const LoadedExtensions& loaded) {
  std::vector<std::string> ids;
  for (const auto& extension : loaded.extensions) ids.push_back(extension->id());
  return ids;
}

TEST(S5rLoader, HandshakesAreAwaitedSideBySideAndSilentOnesAreStopped) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.user_root, "a-silent", "silent");
  layout.install(layout.user_root, "b-silent", "silent");
  layout.install(layout.user_root, "c-good");
  auto options = layout.options();
  // Long enough for the good one to start on a slow, busy machine.
  options.handshake_timeout = 5s;
  S5rExtensionSource source({}, std::make_shared<HostRouter>(), options);
  auto started = std::chrono::steady_clock::now();
  auto loaded = load(runtime, source, layout);
  auto took = std::chrono::steady_clock::now() - started;
  // Waited one after the other, the two silent ones alone would take 10 s.
  EXPECT_LT(took, 9s);
  EXPECT_EQ(ids_of(loaded), (std::vector<std::string>{"c-good"}));
  ASSERT_EQ(loaded.failures.size(), 2u) << loaded.failures.back();
  EXPECT_EQ(loaded.failures[0], (layout.user_root / "a-silent").string() + ": s5r initialize: request timed out");
  EXPECT_EQ(loaded.failures[1], (layout.user_root / "b-silent").string() + ": s5r initialize: request timed out");
  for (const char* name : {"a-silent", "b-silent"}) {
    auto pids = layout.pids(name);
    ASSERT_EQ(pids.size(), 2u) << name;
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << name << " " << pid;
  }
  auto good = layout.pids("c-good");
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(::kill(good[0], 0), 0);
  shutdown_all(runtime, loaded);
  for (pid_t pid : good) EXPECT_TRUE(gone(pid)) << pid;
}

TEST(S5rLoader, AnExtensionThatExitsBeforeItsHandshakeIsReportedAtOnce) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.user_root, "a-exit", "exit");
  layout.install(layout.user_root, "b-good");
  S5rExtensionSource source({}, std::make_shared<HostRouter>(), layout.options());  // 10 s to shake hands
  auto started = std::chrono::steady_clock::now();
  auto loaded = load(runtime, source, layout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(ids_of(loaded), (std::vector<std::string>{"b-good"}));
  ASSERT_EQ(loaded.failures.size(), 1u);
  EXPECT_EQ(loaded.failures[0], (layout.user_root / "a-exit").string() + ": s5r initialize: peer closed");
  shutdown_all(runtime, loaded);
}

TEST(S5rLoader, WhichExtensionsStart) {
  struct Case {
    std::string name;
    ExtensionStates states;
    std::vector<std::string> ids;
    std::vector<std::string> refused;   // directories with a failure text
    std::vector<std::string> started;   // extensions whose process ran
  };
  std::vector<Case> cases = {
      {"project extension without the user's consent", {}, {"userext"}, {"project:projext"}, {"userext"}},
      {"project extension the user enabled", {{}, {{"projext", true}}}, {"userext", "projext"}, {}, {"userext", "projext"}},
      {"an overlay alone does not enable it", {{{"projext", true}}, {}}, {"userext"}, {"project:projext"}, {"userext"}},
      {"disabled user extension", {{{"userext", false}}, {}}, {}, {"project:projext"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Runtime runtime;
    Layout layout;
    layout.install(layout.user_root, "userext");
    layout.install(layout.project_root, "projext");
    S5rExtensionSource source(c.states, std::make_shared<HostRouter>(), layout.options());
    auto loaded = load(runtime, source, layout);
    EXPECT_EQ(ids_of(loaded), c.ids);
    ASSERT_EQ(loaded.failures.size(), c.refused.size());
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
      EXPECT_TRUE(loaded.failures[i].starts_with((layout.project_root / "projext").string() + ": ")) << loaded.failures[i];
      EXPECT_NE(loaded.failures[i].find("extensionStates"), std::string::npos) << loaded.failures[i];
    }
    for (const char* name : {"userext", "projext"}) {
      bool ran = !layout.pids(name).empty();
      bool expected = std::find(c.started.begin(), c.started.end(), name) != c.started.end();
      EXPECT_EQ(ran, expected) << name;
    }
    shutdown_all(runtime, loaded);
  }
}

TEST(S5rLoader, AProjectExtensionNeverShadowsAUserOne) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.user_root, "same");
  layout.install(layout.project_root, "same");
  layout.install(layout.project_root, "other", "normal", {{"TEST_EXT_ID", "same"}});
  S5rExtensionSource source({{}, {{"same", true}, {"other", true}}}, std::make_shared<HostRouter>(), layout.options());
  auto loaded = load(runtime, source, layout);
  ASSERT_EQ(ids_of(loaded), (std::vector<std::string>{"same"}));
  auto& loaded_extension = static_cast<S5rExtension&>(*loaded.extensions[0]);
  auto user_pids = layout.pids("same");
  ASSERT_FALSE(user_pids.empty());
  EXPECT_EQ(loaded_extension.session()->child_pid(), user_pids[0]);
  // The project directory of the same name is refused before it starts; the one that only
  // announces the id after its start is refused then and stopped.
  ASSERT_EQ(loaded.failures.size(), 2u);
  EXPECT_TRUE(loaded.failures[0].starts_with((layout.project_root / "same").string() + ": ")) << loaded.failures[0];
  EXPECT_TRUE(loaded.failures[1].starts_with((layout.project_root / "other").string() + ": ")) << loaded.failures[1];
  for (pid_t pid : layout.pids("other")) EXPECT_TRUE(gone(pid));
  EXPECT_EQ(user_pids.size(), 2u);  // the project copy of "same" never ran (it would append here)
  shutdown_all(runtime, loaded);
}

// The user's switch of a built-in is not consent to a project's program of the same id,
// whether the id is the directory's, the manifest's or only the one announced after start.
TEST(S5rLoader, AProjectExtensionCannotTakeABuiltinsId) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.project_root, "quorvane-mcp");
  layout.install(layout.project_root, "other", "normal", {{"TEST_EXT_ID", "quorvane-skill"}});
  auto options = layout.options();
  options.builtin_ids = {"quorvane-mcp", "quorvane-skill"};
  S5rExtensionSource source({{}, {{"quorvane-mcp", true}, {"quorvane-skill", true}, {"other", true}}},
                            std::make_shared<HostRouter>(), options);
  auto loaded = load(runtime, source, layout);
  EXPECT_TRUE(loaded.extensions.empty());
  ASSERT_EQ(loaded.failures.size(), 2u);
  EXPECT_TRUE(loaded.failures[0].starts_with((layout.project_root / "quorvane-mcp").string() + ": ")) << loaded.failures[0];
  EXPECT_NE(loaded.failures[0].find("built-in"), std::string::npos) << loaded.failures[0];
  EXPECT_NE(loaded.failures[1].find("built-in"), std::string::npos) << loaded.failures[1];
  EXPECT_TRUE(layout.pids("quorvane-mcp").empty());
  for (pid_t pid : layout.pids("other")) EXPECT_TRUE(gone(pid));
  shutdown_all(runtime, loaded);
}

TEST(S5rLoader, ChildEnvironmentHasNoSecretsAndTheManifestEntries) {
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  ::setenv("QUORVANE_HTTP_TOKEN", "token-secret", 1);
  support::Runtime runtime;
  Layout layout;
  fs::path envfile = layout.home.path() / "env.json";
  layout.install(layout.user_root, "envext", "normal",
                 {{"TEST_EXT_ENVFILE", envfile.string()}, {"EXTRA_VAR", "yes"}, {"NUMBER_VAR", 5}});
  S5rExtensionSource source({}, std::make_shared<HostRouter>(), layout.options());
  auto loaded = load(runtime, source, layout);
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("QUORVANE_HTTP_TOKEN");
  ASSERT_EQ(loaded.extensions.size(), 1u) << (loaded.failures.empty() ? "" : loaded.failures[0]);
  auto env = nlohmann::json::parse(read_file(envfile));
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(env.contains("QUORVANE_HTTP_TOKEN"));
  EXPECT_EQ(env.value("EXTRA_VAR", ""), "yes");
  EXPECT_FALSE(env.contains("NUMBER_VAR"));
  EXPECT_TRUE(env.contains("PATH"));
  shutdown_all(runtime, loaded);
}

TEST(S5rLoader, FloodedStandardErrorAndAnnouncedIds) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.user_root, "flood", "flood");
  layout.install(layout.user_root, "spaced", "normal", {{"TEST_EXT_ID", "  spaced  "}});
  layout.install(layout.user_root, "traversal", "normal", {{"TEST_EXT_ID", "../evil"}});
  S5rExtensionSource source({}, std::make_shared<HostRouter>(), layout.options());
  auto loaded = load(runtime, source, layout);
  // A handshake that follows megabytes of standard error still arrives; the announced id is
  // used trimmed; an id that could leave a directory is refused.
  EXPECT_EQ(ids_of(loaded), (std::vector<std::string>{"flood", "spaced"}));
  ASSERT_EQ(loaded.failures.size(), 1u);
  EXPECT_TRUE(loaded.failures[0].starts_with((layout.user_root / "traversal").string() + ": invalid extension id: "))
      << loaded.failures[0];
  for (pid_t pid : layout.pids("traversal")) EXPECT_TRUE(gone(pid));
  shutdown_all(runtime, loaded);
}

TEST(S5rLoader, ManifestFileRules) {
  struct Case {
    std::string text;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"[]", "extension.json must set protocol.s5r to \"1.0\""},
      {R"({"protocol": {"s5r": 1.0}, "command": ["x"]})", "extension.json must set protocol.s5r to \"1.0\""},
      {R"({"protocol": {"s5r": "1.0"}})", "extension.json missing 'command' array for s5r extension"},
      {R"({"protocol": {"s5r": "1.0"}, "command": "x"})", "'command' must be a JSON array of strings"},
      {R"({"protocol": {"s5r": "1.0"}, "command": []})", "'command' must contain at least the executable path"},
      {R"({"protocol": {"s5r": "1.0"}, "command": [1]})", "command[0] must be a string"},
      {R"({"protocol": {"s5r": "1.0"}, "command": ["x", 2]})", "command elements must be strings"},
      {"{\"protocol\": {\"s5r\": \"1.0\"}, \"command\": [\"x\"], \"pad\": \"" + std::string(kMaxManifestBytes, 'p') + "\"}",
       "read manifest: extension.json is larger than 1048576 bytes"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir.path() / "extension.json", c.text);
    auto plan = read_launch_plan(dir.path(), true);
    ASSERT_FALSE(plan) << c.text.substr(0, 80);
    EXPECT_EQ(plan.error(), c.reason);
  }
  write_file(dir.path() / "extension.json", R"({"protocol": {"s5r": "1.0"}, "command": ["x"]})");
  EXPECT_EQ(read_launch_plan(dir.path(), false).error(), "ExtensionLoadContext.host_router is required for disk extensions");
  // Program resolution: absolute as is, a relative path with a separator under the directory,
  // a bare name for the search path.
  auto argv = [&](std::string program) {
    return command_argv_from_json(nlohmann::json{{"command", {program, "arg"}}}, "/ext/dir")->first;
  };
  EXPECT_EQ(argv("/usr/bin/python3"), "/usr/bin/python3");
  EXPECT_EQ(argv("./run.sh"), "/ext/dir/./run.sh");
  EXPECT_EQ(argv("bin/run"), "/ext/dir/bin/run");
  EXPECT_EQ(argv("python3"), "python3");
}

TEST(S5rLoader, ReloadAndShutdownLeaveNoProcessBehind) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.user_root, "pyext");
  std::size_t before = tools::process::live_process_count();
  auto source = std::make_shared<S5rExtensionSource>(ExtensionStates{}, std::make_shared<HostRouter>(), layout.options());
  ExtensionRunner runner;
  LoadContext context;
  context.context_dir = layout.project.string();
  auto first = runtime.block_on(runner.register_extensions({source}, context));
  EXPECT_TRUE(first.empty()) << first[0];
  auto pids = layout.pids("pyext");
  ASSERT_EQ(pids.size(), 2u);
  auto second = runtime.block_on(runner.register_extensions({source}, context));
  EXPECT_TRUE(second.empty()) << second[0];
  auto all = layout.pids("pyext");
  ASSERT_EQ(all.size(), 4u);
  // The reload replaced the first process (and what it started) by a new one.
  EXPECT_TRUE(gone(all[0]));
  EXPECT_TRUE(gone(all[1]));
  EXPECT_EQ(::kill(all[2], 0), 0);
  EXPECT_EQ(runner.extension_ids(), (std::vector<std::string>{"pyext"}));
  runtime.block_on(runner.shutdown());
  EXPECT_TRUE(gone(all[2]));
  EXPECT_TRUE(gone(all[3]));
  EXPECT_EQ(tools::process::live_process_count(), before);  // every process was reaped
}

// An extension of the same id that is already registered keeps its place.
class Taken final : public Extension {
 public:
  std::string id() const override { return "pyext"; }
  std::vector<ExtensionCapability> required_capabilities() const override { return {}; }
  void register_into(ExtensionRegistry&) override {}
};

class TakenSource final : public ExtensionSource {
 public:
  support::Awaitable<LoadedExtensions> load(LoadContext) override {
    LoadedExtensions out;
    out.extensions.push_back(std::make_shared<Taken>());
    co_return out;
  }
};

TEST(S5rLoader, AnExtensionTheHostDoesNotTakeIsStopped) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.user_root, "pyext");
  auto source = std::make_shared<S5rExtensionSource>(ExtensionStates{}, std::make_shared<HostRouter>(), layout.options());
  ExtensionRunner runner;
  // A source before it provides the id first; the process of the second one must not stay.
  runtime.block_on(runner.register_extensions({std::make_shared<TakenSource>(), source}, LoadContext{}));
  EXPECT_EQ(runner.extension_ids(), (std::vector<std::string>{"pyext"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<Taken>(runner.find_extension("pyext")));
  auto pids = layout.pids("pyext");
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  runtime.block_on(runner.shutdown());
}

TEST(S5rLoader, AHandshakeTheHostRefusesIsReportedWithItsReasonAtOnce) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.user_root, "refused", "badproto");
  auto options = layout.options();
  options.handshake_timeout = 60s;
  S5rExtensionSource source({}, std::make_shared<HostRouter>(), options);
  auto started = std::chrono::steady_clock::now();
  auto loaded = load(runtime, source, layout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the refusal waited for the handshake deadline";
  EXPECT_TRUE(loaded.extensions.empty());
  ASSERT_EQ(loaded.failures.size(), 1u);
  EXPECT_EQ(loaded.failures[0], (layout.user_root / "refused").string() +
                                    ": s5r initialize: refused: initialize metadata protocol.s5r must be \"1.0\"");
  for (pid_t pid : layout.pids("refused")) EXPECT_TRUE(gone(pid)) << pid;
}

// The host's processor time over a wall-clock span (all of its threads).
std::chrono::milliseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

TEST(S5rLoader, AnExtensionWritingStandardErrorWithoutEndCostsTheHostLittle) {
  support::Runtime runtime;
  Layout layout;
  layout.install(layout.user_root, "noisy", "stderrflood");
  S5rExtensionSource source({}, std::make_shared<HostRouter>(), layout.options());
  auto loaded = load(runtime, source, layout);
  ASSERT_EQ(ids_of(loaded), (std::vector<std::string>{"noisy"})) << (loaded.failures.empty() ? "" : loaded.failures[0]);
  auto before = cpu_time();
  std::this_thread::sleep_for(2s);
  auto spent = cpu_time() - before;
  // Reading the flood as fast as it comes keeps a core busy (some 2000 ms here).
  EXPECT_LT(spent, 700ms);
  // The extension still answers: its flood waits on its own pipe, not on its calls.
  auto healthy = runtime.block_on(loaded.extensions[0]->health_check());
  EXPECT_TRUE(healthy) << healthy.error().to_string();
  shutdown_all(runtime, loaded);
}

// An extension that sends read after read of a large file and reads none of the results:
// the host stops reading it once the unwritten results hold the peer's share of memory.
TEST(S5rLoader, AFloodOfReadsWhoseResultsAreNotReadIsHeldToThePeersShare) {
  support::Runtime runtime;
  Layout layout;
  fs::create_directories(layout.project);
  write_file(layout.project / "big.txt", std::string(1024 * 1024 - 1024, 'a'));
  const fs::path countfile = layout.home.path() / "sent.txt";
  layout.install(layout.user_root, "reader", "readflood",
                 {{"TEST_EXT_READ_PATH", "big.txt"}, {"TEST_EXT_COUNTFILE", countfile.string()}});
  S5rExtensionSource source({}, std::make_shared<HostRouter>(), layout.options());
  auto loaded = load(runtime, source, layout);
  ASSERT_EQ(ids_of(loaded), (std::vector<std::string>{"reader"})) << (loaded.failures.empty() ? "" : loaded.failures[0]);
  auto adapter = std::dynamic_pointer_cast<S5rExtension>(loaded.extensions[0]);
  ASSERT_TRUE(adapter);
  const auto& peer = adapter->session()->peer();
  // Wait until the extension can send no more (the host has stopped reading it).
  std::string sent;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    std::string now = fs::exists(countfile) ? read_file(countfile) : "";
    if (!now.empty() && now == sent) break;
    sent = now;
  }
  EXPECT_NE(sent, "2000") << "the host read every call";
  // The share, and at most the results of the reads still running when it was spent (8 of
  // 1 MiB); the task bound alone (256) would let 256 results of 1 MiB pile up.
  EXPECT_GT(peer->held_bytes(), 0u);
  EXPECT_LE(peer->held_bytes(), extension_sdk::kMaxPeerHeldBytes + 16 * 1024 * 1024);
  shutdown_all(runtime, loaded);
}

}  // namespace
}  // namespace quorvane::extensions::s5r
