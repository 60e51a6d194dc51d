// Start-up resolution with its fallbacks and warnings, the last-known-good snapshot (the
// user's own document only), and API-key commands with their time-out and output cap.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "storage/config/key_command.hpp"
#include "storage/config/startup.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::storage::config {
namespace {
using core::config::ApprovalMode;
using core::config::PreparedConfig;
using quorvane::testing::read_file;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_server::bootstrap::config_resolve";
const std::string kW3 =
    "Loaded last-known-good config snapshot as fallback. Fix your config via Settings or POST /api/config/active-selection.";
const std::string kW5 =
    "No last-known-good snapshot found. Using built-in defaults. Fix your config via Settings or POST "
    "/api/config/active-selection.";

// Keeps the messages of the start-up target in the order they were logged and drops other records.
// EXPECT_EQ is used because the fatal ASSERT forms return void and would not compile in a function
// that returns a value.
std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.target == kTarget) {
      EXPECT_EQ(r.level, log::Level::warn);
      out.push_back(r.message);
    }
  }
  return out;
}

// Sets the user's document alone; the other fields keep their defaults, and a test that needs
// approval_override sets it afterwards.
PreparedConfig prepared_from(const Config& user) {
  PreparedConfig p;
  p.user = user;
  return p;
}

// The default document names DEEPSEEK_API_KEY, which is unset here, so it does not resolve. The
// start still succeeds on built-in defaults and creates config.json, but writes no snapshot, since
// a snapshot must stand for a document that did resolve.
TEST(StartupConfig, FirstStartWithoutKeyFallsBackToBuiltinAndWritesNoSnapshot) {
  TempDir home;
  ScopedEnv test_home("QUORVANE_TEST_HOME", home.path().string());
  ScopedEnv no_key("DEEPSEEK_API_KEY", std::nullopt);
  log::ScopedCapture capture;
  support::Runtime rt(2);
  auto store = FileConfigStore::for_home(home.path());
  auto started = rt.block_on(load_startup_config(store, {home / "project", ApprovalMode::yolo, std::nullopt}));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->source, ConfigSource::builtin_fallback);
  // The whole runtime is compared, so the expectation starts from the built-in defaults and
  // changes just the two fields that this start adds: the approval mode and the names of the
  // secret variables.
  auto expected = core::config::default_runtime_config();
  expected.approval_mode = ApprovalMode::yolo;  // the command line's choice holds on the fallback too
  expected.secret_env_vars = {"ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                              "OPENAI_API_KEY"};
  EXPECT_EQ(started->runtime, expected);
  // Order matters: first the reason the document failed, then which fallback was taken.
  EXPECT_EQ(warnings(capture.sink()),
            (std::vector<std::string>{"Config resolution failed: Missing environment variable: DEEPSEEK_API_KEY", kW5}));
  EXPECT_TRUE(fs::exists(home / ".quorvane" / "config.json"));
  EXPECT_FALSE(fs::exists(home / ".quorvane" / ".last-known-good.json"));
}

