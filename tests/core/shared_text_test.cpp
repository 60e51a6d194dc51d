// Tests of the shared text that a large reply travels in, and of the event line written in
// pieces: copies share bytes that nothing changes, and a line drained in slices is the line
// written whole, whatever falls on a slice's edge.
#include <gtest/gtest.h>

#include "core/event.hpp"
#include "core/shared_text.hpp"

namespace core = quorvane::core;
using core::Event;
using core::SharedText;

namespace {

// Copies share the bytes; giving one copy a new value leaves the others as they were, and a
// moved-in string keeps its buffer.
TEST(SharedText, CopiesShareBytesThatNothingChanges) {
  std::string reply(1 << 20, 'r');
  const char* buffer = reply.data();
  SharedText a = std::move(reply);
  EXPECT_EQ(a.data(), buffer);
  SharedText b = a;
  EXPECT_TRUE(b.shares_with(a));

  b = std::string("other");
  EXPECT_EQ(b, "other");
  EXPECT_EQ(a.size(), std::size_t{1} << 20);
  EXPECT_EQ(a.data(), buffer);
  EXPECT_EQ(a.view().find_first_not_of('r'), std::string_view::npos);

  // A payload copied to many subscribers holds the text once.
  core::payload::AssistantMessageCompleted done{"m", a, std::nullopt};
  auto copy = done;
  EXPECT_TRUE(copy.text.shares_with(a));
  EXPECT_EQ(copy, done);
  copy.text = std::string("changed");
  EXPECT_NE(copy, done);
  EXPECT_EQ(done.text.data(), buffer);

  EXPECT_TRUE(SharedText().empty());
  EXPECT_EQ(SharedText(), SharedText(std::string()));
}

// The event line drained in slices while it is written equals the line written whole: slices
// end between characters (never inside a UTF-8 sequence), escapes and replaced invalid bytes
// come out the same, and the line reads back to the same text.
TEST(SharedText, ALineDrainedInSlicesIsTheLineWrittenWhole) {
  const std::size_t slice = 256 * 1024;  // the writer's slice
  struct Case {
    const char* what;
    std::string text;
  };
  auto around_edges = [&](std::string_view unit) {
    std::string s;
    while (s.size() < 3 * slice + 10) s += unit;
    return s;
  };
  std::vector<Case> cases = {
      {"ascii", std::string(3 * slice + 7, 'a')},
      {"two-byte characters", around_edges("\xc3\xa9")},
      {"three-byte characters after one ascii byte", around_edges("x\xe2\x82\xac")},
      {"four-byte characters", around_edges("\xf0\x9f\x98\x80")},
      {"escapes and controls", around_edges("\"\\\n\t\x01")},
      {"stray continuation bytes", std::string(slice - 2, 'a') + std::string(9, '\x80') + std::string(slice, 'b')},
      {"a sequence cut short at the edge", std::string(slice - 1, 'a') + "\xe2\x82" + std::string(slice, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Event event = Event::create("s", std::string("t"), core::payload::AssistantMessageCompleted{"m", c.text, "why"});
    event.seq = 7;
    std::string whole;
    ASSERT_TRUE(event.write_json(whole));

    std::string drained, out;
    int pieces = 0;
    const std::function<void(std::string&)> drain = [&](std::string& piece) {
      drained += piece;
      piece.clear();
      ++pieces;
    };
    ASSERT_TRUE(event.write_json(out, drain));
    drained += out;
    EXPECT_GE(pieces, 2);
    EXPECT_TRUE(drained == whole) << drained.size() << " vs " << whole.size();

    auto back = core::json::read<Event>(drained);
    ASSERT_TRUE(back);
    std::string again;
    ASSERT_TRUE(back->write_json(again));
    EXPECT_TRUE(again == whole);
  }
}

}  // namespace
