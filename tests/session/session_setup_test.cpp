// Session set-up: creation and loading, tool discovery with extension tools and child
// policies, and the system prompt recorded at set-up.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>

#include "log/log.hpp"
#include "session/session_setup.hpp"
#include "support/text.hpp"
#include "tools/tool_names.hpp"
#include "turn_fixture.hpp"

namespace quorvane::session {
namespace {

using namespace testing;
using ::testing::ElementsAre;

/// A tool of an extension.
class NamedTool final : public tools::Tool {
 public:
  NamedTool(std::string name, std::string description) {
    def_.name = std::move(name);
    def_.description = std::move(description);
  }
  const core::ToolDefinition& definition() const override { return def_; }
  bool is_read_only() const override { return true; }
  std::expected<std::vector<tools::ResourceAccess>, core::ToolError> resource_accesses(const nlohmann::json&,
                                                                                     const tools::ToolContext&) const override {
    return std::vector<tools::ResourceAccess>{};
  }
  std::optional<tools::ToolCapabilities> capabilities() const override { return std::nullopt; }
  // The tests only look tools up and read their definitions, so the result is a fixed text that
  // ignores the arguments.
  boost::asio::awaitable<tools::ToolOutcome> execute(nlohmann::json, tools::ToolContext) const override {
    co_return core::ToolResult::create("x", false);
  }

 private:
  core::ToolDefinition def_;
};

// Answers tool collection and prompt building from its public fields, so a test steers the next
// call by changing them. SetupHarness hands the same object to each session it builds, so a change
// also reaches sessions that already exist.
class ToolHooks final : public ExtensionHooks {
 public:
  std::vector<std::shared_ptr<tools::Tool>> tools;
  std::optional<core::ExtensionError> prompt_failure;
  support::Awaitable<std::vector<std::shared_ptr<tools::Tool>>> collect_tools(std::string, std::string) override {
    // Returns a copy of the list, so the field keeps its tools and each later discovery gets them
    // again until the test clears it.
    co_return tools;
  }
  support::Awaitable<std::expected<PromptContributions, core::ExtensionError>> dispatch_prompt_build(
      PromptBuildInput) override {
    if (prompt_failure) co_return std::unexpected(*prompt_failure);
    co_return PromptContributions{};
  }
};

std::vector<std::string> names(const ToolMap& map) {
  std::vector<std::string> out;
  for (const auto& [name, tool] : map->entries()) out.push_back(name);
  return out;
}

// Members are initialised in the order they are declared: the store and work paths need `dir`, and
// `handle` needs `provider`. Destruction runs the other way, so the temporary directory goes last,
// after the repository and the runtime.
struct SetupHarness {
  quorvane::testing::TempDir dir;
  support::Runtime runtime{2};
  std::shared_ptr<storage::SessionRepository> repo = storage::make_file_session_repository(dir / "store");
  std::shared_ptr<ToolHooks> hooks = std::make_shared<ToolHooks>();
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<ai::RuntimeHandle> handle = std::make_shared<ai::RuntimeHandle>(
      provider, provider, std::make_shared<ai::ExtensionSettingsMap>(),
      std::make_shared<const core::config::RuntimeConfig>());
  std::filesystem::path work = dir / "work";

  SetupHarness() { std::filesystem::create_directories(work); }