TEST(StartupConfig, GoodResolveSavesTheUsersDocumentNotThisStartsChoices) {
  TempDir home;
  ScopedEnv key("DEEPSEEK_API_KEY", "sk-test");
  log::ScopedCapture capture;
  support::Runtime rt(2);
  auto store = FileConfigStore::for_home(home.path());
  // A project-level overlay that picks another model. It must take effect in the runtime, yet must
  // not leak into the snapshot or into the user's config.json.
  write_file(home / "project" / ".quorvane" / "config.json", R"({"activeModel":"deepseek-v4-pro"})");
  auto started = rt.block_on(load_startup_config(store, {home / "project", ApprovalMode::yolo, std::nullopt}));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->source, ConfigSource::document);
  EXPECT_EQ(started->runtime.main.model_id, "deepseek-v4-pro");
  EXPECT_EQ(started->runtime.approval_mode, ApprovalMode::yolo);
  EXPECT_TRUE(warnings(capture.sink()).empty());
  auto snapshot = home / ".quorvane" / ".last-known-good.json";
  struct stat st{};
  ASSERT_EQ(::stat(snapshot.c_str(), &st), 0);
  // The snapshot must be readable and writable by its owner alone; the mask drops the file type
  // bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The snapshot and config.json hold the user's own document: no overlay, no --yolo.
  EXPECT_EQ(read_file(snapshot), Config::create_default().to_json_pretty());
  EXPECT_EQ(read_file(home / ".quorvane" / "config.json"), Config::create_default().to_json_pretty());
  EXPECT_EQ(started->prepared.user, Config::create_default());

  // A start with the same document leaves the snapshot alone; a changed one, or a snapshot
  // that is no longer private, is written again.
  auto mtime = [&] {
    struct stat now{};
    ::stat(snapshot.c_str(), &now);
    // Whole seconds are enough, because the file is set back to second 1000 of the epoch and a
    // rewrite would stamp it with the present time.
    return now.st_mtim.tv_sec;
  };
  // A fatal failure inside the lambda returns from the lambda only; the test body goes on and is
  // still marked as failed.
  auto start = [&] { ASSERT_TRUE(rt.block_on(load_startup_config(store, {home / "project", ApprovalMode::yolo, std::nullopt}))); };
  // utimensat takes the access time first and the modification time second; both are set to the
  // same old value.
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, snapshot.c_str(), old_times, 0), 0);
  start();
  EXPECT_EQ(mtime(), 1000);
  ::chmod(snapshot.c_str(), 0644);
  start();
  // The contents have not changed, so the rewrite here comes from the 0644 mode alone, and it must
  // restore 0600.
  EXPECT_NE(mtime(), 1000);
  ASSERT_EQ(::stat(snapshot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Now the user's own document selects the model that so far came from the overlay, so the
  // snapshot has to follow it.
  auto changed = Config::create_default();
  changed.active_model = "deepseek-v4-pro";
  write_file(home / ".quorvane" / "config.json", changed.to_json_pretty());
  start();
  EXPECT_EQ(read_file(snapshot), changed.to_json_pretty());
}

// The document fails in the same way each time, on a model its profile does not have, while the
// state of the snapshot varies. The expected lists show that one warning tells of the document and
// one of the snapshot.
TEST(StartupConfig, FallbackSequences) {
  struct Case {
    std::string name;
    std::optional<std::string> snapshot;  // text of .last-known-good.json
    std::vector<std::string> expected;
    ConfigSource source;
  };
  ScopedEnv key("DEEPSEEK_API_KEY", "sk-test");
  ScopedEnv gone("QV_GONE_KEY", std::nullopt);
  Config good = Config::create_default();
  Config gone_key = good;
  // Makes a snapshot that parses but cannot be resolved, because the variable is held unset above.
  // This takes a different path from the unparsable text tried after the loop.
  gone_key.profiles[0].api_key = "env:QV_GONE_KEY";
  const std::string model_error = "Config resolution failed: Model not found in profile 'deepseek': nope";
  const std::vector<Case> cases = {
      {"snapshot resolves", good.to_json_pretty(), {model_error, kW3}, ConfigSource::last_known_good},
      {"snapshot invalid too",
       gone_key.to_json_pretty(),
       {model_error, "Last-known-good snapshot also invalid: Missing environment variable: QV_GONE_KEY"},
       ConfigSource::builtin_fallback},
      {"no snapshot", std::nullopt, {model_error, kW5}, ConfigSource::builtin_fallback},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // No config.json is created at this path: the document is passed in already prepared, and the
    // snapshot is looked up in the same directory.
    auto path = dir / "config.json";
    if (c.snapshot) write_file(dir / ".last-known-good.json", *c.snapshot);
    Config broken = good;
    broken.active_model = "nope";
    log::ScopedCapture capture;
    auto out = resolve_with_fallbacks(path, prepared_from(broken), key_command_runner());
    EXPECT_EQ(warnings(capture.sink()), c.expected) << c.name;
    EXPECT_EQ(out.source, c.source) << c.name;
    // The snapshot is compared byte for byte, since a failed start must not overwrite the last
    // document that worked.
    if (c.snapshot) { EXPECT_EQ(read_file(dir / ".last-known-good.json"), *c.snapshot) << "never rewritten"; }
  }
  // A snapshot edited into invalid JSON: W6 with the parse report.
  TempDir dir;
  write_file(dir / ".last-known-good.json", "{,");
  Config broken = good;
  broken.active_model = "nope";
  log::ScopedCapture capture;
  auto out = resolve_with_fallbacks(dir / "config.json", prepared_from(broken), key_command_runner());
  auto w = warnings(capture.sink());
  ASSERT_EQ(w.size(), 2u);
  // Just the start of the message is compared, as the rest holds details of the file and the parse
  // error.
  EXPECT_TRUE(w[1].starts_with("Failed to load last-known-good snapshot: Invalid config: 配置文件 ")) << w[1];
  EXPECT_EQ(out.source, ConfigSource::builtin_fallback);
}

TEST(StartupConfig, SnapshotThatCannotBeWrittenCostsOneWarning) {
  ScopedEnv key("DEEPSEEK_API_KEY", "sk-test");
  TempDir dir;
  // A non-empty directory takes the snapshot's name, so no file can be written there or renamed
  // over it. The document itself resolves, so the failed save must cost a warning and not the
  // configuration.
  fs::create_directories(dir / ".last-known-good.json" / "occupied");
  log::ScopedCapture capture;
  auto out = resolve_with_fallbacks(dir / "config.json", prepared_from(Config::create_default()), key_command_runner());
  EXPECT_EQ(out.source, ConfigSource::document);
  auto w = warnings(capture.sink());
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("Failed to save last-known-good config snapshot: IO error: ")) << w[0];
}

