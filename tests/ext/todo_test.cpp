// The todo extension through the extension interface: `todoWrite` and its progress file,
// the result for model and front ends, and the two reminder hooks with their counters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "ext/harness.hpp"
#include "ext/todo/todo.hpp"

namespace quorvane::ext::testing {
namespace {

namespace fs = std::filesystem;
namespace ex = extensions;
using nlohmann::json;

json item(std::string content, std::string status, std::string active = "Doing it") {
  return {{"content", content}, {"activeForm", active}, {"status", status}};
}

class TodoTest : public ::testing::Test {
 protected:
  Harness h{todo::create_todo_extension()};
  fs::path dir() const { return todo::todo_dir(h.store.path()); }
  fs::path progress() const { return dir() / "progress.json"; }
  fs::path reminders() const { return dir() / ".reminder-state.json"; }
  // A refused call still comes back as a value with is_error set, so the caller has to check that
  // flag. When the call itself fails, the test is marked failed and an empty result is returned in
  // its place.
  core::ToolResult write(json todos) {
    auto result = h.call_tool("todoWrite", {{"todos", std::move(todos)}});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return result ? *result : core::ToolResult{};
  }
  // The counters go straight into the file, past the extension, and its hooks have to pick them up
  // from there.
  void set_counters(std::uint32_t t, std::uint32_t r) { ASSERT_TRUE(todo::save_reminder_state(dir(), {t, r})); }
  // Reads the file, not what the extension remembers. Loading is not a pure read: it moves a state
  // file it cannot read aside, which ReminderStateFormsAndFailures relies on.
  todo::ReminderState counters() {
    auto state = todo::load_reminder_state(dir());
    EXPECT_TRUE(state.has_value());
    return state ? *state : todo::ReminderState{};
  }
};

TEST_F(TodoTest, RegistersTheToolGuidanceAndBothHooks) {
  EXPECT_EQ(h.extension->id(), "quorvane-todo-tool");
  ASSERT_EQ(h.registry.tools.size(), 1u);
  EXPECT_EQ(h.registry.tools[0].definition.name, "todoWrite");
  EXPECT_FALSE(h.registry.tools[0].definition.read_only);
  EXPECT_EQ(h.registry.tool_guidance.at("todoWrite").kinds, std::vector<std::uint8_t>{2});
  // The guidance example and the description are pinned by length in bytes, so a change of wording
  // that alters a length has to change 309 or 684 here too.
  EXPECT_EQ(h.registry.tool_guidance.at("todoWrite").examples.at(0).size(), 309u);
  EXPECT_EQ(h.registry.tools[0].definition.description.size(), 684u);
  ASSERT_EQ(h.registry.provider_hooks.size(), 1u);
  EXPECT_EQ(h.registry.provider_hooks[0].priority, 0);
  ASSERT_EQ(h.registry.post_tool_use_hooks.size(), 1u);
  EXPECT_TRUE(h.registry.commands.empty());
  EXPECT_TRUE(h.registry.keybindings.empty());
}

TEST_F(TodoTest, WritesTheProgressFileAndReportsTheList) {
  auto first = write(json::array({item("Read code", "completed"), item("Fix bug", "in_progress"),
                                  item("Write docs", "pending"), item("Ship", "pending")}));
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(first.content.size(), 137u);
  std::string text = read_file(progress());
  // The pattern must match the whole text, so it also fixes that no newline follows the last
  // brace. [\s\S]* skips the other three items because a dot does not match a line break here. The
  // time has zero, three, six or nine fraction digits and ends in the UTC offset +00:00.
  std::regex form(
      R"(\{\n  "schemaVersion": 1,\n  "items": \[\n    \{\n      "content": "Read code",\n      "activeForm": "Doing it",\n)"
      R"(      "status": "completed"\n    \},[\s\S]*\n  \],\n  "updatedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\n\})");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  EXPECT_EQ(first.metadata.at("oldTodos"), json::array());
  EXPECT_EQ(first.metadata.at("newTodos").size(), 4u);
  EXPECT_EQ(first.metadata.at("ui_summary"), "todoWrite · 2 pending · 1 in-progress · 1 done");
  json render = first.metadata.at("ui_render");
  EXPECT_EQ(render["title"], "Todo List");
  EXPECT_EQ(render["children"][0]["entries"][2], (json{{"key", "进行中"}, {"value", "1"}, {"tone", "accent"}}));
  EXPECT_EQ(render["children"][1]["items"][1],
            (json{{"type", "progress"}, {"label", "Fix bug"}, {"status", "进行中"}, {"value", 0.5}, {"tone", "accent"}}));
  EXPECT_FALSE(fs::exists(progress().string() + ".tmp"));

