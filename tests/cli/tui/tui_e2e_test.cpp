// `quorvane tui` end to end: the built executable in a tmux pane, a temporary home, the
// scripted model server as the endpoint. Keys are typed with send-keys; what the user sees
// is read with capture-pane, what the program wrote with pipe-pane.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/tui/image.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/eventually.hpp"
#include "testing/process_probes.hpp"
#include "tmux_fixture.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the built program against scripted answers and checks what a user would see, what bytes
// reached the terminal and how the process ended. A typical test queues its model turns, opens a
// pane, starts the program, types, polls until some text appears, then quits with two Ctrl+C and
// checks the exit status. Captures show the screen after tmux has interpreted the output, while
// the recording keeps the raw escape sequences. The last test uses a pseudo-terminal of its own so
// that it can close it. count() moves on by one character per match, so overlapping matches count:
// "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every synchronized-update start is closed before the next one opens.
bool frames_bracketed(const std::string& raw) {
  bool open = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both markers are 8 bytes long. Near the end of the text compare() takes the shorter rest,
    // which is unequal, so it does not read past the end.
    if (raw.compare(i, 8, "\x1b[?2026h") == 0) {
      if (open) return false;
      open = true;
    } else if (raw.compare(i, 8, "\x1b[?2026l") == 0) {
      if (!open) return false;
      open = false;
    }
  }
  // A recording that stops inside a frame fails as well.
  return !open;
}

bool cooked(TmuxFixture& t) {
  // stty prints a disabled flag with a leading dash, and grep -x accepts whole words only, so
  // -icanon does not match. The echoed command line cannot satisfy the wait either, because it
  // never has "icanon echo STTY-DONE" in one piece. The shell has to be in the foreground, so this
  // is called after the program has ended.
  t.shell("stty -a | tr ' ' '\\n' | grep -x -e icanon -e echo | tr '\\n' ' '; echo STTY-DONE");
  bool done = t.wait_screen([](const std::string& s) { return s.find("icanon echo STTY-DONE") != std::string::npos; }, 20s);
  return done;
}

class TuiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, and GoogleTest then leaves out the test body, so nothing tries
    // to open a pane.
    if (!TmuxFixture::available()) GTEST_SKIP() << "tmux is not installed";
    t.configure();
  }
  // GoogleTest builds a new fixture object for each test, so the tmux server, the home and the
  // queued turns are not shared.
  TmuxFixture t;
};

TEST_F(TuiEndToEnd, StartsBelowTheShellOutputAndQuitsOnTwoCtrlC) {
  t.open_pane();
  t.shell("echo before-start-1; echo before-start-2");
  ASSERT_TRUE(t.wait_for("before-start-2"));
  t.start_quorvane();
  EXPECT_TRUE(t.wait_for("> Ask quorvane to inspect, edit, or explain..."));
  std::string raw = t.recorded();
  // The first escape byte in the whole recording has to be the start of this pair. The shell's
  // plain output before it contains none, so anything the program sent earlier would move the
  // first match.
  auto start = raw.find("\x1b[?2004h\x1b[6n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(raw.find('\x1b'), start) << "quorvane's output starts with bracketed paste on, then the cursor query";

  t.keys({"C-c"});
  EXPECT_TRUE(t.wait_for("Press Ctrl+C again to quit"));
  // Typing between two Ctrl+C has to cancel the pending quit. The wait for Ready makes sure that
  // the first warning is gone, so the next wait cannot match the old one.
  t.type("x");
  EXPECT_TRUE(t.wait_screen([](const std::string& s) { return s.find("> x") != std::string::npos && s.find("Ready") != std::string::npos; }));
  t.keys({"C-c"});
  EXPECT_TRUE(t.wait_for("Press Ctrl+C again to quit"));
  // A wrong exit needs a moment to reach the status file; without the pause the check below could
  // pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.wait_exit(0ms), -1) << "Ctrl+C, x, Ctrl+C must not quit";
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);

  // The earlier copy was taken while the program ran, so the recording is read again to include
  // the shutdown.
  raw = t.recorded();
  auto paste_off = raw.rfind("\x1b[?2004l");
  ASSERT_NE(paste_off, std::string::npos);
  // Searching backwards from the paste-off sequence finds the last time the cursor was shown
  // before it. That has to lie after the end of the last frame, or a later frame could hide the
  // cursor again.
  auto show = raw.rfind("\x1b[?25h", paste_off);
  EXPECT_NE(show, std::string::npos);
  EXPECT_GT(show, raw.rfind("\x1b[?2026l"));
  EXPECT_TRUE(frames_bracketed(raw));
  // This sequence erases a terminal's saved lines, which would take the user's earlier shell
  // output with it.
  EXPECT_EQ(raw.find("\x1b[3J"), std::string::npos);
  EXPECT_TRUE(cooked(t));
  std::string back = t.scrollback();
  EXPECT_NE(back.find("before-start-1"), std::string::npos) << back;
  EXPECT_NE(back.find("before-start-2"), std::string::npos) << back;
}

