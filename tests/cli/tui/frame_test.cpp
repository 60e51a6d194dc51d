// The viewport's frame: blocks, popups and their windows, the footer, the approval prompt,
// paths and ages.
#include <gtest/gtest.h>

#include "cli/tui/app.hpp"
#include "cli/tui/line_texts.hpp"
#include "cli/tui/render.hpp"

namespace quorvane::cli::tui {
namespace {

TEST(RenderFrame, EmptyComposerShowsThePlaceholderStatusAndFooter) {
  App app;
  FrameView view = render_frame(app, 80, 0);
  EXPECT_EQ(texts(view.composer_lines), std::vector<std::string>{"> Ask quorvane to inspect, edit, or explain..."});
  EXPECT_EQ(view.desired_height(), 3);
  EXPECT_EQ(view.cursor_x, 2);
  EXPECT_EQ(view.cursor_y, 0);
  EXPECT_EQ(view.status_line.text(), "  Ready");
  EXPECT_EQ(view.footer_line.text(), "  model: pending · cwd pending · none   Enter send · /help");
  app.status_items = {{"b", "two"}, {"a", "one"}};
  app.turn_active = true;
  EXPECT_EQ(render_frame(app, 80, 0).footer_line.text(), "  [one · two] model: pending · cwd pending · none   Esc stop");
}

TEST(RenderFrame, AttachmentsComeFirstAndTheCursorRowCountsThem) {
  App app;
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
  app.completion_selected = 10;
  auto lines = texts(render_frame(app, 80, 0).popup_lines);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "    ↑ 6 more");
  EXPECT_EQ(lines.back(), "    ↓ 6 more");
  EXPECT_EQ(lines[5], "  ▸ /cmd4             d");
  app.completion_selected = 18;
  lines = texts(render_frame(app, 80, 0).popup_lines);
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines.front(), "    ↑ 12 more");
  app.completion_selected = 500;
  EXPECT_EQ(texts(render_frame(app, 80, 0).popup_lines).back(), "  ▸ /cmd13            d");
}

TEST(RenderFrame, LongNamesAndDescriptions) {
  App app;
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

TEST(LayoutRegions, ATwoRowViewportDrawsNothing) {
  App app;
  FrameView view = render_frame(app, 80, 0);
  CellBuffer buffer;
  buffer.resize({0, 0, 80, 2});
  Frame frame{buffer, {0, 5, 80, 2}, std::nullopt};
  layout_regions(frame, view);
  EXPECT_FALSE(frame.cursor);
  EXPECT_EQ(buffer.at(0, 0).symbol, " ");
}

TEST(ShortenPath, KeepsFirstAndLastTwoParts) {
  EXPECT_EQ(shorten_path("/a/b/c"), "/a/b/c");
  EXPECT_EQ(shorten_path("/a/b/c/d"), "/.../c/d");
  EXPECT_EQ(shorten_path("C:\\Users\\me\\src\\app"), "C:/.../src/app");
  EXPECT_EQ(shorten_path("one/two/three/four/five"), "one/.../four/five");
}

TEST(RelativeAge, Buckets) {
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
