// Server assembly end to end in a temporary home: configuration, extensions, a turn against
// the scripted model server, and the extension stop of shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "ai/live_config/live_config.hpp"
#include "extensions/fakes.hpp"
#include "extensions/runner.hpp"
#include "log/log.hpp"
#include "server/bootstrap.hpp"
#include "server/child_session.hpp"
#include "server/session_operations.hpp"
#include "storage/config/config_store.hpp"
#include "server/session_manager.hpp"
#include "server/turn_scheduler.hpp"
#include "support/async.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::server {
namespace {

using quorvane::testing::ScopedEnv;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::TempDir;
namespace scripted = quorvane::testing::scripted;

// A source that yields `extension` on every load.
std::shared_ptr<extensions::ExtensionSource> one_extension(std::shared_ptr<extensions::Extension> extension) {
  // The outer braces build a one-element vector, which the fake source then holds. Because the
  // source hands out this same object on every load, a test that needs a fresh extension per load
  // has to bring its own source, as the reload test does.
  return std::make_shared<extensions::testing::ListSource>(std::vector<std::shared_ptr<extensions::Extension>>{
      std::move(extension)});
}

// Parent directories are made first, since opening an output stream creates the file but not its
// folders. The default open mode truncates, so writing to an existing path replaces the text: the
// unreadable-configuration test uses this to overwrite what Home wrote. The temporary stream is
// destroyed at the end of its statement, which flushes and closes the file before the function
// returns.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A home whose configuration talks to `server`.
struct Home {
  // Member order matters here: `env` and `project` both read `dir` in their initializers, so `dir`
  // must stay declared first. Destruction runs in reverse, so the environment override goes away
  // before the directory it points to.
  TempDir dir;
  ScopedEnv env{"QUORVANE_TEST_HOME", dir.path().string()};
  std::filesystem::path project = dir / "project";

  // `runtime` is spliced unquoted into the configuration, so it must be a complete JSON value such
  // as `{"approvalMode":"manual"}`. The default `{}` leaves the approval mode unset, which lets
  // the fallback show. The server must already exist, because its base URL is written into the
  // file here.
  explicit Home(const ScriptedModelServer& server, const std::string& runtime = "{}") {
    std::filesystem::create_directories(project);
    // Two models are configured while `m1` is the active one, so a request that names `m2` can
    // only come from an explicit choice of model.
    write_file(dir / ".quorvane" / "config.json",
               R"({"activeProfile":"p","activeModel":"m1","runtime":)" + runtime +
                   R"(,"profiles":[{"name":"p","providerKind":"openai","baseUrl":")" + server.base_url() +
                   R"(/v1/","apiKey":"k","models":[{"id":"m1"},{"id":"m2"}]}]})");
  }
};

// Options of a core in `home` that approves every call and loads only `sources`.
BootstrapOptions yolo_options(const Home& home, std::vector<std::shared_ptr<extensions::ExtensionSource>> sources) {
  BootstrapOptions options;
  options.working_dir = home.project;
  // This is only a fallback: a mode set in the configuration would win over it. Home's default
  // runtime section sets none, so here it takes effect.
  options.approval_fallback = core::config::ApprovalMode::yolo;
  options.extension_sources = std::move(sources);
  return options;
}

