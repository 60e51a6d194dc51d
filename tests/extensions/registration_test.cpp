// Registration, reload and stop of extensions, their start contexts, id checks, data
// directories, time limits on start and configure, and configuration change notices.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "extensions/ends_alone.hpp"
#include "extensions/fakes.hpp"
#include "extensions/runner.hpp"
#include "support/async/runtime.hpp"
#include "support/home.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::extensions {
namespace {

using testing::FakeExtension;
using testing::FnHook;
using testing::ListSource;
using testing::ScopedCapture;
using C = ExtensionCapability;
using namespace std::chrono_literals;

// Runs one ExtensionRunner per test against scripted extensions and checks what it makes visible
// afterwards: failure strings, the id list, the snapshot and captured log lines. Tests load
// through the fixture's load(), which blocks until registration is finished, so the checks after
// it see a settled state. A load names the whole wanted set: loading again replaces instances with
// the same id and stops those left out. Registration callbacks push entries into the registry, and
// finding those entries in the snapshot shows that the extension was accepted.
std::function<void(ExtensionRegistry&)> with_status(std::string id) {
  // The id is captured by value because the callback runs later, at registration, when the
  // parameter is gone.
  return [id](ExtensionRegistry& r) { r.status_items.push_back({id, "text", std::nullopt, 0}); };
}

class RegistrationTest : public ::testing::Test {
 protected:
  // Returns the failure texts in the runner's order. An empty result does not mean that everything
  // registered: a duplicate id is only logged, and a refused tool only gives a warning.
  std::vector<std::string> load(std::vector<std::shared_ptr<Extension>> extensions,
                                std::vector<std::string> source_failures = {}) {
    auto source = std::make_shared<ListSource>(std::move(extensions), std::move(source_failures));
    // The "/core" given here comes back as `context_dir` in each start context.
    return runtime_.block_on(runner_->register_extensions({source}, LoadContext{"/core", nullptr}));
  }

  // Member order matters. `env_` reads the path of `home_` while it is built, and destruction runs
  // backwards: the runner goes before the runtime it was driven on, and the directory goes last.
  quorvane::testing::TempDir home_;
  quorvane::testing::ScopedEnv env_{"QUORVANE_TEST_HOME", home_.path().string()};
  support::Runtime runtime_{2};
  // The 50ms is the limit that shows up in the timeout texts for both start and configure. The
  // fakes' 2s delays exceed it 40 times over, so a slow machine does not change the outcome.
  std::unique_ptr<ExtensionRunner> runner_ =
      std::make_unique<ExtensionRunner>(RunnerOptions{50ms, 100ms, 200ms});
};

// One load mixes good and bad extensions, to show that a failure in the middle does not stop the
// ones behind it: "last" comes after every failing entry and still registers.
TEST_F(RegistrationTest, FailuresAreReportedPerExtensionAndTheOthersRegister) {
  ScopedCapture logs;
  auto failing = std::make_shared<FakeExtension>("broken", std::vector<C>{}, with_status("broken"));
  failing->start_result = std::unexpected(ExtensionError::internal("no config"));
  auto slow = std::make_shared<FakeExtension>("slow", std::vector<C>{}, with_status("slow"));
  slow->start_delay = 2s;
  bool duplicate_registered = false;
  // Has the same id as the first entry but its own callback, so the flag shows whether the skipped
  // instance was ever asked to register.
  auto duplicate = std::make_shared<FakeExtension>("first", std::vector<C>{},
                                                   [&](ExtensionRegistry&) { duplicate_registered = true; });
  // Ids are trimmed at both ends before they are checked: " bad/id " is reported as bad/id, and "
  // quorvane.memory\t" registers as quorvane.memory. The space inside "a b" is not trimmed, so
  // that id is refused.
  auto failures = load({std::make_shared<FakeExtension>("first", std::vector<C>{}, with_status("first")), failing,
                        slow, duplicate, std::make_shared<FakeExtension>(" bad/id ", std::vector<C>{}),
                        std::make_shared<FakeExtension>("a b", std::vector<C>{}),
                        std::make_shared<FakeExtension>("  quorvane.memory\t", std::vector<C>{}),
                        std::make_shared<FakeExtension>("last", std::vector<C>{}, with_status("last"))},
                       {"extension x: manifest unreadable"});

  // The source's own failures come first, then one text per failed extension in load order. The
  // duplicate is absent because skipping it is not a failure.
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "extension x: manifest unreadable",
                          "failed to start extension broken: extension error: no config",
                          "failed to start extension slow: Hook timed out after 50ms",
                          "failed to start extension bad/id: extension error: invalid extension id: Path traversal "
                          "attempt in ID: bad/id",
                          "failed to start extension a b: extension error: invalid extension id: Invalid characters in "
                          "ID: character ' ' not allowed in ID",
                      }));
  EXPECT_EQ(runner_->extension_ids(), (std::vector<std::string>{"first", "quorvane.memory", "last"}));
  EXPECT_FALSE(duplicate_registered);
  EXPECT_EQ(logs->count("extension already registered, skipping duplicate"), 1u);
  auto snapshot = runner_->snapshot();
  // Four extensions carry a status callback, but "broken" and "slow" failed to start, so their
  // entries must not appear.
  ASSERT_EQ(snapshot->status_items.size(), 2u);
  EXPECT_EQ(snapshot->status_items[0].id, "first");
  EXPECT_EQ(snapshot->status_items[1].id, "last");
  // An extension that registered nothing is listed but has no entry in the snapshot.
  EXPECT_FALSE(snapshot->capability_grants.contains("quorvane.memory"));
}

