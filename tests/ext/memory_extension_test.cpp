// The memory extension through its handlers: settings, start, the tools' texts, the prompt
// block, the recall, the extraction request and reply, and the pipeline's run queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "ai/provider.hpp"
#include "ext/memory/index.hpp"
#include "ext/memory/memory.hpp"
#include "ext/memory/pipeline.hpp"
#include "ext/memory/shared.hpp"
#include "ext/harness.hpp"
#include "log/log.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::ext::memory {
namespace {

namespace fs = std::filesystem;
namespace ex = quorvane::extensions;
using nlohmann::json;
using quorvane::ext::testing::Harness;
using quorvane::testing::read_file;
using quorvane::testing::write_file;

// Each use overrides one repository operation with a coroutine that answers `not_found`, so a test
// that reaches it gets a storage error, not data. Commas in the parameter list pass through
// `__VA_ARGS__`, but `T` must not hold a top-level comma.
#define UNUSED_OP(T, name, ...) \
  storage::StorageResult<T> name(__VA_ARGS__) override { co_return std::unexpected(core::StorageError::not_found("x")); }

// A repository listing fixed sessions; `list_sessions` waits while the gate is closed.
class FakeRepository final : public storage::SessionRepository {
 public:
  // Neither this list nor `messages` has a lock, so a test fills both before it calls the hook
  // that starts a run.
  std::vector<storage::SessionSummary> sessions;
  std::map<std::string, std::vector<std::pair<core::llm::LlmRole, std::string>>> messages;
  // Atomic because the test's thread flips it while a waiting listing polls it every 5 ms.
  std::atomic<bool> gate_open{true};
  std::atomic<int> listings{0};

  storage::StorageResult<std::vector<storage::SessionSummary>> list_sessions() override {
    // Counted before the gate is looked at, so `listings == 1` with a closed gate means a run has
    // begun and is being held inside this call.
    ++listings;
    while (!gate_open) co_await support::sleep_for(std::chrono::milliseconds(5));
    co_return sessions;
  }
  storage::StorageResult<storage::SessionReadModel> load_read_model(std::string id) override {
    storage::SessionReadModel model;
    model.session_id = id;
    // `operator[]` adds an empty entry for an unknown id, so a session without messages loads as
    // an empty model and not as an error.
    for (const auto& [role, text] : messages[id]) {
      storage::SequencedLlmMessage m;
      m.message = core::llm::LlmMessage::text(role, text);
      model.messages.push_back(std::move(m));
    }
    co_return model;
  }
  UNUSED_OP(std::vector<core::Event>, load_events, std::string)
  UNUSED_OP(std::optional<std::string>, load_system_prompt, std::string)
  UNUSED_OP(std::optional<std::string>, latest_cursor, std::string)
  UNUSED_OP(std::vector<core::Event>, read_events_after, std::string, std::string)
  UNUSED_OP(std::vector<std::string>, list_session_ids)
  UNUSED_OP(storage::ToolResultArtifactPage, read_tool_result_artifact, std::string, std::string, std::uint64_t,
            std::uint64_t)
  UNUSED_OP(std::optional<std::filesystem::path>, locate_session, std::string)
  UNUSED_OP(core::Event, create_session, std::string, std::string, std::string, std::optional<std::string>,
            std::optional<core::ChildToolPolicy>, std::optional<std::string>)
  UNUSED_OP(core::Event, append_event, core::Event)
  UNUSED_OP(void, save_snapshot, std::string, std::string)
  UNUSED_OP(void, open_session, std::string)
  UNUSED_OP(void, delete_session, std::string)
  UNUSED_OP(void, recycle_session, std::string)
  UNUSED_OP(void, restore_session, std::string)
  UNUSED_OP(std::string, save_compact_snapshot, std::string, storage::CompactSnapshotRequest)
  UNUSED_OP(storage::ToolResultArtifactRef, write_tool_result_artifact, std::string, storage::ToolResultArtifactRequest)
  UNUSED_OP(void, sync_events, std::string)
};

// A small model that records each request and answers with `reply`.
class FakeModel final : public ai::LlmProvider {
 public:
  std::mutex mutex;
  // Guarded by `mutex`, as is `reply`. A test that indexes it directly must first have waited for
  // the run that fills it.
  std::vector<std::vector<core::llm::LlmMessage>> requests;
  std::string reply = R"({"sessions":[]})";

