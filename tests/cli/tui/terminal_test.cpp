// The inline terminal's bytes: history insertion through scroll regions, the cell diff,
// frames inside synchronized updates, the viewport kept below what the shell printed, and
// teardown.
#include <gtest/gtest.h>

#include "cli/tui/terminal.hpp"
#include "cli/tui/theme.hpp"
#include "screen_model.hpp"

namespace quorvane::cli::tui {
namespace {

using testing::expected_row;
using testing::ModelRow;
using testing::ScreenModel;

struct FakeIo : TerminalIo {
  std::string written;
  std::pair<std::uint16_t, std::uint16_t> size{80, 40};
  std::expected<void, std::string> write(std::string_view bytes) override {
    written.append(bytes);
    return {};
  }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> screen_size() override { return size; }
};

StyledLine plain(std::string text) {
  StyledLine line;
  line.spans.push_back({std::move(text), {}});
  return line;
}

// A terminal whose viewport is rows [top, top + height) after one frame.
InlineTerminal framed(FakeIo& io, std::uint16_t top, std::uint16_t height) {
  InlineTerminal terminal(io, {0, top}, io.size);
  (void)terminal.draw_frame(height, {}, [](Frame&) {});
  io.written.clear();
  return terminal;
}

TEST(HistoryInsertion, PushesTheViewportDownWhileThereIsRoomThenScrollsTheRegion) {
  FakeIo io;
  auto terminal = framed(io, 20, 4);
  ASSERT_TRUE(terminal.insert_history_lines({plain("one"), plain("two"), plain("three")}));
  std::string expected = "\x1b[21;40r\x1b[21;1H\x1bM\x1bM\x1bM\x1b[r\x1b[1;23r\x1b[20;1H";
  EXPECT_TRUE(io.written.starts_with(expected)) << io.written;
  EXPECT_NE(io.written.find("\r\n\x1b[Kone\r\n\x1b[Ktwo\r\n\x1b[Kthree\x1b[r"), std::string::npos) << io.written;
  EXPECT_EQ(terminal.viewport_area().y, 23);
}

TEST(HistoryInsertion, AtTheBottomOnlyTheRegionAboveScrolls) {
  FakeIo io;
  auto terminal = framed(io, 36, 4);
  ASSERT_TRUE(terminal.insert_history_lines({}));
  EXPECT_EQ(io.written.find("\x1bM"), std::string::npos);
  EXPECT_TRUE(io.written.starts_with("\x1b[1;36r\x1b[36;1H\x1b[r")) << io.written;
  EXPECT_EQ(terminal.viewport_area().y, 36);
}

TEST(HistoryInsertion, WideLinesAreCutAndExtraRowsCleared) {
  FakeIo io;
  io.size = {10, 40};
  auto terminal = framed(io, 36, 4);
  ASSERT_TRUE(terminal.insert_history_lines({plain(std::string(25, 'x'))}));
  EXPECT_EQ(std::count(io.written.begin(), io.written.end(), '\n'), 3) << io.written;
  EXPECT_EQ(io.written.find("\x1b" "7"), std::string::npos);

  io.size = {1, 40};
  auto narrow = framed(io, 36, 4);
  ASSERT_TRUE(narrow.insert_history_lines({plain("界")}));
  EXPECT_NE(io.written.find("\x1b" "7\x1b[1B\r\x1b[K\x1b" "8"), std::string::npos) << io.written;
}

TEST(HistoryInsertion, ALineBackgroundFillsTheRow) {
  FakeIo io;
  auto terminal = framed(io, 36, 4);
  StyledLine line = plain("");
  line.style.bg = Color::indexed(4);
  ASSERT_TRUE(terminal.insert_history_lines({line}));
  EXPECT_NE(io.written.find("\x1b[39;48;5;4m\x1b[K"), std::string::npos) << io.written;
}

StyledLine spans(std::vector<StyledSpan> list, TextStyle line_style = {}) {
  StyledLine line;
  line.spans = std::move(list);
  line.style = line_style;
  return line;
}

// What a terminal shows after an answer and its neighbours went through several frames:
// every history row shows exactly its spans' colours and modifiers (none carried over from
// the line before, none lost; a blank's foreground shows nothing), the rest of each row is blank in the line's background, and
// the viewport below is drawn in its own colours.
TEST(HistoryInsertion, StyledLinesOverSeveralFramesShowAsTheirCells) {
  const Theme theme = theme_for(std::nullopt);
  TextStyle bold_accent = theme.accent;
  TextStyle user_bg = theme.user_background;
  TextStyle underlined = theme.text;
  underlined.add = modifier::underlined;
  TextStyle underlined_muted = theme.muted;
  underlined_muted.add = modifier::underlined;
  std::vector<std::vector<StyledLine>> batches = {
      {spans({{"  * ", theme.muted}, {"Quorvane", bold_accent}}), StyledLine{}},
      {spans({{"  ", theme.muted}, {"first answer line", theme.text}}),
       spans({{"  ", theme.muted}, {"second answer line", theme.text}}),
       spans({{"  ", theme.muted}, {"界 wide and ", theme.text}, {"under", underlined}, {" lined", theme.text}})},
      {spans({{"  ", theme.muted}, {"a heading", bold_accent}}), spans({{"  ", theme.muted}, {"after it", theme.text}}),
       spans({{"  ", user_bg}, {"user text on a background", theme.text}}, user_bg),
       spans({{"  ", theme.muted}, {"after the background", theme.text}}),
       spans({{"  ", underlined_muted}, {"an underlined indent", theme.text}}),
       spans({{"  ", theme.muted}, {std::string(36, 'x'), theme.text}}), StyledLine{},
       spans({{"same colour", theme.text}}), spans({{"same colour again", theme.text}})},
  };
  FakeIo io;
  io.size = {30, 12};
  ScreenModel screen(30, 12);
  InlineTerminal terminal(io, {0, 0}, io.size);
  const StyledLine composer = spans({{"> ", theme.accent}, {"typed", theme.input}});
  auto frame = [&](std::vector<StyledLine> history) {
    ASSERT_TRUE(terminal.draw_frame(3, std::move(history), [&](Frame& f) {
      f.buffer.set_line(0, 0, composer, f.area.width);
      f.buffer.set_line(0, 2, spans({{"  footer", theme.footer}}), f.area.width);
      f.cursor = std::pair<std::uint16_t, std::uint16_t>{7, f.area.y};
    }));
    screen.feed(io.written);
    io.written.clear();
  };
  frame({});
  std::vector<ModelRow> expected;
  for (const auto& batch : batches) {
    for (const auto& line : batch) {
      if (line.text().size() > 30) {
        // A line wider than the screen is cut into rows of one character span each.
        std::string text = line.text();
        for (std::size_t at = 0; at < text.size(); at += 30) {
          StyledLine cut;
          for (std::size_t k = at; k < std::min(text.size(), at + 30); ++k)
            cut.spans.push_back({std::string(1, text[k]), k < 2 ? theme.muted : theme.text});
          expected.push_back(expected_row(cut, 30));
        }
      } else {
        expected.push_back(expected_row(line, 30));
      }
    }
    frame(batch);
  }
  const std::uint16_t top = terminal.viewport_area().y;
  auto shown = screen.history(top);
  ASSERT_GE(shown.size(), expected.size());
  // Above the first history row: the blank row the viewport started below.
  shown.erase(shown.begin(), shown.end() - static_cast<long>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(testing::as_shown(shown[i]), testing::as_shown(expected[i])) << "history row " << i;
  EXPECT_EQ(screen.screen()[top], expected_row(composer, 30));
  EXPECT_EQ(screen.screen()[top + 2], expected_row(spans({{"  footer", theme.footer}}), 30));
}

// Lines of an answer in one colour set it once for all of them, their indent in another
// colour included (blanks show no foreground), and the attributes are reset once at the
// end of the insertion.
TEST(HistoryInsertion, AColourCarriesOverLineBreaksUntilItChanges) {
  FakeIo io;
  auto terminal = framed(io, 36, 4);
  TextStyle text;
  text.fg = Color::rgb(205, 205, 196);
  TextStyle indent;
  indent.fg = Color::rgb(124, 124, 118);
  ASSERT_TRUE(terminal.insert_history_lines({spans({{"  ", indent}, {"one", text}}), spans({{"  ", indent}, {"two", text}}),
                                             spans({{"  ", indent}, {"three", text}})}));
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = io.written.find(what); at != std::string::npos; at = io.written.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\x1b[38;2;205;205;196m"), 1u) << io.written;
  EXPECT_EQ(count("\x1b[38;2;124;124;118m"), 0u) << io.written;
  EXPECT_EQ(count("\x1b[0m"), 1u) << io.written;
  EXPECT_NE(io.written.find("\x1b[0m\x1b[r"), std::string::npos) << "the pen is reset before the frame goes on";
}

CellBuffer buffer_of(std::uint16_t width, const std::function<void(CellBuffer&)>& fill) {
  CellBuffer b;
  b.resize({0, 0, width, 1});
  fill(b);
  return b;
}

TEST(CellDiff, TrailingBlanksBecomeOneClearWithTheRowBackground) {
  CellBuffer prev = buffer_of(6, [](CellBuffer&) {});
  CellBuffer next = buffer_of(6, [](CellBuffer& b) {
    StyledLine line;
    TextStyle blue;
    blue.bg = Color::indexed(4);
    line.spans.push_back({"ab", {}});
    line.spans.push_back({"    ", blue});
    b.set_line(0, 0, line, 6);
  });
  auto commands = InlineTerminal::diff(next, prev, {0, 0, 6, 1});
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].kind, InlineTerminal::DrawCommand::Kind::ClearToEnd);
  EXPECT_EQ(commands[0].x, 2);
  EXPECT_EQ(commands[0].bg, Color::indexed(4));
  EXPECT_EQ(commands[1].cell->symbol, "a");
  EXPECT_EQ(commands[2].cell->symbol, "b");

  // An all-blank row keeps column 0 as a candidate and clears from column 1.
  auto blank = InlineTerminal::diff(prev, next, {0, 0, 6, 1});
  ASSERT_FALSE(blank.empty());
  EXPECT_EQ(blank[0].kind, InlineTerminal::DrawCommand::Kind::ClearToEnd);
  EXPECT_EQ(blank[0].x, 1);
}

std::vector<std::string> put_symbols(const CellBuffer& next, const CellBuffer& prev, std::uint16_t width) {
  std::vector<std::string> puts;
  for (const auto& c : InlineTerminal::diff(next, prev, {0, 0, width, 1}))
    if (c.kind == InlineTerminal::DrawCommand::Kind::Put) puts.push_back(c.cell->symbol);
  return puts;
}

TEST(CellDiff, AWideCharacterIsWrittenOnceAndTheCellItCoveredIsWrittenAgainLater) {
  CellBuffer narrow = buffer_of(4, [](CellBuffer& b) { b.set_line(0, 0, plain("abcd"), 4); });
  CellBuffer wide = buffer_of(4, [](CellBuffer& b) { b.set_line(0, 0, plain("界cd"), 4); });
  EXPECT_EQ(put_symbols(wide, narrow, 4), (std::vector<std::string>{"界"}));
  EXPECT_EQ(put_symbols(narrow, wide, 4), (std::vector<std::string>{"a", "b"}));
}

TEST(DisplayWidth, OscSequencesCountNothing) {
  EXPECT_EQ(display_width("\x1b]8;;http://x\x07text\x1b]8;;\x07"), 4u);
  EXPECT_EQ(display_width("界"), 2u);
}

TEST(Frame, StartsAtTheProbedRowInsideASynchronizedUpdateAndNeverWipesTheScrollback) {
  FakeIo io;
  InlineTerminal terminal(io, {0, 7}, io.size);
  ASSERT_TRUE(terminal.draw_frame(3, {}, [](Frame& f) {
    f.buffer.set_line(0, 0, plain("> hi"), f.area.width);
    f.cursor = std::pair<std::uint16_t, std::uint16_t>{4, f.area.y};
  }));
  EXPECT_TRUE(io.written.starts_with("\x1b[?2026h")) << io.written;
  EXPECT_TRUE(io.written.ends_with("\x1b[?2026l"));
  EXPECT_EQ(io.written.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(io.written.find("\x1b[3J"), std::string::npos);
  EXPECT_NE(io.written.find("\x1b[8;1H\x1b[J"), std::string::npos) << "cleared from the probed row down";
  EXPECT_EQ(terminal.viewport_area(), (ScreenRect{0, 7, 80, 3}));
}

TEST(Frame, OneChangedCellWritesUnder64Bytes) {
  FakeIo io;
  InlineTerminal terminal(io, {0, 5}, io.size);
  TextStyle input;
  input.fg = Color::rgb(235, 235, 224);
  auto draw = [&](std::string text) {
    return terminal.draw_frame(3, {}, [&](Frame& f) {
      StyledLine line;
      line.spans.push_back({std::move(text), input});
      f.buffer.set_line(0, 0, line, f.area.width);
      f.cursor = std::pair<std::uint16_t, std::uint16_t>{2, f.area.y};
    });
  };
  ASSERT_TRUE(draw("> a"));
  io.written.clear();
  ASSERT_TRUE(draw("> b"));
  EXPECT_LT(io.written.size(), 64u) << io.written;
  EXPECT_NE(io.written.find('b'), std::string::npos);
}

TEST(Frame, GrowingPastTheBottomScrollsTheRowsAboveAndShrinkingKeepsTheTop) {
  FakeIo io;
  InlineTerminal terminal(io, {0, 38}, io.size);
  ASSERT_TRUE(terminal.draw_frame(4, {}, [](Frame&) {}));
  EXPECT_NE(io.written.find("\x1b[1;38r\x1b[2S\x1b[r"), std::string::npos) << io.written;
  EXPECT_EQ(terminal.viewport_area().y, 36);
  ASSERT_TRUE(terminal.draw_frame(3, {}, [](Frame&) {}));
  EXPECT_EQ(terminal.viewport_area(), (ScreenRect{0, 36, 80, 3}));
}

TEST(Frame, AResizeMovesTheViewportWithTheCursorAndClearsOnlyTheViewport) {
  FakeIo io;
  InlineTerminal terminal(io, {0, 10}, io.size);
  ASSERT_TRUE(terminal.draw_frame(3, {}, [](Frame& f) { f.cursor = std::pair<std::uint16_t, std::uint16_t>{2, f.area.y}; }));
  io.written.clear();
  io.size = {60, 40};
  terminal.relocate_after_resize(std::uint16_t{13});
  ASSERT_TRUE(terminal.draw_frame(3, {}, [](Frame&) {}));
  EXPECT_NE(io.written.find("\x1b[14;1H\x1b[J"), std::string::npos) << io.written;
  EXPECT_EQ(io.written.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(terminal.viewport_area(), (ScreenRect{0, 13, 60, 3}));
}

TEST(Frame, ASizeTheViewportHasNotTakenIsNotDrawnAt) {
  FakeIo io;
  auto terminal = framed(io, 30, 4);
  io.size = {60, 50};
  EXPECT_TRUE(terminal.screen_changed());
  ASSERT_TRUE(terminal.draw_frame(4, {plain("history")}, [](Frame&) {}));
  EXPECT_EQ(terminal.viewport_area().width, 80) << "frames and history keep the size the viewport was laid out for";
  EXPECT_EQ(io.written.find("50r"), std::string::npos) << io.written;
  terminal.relocate_after_resize(std::uint16_t{35});
  EXPECT_FALSE(terminal.screen_changed());
  ASSERT_TRUE(terminal.draw_frame(4, {}, [](Frame&) {}));
  EXPECT_EQ(terminal.viewport_area().width, 60);
}

TEST(Frame, ATinyScreenKeepsARowAboveTheViewportForHistory) {
  FakeIo io;
  io.size = {10, 3};
  InlineTerminal terminal(io, {0, 0}, io.size);
  ASSERT_TRUE(terminal.draw_frame(3, {}, [](Frame&) {}));
  EXPECT_EQ(terminal.viewport_area().height, 2);
  io.written.clear();
  ASSERT_TRUE(terminal.draw_frame(3, {plain("one"), plain("two")}, [](Frame&) {}));
  for (const char* region : {"\x1b[1;0r", "\x1b[1;1r"})
    EXPECT_EQ(io.written.find(region), std::string::npos) << "a terminal ignores a region of fewer than two rows";
  EXPECT_NE(io.written.find("\x1b[1;1H\x1b[Kone"), std::string::npos) << io.written;
  EXPECT_NE(io.written.find("\x1b[1;1H\x1b[Ktwo"), std::string::npos) << io.written;
  EXPECT_EQ(terminal.viewport_area(), (ScreenRect{0, 1, 10, 2}));
}

TEST(Teardown, ShowsTheCursorBeforeBracketedPasteGoesOff) {
  FakeIo io;
  InlineTerminal terminal(io, {0, 5}, io.size);
  ASSERT_TRUE(terminal.draw_frame(3, {}, [](Frame&) {}));
  EXPECT_TRUE(terminal.cursor_hidden());
  io.written.clear();
  terminal.restore();
  auto show = io.written.find("\x1b[?25h");
  auto off = io.written.find("\x1b[?2004l");
  ASSERT_NE(show, std::string::npos);
  ASSERT_NE(off, std::string::npos);
  EXPECT_LT(show, off);
}

TEST(Sgr, ModifierChangesRemoveBeforeTheyAdd) {
  std::string out;
  append_modifier_changes(out, modifier::bold | modifier::reversed, modifier::dim | modifier::italic);
  EXPECT_EQ(out, "\x1b[27m\x1b[22m\x1b[2m\x1b[3m\x1b[2m");
}

}  // namespace
}  // namespace quorvane::cli::tui