TEST_F(RegistrationTest, StartContextCarriesConfigEmitterAndGrantedHostHandles) {
  // Configs, sink and host handles are set before load() because the context is handed over during
  // start.
  runner_->set_extension_configs({{"full", {{"level", 3}}}});
  auto [sink, sink_rx] = support::unbounded_queue<core::EventPayload>();
  runner_->set_event_sink(sink);
  // All four handles are null, yet `full` must still get a host value: its presence in the context
  // depends on what the extension was granted, not on the handles being filled in.
  runner_->set_host_services(HostHandles{nullptr, nullptr, nullptr, nullptr});
  auto declare = [](ExtensionRegistry& r) { r.extension_events.push_back({"note", 100, 1, true}); };
  auto full = std::make_shared<FakeExtension>("full", std::vector<C>{C::EmitEvents, C::MainModel}, declare);
  // Declares the same event as `full` but holds neither EmitEvents nor MainModel, so a declaration
  // alone must not earn it an emitter.
  auto bare = std::make_shared<FakeExtension>("bare", std::vector<C>{C::WorkspaceRead}, declare);
  ASSERT_TRUE(load({full, bare}).empty());

  ASSERT_TRUE(full->started_with.has_value());
  EXPECT_EQ(*full->started_with->extension_id, "full");
  EXPECT_EQ(full->started_with->config, (nlohmann::json{{"level", 3}}));
  EXPECT_EQ(full->started_with->context_dir, std::optional<std::string>("/core"));
  ASSERT_NE(full->started_with->event_emitter, nullptr);
  EXPECT_TRUE(full->started_with->host.has_value());
  EXPECT_TRUE(full->started_with->event_emitter->emit_now("note", 1, 1).has_value());
  // try_recv does not wait, so this also requires that the event is in the queue by the time
  // emit_now returns.
  EXPECT_TRUE(sink_rx.try_recv().has_value());

  // Without a config entry an extension starts with an empty object, not null, so it can look up
  // keys without a null check.
  EXPECT_EQ(bare->started_with->config, nlohmann::json::object());
  EXPECT_EQ(bare->started_with->event_emitter, nullptr);
  EXPECT_FALSE(bare->started_with->host.has_value());
}

// The stop reason depends on the next load: an id that is loaded again stops with Reload, an id
// left out stops with Removed, and shutdown() gives ServerShutdown. Comparing whole vectors also
// proves that each instance was stopped exactly once.
TEST_F(RegistrationTest, ReloadStopsOldInstancesWithTheirReason) {
  auto trace = std::make_shared<testing::Trace>();
  auto make = [&](std::string id) {
    auto e = std::make_shared<FakeExtension>(id, std::vector<C>{}, with_status(id));
    e->trace = trace;
    return e;
  };
  auto a1 = make("a"), b1 = make("b");
  ASSERT_TRUE(load({a1, b1}).empty());
  auto a2 = make("a");
  ASSERT_TRUE(load({a2}).empty());
  EXPECT_EQ(a1->shutdowns, std::vector<ExtensionStopReason>{ExtensionStopReason::Reload});
  EXPECT_EQ(b1->shutdowns, std::vector<ExtensionStopReason>{ExtensionStopReason::Removed});
  EXPECT_EQ(runner_->extension_ids(), std::vector<std::string>{"a"});
  // The id is the same before and after, so only the pointer comparison shows that the new
  // instance took the place of `a1`.
  EXPECT_EQ(runner_->find_extension("a"), a2);
  ASSERT_EQ(runner_->snapshot()->status_items.size(), 1u);

  // A failed stop is reported, and the replacement still registers.
  a2->shutdown_result = std::unexpected(ExtensionError::internal("stuck"));
  auto a3 = make("a");
  // The stop error of the old instance is reported under the reload wording, although the new
  // instance did start. A caller therefore can't read a non-empty result as "not loaded".
  EXPECT_EQ(load({a3}), std::vector<std::string>{"failed to reload extension a: extension error: stuck"});
  EXPECT_EQ(runner_->find_extension("a"), a3);

  runtime_.block_on(runner_->shutdown());
  EXPECT_EQ(a3->shutdowns, std::vector<ExtensionStopReason>{ExtensionStopReason::ServerShutdown});
  EXPECT_TRUE(runner_->extension_ids().empty());
  EXPECT_TRUE(runner_->snapshot()->status_items.empty());
}