  std::expected<ai::LlmEventReceiver, ai::LlmError> stream(std::vector<core::llm::LlmMessage> messages,
                                                           std::vector<core::ToolDefinition>) override {
    // The reply is copied under the lock and sent after the lock is released, so the queue is
    // never used while `mutex` is held.
    std::string text;
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(messages));
      text = reply;
    }
    auto [sender, receiver] = ai::make_event_queue();
    // The whole reply travels as one delta followed by the stop event, both queued before the
    // caller gets the receiver.
    sender.send(ai::LlmEvent{ai::LlmEvent::TextDelta{text}});
    sender.send(ai::LlmEvent{ai::LlmEvent::Stop{"stop"}});
    // A structured binding is not moved implicitly on return, so the `std::move` has to be spelled
    // out.
    return std::move(receiver);
  }
  ai::ModelLimits model() const override { return {}; }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

// Joins the text parts without a separator and skips parts of other kinds.
std::string text_of(const core::llm::LlmMessage& m) {
  std::string out;
  for (const auto& part : m.content)
    if (const auto* t = part.get_if<core::llm::LlmContent::Text>()) out += t->text;
  return out;
}

class MemoryExtensionTest : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last: the runtime inside it outlives the repository,
  // model and tracker handles below.
  Harness h{create_memory_extension()};
  std::shared_ptr<FakeRepository> repo = std::make_shared<FakeRepository>();
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  // The same tracker goes into the extension's context in `start`, which lets a test watch
  // `running()` to see whether background work has ended.
  std::shared_ptr<ex::ExtensionTaskTracker> tasks = std::make_shared<ex::ExtensionTaskTracker>("quorvane.memory");

  // Runs for tests that never called `start` as well. The tasks are stopped before the extension
  // is shut down, and the shutdown's result is dropped, so an error there fails no test.
  void TearDown() override {
    // The tasks and their strands go while the harness's runtime still runs.
    h.runtime.block_on(tasks->stop(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)));
    (void)h.runtime.block_on(h.extension->shutdown(ex::ExtensionStopReason::Removed));
  }

  // Each flag set to false leaves one service handle unset. `host` itself is filled in either way,
  // so the case of no host services needs a bare `ExtensionContext`.
  ex::ExtResult<void> start(json config = json::object(), bool with_model = true, bool with_history = true) {
    ex::ExtensionContext context;
    context.extension_id = std::make_shared<const std::string>("quorvane.memory");
    context.tasks = tasks;
    context.config = std::move(config);
    ex::HostHandles handles;
    if (with_model) handles.small_model = model;
    if (with_history) handles.session_history = repo;
    context.host = handles;
    return h.runtime.block_on(h.extension->start(std::move(context)));
  }
  // Folds both outcomes into one string: an extension error gets the prefix "ERROR ", while a
  // result flagged `is_error` comes back as its plain content. A test that cares about the flag
  // must use `h.call_tool` itself.
  std::string call(const std::string& tool, json args) {
    auto result = h.call_tool(tool, std::move(args));
    return result ? result->content : "ERROR " + result.error().to_string();
  }
  // Waits for each matching handler to return, but not for background work it leaves in `tasks`;
  // pair it with `eventually` for that. The ASSERT ends only this helper, so the calling test goes
  // on after a failure.
  void lifecycle(ex::HookEvent event, const std::string& session, std::string input = "", std::string output = "") {
    for (const auto& hook : h.registry.lifecycle_hooks) {
      if (hook.event != event) continue;
      ex::HookContext context = h.hook_context();
      context.session_id = session;
      context.turn_input = input;
      context.turn_output = output;
      ASSERT_TRUE(h.runtime.block_on(hook.handler->call_lifecycle(event, context)));
    }
  }
  fs::path project_dir() { return project_store_dir(h.project.path().string()); }
  // Polls up to 1000 times with 10 ms between tries, so it gives up after roughly ten seconds. It
  // returns at the first success, which keeps passing tests quick.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// One unreadable value voids the whole object: beside `minRecallQueryChars` 12.5, the valid
