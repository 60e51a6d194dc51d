// The inline terminal's bytes: history insertion through scroll regions, the cell diff,
// frames inside synchronized updates, the viewport kept below what the shell printed, and
// teardown.
#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "cli/tui/terminal.hpp"
#include "cli/tui/theme.hpp"
#include "screen_model.hpp"

namespace quorvane::cli::tui {
namespace {

using testing::expected_row;
using testing::ModelRow;
using testing::row_text;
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

// Whether `bytes` name a row anywhere: a cursor position or a scroll region.
bool names_a_row(std::string_view bytes) {
  for (std::size_t at = bytes.find("\x1b["); at != std::string_view::npos; at = bytes.find("\x1b[", at + 1)) {
    std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
    if (end != std::string_view::npos && (bytes[end] == 'H' || bytes[end] == 'f' || bytes[end] == 'r' || bytes[end] == 'd'))
      return true;
  }
  return false;
}

// A terminal over a screen model that reads everything it writes, `shell` rows of text
// above the row it starts on. Each frame shows the composer on the viewport's top row.
struct Shown {
  Shown(std::uint16_t width, std::uint16_t height, std::uint16_t shell = 0) : model(width, height) {
    io.size = {width, height};
    for (std::uint16_t i = 0; i < shell; ++i) model.feed("shell " + std::to_string(i) + "\r\n");
    terminal.emplace(io, std::pair<std::uint16_t, std::uint16_t>{0, shell}, io.size);
  }
  std::string frame(std::uint16_t height, std::vector<StyledLine> history = {}) {
    EXPECT_TRUE(terminal->draw_frame(height, std::move(history), [](Frame& f) {
      f.buffer.set_line(0, 0, plain("> composer"), f.area.width);
      f.cursor = std::pair<std::uint16_t, std::uint16_t>{2, f.area.y};
    }));
    return std::exchange(io.written, {});
  }
  // The scrollback and the rows above the viewport, as text.
  std::vector<std::string> above() const {
    std::vector<std::string> out;
    for (const auto& row : model.history(terminal->viewport_area().y)) out.push_back(row_text(row));
    return out;
  }
  std::string row(std::size_t y) const { return row_text(model.screen()[y]); }

