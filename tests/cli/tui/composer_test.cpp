// The composer: character-index editing, visual-line moves, history, completion, and
// submission with slash commands.
#include <gtest/gtest.h>

#include "cli/tui/app.hpp"
#include "cli/tui/render.hpp"
#include "core/server_message.hpp"

namespace quorvane::cli::tui {
namespace {

namespace op = server::handler::op;

// Drives the composer's free functions over plain App values, with no runtime or terminal behind
// them. Editing and completion functions change the input, the cursor and the completion fields in
// place, while submission hands back Outgoing requests that the tests open by their variant type.
// State carries over between the steps of one test, so their order matters: a cursor or a turn
// flag set in one step decides the outcome of the next. The helper assigns input and cursor
// directly, so neither completion nor the dropping of attachments that set_input brings takes
// part.
App with_input(std::string text, std::size_t cursor) {
  App app;
  app.input = std::move(text);
  app.cursor = cursor;
  return app;
}

// Cursor 2 stands after the é, which is byte 3, so an index taken as bytes would split the letter.
// The insertion moves the cursor by one although ö is two bytes long, and the two backspaces take
// ö and then é.
TEST(Composer, EditsByCharacterNotByte) {
  App app = with_input("héllo", 2);
  insert_char(app, U'ö');
  EXPECT_EQ(app.input, "héöllo");
  EXPECT_EQ(app.cursor, 3u);
  backspace(app);
  backspace(app);
  EXPECT_EQ(app.input, "hllo");

  // The two trailing blanks go together with the word before them, and the blank that separates it
  // from "foo" stays, so the cursor falls from 9 to 4.
  App words = with_input("foo bar  ", 9);
  delete_word_back(words);
  EXPECT_EQ(words.input, "foo ");
  EXPECT_EQ(words.cursor, 4u);

  // Both kills stop at the newline: at cursor 2 nothing is left before it, at cursor 3 nothing
  // lies between it and the cursor, so the lines are not joined. Only at cursor 5 is there text to
  // take, the "cd".
  App lines = with_input("ab\ncd", 2);
  kill_to_line_end(lines);
  EXPECT_EQ(lines.input, "ab\ncd");
  lines.cursor = 3;
  kill_to_line_start(lines);
  EXPECT_EQ(lines.input, "ab\ncd");
  lines.cursor = 5;
  kill_to_line_start(lines);
  EXPECT_EQ(lines.input, "ab\n");
  EXPECT_EQ(lines.cursor, 3u);
}

// The input is empty from the start, so each backspace takes an attachment from the back; the
// third finds neither text nor attachment and must do nothing.
TEST(Composer, BackspaceOnEmptyRemovesAttachmentsLastFirst) {
  App app;
  app.attachments = {{"one.png", "x", "image/png"}, {"two.png", "y", "image/png"}};
  backspace(app);
  ASSERT_EQ(app.attachments.size(), 1u);
  EXPECT_EQ(app.attachments[0].filename, "one.png");
  backspace(app);
  backspace(app);
  EXPECT_TRUE(app.attachments.empty());
}

TEST(Composer, VisualLineMoves) {
  // Five columns split the text into "abcde" and "fgh". Cursor 7 is column 2 of the second line,
  // so moving up lands on index 2.
  App app = with_input("abcdefgh", 7);
  EXPECT_TRUE(move_vertical(app, 5, true));
  EXPECT_EQ(app.cursor, 2u);
  app.cursor = 5;
  EXPECT_FALSE(move_vertical(app, 5, true)) << "a cursor on the wrap point belongs to the upper line";

  // The four letters leave one column free and the wide character needs two, so it wraps and index
  // 4 opens the second line.
  App wide = with_input("abcd界", 0);
  EXPECT_TRUE(move_vertical(wide, 5, false)) << "the wide character starts the next visual line";
  EXPECT_EQ(wide.cursor, 4u);
}

TEST(Composer, GraphemeClustersTakeTheColumnsTheTerminalDrawsThem) {
  struct Case {
    const char* name;
    std::string typed;
    std::size_t columns;
  };
  // Columns are summed per cluster: the family counts 2, its blank and x bring it to 4. The skin
  // tone modifier counts two columns of its own beside the thumb's two, and the zero-width space
  // counts none.
  const Case cases[] = {
      {"decomposed e-acute", "cafe\u0301 ok", 7},
      {"ZWJ family", "\U0001F468\u200D\U0001F469\u200D\U0001F467 x", 4},
      {"CJK", "\u4E2D\u6587 ok", 7},
      {"skin tone modifier", "\U0001F44D\U0001F3FD", 4},
      {"zero-width space", "a\u200Bb", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_width(c.typed), c.columns) << c.name;
    App app;
    // Code points go in one at a time, as typing delivers them, so a cluster is joined only after
    // its later parts arrive. The expected cursor column adds 2 for what the composer line draws
    // before the text.
    for (const auto& ch : text_chars(c.typed)) insert_char(app, ch.cp);
    FrameView view = render_frame(app, 80, 0);
    EXPECT_EQ(view.cursor_x, 2 + c.columns) << c.name << ": the cursor stands right after what was typed";
    // Drawing the line into cells checks the width against what is really painted: the cell under
    // the cursor is blank, and the one before it is not, even where it is the second half of a
    // wide character.
    CellBuffer buffer;
    buffer.resize({0, 0, 80, 1});
    buffer.set_line(0, 0, view.composer_lines[0], 80);
    EXPECT_EQ(buffer.at(static_cast<std::uint16_t>(2 + c.columns), 0).symbol, " ") << c.name;
    EXPECT_NE(buffer.at(static_cast<std::uint16_t>(1 + c.columns), 0).symbol, " ") << c.name;
  }

  // Moves and deletes take a cluster whole.
  App app;
  // The accent is a code point of its own, so the word has five. The cursor still counts code
  // points, but moves skip from 5 to 3, and one backspace removes both e and accent.
  for (const auto& ch : text_chars(std::string("cafe\u0301"))) insert_char(app, ch.cp);
  EXPECT_EQ(app.cursor, 5u);
  move_left(app);
  EXPECT_EQ(app.cursor, 3u) << "Left steps over e and its accent together";
  move_right(app);
  EXPECT_EQ(app.cursor, 5u);
  backspace(app);
  EXPECT_EQ(app.input, "caf");
  App family = with_input("\U0001F468\u200D\U0001F469 x", 0);
  delete_forward(family);
  EXPECT_EQ(family.input, " x");

  // Visual lines wrap by columns: three families fill six columns.
  App wrapped = with_input("\U0001F468\u200D\U0001F469\U0001F468\u200D\U0001F469\U0001F468\u200D\U0001F469ab", 10);
  // Each family is three code points, so index 10 lies after the "a", at column 1 of the second
  // line. Column 1 above falls inside the first family, which is two columns wide, and the cursor
  // settles at its start.
  EXPECT_TRUE(move_vertical(wrapped, 6, true));
  EXPECT_EQ(wrapped.cursor, 0u);
}

TEST(Composer, HistoryTrimsDeduplicatesAndIsBounded) {
  App app;
  // Trimming comes before the comparison with the stored entry, so the second "hello " is
  // recognised as a repeat.
  push_history(app, "hello ");
  push_history(app, "hello ");
  EXPECT_EQ(app.history, std::vector<std::string>{"hello"});
  // With "hello" already stored these make 1001 entries, so the oldest is dropped and "entry 0"
  // moves to the front.
  for (int i = 0; i < 1000; ++i) push_history(app, "entry " + std::to_string(i));
  EXPECT_EQ(app.history.size(), 1000u);
  EXPECT_EQ(app.history.front(), "entry 0");
  history_prev(app);
  EXPECT_EQ(app.input, "entry 999");
  history_next(app);
  EXPECT_EQ(app.input, "");
  EXPECT_FALSE(app.history_index);
}

TEST(Composer, CompletionMatchesAndTabCompletes) {
  App app;
  app.commands = {{"commit", "/commit", "Commit changes", true}};
  set_input(app, "/co");
  EXPECT_TRUE(app.completion_active);
  EXPECT_EQ(app.completion_query, "co");
  // The built-in command comes ahead of the one from the app's list. With two rows, two steps lead
  // from 0 through 1 back to 0.
  auto rows = slash_command_matches(app.completion_query, app.commands);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "compact");
  EXPECT_EQ(rows[1].name, "commit");
  completion_next(app);
  completion_next(app);
  EXPECT_EQ(app.completion_selected, 0u) << "moves wrap";
  // A copy takes the first row, so the original keeps its open completion and can go on to the
  // second.
  App first = app;
  accept_completion(first);
  EXPECT_EQ(first.input, "/compact");
  completion_next(app);
  accept_completion(app);
  EXPECT_EQ(app.input, "/commit ") << "a command that takes arguments is completed with a blank";
}

// Setting the input starts a new draft, and what hung on the old one goes with it. A test that
// needs attachments beside text must therefore assign the input field itself.
TEST(Composer, SetInputDropsAttachmentsAndPastedBlocks) {
  App app;
  app.attachments.push_back({"a.png", "x", "image/png"});
  app.pasted_blocks.push_back({"[Pasted Content 700 chars]", "x"});
  set_input(app, "/compact");
  EXPECT_TRUE(app.attachments.empty());
  EXPECT_TRUE(app.pasted_blocks.empty());
}

TEST(Submission, SlashCommandsPromptsAndInjections) {
  App app;
  // A short id is resolved against the session list asked for then, picker or not.
  auto resume = [&](const std::string& typed) -> std::string {
    set_input(app, typed);
    auto asked = submit_composer(app);
    EXPECT_EQ(asked.size(), 1u);
    // Returning a marker text keeps the code below from indexing an empty vector, and lets the
    // caller's comparison show which step failed.
    if (asked.empty() || !std::holds_alternative<op::ListSessions>(asked[0].request.value)) return "<no list asked>";
    core::SessionListPayload list;
    core::SessionSummary entry;
    entry.session_id = "abcdef12-3456";
    entry.working_dir = "/p";
    list.sessions.push_back(entry);
    handle_server_message(app, core::ServerMessage{list});
    // The answer to the list is not returned but queued in the app. The queue is taken out and
    // cleared so that the next call counts its own request alone.
    auto queued = std::move(app.queued_requests);
    app.queued_requests.clear();
    EXPECT_EQ(queued.size(), 1u);
    if (queued.empty()) return "<nothing queued>";
    return std::get<op::ResumeSession>(queued[0].request.value).session_id;
  };
  // "abc" begins the one listed id and is replaced by it in full; "zzz" matches none and is sent
  // as typed.
  EXPECT_EQ(resume("/r abc"), "abcdef12-3456");
  EXPECT_EQ(resume("/resume zzz"), "zzz");
  EXPECT_FALSE(app.session_picker) << "resolving a short id opens no picker";
  std::vector<Outgoing> out;

  set_input(app, "/Help");
  out = submit_composer(app);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<op::Prompt>(out[0].request.value).text, "/Help") << "matching is case-sensitive";