TEST_F(TuiEndToEnd, PromptHelpAndLongPaste) {
  // The turns are used in order: the first answers "hi" and the second answers the paste. /help
  // lies between them and must not use one up.
  t.enqueue({.text = "Hello from the scripted model\nsecond line of the answer", .finish_reason = "stop"});
  t.enqueue({.text = "Got the paste", .finish_reason = "stop"});
  t.open_pane();
  t.start_quorvane();
  t.type("hi");
  t.keys({"Enter"});
  // The scrollback is searched and not just the screen, because an answer may already have moved
  // off the top.
  EXPECT_TRUE(eventually([&] { return t.scrollback().find("second line of the answer") != std::string::npos; }, 30s))
      << t.scrollback();
  EXPECT_NE(t.scrollback().find("Hello from the scripted model"), std::string::npos);

  t.type("/help");
  t.keys({"Enter"});
  for (const char* line : {"/new                 create a fresh session", "/resume              resume a session (picker)",
                           "/resume <id>         resume a session by id", "/help                show this help",
                           "/quit                exit quorvane"}) {
    EXPECT_TRUE(eventually([&] { return t.scrollback().find(line) != std::string::npos; }, 20s)) << line;
  }

  std::string long_text(601, 'p');
  t.paste(long_text);
  EXPECT_TRUE(t.wait_for("[Pasted Content 601 chars]"));
  t.keys({"Enter"});
  ASSERT_TRUE(t.model.wait_for_requests(2, 30s));
  // The composer shows a placeholder, but the request has to carry all 601 characters. Finding
  // them at index 1 also shows that /help sent no request of its own.
  EXPECT_NE(t.model.requests()[1].body.find(long_text), std::string::npos);
  EXPECT_TRUE(eventually([&] { return t.scrollback().find("Got the paste") != std::string::npos; }, 30s));
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST_F(TuiEndToEnd, ControlSequencesFromTheModelAndToolsNeverReachTheTerminal) {
  // These sequences set the clipboard, clear the screen and switch to the alternate screen. Plain
  // words around them in the answer show that the text itself still arrives.
  const std::string hostile = "\x1b]52;c;aGVsbG8=\x07 \x1b[2J \x1b[?1049h";
  // The raw string holds two backslashes, JSON decoding leaves one, and printf turns \033 into a
  // real escape byte. The sequences are therefore produced by the tool's output and not by the
  // request.
  t.enqueue({.tool_calls = {{"call_1", "shell", R"({"command":"printf '\\033[2J\\033[?1049h\\033]52;c;aGk=\\007tool-out\\n'"})"}}});
  t.enqueue({.text = "answer-start " + hostile + " answer-end\n", .finish_reason = "stop"});
  t.open_pane();
  t.start_quorvane("tui --yolo");
  t.type("go");
  t.keys({"Enter"});
  EXPECT_TRUE(eventually([&] { return t.scrollback().find("answer-end") != std::string::npos; }, 30s)) << t.scrollback();
  EXPECT_TRUE(eventually([&] { return t.scrollback().find("tool-out") != std::string::npos; }, 10s)) << t.scrollback();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
  // The recording is used because a capture shows the screen after tmux has acted on such
  // sequences, and they would no longer be visible there.
  std::string raw = t.recorded();
  EXPECT_EQ(raw.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b[3J"), std::string::npos);
  // A single bell byte anywhere in the recording fails this, so the program may not use one for
  // its own purposes in this run either.
  EXPECT_EQ(raw.find('\x07'), std::string::npos);
}

TEST_F(TuiEndToEnd, ManualApprovalTakesOnlyAnExplicitKeyAfterThePromptIsShown) {
  // The approval request comes late, so that "yes" is typed before it arrives.
  t.model.enqueue(scripted::openai_chat({.tool_calls = {{"call_1", "shell", R"({"command":"echo ran >> ran.txt"})"}}})
                      .with_chunk_delay(300ms));
  // One turn follows each decision: the tool's outcome goes back to the model, which then gives
  // its closing answer.
  t.enqueue({.text = "after-approval", .finish_reason = "stop"});
  t.enqueue({.tool_calls = {{"call_2", "shell", R"({"command":"echo denied >> denied.txt"})"}}});
  t.enqueue({.text = "after-denial", .finish_reason = "stop"});
  t.open_pane();
  t.start_quorvane("tui --manual");
  t.type("go");
  t.keys({"Enter"});
  // The word begins with the approval key and is sent without Enter, so it has to end up in the
  // composer as a draft.
  t.type("yes");
  ASSERT_TRUE(t.wait_for("Approval required: shell"));
  EXPECT_TRUE(t.wait_for("$ echo ran >> ran.txt"));
  EXPECT_NE(t.screen().find("> yes"), std::string::npos) << t.screen();
  // The pause gives a wrongly accepted approval time to run the command, so that the missing file
  // means something.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(std::filesystem::exists(t.project / "ran.txt")) << "typed text must not answer the approval";
  // An approved or denied tool would have led to a second request, so a count of 1 shows that the
  // call is still waiting.
  EXPECT_EQ(t.model.request_count(), 1u);

  t.keys({"y"});
  EXPECT_TRUE(eventually([&] { return t.scrollback().find("after-approval") != std::string::npos; }, 30s));
  // The command appends, so running it twice would leave two lines. The exact content shows that
  // it ran once.
  EXPECT_EQ(read_file(t.project / "ran.txt"), "ran\n");
  EXPECT_NE(t.screen().find("> yes"), std::string::npos);

  // The draft "yes" survived the approval and has to be cleared, or the next prompt would be
  // "yesagain".
  t.keys({"C-u"});
  t.type("again");
  t.keys({"Enter"});
  // The command shows in the status line as soon as it is requested, before its approval is
  // asked: wait for the prompt itself (the first one left the screen with its turn).
  ASSERT_TRUE(t.wait_screen([](const std::string& s) {
    return s.find("Approval required: shell") != std::string::npos &&
           s.find("$ echo denied >> denied.txt") != std::string::npos;
  })) << t.screen();
  t.keys({"n"});
  EXPECT_TRUE(eventually([&] { return t.scrollback().find("after-denial") != std::string::npos; }, 30s));
  EXPECT_FALSE(std::filesystem::exists(t.project / "denied.txt"));
  // Checked again because the second turn must not have repeated the first command.
  EXPECT_EQ(read_file(t.project / "ran.txt"), "ran\n");
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST_F(TuiEndToEnd, ScrollbackSurvivesResizeAndResume) {
  t.enqueue({.text = "first-session-answer", .finish_reason = "stop"});
  t.open_pane(100, 30);
  t.shell("echo kept-line-1; echo kept-line-2");
  t.start_quorvane();
  t.type("hello");
  t.keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return t.scrollback().find("first-session-answer") != std::string::npos; }, 30s));
  // The pane gets wider and lower at once, from 100x30 to 120x24, so lines wrap differently and
  // the viewport has to move.
  t.tmux({"resize-window", "-t", "t", "-x", "120", "-y", "24"});
  EXPECT_TRUE(t.wait_for("Enter send · /help")) << t.screen();
  t.type("/new");
  t.keys({"Enter"});
  // The first session's own line counts once: the new session is current after the second.
  EXPECT_TRUE(eventually([&] { return count(t.scrollback(), "Created session") >= 2; }, 60s)) << t.scrollback();
  t.type("/resume");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Select session", 60s)) << t.screen();
  // Enter takes the entry that is already selected. That it is the first session shows only
  // afterwards, when its answer appears a second time.
  t.keys({"Enter"});
  // The resumed transcript is what decides; the status line may have moved on already.
  EXPECT_TRUE(eventually([&] { return count(t.scrollback(), "first-session-answer") >= 2; }, 60s)) << t.scrollback();
  std::string back = t.scrollback();
  EXPECT_NE(back.find("kept-line-1"), std::string::npos) << back;
  EXPECT_NE(back.find("kept-line-2"), std::string::npos) << back;
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
  // Read after the exit, so the check covers the resize, the new session and the resume together.
  EXPECT_EQ(t.recorded().find("\x1b[3J"), std::string::npos);
}

// A terminal a turn left open ends when the user quits: a clean exit status, and the
// terminal's shell does not outlive the front end.
TEST_F(TuiEndToEnd, ATerminalLeftOpenEndsWithTheQuit) {
  // The scripted turns are given the project directory, where the pid of the terminal's shell is
  // later read from term.pid.
  for (const auto& turn : open_terminal_turns(t.project)) t.enqueue(turn);
  t.open_pane();
  t.start_quorvane();
  t.type("open a terminal and leave it");
  t.keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return t.scrollback().find("Left it open.") != std::string::npos; }, 60s))
      << t.scrollback();
  // The turn is over (stored as such) before the user quits.
  auto turn_completed = [&] {
    // With the error code a directory that does not exist yet gives an empty range and no
    // exception, so the poll just tries again.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(t.home / ".quorvane/projects", ec))
      if (entry.path().filename().string().starts_with("session-") &&
          read_file(entry.path()).find("\"turn_completed\"") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(turn_completed, 30s));
  // The pid is taken before quitting, and the check for a positive value matters because zero and
  // negative numbers do not name a single process.
  pid_t shell = read_pid(t.project / "term.pid");
  ASSERT_GT(shell, 0);
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0) << t.scrollback();
  EXPECT_TRUE(process_ended(shell, 10s)) << "terminal shell " << shell << " outlived the front end";
}