// Counts records of exactly this level whose message begins with `prefix`. A short prefix
// therefore counts a whole family of messages and a longer one picks out a single case, and
// callers use both forms.
std::size_t count(const log::CaptureSink& sink, log::Level level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) {
    if (r.level == level && r.message.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(ServerAssembly, StartsInATemporaryHomeAndRunsATurnAgainstTheModelServer) {
  ScriptedModelServer server;
  server.enqueue(scripted::openai_chat({.text = "Hello from the model", .finish_reason = "stop"}));
  Home home(server);
  // A broken external extension is reported once and start-up goes on.
  write_file(home.dir / ".quorvane" / "extensions" / "broken" / "extension.json", "{not json");
  // Declared after the server and the home, and before the core, so that on leaving the test the
  // core is destroyed first, then the runtime with its threads, and only then the directory and
  // server they use.
  support::Runtime runtime(4);
  // Capturing has to begin before build_server, because the load error for the broken extension is
  // logged during start-up.
  log::ScopedCapture capture;

  // `extension_sources` stays unset here, unlike in the tests that pass a list of their own. That
  // is what makes start-up look into the home's extension directory and meet the broken manifest.
  BootstrapOptions options;
  options.working_dir = home.project;
  options.approval_fallback = core::config::ApprovalMode::yolo;
  auto core = runtime.block_on(build_server(options));
  ASSERT_TRUE(core) << core.error().to_string();
  EXPECT_EQ(core->working_dir, home.project);
  EXPECT_EQ(core->live_config->current_config()->approval_mode, core::config::ApprovalMode::yolo);
  EXPECT_EQ(core->session_manager->cleanup_hook_count(), 3u);
  ASSERT_TRUE(core->config_store);
  EXPECT_EQ(core->config_store->path(), home.dir / ".quorvane" / "config.json");
  // The fixture never creates this directory, so finding it shows that the assembly made it.
  EXPECT_TRUE(std::filesystem::is_directory(home.dir / ".quorvane" / "projects"));
  // The two counts work as a pair: this one proves there was a single load error in all, the next
  // that it names the broken directory and the manifest parse step.
  EXPECT_EQ(count(capture.sink(), log::Level::warn, "Extension load error: "), 1u);
  const std::string broken = (home.dir / ".quorvane" / "extensions" / "broken").string();
  EXPECT_EQ(count(capture.sink(), log::Level::warn, "Extension load error: " + broken + ": parse manifest: "), 1u);
  EXPECT_FALSE(core->shutdown.is_cancelled());

  auto created = runtime.block_on(core->session_manager->create_session(home.project.string()));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string id = created->first->id();
  // The result carries both a handle and a turn id. Only the handle is moved into the wait below,
  // so `turn->turn_id` can still be read afterwards.
  auto turn = runtime.block_on(core->scheduler->start_turn_if_idle(id, "Say hello", {}));
  ASSERT_TRUE(turn) << turn.error().to_string();
  auto ended = runtime.block_on(session::TurnHandle::wait(std::move(turn->handle)));
  // There are two layers of failure: the wait itself may yield nothing, and a turn that did end
  // may hold an error. Each must be checked before the next dereference.
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->result) << ended->result.error().to_string();
  EXPECT_EQ(ended->result->assistant_text, "Hello from the model");
  // A text answer with finish reason `stop` ends the turn after one round, so the server sees a
  // single request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("Say hello"), std::string::npos);

  auto events = runtime.block_on(core->repository->load_events(id));
  ASSERT_TRUE(events);
  std::vector<std::string> kinds;
  for (const auto& e : *events) kinds.emplace_back(core::payload_tag(e.payload));
  EXPECT_EQ(kinds.front(), "session_started");
  EXPECT_EQ(kinds.back(), "turn_completed");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "user_message"), kinds.end());
  // A test that waits for its turn by itself also tells the scheduler that the turn is over, by
  // passing its id here. The reload test does the same between its two turns, before it starts the
  // next one on the same session.
  runtime.block_on(core->scheduler->submit_next_queued(id, turn->turn_id));

  runtime.block_on(shutdown(*core));
  EXPECT_EQ(count(capture.sink(), log::Level::warn, "extension shutdown error"), 0u);
}