  set_input(app, "/new with words");
  out = submit_composer(app);
  EXPECT_TRUE(std::holds_alternative<op::CreateSession>(out[0].request.value));

  // During a turn the text goes out as an injection, which leaves the attachments behind. The
  // input is assigned directly because set_input would drop them, and 12 is the length of the
  // text.
  app.turn_active = true;
  app.attachments = {{"a.png", "x", "image/png"}, {"b.png", "y", "image/png"}};
  app.input = "more context";
  app.cursor = 12;
  out = submit_composer(app);
  EXPECT_EQ(std::get<op::Inject>(out[0].request.value).text, "more context");
  EXPECT_EQ(app.attachments.size(), 2u);
  EXPECT_EQ(app.status, "Injected text only; attachments kept until turn completes");

  // The injection emptied the input, yet the attachments alone are enough for a prompt, which
  // carries them off with an empty text.
  app.turn_active = false;
  out = submit_composer(app);
  ASSERT_EQ(out.size(), 1u);
  auto& prompt = std::get<op::Prompt>(out[0].request.value);
  EXPECT_EQ(prompt.text, "");
  EXPECT_EQ(prompt.attachments.size(), 2u);
  EXPECT_TRUE(app.attachments.empty());
}

// Extension commands follow the fixed lines, "<args>" marks those that take arguments, and no
// newline ends the text.
TEST(Submission, HelpListsTheFixedLinesAndExtensionCommands) {
  App app;
  app.commands = {{"deploy", "/deploy", "Deploy", true}, {"status", "/status", "Status", false}};
  std::string help = help_text(app);
  EXPECT_TRUE(help.starts_with("/new                 create a fresh session\n"));
  EXPECT_TRUE(help.ends_with("/quit                exit quorvane\n/deploy <args>\n/status")) << help;
}