TEST_F(TuiEndToEnd, SigtermRestoresTheTerminal) {
  t.open_pane();
  t.start_quorvane();
  ASSERT_GT(t.quorvane_pid(), 0);
  ASSERT_EQ(kill(t.quorvane_pid(), SIGTERM), 0);
  // The shell reports a program ended by this signal as 128 + 15 = 143. A program that handles the
  // signal and exits with that number looks the same here.
  EXPECT_EQ(t.wait_exit(), 128 + SIGTERM);
  EXPECT_TRUE(cooked(t));
}

TEST_F(TuiEndToEnd, ClipboardImageAttachesOnEmptyPasteUpToFour) {
  // Two by two pixels with four bytes each make the 16 bytes.
  cli::tui::ClipboardImage image{2, 2, std::vector<std::uint8_t>(16, 200)};
  auto png = cli::tui::encode_png_rgba(image);
  ASSERT_TRUE(png);
  write_file(t.dir / "fixture.png", *png);
  write_file(t.bin / "wl-paste", "#!/bin/sh\ncat '" + (t.dir / "fixture.png").string() + "'\n");
  std::filesystem::permissions(t.bin / "wl-paste", std::filesystem::perms::owner_all);
  t.open_pane();
  const char* path = std::getenv("PATH");
  // The fixture's bin directory goes first so that this wl-paste hides an installed one. The old
  // PATH has to follow, because the script itself needs cat.
  t.start_quorvane("tui", {"PATH=" + t.bin.string() + ":" + (path ? path : "/usr/bin:/bin"), "WAYLAND_DISPLAY=wayland-test"});
  t.paste("");
  EXPECT_TRUE(t.wait_for("▣ Pasted image.png"));
  // The clipboard still offers the image, but a paste that brings text has to stay text.
  t.paste("typed text wins");
  EXPECT_TRUE(t.wait_for("typed text wins"));
  for (int i = 0; i < 3; ++i) t.paste("");
  // One image from before and three more make four.
  EXPECT_TRUE(t.wait_screen([](const std::string& s) { return count(s, "▣ Pasted image.png") == 4; }));
  t.paste("");
  EXPECT_TRUE(t.wait_for("Max 4 images"));
  // The refused fifth paste must not replace or remove an attached image.
  EXPECT_EQ(count(t.screen(), "▣ Pasted image.png"), 4u);
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

// A resize while an answer streams in: every line of the answer is in the scrollback
// exactly once, none wiped by a frame drawn before the viewport took the new size.
TEST_F(TuiEndToEnd, ResizingThePaneDuringAStreamKeepsEveryLineOnce) {
  std::string answer;
  auto number = [](int i) {
    char text[16];
    // The fixed width keeps one number from being found inside another: n0040 is not part of
    // n0400, whereas 40 would be part of 400.
    std::snprintf(text, sizeof text, "n%04d", i);
    return std::string(text);
  };
  for (int i = 1; i <= 1500; ++i) answer += number(i) + "\n";
  answer += "end-of-answer";
  // Small pieces with a delay keep the answer streaming for long enough that the resize falls in
  // the middle of it.
  t.model.enqueue(scripted::openai_chat({.text = answer, .finish_reason = "stop", .piece = 6}).with_chunk_delay(2ms));
  t.open_pane(70, 20);
  t.start_quorvane();
  t.type("count");
  t.keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return t.scrollback().find(number(400)) != std::string::npos; }, 120s)) << t.scrollback();
  // Just the height changes. The lines keep their width, so the needle below fits those printed
  // before and after.
  t.tmux({"resize-window", "-t", "t", "-y", "35"});
  ASSERT_TRUE(eventually([&] { return t.scrollback().find("end-of-answer") != std::string::npos; }, 180s)) << t.screen();
  std::string back = t.scrollback();
  std::vector<std::string> wrong;
  for (int i = 1; i <= 1500; ++i) {
    // The indentation and the newline are part of the needle, so a number counts only as a line
    // that ends right after it. Zero means a line was lost, two that it was drawn again into the
    // scrollback.
    std::size_t n = count(back, "  " + number(i) + "\n");
    if (n != 1) wrong.push_back(number(i) + " x" + std::to_string(n));
  }
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " lines not there once, first: " << wrong.front();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