TEST(ServerAssembly, ApprovalModeFollowsTheFrontEndsChoiceAndFallback) {
  ScriptedModelServer server;
  struct Case {
    std::string runtime;
    std::optional<core::config::ApprovalMode> fallback;
    std::optional<core::config::ApprovalMode> choice;
    core::config::ApprovalMode expected;
  };
  // The order of precedence is choice, then configuration, then fallback, then manual. The third
  // row sets manual in the file against a yolo fallback and expects manual; the fourth sets yolo
  // in the file against a choice of manual and again expects manual, because the choice outranks
  // the file.
  const std::vector<Case> cases = {
      // server and acp leave an unset mode to resolution (manual).
      {"{}", std::nullopt, std::nullopt, core::config::ApprovalMode::manual},
      {"{}", core::config::ApprovalMode::yolo, std::nullopt, core::config::ApprovalMode::yolo},
      {R"({"approvalMode":"manual"})", core::config::ApprovalMode::yolo, std::nullopt, core::config::ApprovalMode::manual},
      {R"({"approvalMode":"yolo"})", core::config::ApprovalMode::yolo, core::config::ApprovalMode::manual, core::config::ApprovalMode::manual},
      {R"({"approvalMode":"manual"})", core::config::ApprovalMode::yolo, core::config::ApprovalMode::yolo, core::config::ApprovalMode::yolo},
  };
  for (const auto& c : cases) {
    // Each case gets its own home within the loop body, so the directory and environment override
    // of one case are gone before the next one writes its configuration.
    Home home(server, c.runtime);
    support::Runtime runtime(2);
    BootstrapOptions options;
    options.working_dir = home.project;
    options.approval_fallback = c.fallback;
    options.approval_choice = c.choice;
    // An empty list is not the same as leaving the option unset: it supplies no extension source
    // at all, which keeps these cases to the approval mode.
    options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{};
    auto core = runtime.block_on(build_server(options));
    ASSERT_TRUE(core) << core.error().to_string();
    EXPECT_EQ(core->live_config->current_config()->approval_mode, c.expected) << c.runtime;
  }
}

TEST(ServerAssembly, AConfigurationThatCannotBeReadEndsStartUp) {
  ScriptedModelServer server;
  Home home(server);
  // Home has just written a valid file at this path. Replacing its text keeps the environment
  // override and the project directory in place, so the syntax is the only thing wrong.
  write_file(home.dir / ".quorvane" / "config.json", "{ this is not json");
  support::Runtime runtime(2);
  BootstrapOptions options;
  options.working_dir = home.project;
  auto core = runtime.block_on(build_server(options));
  ASSERT_FALSE(core);
  // The prefix tells a configuration failure from any other start-up error, which a bare check for
  // failure would not.
  EXPECT_TRUE(core.error().to_string().starts_with("Config: ")) << core.error().to_string();
}