// An extension whose start looks at the runner's current tool gates.
class GateExtension : public FakeExtension {
 public:
  // The callback captures `gate` by value because the base class is built before `runner_` and the
  // callback runs long after construction. It adds one gate and one status item, so a test can see
  // which kind outlives the old instance during a reload.
  GateExtension(ExtensionRunner* runner, std::shared_ptr<FnHook> gate)
      : FakeExtension("gate", {}, [gate](ExtensionRegistry& r) {
          r.pre_tool_use_hooks.push_back({100, HookMode::Blocking, gate});
          r.status_items.push_back({"mode", "code", std::nullopt, 0});
        }),
        runner_(runner) {}
  // Counts what the snapshot holds while this instance is starting. Its own entries are not
  // registered yet, so whatever is counted belongs to the instance being replaced.
  support::Awaitable<ExtResult<void>> start(ExtensionContext context) override {
    auto snapshot = runner_->snapshot();
    gates_at_start = snapshot->pre_tool_use_hooks.size();
    status_at_start = snapshot->status_items.size();
    co_return start_result;
  }
  // 99 is a count that no test expects. If start never ran, the checks for 0 or 1 would fail
  // instead of passing on a default.
  std::size_t gates_at_start = 99;
  std::size_t status_at_start = 99;

 private:
  // Not owned: the fixture holds the runner, which must still exist whenever start is called.
  ExtensionRunner* runner_;
};

// Closes the gap in a reload during which a blocked tool could run: the gate of the old instance
// goes away only once the outcome of the new start is known.
TEST_F(RegistrationTest, ReloadKeepsTheOldToolGateUntilTheNewInstanceIsRegistered) {
  auto gate = std::make_shared<FnHook>();
  // Rejects only "write" and lets other tools continue, so a Reject further down can only come
  // from this hook.
  gate->pre = [](const PreToolUseInput& in) {
    if (in.tool_name == "write") return PreToolUseOutcome{PreToolUseOutcome::Reject{"gated", std::nullopt}};
    return PreToolUseOutcome{PreToolUseOutcome::Continue{}};
  };
  auto first = std::make_shared<GateExtension>(runner_.get(), gate);
  ASSERT_TRUE(load({first}).empty());
  EXPECT_EQ(first->gates_at_start, 0u);

  auto second = std::make_shared<GateExtension>(runner_.get(), gate);
  ASSERT_TRUE(load({second}).empty());
  // While the new instance started, the old gate was still in force (its other
  // contributions were already gone).
  EXPECT_EQ(second->gates_at_start, 1u);
  EXPECT_EQ(second->status_at_start, 0u);
  // One gate, not two: the kept gate must be dropped when the new one registers, even though both
  // entries share the same hook object.
  EXPECT_EQ(runner_->snapshot()->pre_tool_use_hooks.size(), 1u);
  PreToolUseInput write;
  write.tool_name = "write";
  auto outcome = runtime_.block_on(runner_->dispatch_pre_tool_use(write));
  EXPECT_TRUE(std::holds_alternative<PreToolUseOutcome::Reject>(outcome->value));

  // A replacement that fails to start does not leave the old gate behind.
  auto third = std::make_shared<GateExtension>(runner_.get(), gate);
  third->start_result = std::unexpected(ExtensionError::internal("no"));
  EXPECT_EQ(load({third}).size(), 1u);
  // The instance before this one had a working gate. Keeping it after the failed start would leave
  // a hook in force whose extension is no longer listed.
  EXPECT_TRUE(runner_->snapshot()->pre_tool_use_hooks.empty());
  EXPECT_TRUE(runner_->extension_ids().empty());
}

