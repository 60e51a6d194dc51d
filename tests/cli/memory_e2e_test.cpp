// The memory extension end to end: the built binary over a temporary home and the scripted
// model server (main and small model alike), with the extension switched on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli/exec_fixture.hpp"
#include "cli/server_fixture.hpp"
#include "core/keys.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Expected text of the memory section, compared exactly in the first test once its line breaks are
// indented the way the prompt renders them.
const std::string kBlock =
    "<memory>\nTools: `memory_list` view/search, `memory_save` store, `memory_delete` remove.\nUser preferences below "
    "are fixed for this session. Project facts are recalled after each turn and appear at the start of the next "
    "turn.\nAuto-sync on session start; use `memory_save` to capture immediately.</memory>";

// The lowercase "pnpm" matters: later steps save and delete it as "PNPM" and still expect a match,
// which shows that comparison ignores case.
const std::string kFact = "The build uses pnpm workspaces for every package in this repository";

// Takes the config by value, so the caller's copy stays as it was. The assignment replaces the
// whole extensionStates object, leaving memory as its single entry. The small model points at the
// scripted profile too, so its requests land in the same server's queue and count.
json with_memory(json config) {
  config["runtime"]["extensionStates"] = {{"quorvane.memory", true}};
  config["activeSmallProfile"] = "scripted";
  config["activeSmallModel"] = "scripted-model";
  return config;
}

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before a caller starts the binary.
void write_config(const fs::path& home, const json& config) {
  std::ofstream(home / ".quorvane/config.json") << config.dump(2);
}

// Finds the store by name, so callers need not know the project's key. Gives an empty path when no
// entry matches, and throws if the projects directory does not exist yet, so call it only after a
// run has created that directory.
fs::path project_store(const fs::path& home) {
  for (const auto& entry : fs::recursive_directory_iterator(home / ".quorvane/projects"))
    if (entry.path().filename() == "quorvane.memory") return entry.path();
  return {};
}