// Decomposed accents, a ZWJ family and CJK take the columns tmux gives them: the cursor
// stands right after what was typed, and no cell is left over.
TEST_F(TuiEndToEnd, GraphemeClustersSitWhereTheTerminalDrawsThem) {
  struct Case {
    const char* name;
    std::string typed;
    int columns;
  };
  // The columns add up per cluster: the accent adds none to "cafe", so 4 + 3 is 7. The joined
  // family takes 2 cells, and 2 + 3 is 5. Two CJK characters take 2 cells each, and 4 + 3 is 7.
  const Case cases[] = {
      {"decomposed", "cafe\u0301 ok", 7},
      {"family", "\U0001F468\u200D\U0001F469\u200D\U0001F467 ok", 5},
      {"CJK", "\u4E2D\u6587 ok", 7},
  };
  t.open_pane();
  t.start_quorvane();
  for (const auto& c : cases) {
    t.type(c.typed);
    EXPECT_TRUE(t.wait_for("> " + c.typed)) << c.name << "\n" << t.screen();
    // The prompt "> " fills columns 0 and 1, so after the first case the cursor has to stand at 2
    // + 7 = 9. It is polled because the text can be on screen before the cursor settles.
    EXPECT_TRUE(eventually([&] { return t.cursor_x() == 2 + c.columns; }, 10s)) << c.name << ": cursor at " << t.cursor_x();
    // The line is cleared and the placeholder awaited, so that the next case starts from an empty
    // composer.
    t.keys({"C-u"});
    EXPECT_TRUE(t.wait_for("> Ask quorvane")) << c.name;
  }
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

// A live answer prints as the same answer does once resumed (Markdown, indentation), and
// `/resume <short id>` works without opening the picker first.
TEST_F(TuiEndToEnd, LiveAnswersPrintAsResumedOnesAndShortIdsResume) {
  // The text mixes a heading, a fenced block, a list item and an indented tail, where leading
  // spaces are easily lost if live and stored text take different paths. The tail also marks the
  // end of the answer for the helper below.
  const std::string answer = "# Title\n\n```py\ndef f():\n    return 1\n```\n- item\n    indented tail";
  t.enqueue({.text = answer, .finish_reason = "stop", .piece = 3});
  t.open_pane(100, 40);
  t.start_quorvane();
  t.type("show code");
  t.keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return t.scrollback().find("indented tail") != std::string::npos; }, 60s)) << t.scrollback();
  // Collects the lines from the given offset up to and including the one with the tail. The loop
  // stops on that line without storing it, so it is added afterwards.
  auto answer_lines = [](const std::string& text, std::size_t from) {
    std::vector<std::string> lines;
    std::istringstream in(text.substr(from));
    std::string line;
    while (std::getline(in, line) && line.find("indented tail") == std::string::npos) lines.push_back(line);
    lines.push_back(line);
    return lines;
  };
  std::string live = t.scrollback();
  auto live_start = live.find("  * Quorvane");
  ASSERT_NE(live_start, std::string::npos) << live;
  auto live_lines = answer_lines(live, live_start);
  // The code line has four spaces of its own, and the display puts six more in front, which makes
  // the ten expected here.
  EXPECT_NE(std::find(live_lines.begin(), live_lines.end(), "          return 1"), live_lines.end()) << live;
  EXPECT_EQ(live.find("```"), std::string::npos) << "fences are not shown raw";

  // The footer shows the session's short id.
  std::string id;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t.home / ".quorvane/projects")) {
    std::string name = entry.path().filename().string();
    // The prefix "session-" is 8 characters long and ".jsonl" is 6, so what remains between them
    // is the id. The loop keeps the last match, which is why it runs before /new can add another
    // session.
    if (name.starts_with("session-") && name.ends_with(".jsonl")) id = name.substr(8, name.size() - 8 - 6);
  }
  ASSERT_GE(id.size(), 8u);
  t.type("/new");
  t.keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return count(t.scrollback(), "Created session") >= 1; }, 60s));
  t.type("/resume " + id.substr(0, 8));
  t.keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return count(t.scrollback(), "indented tail") >= 2; }, 60s)) << t.scrollback();
  std::string after = t.scrollback();
  EXPECT_EQ(after.find("Session not found"), std::string::npos) << after;
  // The earlier text is still at the top of the capture, so live_start remains valid, and
  // searching from one past it finds the next heading, the resumed one.
  auto resumed_start = after.find("  * Quorvane", live_start + 1);
  ASSERT_NE(resumed_start, std::string::npos) << after;
  // Whole lines are compared, so a difference in indentation or blank lines counts as well as one
  // in the words.
  EXPECT_EQ(answer_lines(after, resumed_start), live_lines);
  // From the first message to the viewport (the composer's "> " line).
  std::size_t from = after.find("  ❯ You");
  // The last line that begins with "> " is the composer, so the cut leaves out the viewport and
  // its spacing.
  std::string transcript = after.substr(from, after.rfind("\n> ") - from);
  // Three newlines in a row mean two blank lines.
  EXPECT_EQ(transcript.find("\n\n\n"), std::string::npos) << "one blank line between items, never two:\n" << transcript;
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