TEST_F(RegistrationTest, DataDirectoryIsCreatedForExtensionsThatAskForOne) {
  // Setting this flag during registration is how these extensions ask for a data directory.
  auto wants = [](ExtensionRegistry& r) { r.memory_extension_flag = true; };
  ASSERT_TRUE(load({std::make_shared<FakeExtension>("quorvane.memory", std::vector<C>{}, wants)}).empty());
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() / ".quorvane/extensions_data_dir/quorvane.memory"));
  EXPECT_TRUE(runner_->snapshot()->data_dir_extensions.contains("quorvane.memory"));

  // A data directory that cannot be created fails the registration.
  quorvane::testing::write_file(home_.path() / ".quorvane/extensions_data_dir/blocked", "a file");
  // The first extension is loaded a second time and its directory already exists, so this also
  // checks that an existing directory is no error.
  auto failures = load({std::make_shared<FakeExtension>("quorvane.memory", std::vector<C>{}, wants),
                        std::make_shared<FakeExtension>("blocked", std::vector<C>{}, wants)});
  ASSERT_EQ(failures.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the system and
  // varies, so it is left out of the comparison and printed on failure.
  EXPECT_EQ(failures[0].rfind("failed to start extension blocked: extension error: failed to create extension data dir: ",
                              0),
            0u)
      << failures[0];
  EXPECT_EQ(runner_->extension_ids(), std::vector<std::string>{"quorvane.memory"});
}

// Setting configs tells nobody; notify_config_changed() compares them with what each extension
// last accepted, starting from the values it was loaded with. A refused value does not count as
// accepted, so it stays pending for the next call.
TEST_F(RegistrationTest, ConfigurationChangesReachOnlyChangedExtensions) {
  runner_->set_extension_configs({{"a", {{"x", 1}, {"y", "t"}}}, {"b", {{"k", true}}}});
  auto a = std::make_shared<FakeExtension>("a", std::vector<C>{}, with_status("a"));
  auto b = std::make_shared<FakeExtension>("b", std::vector<C>{}, with_status("b"));
  auto quiet = std::make_shared<FakeExtension>("quiet", std::vector<C>{});  // no record: never told
  ASSERT_TRUE(load({a, b, quiet}).empty());

  // Same values, other key order: nothing to tell.
  runner_->set_extension_configs({{"a", nlohmann::json::parse(R"({"y":"t","x":1})")}, {"b", {{"k", true}}}});
  EXPECT_TRUE(runtime_.block_on(runner_->notify_config_changed()).empty());
  EXPECT_TRUE(a->configured.empty());

  // a changes, b's entry is removed (told an empty object), b refuses.
  b->configure_result = std::unexpected(ExtensionError::internal("bad value"));
  // `quiet` gains an entry here, so its config really changes. It still hears nothing because it
  // registered nothing.
  runner_->set_extension_configs({{"a", {{"x", 2}}}, {"quiet", {{"q", 1}}}});
  auto failures = runtime_.block_on(runner_->notify_config_changed());
  EXPECT_EQ(failures, std::vector<std::string>{"config changed handler failed for b: extension error: bad value"});
  EXPECT_EQ(a->configured, (std::vector<nlohmann::json>{{{"x", 2}}}));
  EXPECT_EQ(b->configured, (std::vector<nlohmann::json>{nlohmann::json::object()}));
  EXPECT_TRUE(quiet->configured.empty());

  // b is offered the value again; a slow configure is bounded by the hook time limit.
  b->configure_result = {};
  a->configure_delay = 2s;
  // a goes from 2 to 3 and is told again. b still has no entry, so it is offered the same empty
  // object that it refused before.
  runner_->set_extension_configs({{"a", {{"x", 3}}}});
  failures = runtime_.block_on(runner_->notify_config_changed());
  EXPECT_EQ(failures, std::vector<std::string>{"config changed handler failed for a: Hook timed out after 50ms"});
  // Two calls: the refused empty object and the retry. It also shows that the timeout of a does
  // not keep b from being told.
  EXPECT_EQ(b->configured.size(), 2u);
}

// An extension that implements only its id, capabilities and registration.
class Minimal : public Extension {
 public:
  std::string id() const override { return "minimal"; }
  std::vector<C> required_capabilities() const override { return {}; }
  void register_into(ExtensionRegistry&) override {}
};