  // Sessions built from one harness share its repository, hooks and runtime handle; the id picks
  // the log. Without `live` each call makes a fresh live state, while passing the same pointer
  // twice lets a second load see what the first one left there.
  SessionParts parts(std::string id, std::shared_ptr<SessionLiveState> live = nullptr) {
    SessionParts p;
    p.id = std::move(id);
    p.working_dir = work.string();
    p.repository = repo;
    p.live = live ? live : new_live_state(provider, provider, "model-x");
    p.runtime = handle;
    p.hooks = hooks;
    return p;
  }
  std::shared_ptr<Session> create(std::string id, std::optional<core::ChildToolPolicy> policy = std::nullopt) {
    auto made = runtime.block_on(Session::create(parts(std::move(id)), "model-x", std::nullopt, std::move(policy),
                                                 std::nullopt));
    // Throwing fails the test with the error's text and spares the callers a check of their own.
    if (!made) throw std::runtime_error(made.error().to_string());
    return *made;
  }
  // Reads through the repository rather than the session, so the counts show what was really
  // stored. value() throws when the log cannot be loaded.
  std::vector<core::Event> events(const std::string& id) { return runtime.block_on(repo->load_events(id)).value(); }
};

TEST(SessionSetup, NewSessionRecordsItsPromptOnceAndAnUnchangedRefreshWritesNothing) {
  SetupHarness h;
  auto session = h.create("s1");
  ASSERT_TRUE(h.runtime.block_on(prepare_session(session, h.work.string())));
  auto events = h.events("s1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(kind(events[0]), "session_started");
  const auto& prompt = std::get<core::payload::SystemPromptConfigured>(events[1].payload);
  // The stored fingerprint must be the hash of the stored text, as the refresh below is handed it
  // to tell whether the prompt changed.
  EXPECT_EQ(prompt.fingerprint, support::fnv1a_fingerprint(prompt.text));
  EXPECT_FALSE(prompt.extra_system_prompt);
  EXPECT_NE(prompt.text.find("[Identity]"), std::string::npos);

  // The next turn's refresh with the stored fingerprint: nothing new.
  auto model = h.runtime.block_on(session->read_model()).value();
  ASSERT_TRUE(h.runtime.block_on(refresh_system_prompt(session, model.system_prompt_fingerprint, h.work.string(),
                                                       "model-x", model)));
  EXPECT_EQ(h.events("s1").size(), 2u);
  // reload_setup finds tools and a prompt and does nothing either.
  ASSERT_TRUE(h.runtime.block_on(reload_setup(session)));
  EXPECT_EQ(h.events("s1").size(), 2u);

  // A changed rule file changes the prompt: recorded anew.
  {
    // The inner scope closes the stream, which flushes the text to disk before the refresh looks
    // at the file.
    std::ofstream agents(h.work / "AGENTS.md");
    agents << "Always answer in haiku.";
  }
  model = h.runtime.block_on(session->read_model()).value();
  ASSERT_TRUE(h.runtime.block_on(refresh_system_prompt(session, model.system_prompt_fingerprint, h.work.string(),
                                                       "model-x", model)));
  auto after = h.events("s1");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(std::get<core::payload::SystemPromptConfigured>(after[2].payload).text.find("haiku"), std::string::npos);
}

TEST(SessionSetup, DiscoveryBuiltinsExtensionToolsAndPolicies) {
  SetupHarness h;
  auto plain = h.create("s1");
  auto map = h.runtime.block_on(discover_tools(plain, h.work.string()));
  EXPECT_THAT(names(map), ElementsAre("edit", "glob", "grep", "patch", "read", "shell", "terminal", "write"));
  EXPECT_THAT(names(map), ::testing::UnorderedElementsAreArray(tools::kBuiltinToolNames))
      << "the names extension tools may not take are the built-in tools' names";
  EXPECT_EQ(plain->tools(), map);
  auto again = h.runtime.block_on(discover_tools(plain, h.work.string()));
  // A second discovery builds a new map even though the tools are the same, and the session then
  // holds the newer one. The first stays usable through `map`, which the checks below compare
  // with.
  EXPECT_NE(again, map);
  EXPECT_EQ(plain->tools(), again);

  log::ScopedCapture capture;
  h.hooks->tools = {std::make_shared<NamedTool>("read", "first"), std::make_shared<NamedTool>("read", "second"),
                    std::make_shared<NamedTool>("todo", "t")};
  auto extended = h.runtime.block_on(discover_tools(plain, h.work.string()));
  // Collected tools never replace a built-in one.
  EXPECT_EQ(extended->get("read")->definition().description, map->get("read")->definition().description);
  EXPECT_TRUE(extended->get("todo"));
  EXPECT_TRUE(capture.sink().contains(log::Level::warn,
                                      "extension tool read refused: a tool of this name is registered already"));
  h.hooks->tools.clear();

  // An allowed name without a tool, here "nothing", is passed over without an error. The result is
  // in the map's order, grep before read, not in the policy's.
  auto allowed = h.create("s2", core::ToolPolicyAllow{{"read", "grep", "nothing"}});
  EXPECT_THAT(names(h.runtime.block_on(discover_tools(allowed, h.work.string()))), ElementsAre("grep", "read"));
  auto denied = h.create("s3", core::ToolPolicyDeny{{"shell"}});
  EXPECT_THAT(names(h.runtime.block_on(discover_tools(denied, h.work.string()))),
              ElementsAre("edit", "glob", "grep", "patch", "read", "terminal", "write"));
}

TEST(SessionSetup, LoadKeepsAHeldPolicyAndSeedsAMissingOne) {
  SetupHarness h;
  h.create("s1", core::ToolPolicyDeny{{"shell"}});
  auto fresh = h.runtime.block_on(Session::load(h.parts("s1")));
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->tool_policy(), (std::optional<core::ChildToolPolicy>{core::ToolPolicyDeny{{"shell"}}}));

  auto live = new_live_state(h.provider, h.provider, "model-x");
  auto held = h.parts("s1", live);
  // This live state holds no policy yet, so the load seeds it from the stored one; the test then
  // replaces that deny policy with an allow policy.
  auto loaded = h.runtime.block_on(Session::load(held));
  ASSERT_TRUE(loaded);
  (*loaded)->set_tool_policy(core::ToolPolicyAllow{{"read"}});
  // Same live state, new load: the allow policy held there wins over the deny policy given at
  // creation.
  auto reloaded = h.runtime.block_on(Session::load(h.parts("s1", live)));
  EXPECT_EQ((*reloaded)->tool_policy(), (std::optional<core::ChildToolPolicy>{core::ToolPolicyAllow{{"read"}}}));

  auto missing = h.runtime.block_on(Session::load(h.parts("nope")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<SessionError::Storage>(missing.error().value));
}

TEST(SessionSetup, FailingPromptBuildFailsSetUpAndRecordsNothing) {
  SetupHarness h;
  auto session = h.create("s1");
  // Set after creation, so only the prompt build fails. The error is built directly, so no 30
  // seconds pass.
  h.hooks->prompt_failure = core::ExtensionError::timeout(30000);
  auto prepared = h.runtime.block_on(prepare_session(session, h.work.string()));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().to_string(), "Extension error: Hook timed out after 30000ms");
  EXPECT_EQ(h.events("s1").size(), 1u);
  EXPECT_FALSE(session->tools()->empty());  // discovery's map stays
}

}  // namespace
}  // namespace quorvane::session