// Esc during an answer shows the part of its last line that had come.
TEST_F(TuiEndToEnd, EscShowsThePartOfTheAnswerThatCame) {
  // The stall lasts a minute, so the tail has to come out because of Escape and not because the
  // answer went on to its end.
  t.model.enqueue(scripted::openai_chat({.text = "whole-line\npartial-tail-of-answer", .piece = 100})
                      .stall_after(2, std::chrono::milliseconds(60'000)));
  t.open_pane();
  t.start_quorvane();
  t.type("go");
  t.keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return t.scrollback().find("whole-line") != std::string::npos; }, 60s)) << t.scrollback();
  // This hint shows that the turn is still running when Escape is pressed.
  ASSERT_TRUE(t.wait_for("Esc stop"));
  t.keys({"Escape"});
  EXPECT_TRUE(eventually([&] { return t.scrollback().find("partial-tail-of-answer") != std::string::npos; }, 30s))
      << t.scrollback();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

// An image whose header declares a huge picture is refused, the status line says so, and
// the keys keep working while it is read.
TEST_F(TuiEndToEnd, AnImageTooLargeIsRefusedAndSaysSo) {
  cli::tui::ClipboardImage small{2, 2, std::vector<std::uint8_t>(16, 200), {}};
  auto png = cli::tui::encode_png_rgba(small);
  ASSERT_TRUE(png);
  std::string huge = *png;
  // In a PNG the width lies at bytes 16 to 19 and the height at 20 to 23, most significant byte
  // first. 8000 is 0x1F40, so the loop writes 00 00 1F 40 into both. The pixel data stays that of
  // a 2x2 picture, so the size in the refusal can come only from the header.
  for (int i = 0; i < 4; ++i) huge[16 + i] = huge[20 + i] = static_cast<char>((8000 >> (24 - 8 * i)) & 0xFF);
  write_file(t.dir / "huge.png", huge);
  write_file(t.bin / "wl-paste", "#!/bin/sh\ncat '" + (t.dir / "huge.png").string() + "'\n");
  std::filesystem::permissions(t.bin / "wl-paste", std::filesystem::perms::owner_all);
  t.open_pane();
  const char* path = std::getenv("PATH");
  t.start_quorvane("tui", {"PATH=" + t.bin.string() + ":" + (path ? path : "/usr/bin:/bin"), "WAYLAND_DISPLAY=wayland-test"});
  t.paste("");
  // Typed straight after the paste without waiting, so the keys arrive while the image may still
  // be in work.
  t.type("still typing");
  EXPECT_TRUE(t.wait_for("Image too large to attach: 8000×8000 pixels")) << t.screen();
  EXPECT_TRUE(t.wait_for("> still typing"));
  // The message alone is not enough; no attachment marker may be on the screen either.
  EXPECT_EQ(t.screen().find("▣"), std::string::npos);
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

// In a 10x3 terminal the answers go to the scrollback and nothing of the viewport does.
TEST_F(TuiEndToEnd, ATinyTerminalLeavesNoViewportInTheScrollback) {
  t.enqueue({.text = "t-one\nt-two\nt-three", .finish_reason = "stop"});
  t.open_pane(10, 3);
  // The ten columns cannot hold the texts that start_quorvane() waits for, so the test launches
  // directly and waits for shortened ones: "> Ask quo" needs 9 columns.
  t.launch_quorvane();
  ASSERT_TRUE(t.wait_for("> Ask quo", 60s)) << t.screen();
  ASSERT_TRUE(t.wait_for("exten", 30s)) << t.screen();
  // What the shell printed before (the long command line) is not looked at.
  const std::size_t before = t.history().size();
  t.type("hi");
  t.keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return t.scrollback().find("t-three") != std::string::npos; }, 60s)) << t.scrollback();
  ASSERT_TRUE(t.wait_for("Ready")) << t.screen();
  std::string history = t.history();
  // New lines are added at the end, so cutting off the old length leaves what came since. substr()
  // throws when the start lies beyond the end, hence the size check.
  history = history.size() > before ? history.substr(before) : std::string();
  for (const char* viewport : {"> ", "Ready", "Working", "Thinking", "exten", "scripted"})
    EXPECT_EQ(history.find(viewport), std::string::npos) << viewport << " in\n" << history;
  // The third line of the answer is left out because it may still be on the visible screen and not
  // yet in the history.
  for (const char* printed : {"  hi\n", "  t-one\n", "  t-two\n"}) EXPECT_NE(history.find(printed), std::string::npos) << printed << " not in\n" << history;
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(t.wait_exit(), 0);
}