// Calls the operations on the object itself, without a runner, so a success can only come from the
// defaults in the base class. configure must accept even a null config.
TEST_F(RegistrationTest, DefaultOperationsSucceed) {
  Minimal minimal;
  EXPECT_TRUE(runtime_.block_on(minimal.start(ExtensionContext{})).has_value());
  EXPECT_TRUE(runtime_.block_on(minimal.shutdown(ExtensionStopReason::Removed)).has_value());
  EXPECT_TRUE(runtime_.block_on(minimal.health_check()).has_value());
  EXPECT_TRUE(runtime_.block_on(minimal.configure(nullptr)).has_value());
}

// Names go in as given, including duplicates and invalid ones, since refusing them is what the
// test is about. The null second member is enough because no tool is run.
std::function<void(ExtensionRegistry&)> with_tools(std::vector<std::string> names) {
  return [names](ExtensionRegistry& r) {
    for (const auto& name : names) r.tools.push_back({core::ToolDefinition{name, "from an extension"}, nullptr});
  };
}

// Lists fixed tools at discovery.
class ListedTools : public ToolSource {
 public:
  explicit ListedTools(std::vector<std::string> names) : names_(std::move(names)) {}
  // Runs at discovery, not at registration, so these names meet the tools that extensions
  // registered directly. The context is ignored.
  support::Awaitable<std::vector<DiscoveredTool>> list_tools(ToolSourceContext) override {
    std::vector<DiscoveredTool> out;
    for (const auto& name : names_) out.push_back({core::ToolDefinition{name, "listed"}, nullptr});
    co_return out;
  }

 private:
  std::vector<std::string> names_;
};

// An extension tool never replaces a built-in tool or an earlier extension's, and a name the
// providers would refuse is refused here; each refusal is one warning naming both sides.
TEST_F(RegistrationTest, ToolsThatWouldReplaceAnotherToolOrBreakTheNameRuleAreRefused) {
  ScopedCapture logs;
  // One character over the limit of 64; `longest` sits exactly on it and must be kept.
  const std::string too_long(65, 'a');
  const std::string longest(64, 'b');
  auto first = std::make_shared<FakeExtension>(
      "first", std::vector<C>{}, with_tools({"read", "good_tool", "bad name", too_long, longest, "good_tool", "x-1"}));
  auto second = std::make_shared<FakeExtension>("second", std::vector<C>{}, [](ExtensionRegistry& r) {
    with_tools({"good_tool", "own"})(r);
    // "own" was already registered directly by the same extension, so the listed one is refused
    // too: the first tool of a name wins even within one extension.
    r.tool_providers.push_back(std::make_shared<ListedTools>(std::vector<std::string>{"shell", "own", "x-1", "fresh"}));
  });
  // A refused tool does not fail its extension, so the load reports nothing.
  EXPECT_TRUE(load({first, second}).empty());

  auto discovered = runtime_.block_on(runner_->discover_tools(ToolSourceContext{"s", "/w"}));
  std::vector<std::string> kept;
  for (const auto& tool : discovered) kept.push_back(tool.extension_id + "/" + tool.definition.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"first/good_tool", "first/" + longest, "first/x-1", "second/own",
                                            "second/fresh"}));
  const std::string rule = "a tool name is 1 to 64 letters, digits, '_' or '-'";
  // The plain literals are wrapped in std::string because a braced list in a range-for needs
  // elements of one type.
  for (const auto& message : {
           std::string("extension tool read of first refused: the built-in tool read has this name"),
           "extension tool bad name of first refused: " + rule,
           "extension tool " + too_long + " of first refused: " + rule,
           std::string("extension tool good_tool of first refused: extension first registered a tool of this name first"),
           std::string("extension tool good_tool of second refused: extension first registered a tool of this name first"),
           std::string("extension tool shell of second refused: the built-in tool shell has this name"),
           std::string("extension tool own of second refused: extension second registered a tool of this name first"),
           std::string("extension tool x-1 of second refused: extension first registered a tool of this name first"),
       }) {
    EXPECT_EQ(logs->count(message), 1u) << message;
  }
}