TEST(Submission, EnterOnACompletionThatTakesArgumentsWaitsForThem) {
  App app;
  app.commands = {{"deploy", "/deploy", "Deploy", true}};
  app.command_names = {"deploy"};
  // Without arguments Enter only completes the name and sends nothing. Once "prod" follows, the
  // same key expands "dep" to "deploy" and sends the command at once.
  set_input(app, "/dep");
  EXPECT_TRUE(accept_completion_enter(app).empty());
  EXPECT_EQ(app.input, "/deploy ");
  set_input(app, "/dep prod");
  auto out = accept_completion_enter(app);
  ASSERT_EQ(out.size(), 1u);
  auto& command = std::get<op::ExecuteCommand>(out[0].request.value);
  EXPECT_EQ(command.name, "deploy");
  EXPECT_EQ(command.arguments, "prod");
}

// Completion is active for all three, so Enter arrives at the completion handler first. It has to
// fall back to an ordinary prompt with the slash text unchanged, or such text could not be sent.
TEST(Submission, EnterSendsSlashTextThatIsNoCommand) {
  for (const char* typed : {"/Help", "/etc/hosts is wrong", "/ nothing"}) {
    App app;
    set_input(app, typed);
    ASSERT_TRUE(app.completion_active) << typed;
    auto out = accept_completion_enter(app);
    ASSERT_EQ(out.size(), 1u) << typed;
    EXPECT_EQ(std::get<op::Prompt>(out[0].request.value).text, typed);
    EXPECT_EQ(app.input, "");
  }
}

