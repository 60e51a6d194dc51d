// The viewport's frame: blocks, popups and their windows, the footer, the approval prompt,
// paths and ages.
#include <gtest/gtest.h>

#include "cli/tui/app.hpp"
#include "cli/tui/line_texts.hpp"
#include "cli/tui/render.hpp"
#include "core/event.hpp"
#include "core/server_message.hpp"

namespace quorvane::cli::tui {
namespace {

// Renders App values built by hand with render_frame and compares the plain texts of the lines, so
// styles go unchecked here. A test often changes its App between two calls, so an expectation
// depends on the fields set before it. Two tests go past the frame: one draws a FrameView into a
// CellBuffer with layout_regions, the other sends an approval event through handle_server_message
// and reads the history it leaves. The path and age tests at the end need no App.
TEST(RenderFrame, EmptyComposerShowsThePlaceholderStatusAndFooter) {
  App app;
  FrameView view = render_frame(app, 80, 0);
  EXPECT_EQ(texts(view.composer_lines), std::vector<std::string>{"> Ask quorvane to inspect, edit, or explain..."});
  EXPECT_EQ(view.desired_height(), 3);
  EXPECT_EQ(view.cursor_x, 2);
  EXPECT_EQ(view.cursor_y, 0);
  EXPECT_EQ(view.status_line.text(), "  Ready");
  EXPECT_EQ(view.footer_line.text(), "  model: pending · cwd pending · none   Enter send · /help");
  // The footer joins the values in key order, so "one" of key a comes before "two" of key b,
  // although b is given first.
  app.status_items = {{"b", "two"}, {"a", "one"}};
  app.turn_active = true;
  EXPECT_EQ(render_frame(app, 80, 0).footer_line.text(), "  [one · two] model: pending · cwd pending · none   Esc stop");
}

TEST(RenderFrame, AttachmentsComeFirstAndTheCursorRowCountsThem) {
  App app;
  // An attachment without a file name is labelled by its position counted from 1. The cursor row
  // is 2 because two attachment lines stand above composer row 0, and the column is 4: two for the
  // prompt plus two typed characters.
  app.attachments = {{"a.png", "x", "image/png"}, {"", "y", "image/png"}};
  app.input = "hi";
  app.cursor = 2;
  FrameView view = render_frame(app, 80, 0);
  EXPECT_EQ(texts(view.attachment_lines), (std::vector<std::string>{"  ▣ a.png", "  ▣ 图片 2"}));
  EXPECT_EQ(view.cursor_y, 2);
  EXPECT_EQ(view.cursor_x, 4);
}

TEST(RenderFrame, CompletionWindowScrollsAroundTheSelection) {
  App app;
  for (int i = 0; i < 14; ++i) app.commands.push_back({"cmd" + std::to_string(i), "/cmd" + std::to_string(i), "d", false});
  app.completion_active = true;
  // The list holds 20 entries, six of them ahead of the 14 added here, so index 10 is /cmd4. The
  // window shows indices 6 to 13 between its two markers, which makes ten lines.
  app.completion_selected = 10;
  auto lines = texts(render_frame(app, 80, 0).popup_lines);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "    ↑ 6 more");
  EXPECT_EQ(lines.back(), "    ↓ 6 more");
  EXPECT_EQ(lines[5], "  ▸ /cmd4             d");
  // Near the end the window stops at indices 12 to 19: eight entries and only the upper marker, so
  // nine lines.
  app.completion_selected = 18;
  lines = texts(render_frame(app, 80, 0).popup_lines);
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines.front(), "    ↑ 12 more");
  // A selection past the end is drawn as the last entry, index 19, which is /cmd13.
  app.completion_selected = 500;
  EXPECT_EQ(texts(render_frame(app, 80, 0).popup_lines).back(), "  ▸ /cmd13            d");
}

TEST(RenderFrame, LongNamesAndDescriptions) {
  App app;
  // A description of 41 characters is cut to 39 plus the ellipsis, while one of exactly 40 stays
  // whole. A name wider than its column is not cut; one space still parts it from the description.
  app.commands = {{"a-very-long-command-name", "/a-very-long-command-name", std::string(41, 'd'), false},
                  {"b", "/b", std::string(40, 'e'), false}};
  app.completion_active = true;
  app.completion_query = "a-very";
  auto lines = texts(render_frame(app, 120, 0).popup_lines);
  EXPECT_EQ(lines[0], "  ▸ /a-very-long-command-name " + std::string(39, 'd') + "…");
  app.completion_query = "b";
  EXPECT_EQ(texts(render_frame(app, 120, 0).popup_lines)[0], "  ▸ /b                " + std::string(40, 'e'));
}

TEST(RenderFrame, APendingApprovalShowsToolAndCommandAboveEveryOtherPopup) {
  App app;
  app.completion_active = true;
  app.pending_approval = PendingApproval{"c", "shell", "Run a command", "rm -rf build", std::nullopt};
  auto lines = texts(render_frame(app, 80, 0).popup_lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"  ⚠ Approval required: shell", "    $ rm -rf build", "    y allow once · n deny"}));
}