TEST(ServerAssembly, AChildAskingForAnotherConfiguredModelRunsOnThatModel) {
  ScriptedModelServer server;
  server.enqueue(scripted::openai_chat({.text = "child answer", .finish_reason = "stop"}));
  Home home(server);
  support::Runtime runtime(4);
  BootstrapOptions options;
  options.working_dir = home.project;
  options.approval_fallback = core::config::ApprovalMode::yolo;
  options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{};
  auto core = runtime.block_on(build_server(options));
  ASSERT_TRUE(core) << core.error().to_string();
  auto parent = runtime.block_on(core->session_manager->create_session(home.project.string()));
  ASSERT_TRUE(parent);
  const std::string parent_id = parent->first->id();
  ChildSessionSpec spec;
  spec.agent_name = "helper";
  // The parent session runs on the active model `m1`, so asking for `m2` makes an inherited model
  // visible as a failure below.
  spec.model_preference = "m2";
  spec.source_extension = "quorvane-agent-tools";
  auto child = runtime.block_on(core->session_control->create_child(parent_id, spec));
  ASSERT_TRUE(child) << child.error().to_string();
  auto outcome = runtime.block_on(
      core->session_control->submit({parent_id, *child, "do it", std::nullopt, std::nullopt, true, false}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // `std::get` throws if the outcome holds another alternative, so this line also checks that the
  // child's turn completed rather than ending in some other way.
  EXPECT_EQ(std::get<tools::SubmitTurnOutcome::Completed>(outcome->value).content, "child answer");
  // Only the child's turn reaches the model. The parent runs no turn of its own in this test,
  // which makes request 0 the child's.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].json().value("model", std::string()), "m2");
  auto events = runtime.block_on(core->repository->load_events(*child));
  ASSERT_TRUE(events);
  // The model is checked in two places: in the request that was sent and in the child's stored
  // start event.
  EXPECT_EQ(std::get<core::payload::SessionStarted>(events->front().payload).model_id, "m2");
  // The parent learns the outcome.
  auto parent_events = runtime.block_on(core->repository->load_events(parent_id));
  EXPECT_EQ(core::payload_tag(parent_events->back().payload), "agent_session_completed");
}

// An extension whose task never stops by itself.
class StuckExtension final : public extensions::Extension {
 public:
  std::string id() const override { return "stuck"; }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override { return {}; }
  void register_into(extensions::ExtensionRegistry&) override {}
  // Returns right after spawning, so start-up is not held up by the tasks. They belong to the task
  // set of the context, and shutdown has to deal with them there.
  support::Awaitable<extensions::ExtResult<void>> start(extensions::ExtensionContext context) override {
    context.tasks->spawn("forever", forever());
    context.tasks->spawn("forever-too", forever());
    co_return extensions::ExtResult<void>{};
  }
  // Static, so the coroutine keeps no pointer to the extension. The loop has no exit: each wake-up
  // after an hour leads to another sleep, and the task never finishes on its own.
  static support::Awaitable<void> forever() {
    for (;;) {
      auto sleeping = support::sleep_for(std::chrono::hours(1));
      co_await std::move(sleeping);
    }
  }
};

TEST(ServerAssembly, ShutdownStopsStuckExtensionTasksWithinTheSharedBudget) {
  // The default is checked on a fresh object because the test replaces it with 200 ms further down
  // to stay quick.
  EXPECT_EQ(BootstrapOptions{}.extension_stop_budget, std::chrono::milliseconds(30000));
  ScriptedModelServer server;
  Home home(server);
  support::Runtime runtime(2);
  BootstrapOptions options;
  options.working_dir = home.project;
  options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{one_extension(std::make_shared<StuckExtension>())};
  options.extension_stop_budget = std::chrono::milliseconds(200);
  auto core = runtime.block_on(build_server(options));
  ASSERT_TRUE(core) << core.error().to_string();
  ASSERT_EQ(core->runner->extension_ids(), std::vector<std::string>{"stuck"});
  // Capture starts only after start-up, so the counts below cover shutdown alone.
  log::ScopedCapture capture;
  auto started = std::chrono::steady_clock::now();
  runtime.block_on(shutdown(*core));
  auto took = std::chrono::steady_clock::now() - started;
  // Two seconds is ten times the 200 ms budget, which leaves room for a slow machine yet stays far
  // below the hour each task sleeps.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(core->runner->extension_ids().empty());
  // One warning for each of the two spawned tasks. The next check shows that a stuck task is
  // reported this way and not as a shutdown error of the extension.
  EXPECT_EQ(count(capture.sink(), log::Level::warn, "extension task did not stop before"), 2u);
  EXPECT_EQ(count(capture.sink(), log::Level::warn, "extension shutdown error"), 0u);
}

// A test extension with a tool of its own, a `pre_tool_use` hook that rewrites the tool's
// input and a record of the lifecycle events it saw.
class HookProbe final : public extensions::Extension,
                        public extensions::HookHandler,
                        public extensions::ToolHandler,
                        public std::enable_shared_from_this<HookProbe> {
 public:
  // Guards `seen`, which hooks append to on runtime threads while the test reads it from its own.
  std::mutex mutex;
  std::vector<std::string> seen;

  std::string id() const override { return "hook-probe"; }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return {extensions::ExtensionCapability::SessionControl};
  }
  void register_into(extensions::ExtensionRegistry& registry) override {
    core::ToolDefinition definition;
    definition.name = "probe_echo";
    definition.description = "Echoes its text.";
    // A nested list of pairs with string keys becomes a JSON object, here
    // `{"type":"object","properties":{"text":{"type":"string"}}}`. Dropping a pair of braces can
    // turn an object into an array.
    definition.parameters = nlohmann::json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    definition.read_only = true;
    // The aliasing constructor yields a pointer to the ToolHandler base that shares ownership of
    // the whole probe, so the registry keeps the probe alive. `shared_from_this` works only if a
    // `shared_ptr` already owns the object, hence `make_shared` in the test.
    registry.tools.push_back({definition, std::shared_ptr<extensions::ToolHandler>(shared_from_this(), this)});
    auto self = std::shared_ptr<extensions::HookHandler>(shared_from_this(), this);
    registry.pre_tool_use_hooks.push_back({0, extensions::HookMode::Blocking, self});
    // Only these two events are registered, so `seen` holds exactly one start and one end for a
    // single turn.
    for (auto event : {extensions::HookEvent::TurnStart, extensions::HookEvent::TurnEnd}) {
      registry.lifecycle_hooks.push_back({0, event, extensions::HookMode::Blocking, self});
    }
  }
  support::Awaitable<extensions::ExtResult<void>> call_lifecycle(extensions::HookEvent event,
                                                                 extensions::HookContext) override {
    // There is no `co_await` while the lock is held, so the coroutine cannot be suspended with it
    // or resume on another thread before unlocking.
    std::lock_guard lock(mutex);
    seen.emplace_back(core::extension::hook_event_name(event));
    co_return extensions::ExtResult<void>{};
  }
  support::Awaitable<extensions::ExtResult<extensions::PreToolUseOutcome>> call_pre_tool_use(
      extensions::PreToolUseInput input) override {
    // Only the text `before` is rewritten. Any other text, or a missing one, which reads as empty,
    // passes through unchanged, so `echo:after` in a result proves that the hook ran ahead of the
    // tool.
    if (input.tool_input.value("text", std::string()) == "before") {
      co_return extensions::PreToolUseOutcome{extensions::PreToolUseOutcome::ModifyInput{nlohmann::json{{"text", "after"}}}};
    }
    co_return extensions::PreToolUseOutcome{extensions::PreToolUseOutcome::Continue{}};
  }
  support::Awaitable<extensions::ExtResult<core::ToolResult>> call(std::string, nlohmann::json arguments, std::string,
                                                                   extensions::ToolCallContext) override {
    co_return core::ToolResult::create("echo:" + arguments.value("text", std::string()), false);
  }
};

// Sessions of the assembled core dispatch through the extension runner: the extension's tool
// is offered to the model, its hook rewrites the call, its lifecycle hooks see the turn. The
// runner's way back to the session API must not keep the core alive after its last holder.
TEST(ServerAssembly, SessionsRunTheExtensionsHooksAndTheCoreIsReleased) {
  ScriptedModelServer server;
  // The first scripted answer asks for the tool, the second closes the turn. They are served in
  // the order queued, so the tool's result travels in the second request.
  server.enqueue(scripted::openai_chat(
      {.tool_calls = {{"call_1", "probe_echo", R"({"text":"before"})"}}, .finish_reason = "tool_calls"}));
  server.enqueue(scripted::openai_chat({.text = "done", .finish_reason = "stop"}));
  Home home(server);
  auto probe = std::make_shared<HookProbe>();
  // Weak pointers declared outside the inner block: they do not prolong any lifetime and can still
  // be asked, once core and runtime are gone, whether the objects were released.
  std::weak_ptr<extensions::ExtensionRunner> runner;
  std::weak_ptr<SessionOperations> operations;
  {
    // The runtime lives inside the block on purpose. Its tasks hold references too, so the expiry
    // checks make sense only after it is destroyed.
    support::Runtime runtime(4);
    BootstrapOptions options;
    options.working_dir = home.project;
    options.approval_fallback = core::config::ApprovalMode::yolo;
    options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{one_extension(probe)};
    auto core = runtime.block_on(build_server(options));
    ASSERT_TRUE(core) << core.error().to_string();
    runner = core->runner;
    operations = core->session_control;

    auto created = runtime.block_on(core->session_manager->create_session(home.project.string()));
    ASSERT_TRUE(created) << created.error().to_string();
    const std::string id = created->first->id();
    auto turn = runtime.block_on(core->scheduler->start_turn_if_idle(id, "Echo it", {}));
    ASSERT_TRUE(turn) << turn.error().to_string();
    auto ended = runtime.block_on(session::TurnHandle::wait(std::move(turn->handle)));
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->result) << ended->result.error().to_string();
    EXPECT_EQ(ended->result->assistant_text, "done");
    runtime.block_on(core->scheduler->submit_next_queued(id, turn->turn_id));

    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].body.find("probe_echo"), std::string::npos);
    // Traced through: the model sends `before`, the hook changes it to `after`, the tool answers
    // `echo:after`, and that text goes back to the model.
    EXPECT_NE(server.requests()[1].body.find("echo:after"), std::string::npos) << server.requests()[1].body;
    {
      // The braces release the mutex before shutdown, so a hook called on another thread would not
      // wait for a lock this thread holds while it blocks.
      std::lock_guard lock(probe->mutex);
      EXPECT_EQ(probe->seen, (std::vector<std::string>{"turn_start", "turn_end"}));
    }
    runtime.block_on(shutdown(*core));
  }
  // The runtime's tasks (the completion watcher) were the last holders besides the core.
  EXPECT_TRUE(runner.expired());
  EXPECT_TRUE(operations.expired());
}