  // The next call sees the previous list, with metadata a file item carries.
  write_file(progress(), R"({"schemaVersion":1,"items":[{"content":"a","activeForm":"b","status":"pending",)"
                         R"("metadata":{"owner":"me"},"x":1}],"updatedAt":"t","extra":true})");
  // The old item keeps its metadata, while the unknown keys x and extra are dropped without the
  // file being refused. Reading a stored list is thus laxer than reading the tool's arguments,
  // where an unknown key fails the call.
  auto second = write(json::array({item("Only", "pending")}));
  EXPECT_EQ(second.metadata.at("oldTodos"),
            json::array({{{"content", "a"}, {"activeForm", "b"}, {"status", "pending"}, {"metadata", {{"owner", "me"}}}}}));
  EXPECT_EQ(read_file(progress()).find("owner"), std::string::npos);
}

TEST_F(TodoTest, FinishedListsAreClearedAndUnverifiedOnesNudged) {
  struct Case {
    std::string name;
    json todos;
    bool nudge;
    std::string summary;
  };
  std::vector<Case> cases = {
      {"empty", json::array(), false, "todoWrite · no items"},
      {"three done, no verification",
       json::array({item("A", "completed"), item("B", "completed"), item("C", "completed")}), true,
       "todoWrite · no items"},
      {"three done, one test",
       json::array({item("A", "completed"), item("Run unit tests", "completed"), item("C", "completed")}), false,
       "todoWrite · no items"},
      {"three done, one verifying",
       json::array({item("A", "completed"), item("B", "completed", "Verifying"), item("C", "completed")}), false,
       "todoWrite · no items"},
      {"three done, CHECK", json::array({item("A", "completed"), item("CHECK it", "completed"), item("C", "completed")}),
       false, "todoWrite · no items"},
      {"two done", json::array({item("A", "completed"), item("B", "completed")}), false, "todoWrite · no items"},
      {"two done, one pending", json::array({item("A", "completed"), item("B", "completed"), item("C", "pending")}),
       false, "todoWrite · 1 pending · 2 done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = write(c.todos);
    EXPECT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(result.metadata.at("verificationNudgeNeeded"), c.nudge);
    EXPECT_EQ(result.content.find("NOTE: You just completed") != std::string::npos, c.nudge);
    EXPECT_EQ(result.metadata.at("ui_summary"), c.summary);
    bool cleared = c.summary == "todoWrite · no items";
    EXPECT_EQ(read_file(progress()).find("\"items\": []") != std::string::npos, cleared) << read_file(progress());
  }
}

TEST_F(TodoTest, RefusedCallsLeaveTheFileUnchanged) {
  write(json::array({item("Keep me", "pending")}));
  // Compared byte for byte, updatedAt included, so a refused call that saved the same list again
  // with a new time would show as well.
  const std::string before = read_file(progress());
  struct Case {
    json args;
    std::string expected_start;
  };
  // The second row breaks two rules at once, a blank content and a second in_progress. The content
  // message wins, so the items' texts are checked before the number in progress. Spaces or a tab
  // alone count as empty.
  std::vector<Case> cases = {
      {{{"todos", json::array({item("A", "in_progress"), item("B", "in_progress")})}},
       "at most one todo can be in_progress"},
      {{{"todos", json::array({item("A", "in_progress"), item("   ", "in_progress")})}}, "content must not be empty"},
      {{{"todos", json::array({item("A", "pending", "\t")})}}, "activeForm must not be empty"},
      {{{"todos", json::array({item("A", "done")})}}, "invalid args for todoWrite: unknown variant"},
      {{{"todos", json::array({{{"content", "A"}, {"activeForm", "B"}, {"status", "pending"}, {"owner", "x"}}})}},
       "invalid args for todoWrite: unknown field `owner`"},
      {{{"items", json::array()}}, "invalid args for todoWrite: unknown field `items`"},
      {json::object(), "invalid args for todoWrite: missing field `todos`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto result = h.call_tool("todoWrite", c.args);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->content.rfind(c.expected_start, 0), 0u) << result->content;
    EXPECT_EQ(result->metadata, (std::map<std::string, json>{{"error", result->content}}));
    EXPECT_EQ(read_file(progress()), before);
  }
  // The array forms of the arguments and of an item are accepted.
  auto positional = h.call_tool("todoWrite", json::array({json::array({json::array({"A", "Doing A", "pending"})})}));
  ASSERT_TRUE(positional.has_value());
  EXPECT_FALSE(positional->is_error) << positional->content;

  // A list this version cannot read is set aside beside it and the new list starts afresh.
  const std::string newer = R"({"schemaVersion":2,"items":[],"updatedAt":"t"})";
  write_file(progress(), newer);
  auto version = write(json::array({item("A", "pending")}));
  EXPECT_FALSE(version.is_error) << version.content;
  // An unreadable list counts as no list, so the call succeeds with an empty old list instead of
  // failing.
  EXPECT_EQ(version.metadata.at("oldTodos"), json::array());
  EXPECT_NE(read_file(progress()).find("\"content\": \"A\""), std::string::npos);
  EXPECT_EQ(set_aside_texts(progress()), std::vector<std::string>{newer});

  auto context = h.tool_context();
  context.session_store_dir.reset();
  auto no_store = h.call_tool("todoWrite", {{"todos", json::array()}}, context);
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().to_string(), "extension error: session_store_dir not injected");
}

TEST_F(TodoTest, ReminderComesWhenBothCountersReachFifteen) {
  // No list: the counters advance, nothing is appended.
  auto none = h.before_request();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(read_file(reminders()), "{\n  \"assistantCyclesSinceTodoWrite\": 1,\n  \"assistantCyclesSinceReminder\": 1\n}");

  write(json::array({item("Run tests", "in_progress"), item("Ship", "pending")}));
  struct Case {
    todo::ReminderState before;
    bool reminded;
    todo::ReminderState after;
  };
  const std::uint32_t max = 4294967295u;
  // Both counters are raised first and then compared with fifteen: 14 and 14 become 15 and 15, the
  // reminder is sent, and the second falls to 0. From 20 and 3 the second reaches only 4, and from
  // 13 and 40 the first only 14, so neither reminds. At the largest 32-bit value a counter stays
  // put; wrapping to 0 would silence the reminder.
  std::vector<Case> cases = {
      {{14, 14}, true, {15, 0}}, {{15, 14}, true, {16, 0}}, {{20, 3}, false, {21, 4}},
      {{13, 40}, false, {14, 41}}, {{max, max}, true, {max, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before.cycles_since_todo_write) + "," + std::to_string(c.before.cycles_since_reminder));
    set_counters(c.before.cycles_since_todo_write, c.before.cycles_since_reminder);
    auto appended = h.before_request();
    ASSERT_TRUE(appended.has_value());
    if (c.reminded) {
      ASSERT_EQ(appended->size(), 1u);
      std::string text = message_texts(*appended)[0];
      EXPECT_EQ(text.size(), 254u + std::string("1. [in_progress] Run tests\n2. [pending] Ship").size());
      EXPECT_EQ(text.substr(254), "1. [in_progress] Run tests\n2. [pending] Ship");
    } else {
      EXPECT_TRUE(appended->empty());
    }
    EXPECT_EQ(counters(), c.after);
  }

  // todoWrite resets only its own counter; other tools and other spellings change nothing.
  set_counters(40, 7);
  ASSERT_TRUE(h.post_tool_use("read").has_value());
  ASSERT_TRUE(h.post_tool_use("TodoWrite").has_value());
  EXPECT_EQ(counters(), (todo::ReminderState{40, 7}));
  // The second counter stays at 7, so writing the list does not restart the interval since the
  // last reminder.
  ASSERT_TRUE(h.post_tool_use("todoWrite").has_value());
  EXPECT_EQ(counters(), (todo::ReminderState{0, 7}));
}

// A request or a todoWrite note that leaves the counters as they are does not rewrite the
// file (it is rewritten before every model request otherwise).
TEST_F(TodoTest, AnUnchangedStateIsNotRewritten) {
  // A save puts a new file in the old one's place, and as the old one still exists while the new
  // one is written, the two have different inode numbers. The number therefore tells a rewrite
  // from none, even if the bytes are equal.
  auto inode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(reminders().c_str(), &st), 0);
    return st.st_ino;
  };
  const std::uint32_t max = 4294967295u;
  // Both counters are at their limit and there is no list to remind of, so a request neither
  // raises nor resets anything.
  set_counters(max, max);
  auto before = inode();
  ASSERT_TRUE(h.before_request().has_value());
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(counters(), (todo::ReminderState{max, max}));