// Each outcome is folded into one string, with "!" in front of an error, so a table can hold both.
// The cases show that white space is trimmed at both ends but inner line breaks stay, that a
// command killed by a signal has no exit code, and that 100000 bytes go over the cap of 65536.
TEST(KeyCommand, OutcomesAndLimits) {
  struct Case {
    std::string command;
    std::string result;  // the key, or "!" + error text
  };
  const std::vector<Case> cases = {
      {"printf '  sk-abc \\n'", "sk-abc"},
      {"printf 'a\\nb\\n'", "a\nb"},
      {"echo boom >&2; exit 1", "!API key command failed: exit_code=Some(1) stderr=boom"},
      {"", "!API key command failed: command returned empty stdout"},
      {"kill -9 $$", "!API key command failed: exit_code=None stderr="},
      {"head -c 100000 /dev/zero | tr '\\0' x", "!API key command failed: command output exceeded 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto r = run_key_command(c.command);
    EXPECT_EQ(r ? *r : "!" + r.error().to_string(), c.result) << c.command;
  }
  auto missing = run_key_command("no-such-program-qv");
  ASSERT_FALSE(missing);
  // 127 is the shell's status for a command it cannot find. The stderr text differs between
  // shells, so the check stops before it.
  EXPECT_TRUE(missing.error().to_string().starts_with("API key command failed: exit_code=Some(127) stderr="));
  auto start = std::chrono::steady_clock::now();
  auto slow = run_key_command("sleep 5", {.timeout = std::chrono::milliseconds(200)});
  // Well under the five seconds of the sleep, which proves the call did not wait for the command
  // to end, with slack over the 200 ms for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "API key command failed: command timed out after 0.2s");
}

TEST(KeyCommand, ResolutionRunsCommandsOffTheWorkersWhenAllowed) {
  support::Runtime rt(1);
  PreparedConfig p;
  // The leading "!" in apiKey marks the rest as a shell command whose output becomes the key, and
  // the runtime flag in the same document permits it.
  p.user = *Config::from_json(R"({"activeProfile":"c","activeModel":"m","runtime":{"allowApiKeyShellCommand":true},
    "profiles":[{"name":"c","providerKind":"openai","baseUrl":"u","apiKey":"!printf sk-cmd","models":[{"id":"m"}]}]})");
  auto r = rt.block_on(resolve_prepared(p));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->main.api_key, "sk-cmd");
  // Clears the optional flag instead of setting it to false: a document that says nothing about
  // key commands must refuse them.
  p.user.runtime.allow_api_key_shell_command.reset();
  EXPECT_EQ(rt.block_on(resolve_prepared(p)).error().to_string(),
            "API key shell command is disabled by runtime config");
}