// `maxContexts` 3 is dropped too. An unknown key is ignored, the integer 1 is accepted for a
// fractional setting, and an explicit null counts as unreadable.
TEST(MemoryConfigTest, AnUnreadableValueGivesTheCompleteDefaults) {
  MemoryConfig defaults;
  MemoryConfig three;
  three.max_contexts = 3;
  EXPECT_EQ(memory_config_from_json(json{{"maxContexts", 3}, {"unknown", "x"}}), three);
  EXPECT_DOUBLE_EQ(memory_config_from_json(json{{"minProjectMemoryScore", 1}}).min_project_memory_score, 1.0);
  for (const json& bad : {json{{"maxContexts", -1}, {"autoExtract", false}}, json{{"autoExtract", "no"}},
                          json{{"minRecallQueryChars", 12.5}, {"maxContexts", 3}}, json{{"maxContexts", nullptr}},
                          json(nullptr), json(4), json("x")})
    EXPECT_EQ(memory_config_from_json(bad), defaults) << bad;
}

// The three failed starts leave the extension startable; only the successful one uses up the
// single start.
TEST_F(MemoryExtensionTest, StartChecksTheServicesInOrderAndOnlyOnce) {
  EXPECT_EQ(h.runtime.block_on(h.extension->start(ex::ExtensionContext{})).error().to_string(),
            "extension error: memory extension requires host services");
  // Model and history are both missing here, and the error names the model, which pins the order
  // of the two checks.
  EXPECT_EQ(start(json::object(), false, false).error().to_string(),
            "extension error: memory extension requires a configured small model provider");
  EXPECT_EQ(start(json::object(), true, false).error().to_string(),
            "extension error: memory extension requires session history access");
  ASSERT_TRUE(start(json{{"autoExtract", false}}));
  EXPECT_EQ(start().error().to_string(), "extension error: memory extension services already initialized");
  EXPECT_EQ(h.registry.extension_events.size(), 2u);
  EXPECT_TRUE(h.registry.memory_extension_flag);
  EXPECT_FALSE(h.definition("memory_list").parameters.contains("required"));
}

// `start` is not called here: the tools answer without the host services.
TEST_F(MemoryExtensionTest, SavingRoutesByCategoryAndRefusesBlankOrSimilarContent) {
  EXPECT_EQ(call("memory_save", {{"content", "Prefers tabs over spaces everywhere"}, {"category", "user_pref"}}),
            "Memory saved.");
  // The capital letter matters: "Decision" does not reach the "## Decisions" heading, so the line
  // lands under "## General", while the index keeps the category as it was given.
  EXPECT_EQ(call("memory_save", {{"content", "Adopt the staging cluster"}, {"category", "Decision"}}),
            "Memory saved.");
  EXPECT_EQ(read_file(user_store_dir() / "MEMORY.md"),
            "# Memory\n\n## User Preferences\n- Prefers tabs over spaces everywhere\n");
  EXPECT_EQ(read_file(project_dir() / "MEMORY.md"),
            "# Memory\n\n## Project Context\n\n## Decisions\n\n## General\n- Adopt the staging cluster\n");
  EXPECT_EQ(load_memory_index(project_dir())->records[0].category, "Decision");
  // Differences in case and spacing do not hide a duplicate. Nothing is replaced unless the caller
  // retries with `replace_match`.
  EXPECT_EQ(call("memory_save", {{"content", "adopt the  STAGING cluster"}}),
            "Similar memories exist:\n- Adopt the staging cluster\n\nRetry with replace_match to update in place.");
  // Text this short passes twice even though it is identical, so the similarity refusal does not
  // extend to it.
  EXPECT_EQ(call("memory_save", {{"content", "No tabs"}}), "Memory saved.");
  EXPECT_EQ(call("memory_save", {{"content", "No tabs"}}), "Memory saved.");

  std::string before = read_file(project_dir() / "MEMORY.md");
  // The second case has a `replace_match` that would find the staging entry, so it shows that
  // blank content is refused before any replacement. The refusal is a result with `is_error` set,
  // unlike the missing field at the end of this test, which is an extension error.
  for (const json& blank : {json{{"content", "  \n"}}, json{{"content", " "}, {"replace_match", "staging"}}}) {
    auto result = h.call_tool("memory_save", blank);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "content must not be empty");
    EXPECT_TRUE(result->is_error);
  }
  EXPECT_EQ(read_file(project_dir() / "MEMORY.md"), before);

  // The pattern is a part of the entry's text and is matched without regard to case: "STAGING"
  // finds "Adopt the staging cluster".
  EXPECT_EQ(call("memory_save", {{"content", "Adopt the production cluster"}, {"replace_match", "STAGING"},
                                 {"category", "general"}}),
            "Memory updated.");
  EXPECT_EQ(call("memory_save", {{"content", "Adopt the production cluster"}, {"replace_match", "production"}}),
            "Memory unchanged (content identical).");
  EXPECT_NE(read_file(project_dir() / "MEMORY.md").find("- Adopt the production cluster\n"), std::string::npos);
  EXPECT_TRUE(call("memory_save", {{"category", "general"}}).starts_with("ERROR extension error: missing field `content`"));
}