TEST(LayoutRegions, AViewportTooShortForTheFrameStillShowsTheComposer) {
  App app;
  app.input = "typed";
  app.cursor = 5;
  FrameView view = render_frame(app, 10, 0);
  // The frame sits at screen row 5 while the buffer's cells count from 0. The cursor is therefore
  // expected at screen position 7, 5 (prompt 2 plus five characters), but the composer's text at
  // buffer row 0.
  for (std::uint16_t rows : {1, 2}) {
    CellBuffer buffer;
    buffer.resize({0, 0, 10, rows});
    Frame frame{buffer, {0, 5, 10, rows}, std::nullopt};
    layout_regions(frame, view);
    ASSERT_TRUE(frame.cursor) << rows;
    EXPECT_EQ(*frame.cursor, (std::pair<std::uint16_t, std::uint16_t>{7, 5}));
    EXPECT_EQ(buffer.at(2, 0).symbol, "t");
    if (rows == 2) { EXPECT_EQ(buffer.at(2, 1).symbol, "R") << "then the status"; }
  }
}

TEST(RenderFrame, AnApprovalSaysWhatOfTheCommandItDoesNotShow) {
  App app;
  // Nine lines, of which the popup shows six, so the one that matters most falls among the three
  // left out. The warning comes before the command's lines.
  std::string command = "echo 1\necho 2\necho 3\necho 4\necho 5\necho 6\necho 7\necho 8\necho HIDDEN > pwned.txt";
  app.pending_approval = PendingApproval{"c", "shell", "Run a command", command, std::nullopt};
  auto lines = texts(render_frame(app, 80, 0).popup_lines);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "    ⚠ 3 more line(s) not shown; the whole command is printed above");
  EXPECT_EQ(lines.back(), "    y allow once · n deny");

  // A long line is cut with its mark inside the width.
  app.pending_approval->command = "rm " + std::string(100, 'a');
  // At 40 columns the shortened line fills exactly 40 cells, ellipsis included, and is counted as
  // cut short, not as left out.
  auto view = render_frame(app, 40, 0);
  auto cut = texts(view.popup_lines);
  EXPECT_EQ(cut[1], "    ⚠ 1 line(s) cut short; the whole command is printed above");
  EXPECT_TRUE(cut[2].ends_with("…")) << cut[2];
  EXPECT_EQ(text_width(cut[2]), 40u);

  // The scrollback gets the whole command.
  App events;
  core::payload::ToolApprovalRequested asked;
  asked.call_id = "c";
  asked.tool_name = "shell";
  asked.prompt = "Run a command";
  asked.arguments = nlohmann::json{{"command", command}};
  handle_server_message(events, core::ServerMessage{core::Event::create("s", std::nullopt, asked)});
  ASSERT_FALSE(events.pending_history.empty());
  EXPECT_NE(events.pending_history.back().cell.body.find("echo HIDDEN > pwned.txt"), std::string::npos);

  // The status line does not say again what the popup's first line says.
  app.status = "⚠ Approval required: shell — y/n";
  // The approval is still pending here, so the status that repeats its title is blanked; once the
  // approval is reset the status line shows again.
  EXPECT_EQ(render_frame(app, 80, 0).status_line.text(), "");
  app.pending_approval.reset();
  app.status = "Ready";
  EXPECT_EQ(render_frame(app, 80, 0).status_line.text(), "  Ready");
}

TEST(ShortenPath, KeepsFirstAndLastTwoParts) {
  EXPECT_EQ(shorten_path("/a/b/c"), "/a/b/c");
  // Three parts are kept as they are; from four on, everything between the first and the last two
  // becomes one "...". Backslashes come out as slashes.
  EXPECT_EQ(shorten_path("/a/b/c/d"), "/.../c/d");
  EXPECT_EQ(shorten_path("C:\\Users\\me\\src\\app"), "C:/.../src/app");
  EXPECT_EQ(shorten_path("one/two/three/four/five"), "one/.../four/five");
}

TEST(RelativeAge, Buckets) {
  // This is 2023-11-14T22:13:20 UTC, the moment written out in the last check. Ages round down:
  // 3599 s is 59 full minutes, and 90000 s is 25 hours, so one day. A time in the future counts as
  // now, and text that is not a timestamp gives an empty string.
  const long long now = 1'700'000'000;
  auto at = [&](long long ago) {
    std::time_t t = static_cast<std::time_t>(now - ago);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&t));
    return relative_age(buffer, now);
  };
  EXPECT_EQ(at(59), "now");
  EXPECT_EQ(at(3599), "59m");
  EXPECT_EQ(at(90000), "1d");
  EXPECT_EQ(at(-500), "now");
  EXPECT_EQ(relative_age("yesterday", now), "");
  EXPECT_EQ(relative_age("2023-11-14T22:13:20.5Z", now), "now");
}

}  // namespace
}  // namespace quorvane::cli::tui