// An extension that can end by itself (a process), ending when `end` is cancelled.
class EndingExtension : public FakeExtension, public EndsOnItsOwn {
 public:
  using FakeExtension::FakeExtension;
  // Waits on its own copy of the token, then reads `stopped_by_host`. The flag must therefore be
  // set before the token is cancelled, and the object must outlive the wait.
  support::Awaitable<std::optional<std::string>> ended() override {
    support::CancellationToken signal = end;
    auto ending = signal.cancelled();
    co_await std::move(ending);
    co_return stopped_by_host ? std::nullopt : std::optional<std::string>("the extension process ended");
  }
  // Answers at once, without waiting for the coroutine in ended() to resume. That lets a dispatch
  // made right after the cancel already see the extension as dead.
  bool has_ended() const override { return end.is_cancelled() && !stopped_by_host; }
  support::CancellationToken end;
  bool stopped_by_host = false;
};

// An extension that ends by itself is unloaded like one that failed to load: one error line,
// one notice for the sessions, and its hooks are no longer dispatched (a dead guard would
// fail every later call), not even in the moment before the unload.
TEST_F(RegistrationTest, AnExtensionThatEndsByItselfIsUnloadedOnce) {
  ScopedCapture logs;
  // The notice runs on the runtime while the test thread polls the list, so both sides take this
  // lock.
  std::mutex noticed_mutex;
  std::vector<std::pair<std::string, std::string>> noticed;
  runner_->set_ended_notice([&](std::string id, std::string reason) -> support::Awaitable<void> {
    std::lock_guard lock(noticed_mutex);
    noticed.emplace_back(std::move(id), std::move(reason));
    co_return;
  });
  auto guard = std::make_shared<FnHook>();
  // Fails every call, as a hook would whose process is gone. As a blocking hook it makes the whole
  // dispatch fail.
  guard->provider = [](const ProviderHookInput&) -> ExtResult<ProviderHookOutcome> {
    return std::unexpected(ExtensionError::internal("peer closed"));
  };
  auto dying = std::make_shared<EndingExtension>("dying", std::vector<C>{}, [&](ExtensionRegistry& r) {
    r.provider_hooks.push_back({0, ProviderHookPhase::BeforeRequest, HookMode::Blocking, guard});
  });
  auto stopped = std::make_shared<EndingExtension>("stopped", std::vector<C>{}, with_status("stopped"));
  EXPECT_TRUE(load({dying, stopped}).empty());
  // Checked before the end is signalled: it proves that the guard is registered and really fails
  // calls, without which the later successes would mean nothing.
  EXPECT_FALSE(runtime_.block_on(runner_->dispatch_provider(ProviderHookPhase::BeforeRequest, ProviderHookInput{})));

  dying->end.cancel();
  // Whether or not the unload has run yet, the dead guard no longer fails the call.
  EXPECT_TRUE(runtime_.block_on(runner_->dispatch_provider(ProviderHookPhase::BeforeRequest, ProviderHookInput{})));
  // The unload runs in the background, so the test waits for it. The notice is awaited separately
  // because the shorter id list does not prove that the notice has been delivered.
  ASSERT_TRUE(quorvane::testing::eventually([&] { return runner_->extension_ids().size() == 1; }, 20s));
  ASSERT_TRUE(quorvane::testing::eventually([&] {
    std::lock_guard lock(noticed_mutex);
    return !noticed.empty();
  }, 20s));
  EXPECT_EQ(runner_->extension_ids(), (std::vector<std::string>{"stopped"}));
  // The extension is still shut down after it has ended, exactly once, with the reason used for
  // one dropped from a load.
  EXPECT_EQ(dying->shutdowns, (std::vector<ExtensionStopReason>{ExtensionStopReason::Removed}));
  EXPECT_TRUE(runtime_.block_on(runner_->dispatch_provider(ProviderHookPhase::BeforeRequest, ProviderHookInput{})));
  EXPECT_EQ(logs->count("Extension error"), 1u);
  EXPECT_EQ(logs->field("Extension error", "error"), "the extension process ended");
  {
    std::lock_guard lock(noticed_mutex);
    EXPECT_EQ(noticed, (std::vector<std::pair<std::string, std::string>>{{"dying", "the extension process ended"}}));
  }

  // One the host stops itself is not reported.
  stopped->stopped_by_host = true;
  runtime_.block_on(runner_->shutdown());
  // The end arrives after the stop, as with a process that exits because it was told to. The
  // counts below must stay at one.
  stopped->end.cancel();
  EXPECT_EQ(logs->count("Extension error"), 1u);
  {
    std::lock_guard lock(noticed_mutex);
    EXPECT_EQ(noticed.size(), 1u);
  }
  EXPECT_EQ(stopped->shutdowns, (std::vector<ExtensionStopReason>{ExtensionStopReason::ServerShutdown}));
}

}  // namespace
}  // namespace quorvane::extensions