TEST_F(MemoryExtensionTest, ListingAndDeletingAcrossBothStores) {
  // The multipliers make the last words distinct: alpha0, 11, 22, 33 and beta0, 13, 26, 39. A
  // search for beta26 can therefore hit only fact 2.
  for (int i = 0; i < 4; ++i) call("memory_save", {{"content", fmt::format("user fact {} alpha{}", i, i * 11)}, {"category", "user_pref"}});
  for (int i = 0; i < 4; ++i) call("memory_save", {{"content", fmt::format("project fact {} beta{}", i, i * 13)}});
  // A limit of 5 is shared between the stores with the odd entry going to the user's: three user
  // facts, then two project facts, newest first in each.
  EXPECT_EQ(call("memory_list", {{"limit", 5}}),
            "5 entries:\n[user] [user_pref] - user fact 3 alpha33\n[user] [user_pref] - user fact 2 alpha22\n[user] "
            "[user_pref] - user fact 1 alpha11\n[project] [general] - project fact 3 beta39\n[project] [general] - "
            "project fact 2 beta26");
  // A limit of 0 is raised to 1, not read as "no entries" or "no limit".
  EXPECT_EQ(call("memory_list", {{"limit", 0}}), "1 entries:\n[user] [user_pref] - user fact 3 alpha33");
  // A search reports the one matching fact in two forms, without and with the leading dash, and
  // counts both.
  EXPECT_EQ(call("memory_list", {{"query", "BETA26"}, {"limit", 100}}),
            "2 entries:\n[project] [general] project fact 2 beta26\n[project] [general] - project fact 2 beta26");
  EXPECT_EQ(call("memory_list", {{"query", "nothing like it"}}), "No memories found.");
  // Leaving `limit` out is allowed, but an explicit null or a negative number is refused, not
  // replaced by a default.
  EXPECT_TRUE(call("memory_list", {{"limit", nullptr}}).starts_with("ERROR extension error: invalid type: null"));
  EXPECT_TRUE(call("memory_list", {{"limit", -1}}).starts_with("ERROR extension error: invalid value: integer `-1`, expected u64"));

  // A blank pattern has to be caught by itself: as an empty substring it would match every entry.
  EXPECT_EQ(call("memory_delete", {{"match", "   "}}), "No pattern provided. Nothing deleted.");
  EXPECT_EQ(call("memory_delete", {{"match", "zzz"}}), "No matching memories found to delete.");
  // One call deletes from both stores, and the reply lists the user's entries first.
  EXPECT_EQ(call("memory_delete", {{"match", "FACT 2"}}),
            "Deleted 2 entries:\n[user_pref] - user fact 2 alpha22\n[general] - project fact 2 beta26");
  EXPECT_EQ(read_file(project_dir() / "MEMORY.md").find("beta26"), std::string::npos);
}