  set_counters(0, 9);
  before = inode();
  ASSERT_TRUE(h.post_tool_use("todoWrite").has_value());
  EXPECT_EQ(inode(), before);
  ASSERT_TRUE(h.before_request().has_value());
  EXPECT_NE(inode(), before);
  EXPECT_EQ(counters(), (todo::ReminderState{1, 10}));
  EXPECT_FALSE(fs::exists(reminders().string() + ".tmp"));
}

// The counters are in the file after every request, so a session that goes on in another
// process (a restart) goes on counting from them; and the hooks of a process that kept
// counters notice when the file was changed beside them, by whatever means.
TEST_F(TodoTest, TheCountersGoOnFromTheFileAfterARestartOrAChangeBeside) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.before_request().has_value());
  EXPECT_EQ(read_file(reminders()), "{\n  \"assistantCyclesSinceTodoWrite\": 3,\n  \"assistantCyclesSinceReminder\": 3\n}");

  // A second extension object with its own memory, pointed at the first one's store, plays the new
  // process of the same session.
  Harness restarted{todo::create_todo_extension()};
  ex::HookContext same_session = restarted.hook_context();
  same_session.session_store_dir = h.store.path().string();
  ASSERT_TRUE(restarted.before_request(same_session).has_value());
  EXPECT_EQ(counters(), (todo::ReminderState{4, 4}));
  // The first process finds the other's count, not the one it kept.
  ASSERT_TRUE(h.before_request().has_value());
  // The first extension last saved 3 and the other 4; counting on from its own memory would give 4
  // here, not 5.
  EXPECT_EQ(counters(), (todo::ReminderState{5, 5}));

  // Changed in place (same file, other bytes) and removed.
  write_file(reminders(), R"({"assistantCyclesSinceTodoWrite":20,"assistantCyclesSinceReminder":2})");
  ASSERT_TRUE(h.before_request().has_value());
  EXPECT_EQ(counters(), (todo::ReminderState{21, 3}));
  fs::remove(reminders());
  // A missing file counts as both counters at 0, so the reset has nothing to change and creates no
  // file. The next request then writes 1 and 1.
  ASSERT_TRUE(h.post_tool_use("todoWrite").has_value());
  EXPECT_FALSE(fs::exists(reminders()));
  ASSERT_TRUE(h.before_request().has_value());
  EXPECT_EQ(counters(), (todo::ReminderState{1, 1}));
}

