// The built-in session extensions end to end: the built binary over a temporary home and
// the scripted model server, through `quorvane server`'s routes and `quorvane exec`. Modes
// (the `mode` command, the plan gate, the transition text), the todo list and skills (tool
// and slash command).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cli/server_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first file named `name` under `root`.
std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
  // A missing or unreadable root leaves the iteration empty through `ec`, so the caller gets
  // nullopt rather than an exception. Directory order is unspecified, so a name should occur once
  // under `root`.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return std::nullopt;
}

// The text of the last message of a Chat Completions request with `role`.
std::string last_message(const RecordedRequest& request, const std::string& role) {
  json body = request.json();
  // Each message with the role overwrites this, so the last one wins; with no match the result is
  // empty.
  std::string text;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != role) continue;
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else if (m["content"].is_array()) {
      // Parts are appended below, so the text of an earlier matching message has to go first.
      text.clear();
      for (const auto& part : m["content"]) text += part.value("text", "");
    }
  }
  return text;
}

// The result of the stored `tool_call_completed` event of `call_id`.
bool log_mentions(const ExecFixture& fx, const std::string& text) {
  // The logs are searched as raw text, not parsed: `text` is found in any field of any event, but
  // only if JSON escaping leaves it unchanged.
  for (const auto& file : fx.session_logs()) {
    if (read_file(file).find(text) != std::string::npos) return true;
  }
  return false;
}

class ModesEndToEnd : public ::testing::Test {
 protected:
  // Turns on manual approvals by rewriting the config that configure() left. This happens before a
  // test body runs, so before start() launches the server.
  ModesEndToEnd() {
    fixture.configure("openai_chat");
    auto config = fixture.config_file();
    config["runtime"]["approvalMode"] = "manual";
    std::ofstream(fixture.home / ".quorvane/config.json") << config.dump(2);
  }
  // A failed ASSERT leaves the test body early, so stopping the server is left to the destructor.
  ~ModesEndToEnd() override {
    if (fixture.server) fixture.stop();
  }
  std::string create() {
    auto reply = fixture.call("POST", "/api/sessions", json{{"workingDir", fixture.project.string()}}.dump());
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
    // the id may be empty and the test goes on.
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json().value("sessionId", "");
  }
  // Polls the stored events for up to 3000 rounds of 10 ms, about 30 seconds plus reading time. An
  // event stored earlier counts too, so a second wait for the same kind returns at once.
  bool wait_for_kind(const std::string& kind) {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& e : fixture.stored_events()) {
        if (e["payload"].value("type", "") == kind) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ServerFixture fixture;
};

TEST_F(ModesEndToEnd, ModeCommandSwitchesAndThePlanGateWithholdsWrites) {
  fixture.start();
  std::string id = create();
  // Without an argument the command moves the new session from code to plan mode.
  auto switched = fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"/mode"})");
  ASSERT_EQ(switched.status, 200u) << switched.body;
  EXPECT_NE(switched.body.find("Switched to plan mode"), std::string::npos) << switched.body;
  auto state = find_file(fixture.home.path(), "mode-state.json");
  ASSERT_TRUE(state.has_value());
  // The whole file is compared, so key order, indentation and the missing final newline are all
  // part of the expected format.
  EXPECT_EQ(read_file(*state),
            "{\n  \"current_mode\": \"plan\",\n  \"previous_mode\": null,\n  \"pending_transition_context\": null,\n"
            "  \"user_initiated\": true\n}");
  // Mode names are case-sensitive: 'Plan' is refused although 'plan' is listed as available.
  auto unknown = fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"/mode Plan"})");
  EXPECT_NE(unknown.body.find("Unknown mode 'Plan'. Available: code, plan"), std::string::npos) << unknown.body;

  write_file(fixture.project / "notes.txt", "plan notes");
  // One model reply asks for both calls, so the gate has to refuse the write and still let the
  // read through. Nothing here answers an approval, so a call left waiting for one would keep
  // turn_completed from arriving.
  fixture.enqueue({.tool_calls = {{"call_w", "write", R"({"path":"created.txt","content":"x"})"},
                                  {"call_r", "read", R"({"path":"notes.txt"})"}}});
  fixture.enqueue({.text = "planned", .finish_reason = "stop"});
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  // The 200 reply only accepts the prompt; the results are read once the turn has ended.
  ASSERT_TRUE(wait_for_kind("turn_completed"));
  auto events = fixture.stored_events();
  json write = completed_result(events, "call_w");
  // The default is the opposite of what is expected, here and for the read below, so a result
  // without `is_error` fails the check.
  EXPECT_TRUE(write.value("is_error", false));
  EXPECT_NE(write.value("content", "").find("Tool 'write' is not available in Plan mode"), std::string::npos) << write;
  // The refusal text alone would not prove that the tool left the disk untouched.
  EXPECT_FALSE(fs::exists(fixture.project / "created.txt"));
  json read = completed_result(events, "call_r");
  EXPECT_FALSE(read.value("is_error", true)) << read;
  EXPECT_NE(read.value("content", "").find("plan notes"), std::string::npos);
}