// A tool that is offered but never called.
class IdleTool final : public extensions::ToolHandler {
 public:
  support::Awaitable<extensions::ExtResult<core::ToolResult>> call(std::string, nlohmann::json, std::string,
                                                                   extensions::ToolCallContext) override {
    co_return core::ToolResult::create("unused", true);
  }
};

// A source whose one extension offers a tool named after the load: `probe_tool_1` on the
// first load, `probe_tool_2` on the next, each time from a new extension object.
class RenamingToolSource final : public extensions::ExtensionSource {
 public:
  support::Awaitable<extensions::LoadedExtensions> load(extensions::LoadContext) override {
    // The counter is incremented before use, so the first load yields `probe_tool_1` and the
    // reload `probe_tool_2`.
    const std::string name = "probe_tool_" + std::to_string(++loads_);
    // The name is captured by value because the function is handed to the extension and may run
    // after `load` has returned, when the local is gone.
    auto fill = [name](extensions::ExtensionRegistry& registry) {
      core::ToolDefinition definition;
      definition.name = name;
      definition.description = "Does nothing.";
      definition.parameters = nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
      registry.tools.push_back({definition, std::make_shared<IdleTool>()});
    };
    // The id stays the same on each load while object and tool name change, so a reload replaces
    // this extension instead of adding a second one beside it.
    auto extension = std::make_shared<extensions::testing::FakeExtension>(
        "renaming", std::vector<extensions::ExtensionCapability>{}, fill);
    co_return extensions::LoadedExtensions{{extension}, {}};
  }