TEST_F(TodoTest, ReminderStateFormsAndFailures) {
  write_file(reminders(), "[5, 6]");
  EXPECT_EQ(counters(), (todo::ReminderState{5, 6}));
  // Counters that cannot be read start again from zero; the file is kept beside.
  const std::vector<std::string> damaged = {
      R"({"assistantCyclesSinceTodoWrite": 1})",
      R"({"assistantCyclesSinceTodoWrite":1,"assistantCyclesSinceTodoWrite":2,"assistantCyclesSinceReminder":1})",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    write_file(reminders(), text);
    // This load is what moves the file aside, so it has to come before the two checks below it.
    EXPECT_EQ(counters(), (todo::ReminderState{0, 0}));
    EXPECT_FALSE(fs::exists(reminders()));
    EXPECT_EQ(set_aside_texts(reminders()), std::vector<std::string>{text});
    for (const auto& entry : fs::directory_iterator(dir())) fs::remove(entry.path());
  }

  // A damaged list is set aside and the hook goes on counting with an empty one.
  set_counters(3, 3);
  write_file(dir() / "progress.json", R"({"schemaVersion":2,"items":[],"updatedAt":"t"})");
  auto counted = h.before_request();
  ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
  EXPECT_EQ(counters(), (todo::ReminderState{4, 4}));
  // At 4 no reminder is due, yet the list was set aside, so the hook reads the list on requests
  // that do not remind as well.
  EXPECT_EQ(set_aside_texts(progress()).size(), 1u);

  ex::HookContext no_store = h.hook_context();
  no_store.session_store_dir.reset();
  auto provider = h.before_request(no_store);
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().to_string(), "extension error: session_store_dir not injected");
  ex::PostToolUseInput post;
  post.context = no_store;
  post.tool_name = "todoWrite";
  EXPECT_FALSE(h.post_tool_use(std::move(post)).has_value());
}