TEST_F(MemoryExtensionTest, ThePromptBlockListsPreferencesFixedPerSession) {
  // The expectations inside do not stop the lambda; with no instruction present, `at(0)` throws
  // instead of reading past the end.
  auto block = [&](const std::string& session) {
    ex::PromptBuildInput input;
    input.context = h.hook_context();
    input.context.session_id = session;
    auto out = h.runtime.block_on(h.registry.prompt_build_hooks[0].handler->call_prompt_build(std::move(input)));
    EXPECT_TRUE(out);
    EXPECT_EQ(out->additional_instructions.size(), 1u);
    return out->additional_instructions.at(0);
  };
  const std::string head =
      "<memory>\nTools: `memory_list` view/search, `memory_save` store, `memory_delete` remove.\nUser preferences below "
      "are fixed for this session. Project facts are recalled after each turn and appear at the start of the next "
      "turn.\nAuto-sync on session start; use `memory_save` to capture immediately.";
  EXPECT_EQ(block("a"), head + "</memory>");
  // The new preference must not show in session "a", whose block was already built. Building "b"
  // picks it up, and after that "a" shows it too: a block stays fixed until another session asks
  // for its own.
  call("memory_save", {{"content", "Answer in short sentences"}, {"category", "user_pref"}});
  EXPECT_EQ(block("a"), head + "</memory>");
  EXPECT_EQ(block("b"), head + "\n\nUser preferences:\n- Answer in short sentences\n</memory>");
  EXPECT_EQ(block("a"), head + "\n\nUser preferences:\n- Answer in short sentences\n</memory>");
}

TEST_F(MemoryExtensionTest, RecallScoresProjectRecordsAndStagesThemForOneRequest) {
  fs::path dir = project_dir();
  call("memory_list", json::object());
  add_memory_record(dir, "Tests: run pytest -q from the repo root", "project_ctx", MemorySource::Manual, std::nullopt,
                    {}, std::nullopt);
  // Shares "run", "tests" and "pytest" with the query below, yet must stay out of the recall
  // because its category is `user_pref`, even though it lies in the project's store.
  add_memory_record(dir, "run pytest with tests in user prefs", "user_pref", MemorySource::Manual, std::nullopt, {},
                    std::nullopt);
  add_memory_record(dir, "Deploys go through google cloud", "decision", MemorySource::Manual, std::nullopt, {"go"},
                    std::nullopt);
  MemoryStoreCache cache;
  auto lines = recall_project_memories(cache, h.project.path().string(), "run tests with pytest", 5, 0.35, 1500);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"[project_ctx] Tests: run pytest -q from the repo root"}));
  // The matching line is 53 bytes long, 14 for the "[project_ctx] " prefix and 39 for the content.
  // With a budget of 20 it is left out whole, not cut.
  auto budget = recall_project_memories(cache, h.project.path().string(), "run tests with pytest", 5, 0.35, 20);
  EXPECT_TRUE(budget->empty());
  // "google" is the one word this query shares with the record, which also carries the entity
  // "go".
  auto entity = recall_project_memories(cache, h.project.path().string(), "what does google say", 5, 0.35, 1500);
  EXPECT_EQ(*entity, (std::vector<std::string>{"[decision] Deploys go through google cloud"}));

  lifecycle(ex::HookEvent::TurnEnd, "s1", "  hi  ", "");
  EXPECT_TRUE(h.before_request()->empty());
  // Recall happens at the end of a turn, and its result waits for the next request. That request
  // takes it, so the one after is empty again.
  lifecycle(ex::HookEvent::TurnEnd, "s1", "run tests with pytest", "");
  auto appended = h.before_request();
  ASSERT_EQ(appended->size(), 1u);
  EXPECT_EQ(text_of((*appended)[0]),
            "<project-memory>\nAuto-recalled project memories from the previous turn. They may NOT match the current "
            "task or repository; use only if clearly relevant.\n\n[project_ctx] Tests: run pytest -q from the repo "
            "root\n</project-memory>");
  EXPECT_EQ((*appended)[0].role, core::llm::LlmRole::User);
  EXPECT_TRUE(h.before_request()->empty());
}