 private:
  std::atomic<int> loads_{0};
};

// An extension reload reaches sessions that are already live: the next turn of a session
// that discovered its tools before the reload offers the reloaded set, not the old one.
TEST(ServerAssembly, AReloadGivesLiveSessionsTheNewToolsOnTheirNextTurn) {
  ScriptedModelServer server;
  server.enqueue(scripted::openai_chat({.text = "one", .finish_reason = "stop"}));
  server.enqueue(scripted::openai_chat({.text = "two", .finish_reason = "stop"}));
  Home home(server);
  support::Runtime runtime(4);
  auto core = runtime.block_on(build_server(yolo_options(home, {std::make_shared<RenamingToolSource>()})));
  ASSERT_TRUE(core) << core.error().to_string();
  auto created = runtime.block_on(core->session_manager->create_session(home.project.string()));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string id = created->first->id();
  // A fatal assertion returns only from the lambda, not from the test, and requires the lambda to
  // return void. A turn that fails to reach the model is caught later by the request count.
  auto run_turn = [&](const std::string& prompt) {
    auto turn = runtime.block_on(core->scheduler->start_turn_if_idle(id, prompt, {}));
    ASSERT_TRUE(turn) << turn.error().to_string();
    auto ended = runtime.block_on(session::TurnHandle::wait(std::move(turn->handle)));
    ASSERT_TRUE(ended && ended->result);
    runtime.block_on(core->scheduler->submit_next_queued(id, turn->turn_id));
  };

  // This turn must come before the reload: it makes the session discover `probe_tool_1`, so that
  // there is an old set to be replaced.
  run_turn("before");
  auto failures = runtime.block_on(reload_extensions(*core));
  EXPECT_TRUE(failures.empty());
  run_turn("after");

  ASSERT_EQ(server.requests().size(), 2u);
  // The quotes are part of the search, so the name must appear as a whole JSON string and not as
  // the beginning of a longer one.
  EXPECT_NE(server.requests()[0].body.find("\"probe_tool_1\""), std::string::npos);
  EXPECT_NE(server.requests()[1].body.find("\"probe_tool_2\""), std::string::npos);
  // The absence matters as much as the new name: a session that merely added the reloaded tools to
  // its old ones would pass the line above and fail here.
  EXPECT_EQ(server.requests()[1].body.find("\"probe_tool_1\""), std::string::npos);
  runtime.block_on(shutdown(*core));
}