TEST_F(TodoTest, TheTodoFilesAndTheirDirectoriesArePrivate) {
  auto mode_of = [](const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  ::mode_t old_mask = ::umask(022);
  // A temporary an older version left readable must not hand its mode to the new list.
  fs::create_directories(dir());
  write_file(progress().string() + ".tmp", "old");
  ::chmod((progress().string() + ".tmp").c_str(), 0644);
  // Under mask 022 an ordinary new file would get 0644, so the save itself has to see to 0600,
  // also when a readable temporary is already lying there.
  write(json::array({item("A", "pending")}));
  ASSERT_TRUE(h.before_request().has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(progress()), 0600u);
  EXPECT_EQ(mode_of(reminders()), 0600u);
  // The directories so far came from create_directories in this test and have its wider modes.
  // Removing them makes the next request build the path itself, which is what the last loop
  // checks.
  fs::remove_all(h.store.path() / "extension_data");
  old_mask = ::umask(022);
  ASSERT_TRUE(h.before_request().has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(reminders()), 0600u);
  for (fs::path path = dir(); path != h.store.path(); path = path.parent_path()) EXPECT_EQ(mode_of(path), 0700u) << path;
}

TEST_F(TodoTest, ConcurrentRequestsOfOneSessionCountEveryRequest) {
  // Model requests and todoWrite notes of one session running at once: every update is
  // counted, none is lost to a later save.
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!h.before_request()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads of 25 requests give 100 for both counters. No list exists, so no reminder resets
  // the second one on the way. Two requests that read the same count before either saved would
  // leave a lower number.
  EXPECT_EQ(counters(), (todo::ReminderState{kThreads * kRounds, kThreads * kRounds}));
}

}  // namespace
}  // namespace quorvane::ext::testing