  FakeIo io;
  ScreenModel model;
  std::optional<InlineTerminal> terminal;
};

std::vector<StyledLine> numbered(int from, int count) {
  std::vector<StyledLine> lines;
  for (int i = from; i < from + count; ++i) lines.push_back(plain("line " + std::to_string(i)));
  return lines;
}

// History pushes the viewport down while there is room below it, then scrolls the whole
// screen into the scrollback; the viewport is drawn whole below the lines each time.
TEST(HistoryInsertion, PushesTheViewportDownWhileThereIsRoomThenScrollsTheScreen) {
  Shown s(40, 10, 2);
  s.model.feed(s.frame(3));
  std::string bytes = s.frame(3, numbered(0, 3));
  s.model.feed(bytes);
  EXPECT_FALSE(names_a_row(bytes)) << bytes;
  EXPECT_EQ(s.terminal->viewport_area().y, 5);
  EXPECT_EQ(s.above(), (std::vector<std::string>{"shell 0", "shell 1", "line 0", "line 1", "line 2"}));
  EXPECT_EQ(s.row(5), "> composer");

  s.model.feed(s.frame(3, numbered(3, 4)));
  EXPECT_EQ(s.terminal->viewport_area().y, 7);
  EXPECT_EQ(s.model.scrollback().size(), 2u);
  EXPECT_EQ(s.above(), (std::vector<std::string>{"shell 0", "shell 1", "line 0", "line 1", "line 2", "line 3", "line 4",
                                                 "line 5", "line 6"}));
  EXPECT_EQ(s.row(7), "> composer");
  EXPECT_EQ(s.model.cursor_row(), 7u);
}

TEST(HistoryInsertion, WideLinesAreCutIntoRowsTheCursorIsCountedOver) {
  Shown s(10, 20, 2);
  s.model.feed(s.frame(3));
  s.model.feed(s.frame(3, {plain(std::string(25, 'x')), plain("after")}));
  EXPECT_EQ(s.above(), (std::vector<std::string>{"shell 0", "shell 1", std::string(10, 'x'), std::string(10, 'x'),
                                                 std::string(5, 'x'), "after"}));
  EXPECT_EQ(s.row(s.terminal->viewport_area().y), "> composer");

  // A character wider than the screen takes the row the terminal wraps it onto too.
  Shown narrow(1, 20);
  narrow.model.feed(narrow.frame(3));
  narrow.model.feed(narrow.frame(3, {plain("界"), plain("a")}));
  EXPECT_EQ(narrow.terminal->viewport_area().y, 3);
  EXPECT_EQ(narrow.model.cursor_row(), narrow.terminal->last_known_cursor_pos().second);
  EXPECT_EQ(narrow.row(2), "a");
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
  EXPECT_NE(io.written.find("\x1b[0m\r\n"), std::string::npos) << "the pen is reset before the viewport's rows are opened";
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
  Shown s(80, 40, 7);
  s.model.feed("\x1b[1Bstale text below\r\x1b[1A");
  std::string bytes = s.frame(3);
  s.model.feed(bytes);
  EXPECT_TRUE(bytes.starts_with("\x1b[?2026h")) << bytes;
  EXPECT_TRUE(bytes.ends_with("\x1b[?2026l"));
  EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[3J"), std::string::npos);
  EXPECT_EQ(s.above().size(), 7u);
  EXPECT_EQ(s.above().back(), "shell 6");
  EXPECT_EQ(s.row(7), "> composer");
  EXPECT_EQ(s.row(8), "") << "cleared from the probed row down";
  EXPECT_EQ(s.terminal->viewport_area(), (ScreenRect{0, 7, 80, 3}));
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
  Shown s(80, 40, 38);
  s.model.feed(s.frame(4));
  EXPECT_EQ(s.terminal->viewport_area().y, 36);
  ASSERT_EQ(s.model.scrollback().size(), 2u);
  EXPECT_EQ(row_text(s.model.scrollback()[1]), "shell 1");
  EXPECT_EQ(s.row(35), "shell 37");
  EXPECT_EQ(s.row(36), "> composer");
  s.model.feed(s.frame(3));
  EXPECT_EQ(s.terminal->viewport_area(), (ScreenRect{0, 36, 80, 3}));
  EXPECT_EQ(s.row(36), "> composer");
}

// The terminal resizes when it likes: frames written for the old size may still be on their
// way, whole or in part. Wherever the resize lands and however the rows move, every history
// line stays exactly once and in order, and the viewport is found where the cursor went.
TEST(Frame, AResizeAmongFramesStillOnTheirWayKeepsEveryHistoryLineOnce) {
  struct Case {
    const char* name;
    std::uint16_t height;
    // Frames written for the old size after the resize, and whether the resize lands in
    // the middle of the first of them.
    int late_frames;
    bool mid_frame;
  };
  const Case cases[] = {
      {"grow, measured at once", 25, 0, false},   {"grow, two frames late", 25, 2, false},
      {"grow, inside a frame", 25, 1, true},      {"shrink, two frames late", 7, 2, false},
      {"shrink, inside a frame", 7, 1, true},     {"grow past the scrollback, late", 60, 2, false},
  };
  for (const auto& c : cases) {
    Shown s(30, 12);
    int next = 0;
    auto lines = [&](int n) {
      auto batch = numbered(next, n);
      next += n;
      return batch;
    };
    s.model.feed(s.frame(3));
    for (int i = 0; i < 10; ++i) s.model.feed(s.frame(3, lines(2)));
    std::string late;
    for (int i = 0; i < c.late_frames; ++i) late += s.frame(3, lines(2));
    std::size_t split = c.mid_frame ? late.size() / 2 : 0;
    s.model.feed(late.substr(0, split));
    s.model.resize(c.height);
    s.model.feed(late.substr(split));
    // The size is read and measured: the cursor query answers with the cursor's row.
    s.io.size = {30, c.height};
    ASSERT_TRUE(s.terminal->screen_changed());
    s.terminal->relocate_after_resize(static_cast<std::uint16_t>(s.model.cursor_row()));
    for (int i = 0; i < 3; ++i) s.model.feed(s.frame(3, lines(2)));

    std::vector<std::string> expected;
    for (int i = 0; i < next; ++i) expected.push_back("line " + std::to_string(i));
    auto shown = s.above();
    while (!shown.empty() && shown.front().empty()) shown.erase(shown.begin());
    EXPECT_EQ(shown, expected) << c.name;
    EXPECT_EQ(s.row(s.terminal->viewport_area().y), "> composer") << c.name;
    EXPECT_EQ(s.model.cursor_row(), s.terminal->viewport_area().y) << c.name;
  }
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
  ScreenModel model(10, 3);
  model.feed(io.written);
  io.written.clear();
  ASSERT_TRUE(terminal.draw_frame(3, {plain("one"), plain("two")}, [](Frame&) {}));
  model.feed(io.written);
  ASSERT_EQ(model.scrollback().size(), 1u);
  EXPECT_EQ(row_text(model.scrollback()[0]), "one");
  EXPECT_EQ(row_text(model.screen()[0]), "two");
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