// An extension whose own shutdown never answers.
class DeafExtension final : public extensions::Extension {
 public:
  std::string id() const override { return "deaf"; }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override { return {}; }
  void register_into(extensions::ExtensionRegistry&) override {}
  support::Awaitable<extensions::ExtResult<void>> shutdown(extensions::ExtensionStopReason) override {
    // The hour stands for no answer at all beside a budget of 200 ms, so shutdown has to give up
    // on this call by itself.
    auto sleeping = support::sleep_for(std::chrono::hours(1));
    co_await std::move(sleeping);
    co_return extensions::ExtResult<void>{};
  }
};

// A detached turn waiting for an approval nobody gives and an extension that never finishes
// its shutdown: the graceful shutdown still ends within its budget and says why.
TEST(ServerAssembly, GracefulShutdownIsBoundedByTheBudget) {
  EXPECT_EQ(ServerCore{}.shutdown_budget, std::chrono::milliseconds(30000));
  ScriptedModelServer server;
  server.enqueue(scripted::openai_chat(
      {.tool_calls = {{"call_1", "shell", R"({"command":"echo hi"})"}}, .finish_reason = "tool_calls"}));
  // With manual mode the scripted `shell` call has to ask for approval. Nobody answers, so the
  // turn stays open until shutdown.
  Home home(server, R"({"approvalMode":"manual"})");
  support::Runtime runtime(4);
  BootstrapOptions options;
  options.working_dir = home.project;
  options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{one_extension(std::make_shared<DeafExtension>())};
  options.extension_stop_budget = std::chrono::milliseconds(200);
  auto core = runtime.block_on(build_server(options));
  ASSERT_TRUE(core) << core.error().to_string();
  // The stop budget given in the options becomes the budget of the whole core, which
  // graceful_shutdown works within.
  EXPECT_EQ(core->shutdown_budget, std::chrono::milliseconds(200));

  auto created = runtime.block_on(core->session_manager->create_session(home.project.string()));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string id = created->first->id();
  auto turn = runtime.block_on(core->scheduler->start_turn_if_idle(id, "Run it", {}));
  ASSERT_TRUE(turn) << turn.error().to_string();
  // The whole turn is moved to the scheduler, which takes over waiting for its end. From here on
  // the test can follow it only through the stored events.
  core->scheduler->spawn_detached_turn(id, std::move(*turn), "test");
  // Wait until the turn asks for its approval.
  for (int i = 0; i < 500; ++i) {
    auto events = runtime.block_on(core->repository->load_events(id));
    if (events && std::any_of(events->begin(), events->end(), [](const core::Event& e) {
          return core::payload_tag(e.payload) == "tool_approval_requested";
        })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  log::ScopedCapture capture;
  // The core's shutdown signal is raised before graceful_shutdown is awaited, and the clock starts
  // after it, so the time measured is that of the graceful stop alone.
  core->shutdown.cancel();
  auto started = std::chrono::steady_clock::now();
  runtime.block_on(graceful_shutdown(*core));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(core->runner->extension_ids().empty());
  // The turn waiting for its approval is stopped and its end stored, not left running.
  EXPECT_EQ(count(capture.sink(), log::Level::warn, "detached turns still running"), 0u);
  // Events are read again after shutdown, so this looks at what was stored and not at the state of
  // the running turn.
  auto stored = runtime.block_on(core->repository->load_events(id));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::any_of(stored->begin(), stored->end(), [](const core::Event& e) {
    return core::payload_tag(e.payload) == "turn_completed";
  }));
  // The message carries the extension's id and the 200 ms limit, which ties the timeout to the
  // budget set above. Changing that budget means changing this text as well.
  EXPECT_EQ(count(capture.sink(), log::Level::warn,
                  "extension shutdown error: failed to stop extension deaf: Hook timed out after 200ms"),
            1u);
  core->scheduler->request_abort(id);
}

}  // namespace
}  // namespace quorvane::server