TEST(BuiltinExtensionsEndToEnd, SwitchModeTextReachesOneLaterRequestOnly) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.enqueue({.tool_calls = {{"call_1", "switchMode", R"({"mode":"plan"})"}}});
  // This call is here to make the model be asked a third time, which shows whether the transition
  // text is repeated.
  fx.enqueue({.tool_calls = {{"call_2", "askUser", R"({"questions":[]})"}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "plan it"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  auto requests = fx.model.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string entry = "The session has entered plan mode.";
  // Request 0 precedes the switch, request 1 carries the text as a user message, and request 2
  // must be free of it again, even in its history.
  EXPECT_EQ(requests[0].body.find(entry), std::string::npos);
  EXPECT_NE(last_message(requests[1], "user").find(entry), std::string::npos) << requests[1].body;
  EXPECT_EQ(requests[2].body.find(entry), std::string::npos);
  // The text goes to the model without being stored, so a session log must not contain it. The
  // tool result checked next is stored and has its own wording.
  EXPECT_FALSE(log_mentions(fx, entry));
  auto result = completed_result(fx.stored_events(), "call_1");
  EXPECT_EQ(result.value("content", ""),
            "Switched from code to Plan mode. Restricted tools: write, edit, patch, shell, terminal.");
}

TEST(BuiltinExtensionsEndToEnd, TodoWriteKeepsTheListInTheSession) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.enqueue({.tool_calls = {{"call_t", "todoWrite",
                              R"({"todos":[{"content":"Fix bug","activeForm":"Fixing bug","status":"in_progress"}]})"}}});
  // Two entries in progress break the list's rule, so this second call must be refused as a whole.
  fx.enqueue({.tool_calls = {{"call_u", "todoWrite",
                              R"({"todos":[{"content":"A","activeForm":"a","status":"in_progress"},)"
                              R"({"content":"B","activeForm":"b","status":"in_progress"}]})"}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "track it"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  auto progress = find_file(fx.home.path(), "progress.json");
  ASSERT_TRUE(progress.has_value());
  // The program has exited, so both calls have run: finding "Fix bug" here shows that the refused
  // list did not replace the first.
  std::string text = read_file(*progress);
  EXPECT_NE(text.find("\"content\": \"Fix bug\""), std::string::npos) << text;
  auto events = fx.stored_events();
  // rfind with position 0 matches only at the start, so this is a prefix check and any text after
  // the sentence is accepted.
  EXPECT_EQ(completed_result(events, "call_t").value("content", "").rfind("Todos have been modified successfully.", 0), 0u);
  EXPECT_EQ(completed_result(events, "call_u").value("content", ""), "at most one todo can be in_progress");
  EXPECT_EQ(read_file(*progress), text);
  auto reminders = find_file(fx.home.path(), ".reminder-state.json");
  ASSERT_TRUE(reminders.has_value());
  // Three model requests, none of them reminded (the counters start from nothing).
  EXPECT_EQ(json::parse(read_file(*reminders))["assistantCyclesSinceReminder"], 3);
}

// Arguments are read from the text the model sent: a key written twice is refused instead of
// one of its values being dropped unseen, and missing keys are named in the record's order.
TEST(BuiltinExtensionsEndToEnd, ToolArgumentsWithARepeatedKeyAreRefused) {
  ExecFixture fx;
  fx.configure("openai_chat");
  // A parser that keeps the last of two equal keys would see an empty list here and lose entry "A"
  // without an error.
  fx.enqueue({.tool_calls = {{"call_d", "todoWrite",
                              R"({"todos":[{"content":"A","activeForm":"a","status":"pending"}],"todos":[]})"},
                             {"call_a", "agent", "{}"}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "track it"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  auto events = fx.stored_events();
  auto repeated = completed_result(events, "call_d");
  EXPECT_TRUE(repeated.value("is_error", false));
  // The prefix stops before the column number, so the exact position in the arguments is not
  // pinned down.
  EXPECT_EQ(repeated.value("content", "").rfind("invalid args for todoWrite: duplicate field `todos` at line 1 column ", 0),
            0u)
      << repeated.dump();
  // The refusal comes before anything is saved, so not even an empty list may be on disk.
  EXPECT_FALSE(find_file(fx.home.path(), "progress.json").has_value());
  auto missing = completed_result(events, "call_a");
  EXPECT_NE(missing.value("content", "").find("invalid agent args: missing field `prompt`"), std::string::npos)
      << missing.dump();
}

TEST(BuiltinExtensionsEndToEnd, SkillToolAndSkillCommandLoadTheSameText) {
  ServerFixture fixture;
  fixture.configure("openai_chat");
  auto config = fixture.config_file();
  config["runtime"]["approvalMode"] = "yolo";
  std::ofstream(fixture.home / ".quorvane/config.json") << config.dump(2);
  // The body names its own directory through `${SKILL_DIR}`, which must be replaced when the skill
  // is loaded.
  write_file(fixture.home / ".quorvane/skills/commit/SKILL.md",
             "---\ndescription: Create a commit\n---\nCommit from ${SKILL_DIR}.\n");
  write_file(fixture.home / ".quorvane/skills/review/SKILL.md", "---\ndescription: Review\n---\nReview it.\n");
  const std::string dir = (fixture.home / ".quorvane/skills/commit").string();
  // The spaces around "fix typo" must be trimmed, and "deploy" has no directory, so the second
  // call has to fail with the list of known skills.
  fixture.enqueue({.tool_calls = {{"call_s", "Skill", R"({"skill":"commit","args":" fix typo "})"},
                                  {"call_d", "Skill", R"({"skill":"deploy"})"}}});
  fixture.enqueue({.text = "loaded", .finish_reason = "stop"});
  // Replies are used in order: the first two serve the prompt, and this one is left for the slash
  // command.
  fixture.enqueue({.text = "committed", .finish_reason = "stop"});
  fixture.start();
  auto reply = fixture.call("POST", "/api/sessions", json{{"workingDir", fixture.project.string()}}.dump());
  std::string id = reply.json().value("sessionId", "");
  ASSERT_EQ(fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"commit please"})").status, 200u);
  ASSERT_TRUE(fixture.model.wait_for_requests(2, std::chrono::seconds(60)));
  // The directory occurs twice, as the base directory line and in place of `${SKILL_DIR}`. The
  // final newline of SKILL.md is gone.
  const std::string invocation = "<skill-name>commit</skill-name>\n\n<skill-args>fix typo</skill-args>\n\nSkill: "
                                 "commit\n\nDescription: Create a commit\n\nInvocation arguments: fix typo\n\nBase "
                                 "directory for this skill: " +
                                 dir + "\n\nCommit from " + dir + ".";
  bool idle = false;
  // The second model request arriving does not mean that its turn has ended. The command is sent
  // only once the session is idle, with about 30 seconds allowed; this server has one session, so
  // any idle phase in the list is its own.
  for (int i = 0; i < 3000 && !idle; ++i) {
    idle = fixture.call("GET", "/api/sessions").body.find(R"("phase":"idle")") != std::string::npos;
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(idle);
  auto events = fixture.stored_events();
  EXPECT_EQ(completed_result(events, "call_s").value("content", ""), invocation);
  EXPECT_EQ(completed_result(events, "call_d").value("content", ""),
            "unknown skill 'deploy'. Available skills: commit, review");

  auto started = fixture.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"/commit fix typo"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(fixture.model.wait_for_requests(3, std::chrono::seconds(60)));
  // Index 2 is the request caused by the command. Its last user message must equal the tool's
  // result exactly, although the arguments came without extra spaces this time.
  EXPECT_EQ(last_message(fixture.model.requests()[2], "user"), invocation);
  // No fixture class stands behind this test, so it stops the server itself.
  fixture.stop();
}

}  // namespace
}  // namespace quorvane::testing
