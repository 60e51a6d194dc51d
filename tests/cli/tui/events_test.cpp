// Server messages folded into the state: session routing, streaming and its pacing, tool
// results, sub-agents, approvals, resume snapshots and the printed item lines.
#include <gtest/gtest.h>

#include "cli/tui/app.hpp"
#include "cli/tui/render.hpp"
#include "core/event.hpp"
#include "core/server_message.hpp"

namespace quorvane::cli::tui {
namespace {

namespace payload = core::payload;

// Folds server events into an App and compares what it would print, its transcript and its status
// line. The helper wraps a payload in an event for a session and passes it through
// handle_server_message, where the session id decides whether it counts. Streamed text collects in
// a queue for each message, whole lines are committed there, and either a pacing step or the end
// of the message moves them to pending_history. The last tests render history items into lines
// directly. A session must have started before its events are applied, because that is what gives
// the app its id.
void apply(App& app, const std::string& session, core::EventPayload p) {
  handle_server_message(app, core::ServerMessage{core::Event::create(session, std::nullopt, std::move(p))});
}

// Makes one string per pending item. A cell appears as "title: body" before any rendering, while
// streamed lines appear as already rendered text, so the expected lists also show which way an
// answer was printed.
std::vector<std::string> item_texts(const App& app) {
  std::vector<std::string> out;
  for (const auto& item : app.pending_history) {
    switch (item.kind) {
      case HistoryItem::Kind::Blank: out.push_back("<blank>"); break;
      case HistoryItem::Kind::Line: out.push_back(item.text); break;
      case HistoryItem::Kind::Rendered: out.push_back(item.rendered.text()); break;
      case HistoryItem::Kind::Cell: out.push_back(item.cell.title + ": " + item.cell.body); break;
    }
  }
  return out;
}

// The first event gives the fresh app its session id. Whatever the start printed is then cleared,
// so the tests can count pending items from zero.
App started(const std::string& id = "session-1234567890") {
  App app;
  apply(app, id, payload::SessionStarted{"/work", "model-x", std::nullopt, std::nullopt, std::nullopt});
  app.pending_history.clear();
  return app;
}

TEST(Events, SessionRoutingAndTurnStatus) {
  App app = started();
  EXPECT_EQ(app.session_id, "session-1234567890");
  EXPECT_EQ(app.model_id, "model-x");
  apply(app, "other-session", payload::TurnStarted{});
  EXPECT_FALSE(app.turn_active) << "events of another session are dropped";
  apply(app, "session-1234567890", payload::TurnStarted{});
  EXPECT_TRUE(app.turn_active);
  // A finish reason other than "stop" is appended to the status; "stop" is the ordinary end and
  // adds nothing.
  apply(app, "session-1234567890", payload::TurnCompleted{"length"});
  EXPECT_EQ(app.status, "Ready · length");
  apply(app, "session-1234567890", payload::TurnCompleted{"stop"});
  EXPECT_EQ(app.status, "Ready");
}

TEST(Events, StreamCommitsWholeLinesAndFinishesWithTheRest) {
  App app = started();
  apply(app, "session-1234567890", payload::AssistantMessageStarted{"m1"});
  // Without a newline nothing is committed, since later text could still change the line. The next
  // delta ends it, so one line is ready and "rest" waits for more text or the end.
  apply(app, "session-1234567890", payload::AssistantTextDelta{"m1", "no newline yet"});
  EXPECT_TRUE(app.stream_queues["m1"].committed.empty());
  apply(app, "session-1234567890", payload::AssistantTextDelta{"m1", " then\nrest"});
  EXPECT_EQ(app.stream_queues["m1"].committed.size(), 1u);
  // Completion carries the full text again, but only what has not been printed is added: the
  // queued line and the rest appear once, between the heading and the closing blank.
  apply(app, "session-1234567890", payload::AssistantMessageCompleted{"m1", "no newline yet then\nrest", std::nullopt});
  EXPECT_EQ(item_texts(app), (std::vector<std::string>{"  * Quorvane", "  no newline yet then", "  rest", "<blank>"}));
  EXPECT_FALSE(app.transcript.back().open);

  // With no deltas received, the text of the completion itself is printed.
  App silent = started();
  apply(silent, "session-1234567890", payload::AssistantMessageStarted{"m2"});
  apply(silent, "session-1234567890", payload::AssistantMessageCompleted{"m2", "from completion", std::nullopt});
  EXPECT_EQ(item_texts(silent), (std::vector<std::string>{"  * Quorvane", "  from completion", "<blank>"}));

  // An answer of blanks alone leaves no trace, not even a heading.
  App blank = started();
  apply(blank, "session-1234567890", payload::AssistantMessageCompleted{"m3", "  ", std::nullopt});
  EXPECT_TRUE(blank.pending_history.empty());
}

// A live answer, however its deltas are cut, prints the lines the same answer prints with
// once resumed: Markdown rendered, indentation kept.
TEST(Events, LiveAnswersPrintAsResumedOnes) {
  const std::string answer =
      "# Plan\n\nSteps:\n- first\n  - nested\n1. one\n\n```cpp\nint main() {\n    return 0;\n}\n```\n    indented text\n> quoted\ntail";
  // The expected lines come from rendering the whole answer as a closed cell. The width of 60 has
  // to equal the app's screen_width below, or the two would wrap differently.
  TranscriptCell resumed{"Quorvane", answer, {}, {}, {}, {}, false, CellKind::Assistant};
  std::vector<std::string> expected;
  for (const auto& line : render_history_item(HistoryItem::of_cell(resumed), theme_for(std::nullopt), 60))
    expected.push_back(line.text());
  // A rendered cell ends in an empty line where the live path queues a Blank item, which
  // item_texts spells "<blank>".
  expected.back() = "<blank>";
  // The sizes run from one byte per delta to the whole answer in one, so Markdown marks such as
  // the code fence get cut at different places and must still be recognised.
  for (std::size_t piece : {1, 3, 7, 1000}) {
    App app = started();
    app.screen_width = 60;
    apply(app, "session-1234567890", payload::AssistantMessageStarted{"m"});
    for (std::size_t at = 0; at < answer.size(); at += piece)
      apply(app, "session-1234567890", payload::AssistantTextDelta{"m", answer.substr(at, piece)});
    apply(app, "session-1234567890", payload::AssistantMessageCompleted{"m", answer, std::nullopt});
    EXPECT_EQ(item_texts(app), expected) << "deltas of " << piece;
  }
  // Equal output would not show indentation that both paths lose alike, so two lines are checked
  // by themselves: each keeps its own four blanks behind the margin.
  EXPECT_NE(std::find(expected.begin(), expected.end(), "          return 0;"), expected.end());
  EXPECT_NE(std::find(expected.begin(), expected.end(), "      indented text"), expected.end());
}

// The turn ends without any completion for the message, so the end of the turn has to do its work:
// print the unfinished line, close the cell and remove the queue. Otherwise the partial text would
// never be shown.
TEST(Events, AnAnswerStoppedMidLineShowsWhatCame) {
  App app = started();
  apply(app, "session-1234567890", payload::TurnStarted{});
  apply(app, "session-1234567890", payload::AssistantMessageStarted{"m"});
  apply(app, "session-1234567890", payload::AssistantTextDelta{"m", "whole line\npartial li"});
  apply(app, "session-1234567890", payload::TurnCompleted{"aborted"});
  EXPECT_EQ(item_texts(app), (std::vector<std::string>{"  * Quorvane", "  whole line", "  partial li", "<blank>"}));
  EXPECT_TRUE(app.stream_queues.empty());
  EXPECT_FALSE(app.transcript.back().open);
}

TEST(Pacing, BacklogsAreReleasedWholeAndCalmStreamsOneLineAtATime) {
  auto now = Clock::now();
  // All lines carry the same arrival time and the app has printed nothing, so the size of
  // pending_history is the number of lines released. The clock is a parameter of the pacing step,
  // which lets the cases below move time without waiting.
  auto queue_of = [&](std::size_t n) {
    App app;
    StreamQueue q;
    for (std::size_t i = 0; i < n; ++i) q.committed.push_back({StyledLine{{{"l" + std::to_string(i), {}}}, {}}, now});
    app.stream_queues["m"] = std::move(q);
    return app;
  };
  // Twenty-five waiting lines are enough to enter catch-up, which empties the queue in a single
  // step.
  App big = queue_of(25);
  PacingState pacing;
  run_stream_pacing(big, pacing, now);
  EXPECT_EQ(big.pending_history.size(), 25u);
  EXPECT_TRUE(pacing.catch_up);

  // Three fresh lines stay below that mark, so each step releases one, and the second call brings
  // the total to two.
  App calm = queue_of(3);
  PacingState normal;
  run_stream_pacing(calm, normal, now);
  EXPECT_EQ(calm.pending_history.size(), 1u);
  run_stream_pacing(calm, normal, now);
  EXPECT_EQ(calm.pending_history.size(), 2u);

  // Catch-up was left only 100 ms ago, so the ten waiting lines do not start it again. This pause
  // keeps the output from switching back and forth between the two speeds.
  App after = queue_of(10);
  PacingState left;
  left.left_catch_up_at = now - std::chrono::milliseconds(100);
  run_stream_pacing(after, left, now);
  EXPECT_EQ(after.pending_history.size(), 1u) << "within 500 ms of leaving catch-up, one line per step";

  // Two lines are too few to count as a backlog, so here their age alone causes the release.
  App old = queue_of(2);
  PacingState aged;
  run_stream_pacing(old, aged, now + std::chrono::milliseconds(300));
  EXPECT_EQ(old.pending_history.size(), 2u) << "lines waiting 300 ms enter catch-up";
}

TEST(Events, ToolResultsBecomeOneFinishedCell) {
  App app = started();
  apply(app, "session-1234567890", payload::ToolCallStarted{"c1", "shell"});
  // The arguments are not known when the call starts, so the status shows dots in place of the
  // command.
  EXPECT_EQ(app.status, "● Running  $ ...");
  core::ToolResult result = core::ToolResult::create("one\ntwo", false, {{"exitCode", 0}});
  result.duration_ms = 1500;
  apply(app, "session-1234567890", payload::ToolCallCompleted{"c1", "shell", result, "{}", std::nullopt});
  ASSERT_EQ(app.transcript.back().title, "Bash");
  EXPECT_TRUE(app.transcript.back().render);
  // The cell gives the number of output lines rather than the output: "one\ntwo" counts as two.
  EXPECT_EQ(app.transcript.back().body, "● (2 lines of output)");
  EXPECT_EQ(app.status, "Ready");

  // This call was never announced as started and still gets its cell. Its output is empty, so the
  // text comes from the error field.
  core::ToolResult failed = core::ToolResult::create("", true);
  failed.error = "boom";
  apply(app, "session-1234567890", payload::ToolCallCompleted{"c2", "read", failed, "{}", std::nullopt});
  EXPECT_EQ(app.transcript.back().kind, CellKind::Error);
  EXPECT_EQ(app.transcript.back().body, "✗ boom");
}

TEST(Events, SubAgentProgressShowsFiveLinesThenCounts) {
  App app = started();
  apply(app, "session-1234567890", payload::ToolCallStarted{"agent-call", "agent"});
  // The last field names the parent's tool call and ties the child to it. From here on events of
  // the session "child" are accepted, although its id is not the app's own.
  apply(app, "session-1234567890", payload::AgentSessionSpawned{"child", "helper", "do it", std::nullopt, "agent-call"});
  app.pending_history.clear();
  for (int i = 0; i < 7; ++i)
    apply(app, "child", payload::ToolCallCompleted{"x", "read", core::ToolResult::create("a\nb", false), "{}", std::nullopt});
  // All seven results carry the same call id and each still counts. Five are printed as they come,
  // and two are only counted.
  EXPECT_EQ(app.pending_history.size(), 5u);
  EXPECT_EQ(app.pending_history[0].text, "  ✓ read: 2 line(s)");
  apply(app, "session-1234567890", payload::AgentSessionCompleted{"child", "child", "summary"});
  EXPECT_EQ(app.pending_history.size(), 5u) << "a tracked child adds no cell";
  // The end of the parent's call prints the held-back count, 7 - 5 = 2, then a blank and the
  // task's cell. That puts them at indexes 5 to 7, behind the five progress lines.
  apply(app, "session-1234567890",
        payload::ToolCallCompleted{"agent-call", "agent", core::ToolResult::create("", false), "{}", std::nullopt});
  auto texts = item_texts(app);
  EXPECT_EQ(texts[5], "  … +2 more tool use(s)");
  EXPECT_EQ(texts[6], "<blank>");
  EXPECT_EQ(texts[7], "Task: ● Task completed");
}

TEST(Events, ApprovalRequestIsPendingUntilResolved) {
  App app = started();
  apply(app, "session-1234567890",
        payload::ToolApprovalRequested{"c1", "shell", "Run command", std::nullopt, core::ApprovalSource::core,
                                       nlohmann::json::object({{"command", "ls -la"}})});
  ASSERT_TRUE(app.pending_approval);
  // The command shown for approval is read from the JSON arguments of the request.
  EXPECT_EQ(app.pending_approval->command, "ls -la");
  EXPECT_EQ(app.status, "⚠ Approval required: shell — y/n");
  // A resolution for another call must not release this one, so the call ids are compared.
  apply(app, "session-1234567890", payload::ToolApprovalResolved{"other"});
  EXPECT_TRUE(app.pending_approval);
  apply(app, "session-1234567890", payload::ToolApprovalResolved{"c1"});
  EXPECT_FALSE(app.pending_approval);

  // A turn that ends or fails without resolving it leaves no approval holding the keys.
  for (core::EventPayload end : {core::EventPayload{payload::TurnCompleted{"aborted"}},
                                 core::EventPayload{payload::ErrorOccurred{0, "failed", false}}}) {
    // An empty description and empty arguments still make a pending approval. It has to be
    // requested anew for each ending, since the one before cleared it.
    apply(app, "session-1234567890",
          payload::ToolApprovalRequested{"c2", "shell", "", std::nullopt, core::ApprovalSource::core, nlohmann::json::object()});
    ASSERT_TRUE(app.pending_approval);
    apply(app, "session-1234567890", end);
    EXPECT_FALSE(app.pending_approval);
  }
}

TEST(Events, ResumeRebuildsTheTranscriptWithoutClearingAnything) {
  App app = started();
  // This item stands for output not printed yet; it must still come first after the resume, which
  // only appends.
  app.pending_history.push_back(HistoryItem::blank());
  core::SessionResumedPayload resumed;
  resumed.session_id = "abcdefgh-1234-5678-9012-345678901234";
  resumed.snapshot.working_dir = "/w";
  // The marker is recognised behind leading blanks and turns the title into "Compacted". The text
  // keeps those blanks, and the cell's kind remains that of a user message.
  resumed.snapshot.messages = {{core::llm::LlmRole::User, "  \n<compact_summary>x"},
                               {core::llm::LlmRole::Assistant, "answer"},
                               {core::llm::LlmRole::System, "sys"}};
  handle_server_message(app, core::ServerMessage{resumed});
  EXPECT_EQ(app.status, "Resumed abcdefgh");
  auto texts = item_texts(app);
  EXPECT_EQ(texts, (std::vector<std::string>{"<blank>", "Compacted:   \n<compact_summary>x", "Quorvane: answer", "System: sys"}));
  EXPECT_EQ(app.transcript[0].kind, CellKind::User);
}

TEST(ShortId, FirstEightBytesOnACharacterBoundary) {
  EXPECT_EQ(short_id("abcde"), "abcde");
  EXPECT_EQ(short_id("abcdefghij"), "abcdefgh");
  // The é takes bytes 8 and 9, so a cut after eight would split it. The id is then returned whole,
  // not shortened to seven.
  EXPECT_EQ(short_id("abcdefg\xc3\xa9xyz"), "abcdefg\xc3\xa9xyz");
}

TEST(HistoryItems, CellsPrintAsThePartShows) {
  Theme theme = theme_for(std::nullopt);
  auto lines_of = [&](HistoryItem item, std::size_t width) {
    std::vector<std::string> out;
    for (const auto& line : render_history_item(item, theme, width)) out.push_back(line.text());
    return out;
  };
  // A tool cell prints on one line, so just the first line of its body is shown and "second" is
  // left out.
  TranscriptCell tool{"Read", "● Read 3 line(s)\nsecond", {}, {}, {}, {}, false, CellKind::Tool};
  EXPECT_EQ(lines_of(HistoryItem::of_cell(tool), 80), std::vector<std::string>{"  ⎿ Read  ● Read 3 line(s)"});
  TranscriptCell user{"You", "", {}, {}, {}, {}, false, CellKind::User};
  EXPECT_EQ(lines_of(HistoryItem::of_cell(user), 80), (std::vector<std::string>{"  ❯ You", ""}));
  // Body lines are indented by four, which leaves six of the ten columns: "abcdef" fits and "gh"
  // wraps.
  TranscriptCell system{"Help", "abcdefgh", {}, {}, {}, {}, false, CellKind::System};
  EXPECT_EQ(lines_of(HistoryItem::of_cell(system), 10), (std::vector<std::string>{"  ─ Help", "    abcdef", "    gh"}));
  // The three leading blanks of the text are not kept; the line gets the usual margin of two.
  EXPECT_EQ(lines_of(HistoryItem::line("   indented", 1), 80), std::vector<std::string>{"  indented"});
  // While a cell is open its text is printed as it stands, since the Markdown may be incomplete,
  // and a closing mark shows that more is to come.
  TranscriptCell open{"Quorvane", "# not markdown yet", {}, {}, {}, std::string("m"), true, CellKind::Assistant};
  EXPECT_EQ(lines_of(HistoryItem::of_cell(open), 80),
            (std::vector<std::string>{"  * Quorvane", "  # not markdown yet", "  ⋯", ""}));
  // Control sequences in a message would act on the terminal if printed raw. The erase sequence
  // disappears whole, while the second loses its escape and bell bytes and the remainder shows as
  // harmless text.
  TranscriptCell hostile{"Error", "bad \x1b[2Jthing\x1b]52;c;x\x07", {}, {}, {}, {}, false, CellKind::Error};
  EXPECT_EQ(lines_of(HistoryItem::of_cell(hostile), 80), (std::vector<std::string>{"  ✗ Error", "    bad thing]52;c;x"}));
}

}  // namespace
}  // namespace quorvane::cli::tui