TEST(MemoryEndToEnd, SaveListAndTheFilesTheyLeave) {
  ExecFixture fx;
  fx.configure("openai_chat");
  write_config(fx.home.path(), with_memory(json::parse(read_file(fx.home / ".quorvane/config.json"))));
  // Replies are consumed in order, one for each model request, and each tool call leads to a
  // further request carrying its result.
  fx.enqueue({.tool_calls = {{"call_s", "memory_save", json{{"content", kFact}}.dump()}}});
  // Differs from kFact only in letter case and the final period, so it must be reported as similar
  // instead of being stored twice.
  fx.enqueue({.tool_calls = {{"call_d", "memory_save", json{{"content", "the build uses PNPM workspaces for every "
                                                                          "package in this repository."}}
                                                             .dump()}}});
  // Three spaces, not an empty string: content made of whitespace alone has to be refused as well.
  fx.enqueue({.tool_calls = {{"call_b", "memory_save", R"({"content":"   "})"}}});
  fx.enqueue({.tool_calls = {{"call_l", "memory_list", "{}"}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "remember the build tool"});
  // A refused tool call is reported to the model and does not fail the run, so the exit status is
  // still 0.
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  auto events = fx.stored_events();
  EXPECT_EQ(completed_result(events, "call_s").value("content", ""), "Memory saved.");
  EXPECT_EQ(completed_result(events, "call_d").value("content", ""),
            "Similar memories exist:\n- " + kFact + "\n\nRetry with replace_match to update in place.");
  auto blank = completed_result(events, "call_b");
  EXPECT_EQ(blank.value("content", ""), "content must not be empty");
  EXPECT_TRUE(blank.value("is_error", false));
  // One entry after three save calls proves that the near duplicate and the blank one left nothing
  // behind.
  EXPECT_EQ(completed_result(events, "call_l").value("content", ""), "1 entries:\n[project] [general] - " + kFact);

  // The user file exists with its heading although the one fact saved went to the project store.
  EXPECT_EQ(read_file(fx.home / ".quorvane/memory/MEMORY.md"), "# Memory\n\n## User Preferences\n");
  fs::path store = project_store(fx.home.path());
  ASSERT_FALSE(store.empty());
  // No category was given, so the fact lands under General. Sections without entries keep their
  // headings.
  EXPECT_EQ(read_file(store / "MEMORY.md"),
            "# Memory\n\n## Project Context\n\n## Decisions\n\n## General\n- " + kFact + "\n");
  std::string index = read_file(store / "memory_index.json");
  json parsed = json::parse(index);
  ASSERT_EQ(parsed["records"].size(), 1u);
  const json& record = parsed["records"][0];
  // The id and creation time differ between runs, so they are taken from the parsed record. All
  // the rest is compared byte for byte, including key order, indentation and the lack of a final
  // newline.
  EXPECT_EQ(index, "{\n  \"version\": 0,\n  \"records\": [\n    {\n      \"id\": \"" + record["id"].get<std::string>() +
                       "\",\n      \"content\": \"" + kFact +
                       "\",\n      \"category\": \"general\",\n      \"source\": \"manual\",\n      \"created_at\": \"" +
                       record["created_at"].get<std::string>() + "\",\n      \"entities\": []\n    }\n  ]\n}");

  auto requests = fx.model.requests();
  // Four tool calls and the closing text make five. A request from the small model would be
  // counted here too.
  ASSERT_EQ(requests.size(), 5u);
  // The prompt renders a section's continuation lines indented by two spaces.
  std::string rendered = kBlock;
  // The first newline is at index 8, just after "<memory>". It becomes three characters, so the
  // search resumes at 11; resuming at 8 would find the same newline forever.
  for (std::size_t pos = rendered.find('\n'); pos != std::string::npos; pos = rendered.find('\n', pos + 3))
    rendered.replace(pos, 1, "\n  ");
  // The block must be identical in the requests sent after the save, so storing a fact does not
  // alter the system prompt within a session.
  for (const auto& request : requests)
    EXPECT_NE(system_text(request).find("[Additional Instructions]\n" + rendered), std::string::npos);
}

// A store whose index is damaged refuses the save with an error that names the file (it is
// the store's fault, not the model's), and a save killed midway left a temporary that the
// next start removes.
TEST(MemoryEndToEnd, ADamagedIndexIsNamedAndTheTemporariesOfAKilledSaveGo) {
  ExecFixture fx;
  fx.configure("openai_chat");
  write_config(fx.home.path(), with_memory(json::parse(read_file(fx.home / ".quorvane/config.json"))));
  // The path is built from the project key because the store has to be in place before the binary
  // first runs, when there is nothing for project_store to find.
  const fs::path store =
      fx.home / ".quorvane/projects" / core::project_key(fx.project) / "extension_data/quorvane.memory";
  // Valid JSON whose record lacks content, so the failure comes from reading the record and not
  // from parsing the file.
  write_file(store / "memory_index.json", R"({"records":[{"id":"m1","category":"general"}]})");
  // The child exits at once and is reaped, which yields the pid of a process that no longer
  // exists. Using _exit keeps the child from running the test program's exit handlers or flushing
  // its copied buffers.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The name carries the dead pid, so the file looks like the work of a process that is gone.
  const fs::path leftover = store / (".MEMORY.md." + std::to_string(gone) + ".00112233aabbccdd.tmp");
  write_file(leftover, "# Memory\n\n## Gene");
  fx.enqueue({.tool_calls = {{"call_s", "memory_save", json{{"content", kFact}, {"category", "project_ctx"}}.dump()}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--prompt", "remember the build tool"});
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 3000);
  const json saved = completed_result(fx.stored_events(), "call_s");
  EXPECT_TRUE(saved.value("is_error", false)) << saved.dump();
  EXPECT_NE(saved.value("content", "").find((store / "memory_index.json").string() + ": missing field `content`"),
            std::string::npos)
      << saved.dump();
  EXPECT_FALSE(fs::exists(leftover));
  // The refused save must leave the damaged index exactly as it was, neither repaired nor
  // overwritten.
  EXPECT_EQ(read_file(store / "memory_index.json"), R"({"records":[{"id":"m1","category":"general"}]})");
}

// Holds a configured server that is not yet started. Each test calls start itself, so it can still
// change the config or run the binary on the same home first.
class MemoryServerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.configure("openai_chat");
    auto config = with_memory(fixture.config_file());
    // No test here answers an approval request, so tool calls have to run without one.
    config["runtime"]["approvalMode"] = "yolo";
    write_config(fixture.home.path(), config);
  }
  // Returns an empty string when the reply has no sessionId; callers assert on that before using
  // the id in a path.
  std::string create() {
    auto reply = fixture.call("POST", "/api/sessions", json{{"workingDir", fixture.project.string()}}.dump());
    return reply.json().value("sessionId", "");
  }
  // Polls for at least 30 seconds (3000 times 10 ms) before giving up. It matches any idle session
  // in the list, so it suits tests with one session. Wait for the turn's model requests first,
  // since a session may also be idle before its turn begins.
  bool wait_idle() {
    for (int i = 0; i < 3000; ++i) {
      if (fixture.call("GET", "/api/sessions").body.find(R"("phase":"idle")") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ServerFixture fixture;
};

// Two turns of two requests each: indexes 0 and 1 belong to the saving turn, 2 and 3 to the
// deleting one.
TEST_F(MemoryServerEndToEnd, RecalledFactsReachTheNextRequestOnceAndDeletionIsRecorded) {
  fixture.start();
  std::string id = create();
  ASSERT_FALSE(id.empty());
  fixture.enqueue({.tool_calls = {{"call_s", "memory_save", json{{"content", kFact}}.dump()}}});
  fixture.enqueue({.text = "Noted: pnpm workspaces build every package.", .finish_reason = "stop"});
  // The question shares words with the saved fact, which gives the recall something to match.
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt",
                         R"({"text":"which tool builds the package workspaces here? pnpm?"})")
                .status,
            200u);
  ASSERT_TRUE(fixture.model.wait_for_requests(2, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_idle());
  // The recall runs beside the next turn's start; give it a moment to stage.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  fixture.enqueue({.tool_calls = {{"call_d", "memory_delete", R"({"match":"PNPM workspaces"})"}}});
  fixture.enqueue({.text = "deleted", .finish_reason = "stop"});
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"forget it"})").status, 200u);
  ASSERT_TRUE(fixture.model.wait_for_requests(4, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_idle());
  auto requests = fixture.model.requests();
  const std::string recalled =
      "<project-memory>\nAuto-recalled project memories from the previous turn. They may NOT match the current task "
      "or repository; use only if clearly relevant.\n\n[general] " +
      kFact + "\n</project-memory>";
  // The recalled text must be the last message of the second turn's first request, in a user
  // message of its own.
  json third = requests[2].json()["messages"];
  EXPECT_EQ(third.back().value("role", ""), "user");
  EXPECT_EQ(message_text(third.back()), recalled);
  // The follow-up request of the same turn no longer has it, so a recalled fact is sent once and
  // does not stay in the conversation.
  EXPECT_EQ(requests[3].body.find("<project-memory>"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("<project-memory>"), std::string::npos);

  auto events = fixture.stored_events();
  EXPECT_EQ(completed_result(events, "call_d").value("content", ""), "Deleted 1 entries:\n[general] - " + kFact);
  bool recorded = false;
  for (const auto& e : events) {
    std::string line = e.dump();
    // Both fragments must be in the same event. Keys are dumped in alphabetical order without
    // spaces, hence deleted_count before match.
    if (line.find("memory.deleted") != std::string::npos &&
        line.find(R"({"deleted_count":1,"match":"PNPM workspaces"})") != std::string::npos)
      recorded = true;
  }
  EXPECT_TRUE(recorded);
  // Recalled text goes to the model but is not written to the session's stored events.
  for (const auto& e : events) EXPECT_EQ(e.dump().find("<project-memory>"), std::string::npos);
  fixture.stop();
}

TEST_F(MemoryServerEndToEnd, ANewSessionExtractsFactsOfTheStoredSessions) {
  // Two stored sessions of this project, made without the extension.
  auto plain = fixture.config_file();
  // SetUp has already switched the extension on, so it is removed here to keep these runs from
  // processing sessions themselves.
  plain["runtime"].erase("extensionStates");
  write_config(fixture.home.path(), plain);
  const std::string long_text(150, 'w');
  for (const std::string name : {"first", "second"}) {
    fixture.enqueue({.text = "Answer for the " + name + " session: " + long_text, .finish_reason = "stop"});
    ProgramOptions options;
    options.args = {"exec", "--prompt", "Question of the " + name + " session about conventions " + long_text};
    // The same home and working directory as the server's make both runs count as sessions of the
    // project opened later.
    options.env = {{"QUORVANE_TEST_HOME", fixture.home.path().string()}, {"QUORVANE_LOG", "off"}};
    options.cwd = fixture.project;
    auto run = run_quorvane(options);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // Switches the extension back on. This has to come after the plain runs and before the server
  // starts.
  SetUp();
  // The extraction reply names no sessions, so no facts result from it.
  fixture.model.set_fallback(scripted::for_format(
      "openai_chat", {.text = R"({"sessions":[]})", .finish_reason = "stop"}));
  // Counted before the server starts, so this is also the index of the first request it causes.
  std::size_t before = fixture.model.request_count();
  fixture.start();
  std::string id = create();
  ASSERT_FALSE(id.empty());
  // No prompt has been sent: creating the session is enough to trigger the extraction.
  ASSERT_TRUE(fixture.model.wait_for_requests(before + 1, std::chrono::seconds(60)));
  auto request = fixture.model.requests()[before];
  json messages = request.json()["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].value("role", ""), "system");
  // The exact length pins the whole instruction text, while the next check pins just its opening.
  EXPECT_EQ(message_text(messages[0]).size(), 529u);
  EXPECT_EQ(message_text(messages[0]).rfind("Extract durable facts from changed sessions. JSON only.\n\n", 0), 0u);
  std::string user = message_text(messages[1]);
  EXPECT_EQ(user.rfind("Date: ", 0), 0u);
  EXPECT_NE(user.find("\n\nExisting memories:\n### User memory\n# Memory\n\n## User Preferences\n"), std::string::npos);
  EXPECT_NE(user.find("\n\nSessions:\n### session_id: "), std::string::npos);
  // One request covers both stored sessions, with the user's side and the assistant's side of the
  // conversation.
  EXPECT_NE(user.find("User: Question of the first session"), std::string::npos);
  EXPECT_NE(user.find("Assistant: Answer for the second session"), std::string::npos);
  EXPECT_TRUE(user.ends_with("\n\nReturn:\n{\"sessions\":[{\"session_id\":\"<id>\",\"memories\":[{\"content\":\"...\","
                             "\"category\":\"user_pref|project_ctx|decision|general\",\"action\":\"add|update|delete\","
                             "\"replaces\":\"<substring if update/delete>\",\"entities\":[\"...\"]}]}]}"));
  fs::path store = project_store(fixture.home.path());
  bool recorded = false;
  // The record is written after the model's reply, so poll for up to about 10 seconds (500 times
  // 20 ms).
  for (int i = 0; i < 500 && !recorded; ++i) {
    recorded = fs::exists(store / "processed_sessions.json");
    if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(recorded);
  // Both sessions are marked as processed even though they yielded no facts, and the newly created
  // session is not among them.
  EXPECT_EQ(json::parse(read_file(store / "processed_sessions.json")).size(), 2u);
  fixture.stop();
}

}  // namespace
}  // namespace quorvane::testing