TEST(StartupConfig, CommandLineApprovalModeHoldsOnEveryFallback) {
  ScopedEnv key("DEEPSEEK_API_KEY", "sk-test");
  struct Case {
    std::optional<std::string> snapshot_mode;  // nullopt: no snapshot at all
    std::optional<ApprovalMode> override_mode;
    ApprovalMode expected;
    ConfigSource source;
  };
  // The override is tried against the opposite snapshot mode in both directions, so a rule such as
  // "the stricter mode wins" would fail one of the rows. With no override the snapshot's own mode
  // stands.
  const std::vector<Case> cases = {
      {"manual", ApprovalMode::yolo, ApprovalMode::yolo, ConfigSource::last_known_good},
      {"yolo", ApprovalMode::manual, ApprovalMode::manual, ConfigSource::last_known_good},
      {"yolo", std::nullopt, ApprovalMode::yolo, ConfigSource::last_known_good},
      {std::nullopt, ApprovalMode::yolo, ApprovalMode::yolo, ConfigSource::builtin_fallback},
      {std::nullopt, ApprovalMode::manual, ApprovalMode::manual, ConfigSource::builtin_fallback},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.snapshot_mode) {
      Config snapshot = Config::create_default();
      // The document stores the mode as text, while the override and the resolved runtime use the
      // enum.
      snapshot.runtime.approval_mode = *c.snapshot_mode;
      write_file(dir / ".last-known-good.json", snapshot.to_json_pretty());
    }
    PreparedConfig prepared = prepared_from(Config::create_default());
    prepared.user.active_model = "nope";  // does not resolve: start-up falls back
    prepared.approval_override = c.override_mode;
    log::ScopedCapture capture;
    auto out = resolve_with_fallbacks(dir / "config.json", prepared, key_command_runner());
    EXPECT_EQ(out.source, c.source);
    EXPECT_EQ(out.runtime.approval_mode, c.expected) << c.snapshot_mode.value_or("no snapshot");
  }
}

// The runtime comes from the snapshot or the defaults, neither of which mentions QV_ROUTER_KEY.
// Its name must still be listed as secret, because the user's document refers to it even though
// that document did not resolve.
TEST(StartupConfig, SecretVariablesOfTheDocumentAreKnownWhateverStartUpFallsBackTo) {
  ScopedEnv key("DEEPSEEK_API_KEY", "sk-test");
  TempDir dir;
  write_file(dir / ".last-known-good.json", Config::create_default().to_json_pretty());
  // The order of the two rounds matters: they share one directory, and the second removes the
  // snapshot that the first one needs.
  for (bool with_snapshot : {true, false}) {
    if (!with_snapshot) fs::remove(dir / ".last-known-good.json");
    PreparedConfig prepared = prepared_from(Config::create_default());
    // The reference sits in the second profile and the variable is not set by the test; being
    // named in the document is enough to be listed.
    prepared.user.profiles[1].api_key = "env:QV_ROUTER_KEY";
    prepared.user.active_model = "nope";
    log::ScopedCapture capture;
    auto out = resolve_with_fallbacks(dir / "config.json", prepared, key_command_runner());
    EXPECT_EQ(out.source, with_snapshot ? ConfigSource::last_known_good : ConfigSource::builtin_fallback);
    const auto& names = out.runtime.secret_env_vars;
    EXPECT_NE(std::find(names.begin(), names.end(), "QV_ROUTER_KEY"), names.end()) << with_snapshot;
    EXPECT_NE(std::find(names.begin(), names.end(), "DEEPSEEK_API_KEY"), names.end()) << with_snapshot;
  }
}

}  // namespace
}  // namespace quorvane::storage::config