// The built-in entry wins over the server's of the same name, as its description shows. An empty
// query lists every row, so the two server entries add only one to the built-in count.
TEST(Submission, ACommandTheServerAlsoListsIsOneRow) {
  std::vector<SlashCommandEntry> server = {{"compact", "/compact", "Compact", false}, {"deploy", "/deploy", "Deploy", true}};
  auto rows = slash_command_matches("comp", server);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].description, "Compact the current session context");
  EXPECT_EQ(slash_command_matches("", server).size(), builtin_slash_commands().size() + 1);
}

// One stored block pays for one placeholder. The second, though spelled the same, has no block
// left and stays as plain text.
TEST(Submission, PastedPlaceholdersExpandOnce) {
  App app;
  insert_str(app, "see [Pasted Content 3 chars] and [Pasted Content 3 chars]");
  app.pasted_blocks.push_back({"[Pasted Content 3 chars]", "abc"});
  EXPECT_EQ(take_input(app), "see abc and [Pasted Content 3 chars]");
}

// Blanks and letter case are dropped and Cmd counts as Ctrl. The binding is stored in capitals and
// still found, so the configured chord is normalised as well as the pressed one.
TEST(KeyBinding, ChordsCompareNormalised) {
  EXPECT_EQ(normalize_key_chord(" Shift + Tab "), "shift+tab");
  EXPECT_EQ(normalize_key_chord("Cmd+K"), "ctrl+k");
  App app;
  app.keybindings = {{"SHIFT+TAB", "mode", "next"}};
  auto out = run_keybinding(app, "shift+tab");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<op::ExecuteCommand>(out[0].request.value).name, "mode");
}

}  // namespace
}  // namespace quorvane::cli::tui