TEST(MemoryExtractionTest, TranscriptsRequestTextAndReplyReading) {
  std::vector<storage::SequencedLlmMessage> messages;
  auto add = [&](core::llm::LlmRole role, std::string text) {
    storage::SequencedLlmMessage m;
    m.message = core::llm::LlmMessage::text(role, std::move(text));
    messages.push_back(std::move(m));
  };
  // System messages do not enter the transcript.
  add(core::llm::LlmRole::System, "system text");
  // Of the messages m0 to m19 the transcript keeps the first 15 and ends at m14, with no
  // truncation mark for the rest.
  for (int i = 0; i < 20; ++i) add(i % 2 ? core::llm::LlmRole::Assistant : core::llm::LlmRole::User, fmt::format("m{}", i));
  std::string transcript = session_transcript(messages);
  EXPECT_TRUE(transcript.starts_with("User: m0\n\nAssistant: m1\n\n"));
  EXPECT_TRUE(transcript.ends_with("User: m14"));
  messages.clear();
  // A single turn over the size limit is not shortened but replaced by the mark, so no part of it
  // remains.
  add(core::llm::LlmRole::User, std::string(3000, 'x'));
  EXPECT_EQ(session_transcript(messages), "\u2026 1 turns truncated \u2026");
  messages.clear();
  for (int i = 0; i < 4; ++i) add(core::llm::LlmRole::User, std::string(592, 'a' + i));  // 600-byte lines
  EXPECT_EQ(session_transcript(messages), "User: " + std::string(592, 'a') + "\n\n\u2026 2 turns truncated \u2026\n\nUser: " +
                                              std::string(592, 'd'));

  // These lengths pin the fixed texts, so an edit that changes the size of either must change the
  // number here as well.
  EXPECT_EQ(extraction_system_prompt().size(), 529u);
  EXPECT_EQ(extraction_reply_shape().size(), 209u);
  // The blank second argument adds no section of its own.
  EXPECT_EQ(extraction_user_text("2026-01-02", "  \n ", {"B1", "B2"}),
            "Date: 2026-01-02\n\nSessions:\nB1\n\nB2\n\nReturn:\n" + std::string(extraction_reply_shape()));

  // A session may be an object or a positional array, and both forms can stand in one reply. A
  // missing `action` reads as empty, a null `replaces` as no value, and two entries with the same
  // id stay separate.
  auto fenced = parse_extraction_reply(
      "\n```json\n{\"sessions\":[{\"session_id\":\"a\",\"memories\":[{\"content\":\"c\",\"category\":\"general\","
      "\"replaces\":null}]},[\"a\",[[\"c2\",\"decision\",\"add\",[\"E\"]]]]]}\n```\n");
  ASSERT_TRUE(fenced) << fenced.error();
  ASSERT_EQ(fenced->size(), 2u);
  EXPECT_EQ((*fenced)[0].memories[0].action, "");
  EXPECT_FALSE((*fenced)[0].memories[0].replaces.has_value());
  EXPECT_EQ((*fenced)[1].memories[0].entities, (std::vector<std::string>{"E"}));
  EXPECT_TRUE(parse_extraction_reply("{}")->empty());
  // In order: a fence without the "json" label, a session without its id, a repeated key, text
  // after the object, and an empty reply.
  for (const char* bad : {"```\n{}\n```", R"({"sessions":[{"memories":[]}]})", R"({"sessions":[],"sessions":[]})",
                          "{} trailing", ""}) {
    auto failed = parse_extraction_reply(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().starts_with("parse batch extraction: ")) << failed.error();
  }
}

storage::SessionSummary listed(std::string id, std::string stamp, std::string working_dir) {
  storage::SessionSummary s;
  s.session_id = std::move(id);
  s.updated_at = std::move(stamp);
  s.working_dir = std::move(working_dir);
  return s;
}

TEST_F(MemoryExtensionTest, TriggersDuringARunFoldIntoOneRerun) {
  ASSERT_TRUE(start());
  // Holds the first run inside its listing, so the next three triggers are certain to arrive while
  // it is active.
  repo->gate_open = false;
  lifecycle(ex::HookEvent::SessionStart, "t1");
  ASSERT_TRUE(eventually([&] { return repo->listings == 1; }));
  lifecycle(ex::HookEvent::SessionStart, "t2");
  lifecycle(ex::HookEvent::SessionStart, "t3");
  lifecycle(ex::HookEvent::SessionStart, "t4");
  repo->gate_open = true;
  // Four triggers give two listings: the held run and one rerun for t2, t3 and t4 together.
  ASSERT_TRUE(eventually([&] { return repo->listings == 2 && tasks->running() == 0; }));
  // Gives a surplus third run time to show itself before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(repo->listings, 2);
  EXPECT_EQ(tasks->running(), 0u);
  // The folding must not leave the queue blocked: a trigger after it has gone idle starts a fresh
  // run.
  lifecycle(ex::HookEvent::SessionStart, "t5");
  EXPECT_TRUE(eventually([&] { return repo->listings == 3; }));
}

