// The terminal-control filter: which characters go, and a stream cleaned piece by piece
// giving what the whole text gives.
#include <gtest/gtest.h>

#include <string>

#include "base/terminal_text.hpp"

namespace quorvane::base {
namespace {

TEST(TerminalText, ControlsGoAndEveryOtherByteStays) {
  // Only the ESC byte goes, so `[31m` stays as plain text. A C1 control goes with both its UTF-8
  // bytes (C2 9B, C2 85), while C2 A0 is kept. The NUL case gives its length, 11, as the literal
  // would otherwise end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \t\r\ntext \xC3\xA9 \xE2\x82\xAC", "plain \t\r\ntext \xC3\xA9 \xE2\x82\xAC"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"\x1b]52;c;SGVsbG8=\x07" "after", "]52;c;SGVsbG8=after"},
      {std::string("nul\0bs\x08" "del\x7f", 11), "nulbsdel"},
      {"c1 \xC2\x9b" "2J \xC2\x85 \xC2\xA0kept", "c1 2J  \xC2\xA0kept"},
      {"invalid \xC2 \xFF", "invalid \xC2 \xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_terminal_controls(in), out) << in;
}

TEST(TerminalText, APieceEndingInsideAControlIsHeldForTheNext) {
  const std::string text = "a\xC2\x9b" "b\xC2\xA9" "c\x1b" "d";
  // A cut at 2 leaves C2 at the end of the first piece: 9B would make it a control, A9 a kept
  // character, so it must wait.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::string out;
    std::string held;
    for (std::string_view piece : {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
      std::string input = held + std::string(piece);
      // The returned count says how many bytes at the input's end were held back.
      std::size_t n = append_without_terminal_controls(out, input, true);
      held = input.substr(input.size() - n);
    }
    out += held;
    EXPECT_EQ(out, "ab\xC2\xA9" "cd") << "cut at " << cut;
  }
}

}  // namespace
}  // namespace quorvane::base