// After a hang-up the terminal is restored once: the exit message stays readable below
// the last frame when the shell prints again.
TEST_F(TuiEndToEnd, AHangUpLeavesTheExitMessageReadable) {
  t.open_pane();
  t.start_quorvane();
  ASSERT_EQ(kill(t.quorvane_pid(), SIGHUP), 0);
  // Status 1 and not 128 + 1 = 129: the program has to notice the hang-up and leave by its own
  // error path.
  EXPECT_EQ(t.wait_exit(), 1);
  t.shell("echo shell-after-exit");
  ASSERT_TRUE(t.wait_for("shell-after-exit\n"));
  std::string screen = t.screen();
  EXPECT_NE(screen.find("[TUI] exited abnormally: event stream ended"), std::string::npos) << screen;
  // The message has to stand above what the shell prints later. A second restore could move the
  // cursor back and let the shell write over it.
  EXPECT_LT(screen.find("[TUI] exited abnormally"), screen.find("shell-after-exit\n")) << screen;
  EXPECT_TRUE(cooked(t));
}

// A start-up that fails once raw mode is on (here: standard output refuses writes) still leaves
// the terminal as it found it.
TEST_F(TuiEndToEnd, AStartUpFailureLeavesTheTerminalCooked) {
  t.open_pane();
  // Writes to /dev/full fail with a "no space" error. The redirection covers standard output
  // alone, so the error text can still reach the pane through standard error.
  t.launch_quorvane("tui >/dev/full");
  EXPECT_EQ(t.wait_exit(), 1);
  EXPECT_TRUE(t.wait_for("TUI error")) << t.screen();
  EXPECT_TRUE(cooked(t));
}