TEST_F(MemoryExtensionTest, ARunFilesFactsOfThisProjectsSessionsOnly) {
  // With `autoExtractAfterSave` off, the manual save below starts no run of its own, so the single
  // model request comes from the hook.
  ASSERT_TRUE(start(json{{"maxContexts", 1}, {"autoExtractAfterSave", false}}));
  std::string here = h.project.path().string();
  std::string long_text(220, 'q');
  // Only s-old and s-new qualify. s-other belongs to another directory, s-bad has a stamp that is
  // no date, and s1 is the session the hook is called for; the last two also have no messages.
  repo->sessions = {listed("s-old", "2026-01-01T00:00:00+00:00", here), listed("s-new", "2026-02-01T00:00:00+00:00", here),
                    listed("s-other", "2026-03-01T00:00:00+00:00", h.store.path().string()),
                    listed("s-bad", "yesterday", here), listed("s1", "2026-03-01T00:00:00+00:00", here)};
  for (const auto& id : {"s-old", "s-new", "s-other"})
    repo->messages[id] = {{core::llm::LlmRole::User, std::string(id) + " " + long_text}};
  model->reply = R"({"sessions":[{"session_id":"s-new","memories":[)"
                 R"({"content":"The team prefers rebase merges for every branch","category":"user_pref"},)"
                 R"({"content":"The service is deployed by the release train","category":"decision","entities":["Train"]},)"
                 R"({"content":"The database runs on postgres fifteen here","category":"project_ctx"}]}]})";
  call("memory_save", {{"content", "A manual fact that stays forever"}});
  // An unreadable file must not stop the run: it warns, treats the sessions as not yet processed
  // and writes the file anew.
  write_file(project_dir() / "processed_sessions.json", "{broken");
  log::ScopedCapture capture;
  lifecycle(ex::HookEvent::SessionStart, "s1");
  // Because the file held "{broken" before, finding s-old in it proves that the run has written
  // it. The checks below read the other results without further waiting.
  ASSERT_TRUE(eventually([&] {
    return read_file(project_dir() / "processed_sessions.json").find("s-old") != std::string::npos;
  }));
  // Both sessions travel in one request, whose first message is the system prompt and whose second
  // holds the sessions, newest first.
  ASSERT_EQ(model->count(), 1u);
  std::string user = text_of(model->requests[0][1]);
  EXPECT_NE(user.find("### session_id: s-new\nUser: s-new"), std::string::npos);
  EXPECT_LT(user.find("s-new"), user.find("### session_id: s-old"));
  EXPECT_EQ(user.find("s-other"), std::string::npos);
  EXPECT_EQ(text_of(model->requests[0][0]), extraction_system_prompt());

  // The reply has no entry for s-old, yet it is recorded as processed, with its stamp, like s-new.
  EXPECT_EQ(read_file(project_dir() / "processed_sessions.json"),
            "{\n  \"s-new\": \"2026-02-01T00:00:00+00:00\",\n  \"s-old\": \"2026-01-01T00:00:00+00:00\"\n}");
  // The session's file keeps both project facts, including the one the index drops below, but not
  // the user preference, which goes to the user's store.
  EXPECT_EQ(read_file(project_dir() / "contexts/s-new.md"),
            "# Session s-new\n\n## Extracted Memories\n- [decision] The service is deployed by the release train\n- "
            "[project_ctx] The database runs on postgres fifteen here");
  EXPECT_NE(read_file(user_store_dir() / "MEMORY.md").find("- The team prefers rebase merges"), std::string::npos);
  // maxContexts 1 keeps the newest pipeline record and every manual one.
  auto index = load_memory_index(project_dir());
  ASSERT_EQ(index->records.size(), 2u);
  EXPECT_EQ(index->records[0].source, "manual");
  EXPECT_EQ(index->records[1].content, "The database runs on postgres fifteen here");
  EXPECT_EQ(index->records[1].session_id, "s-new");
  // The dropped decision record was the one naming the entity "Train", so its link, looked up in
  // lower case, has to go with it.
  EXPECT_FALSE(load_entities_index(project_dir())->links.contains("train"));
  bool warned = false;
  for (const auto& r : capture.sink().records())
    warned |= r.level == log::Level::warn && r.message == "memory pipeline: processed sessions unreadable";
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace quorvane::ext::memory