// Terminal input that ends (the terminal hangs up) is reported and ends with status 1.
TEST(TuiTerminalEnd, HangUpPrintsTheAbnormalExitAndStatusOne) {
  TempDir home;
  ScriptedModelServer model;
  nlohmann::json config = {{"activeProfile", "scripted"},
                           {"activeModel", "scripted-model"},
                           {"profiles",
                            {{{"name", "scripted"},
                              {"apiKey", "test-key"},
                              {"models", {{{"id", "scripted-model"}}}},
                              {"providerKind", "openai"},
                              {"baseUrl", model.base_url() + "/v1"},
                              {"apiMode", "chat_completions"}}}}};
  write_file(home / ".quorvane/config.json", config.dump(2));
  // Standard error gets a pipe of its own, because the message is printed after the terminal is
  // gone and could not be read from there.
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  int master = -1;
  winsize size{30, 100, 0, 0};
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::string binary = (self.parent_path().parent_path() / "bin" / "quorvane").string();
  // The child starts in a new session with the pseudo-terminal as its controlling terminal and
  // standard streams, 30 rows by 100 columns. The parent holds the other side in master.
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    setenv("QUORVANE_TEST_HOME", home.path().c_str(), 1);
    setenv("QUORVANE_LOG", "off", 1);
    execl(binary.c_str(), binary.c_str(), "tui", static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit() keeps the forked copy from running the test program's
    // own exit handlers.
    _exit(127);
  }
  // As long as the parent holds this write end, the read loop at the end of the test would not see
  // the end of the data.
  close(err_pipe[1]);
  std::string screen;
  bool drawn = eventually(
      [&] {
        char buffer[4096];
        pollfd p{master, POLLIN, 0};
        // A zero timeout drains what is already there and returns, which leaves the pacing and the
        // time limit to eventually().
        while (poll(&p, 1, 0) > 0) {
          ssize_t n = read(master, buffer, sizeof buffer);
          if (n <= 0) break;
          screen.append(buffer, static_cast<std::size_t>(n));
          // Answer the cursor query like a terminal would.
          if (screen.find("\x1b[6n") != std::string::npos && screen.find("ANSWERED") == std::string::npos) {
            (void)!write(master, "\x1b[1;1R", 6);
            // The query stays in the collected text, so this marker is what keeps the reply from
            // being sent again on the next read.
            screen += "ANSWERED";
          }
        }
        return screen.find("Enter send") != std::string::npos;
      },
      60s, 20ms);
  ASSERT_TRUE(drawn);
  // Closing the master side is the hang-up: the program's terminal input ends and its session gets
  // SIGHUP.
  close(master);
  int status = 0;
  // WNOHANG makes a program that does not exit fail the test after 30 seconds instead of blocking
  // it. The call that succeeds also reaps the child and fills in status.
  ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  std::string err;
  char buffer[4096];
  ssize_t n;
  while ((n = read(err_pipe[0], buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<std::size_t>(n));
  close(err_pipe[0]);
  // The exit code has a meaning only after a normal exit. A program killed by the hang-up signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(err.find("[TUI] exited abnormally: event stream ended\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvane::testing
