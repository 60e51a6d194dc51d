// The input parser: keys with modifiers, sequences split across reads, bracketed paste and
// cursor reports; the start-up probe's report parser; and the thread that writes the frames.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cli/tui/input.hpp"
#include "cli/tui/tty.hpp"

namespace quorvane::cli::tui {
namespace {

// Feeds byte strings to a fresh InputParser, one string per read, and compares the events that
// come out; with flush set, bytes still held back at the end are turned into events too. The probe
// tests run parse_cursor_report on plain strings and probe_cursor_position on two pipes that stand
// in for the terminal. The writer test puts a pipe in place of the process's standard output and
// decides itself when that pipe is read, so it controls when the writer is blocked.
std::vector<TuiEvent> parse(const std::vector<std::string>& reads, bool flush = false) {
  InputParser parser;
  std::vector<TuiEvent> out;
  for (const auto& r : reads) parser.feed(r, Clock::now(), out);
  if (flush) parser.flush(Clock::now(), out);
  return out;
}

// Flushes because a lone escape byte may be the start of a longer sequence and becomes the Esc key
// only when nothing follows. When no event came, the expectation fails and an empty key is
// returned, so events[0] is not touched.
KeyEvent key_of(const std::string& bytes) {
  auto events = parse({bytes}, true);
  EXPECT_EQ(events.size(), 1u) << bytes;
  return events.empty() ? KeyEvent{} : events[0].key;
}

TEST(InputParser, KeysAndModifiers) {
  struct Case {
    std::string bytes;
    KeyEvent key;
  };
  // The three flags are ctrl, alt and shift. A modifier parameter is one more than its bits, so 5
  // means ctrl and 2 means shift; an escape byte before a key means alt. The literal for alt+b is
  // written in two pieces because a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"a", {KeyCode::Char, U'a', false, false, false}},
      {"\xc3\xa9", {KeyCode::Char, U'é', false, false, false}},
      {"\x03", {KeyCode::Char, U'c', true, false, false}},
      {"\x17", {KeyCode::Char, U'w', true, false, false}},
      {"\r", {KeyCode::Enter, 0, false, false, false}},
      {"\x1b\r", {KeyCode::Enter, 0, false, true, false}},
      {"\x7f", {KeyCode::Backspace, 0, false, false, false}},
      {"\x1b\x7f", {KeyCode::Backspace, 0, false, true, false}},
      {"\x1b" "b", {KeyCode::Char, U'b', false, true, false}},
      {"\x1b[A", {KeyCode::Up, 0, false, false, false}},
      {"\x1bOB", {KeyCode::Down, 0, false, false, false}},
      {"\x1b[1;5C", {KeyCode::Right, 0, true, false, false}},
      {"\x1b[Z", {KeyCode::BackTab, 0, false, false, true}},
      {"\x1b[3~", {KeyCode::Delete, 0, false, false, false}},
      {"\x1b[13;2u", {KeyCode::Enter, 0, false, false, true}},
      {"\x1b[H", {KeyCode::Home, 0, false, false, false}},
      {"\x1b", {KeyCode::Esc, 0, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(c.bytes), c.key) << c.bytes;
}

TEST(InputParser, SequencesAndPastesSplitAcrossReads) {
  auto events = parse({"\x1b", "[", "D"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key.code, KeyCode::Left);

  // The end mark is itself split over two reads. Inside the paste, the bytes of an Up key stay
  // text and the CR LF is kept; handle_paste normalises line ends later.
  events = parse({"x\x1b[200~line one\r\nli", "ne \x1b[A two\x1b[20", "1~y"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].key.ch, U'x');
  EXPECT_EQ(events[1].kind, TuiEvent::Kind::Paste);
  EXPECT_EQ(events[1].text, "line one\r\nline \x1b[A two");
  EXPECT_EQ(events[2].key.ch, U'y');

  // An empty paste must still give an event, since handle_paste answers it by attaching the
  // clipboard's image.
  events = parse({"\x1b[200~\x1b[201~"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TuiEvent::Kind::Paste);
  EXPECT_EQ(events[0].text, "");
}

TEST(InputParser, SequencesSplitIntoSingleBytesAreNotTyped) {
  // Builds a sequence with the given number of parameters: csi(3, 'A') is the escape, then
  // [1;1;1A. With ';' as the last byte the sequence stays unfinished, so the next escape has to
  // cut it off.
  auto csi = [](int params, char final_byte) {
    std::string seq = "\x1b[";
    for (int i = 0; i < params; ++i) seq += i == 0 ? "1" : ";1";
    return seq + final_byte;
  };
  auto bytewise = [](const std::string& bytes) {
    std::vector<std::string> reads;
    for (char c : bytes) reads.emplace_back(1, c);
    return reads;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t events;
  };
  const Case cases[] = {
      {"a long Up", csi(20, 'A') + "x", 2},
      {"an over-long sequence is dropped whole", csi(40, 'A') + "x", 1},
      {"an over-long sequence cut by another escape", csi(40, ';') + "\x1b[Bx", 2},
  };
  for (const auto& c : cases) {
    // Read whole or byte by byte, the input must give the same keys. If the parser gave up on a
    // long sequence midway, the bytes left over would show up as typed characters.
    auto whole = parse({c.bytes});
    auto split = parse(bytewise(c.bytes));
    ASSERT_EQ(whole.size(), c.events) << c.name;
    ASSERT_EQ(split.size(), c.events) << c.name << ": read byte by byte";
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(split[i].key, whole[i].key) << c.name;
    EXPECT_EQ(split.back().key.ch, U'x') << c.name << ": only the x is typed";
  }
  EXPECT_EQ(parse({csi(20, 'A')})[0].key.code, KeyCode::Up);
}

TEST(InputParser, APasteLargerThanTheLimitIsRefusedWhole) {
  // One byte over 16 MiB, cut so that the limit is passed in the second read of the body. The z
  // after the end mark shows that a refused paste is still followed to its end and not typed.
  std::string big(16 * 1024 * 1024 + 1, 'p');
  auto events = parse({"\x1b[200~", big.substr(0, 5'000'000), big.substr(5'000'000), "\x1b[201~z"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TuiEvent::Kind::Paste);
  EXPECT_TRUE(events[0].refused);
  EXPECT_TRUE(events[0].text.empty()) << "none of a paste cut short goes in";
  EXPECT_EQ(events[1].key.ch, U'z');
  auto fits = parse({"\x1b[200~" + std::string(1000, 'q') + "\x1b[201~"});
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_FALSE(fits[0].refused);
  EXPECT_EQ(fits[0].text.size(), 1000u);
}

TEST(InputParser, CursorReports) {
  auto events = parse({"\x1b[12;40R"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TuiEvent::Kind::CursorReport);
  EXPECT_EQ(events[0].row, 11);
  EXPECT_EQ(events[0].column, 39);
}

TEST(CursorProbe, ReportParsing) {
  // The report gives the row first and counts from 1, while CursorPosition holds the column first
  // and counts from 0, so 12;40 becomes {39, 11}. Zeros stay at 0 instead of going below it, and
  // bytes before the report are skipped. 70000 does not fit in 16 bits and is rejected, as is a
  // report without its final R.
  EXPECT_EQ(parse_cursor_report("\x1b[12;40R"), (CursorPosition{39, 11}));
  EXPECT_EQ(parse_cursor_report("\x1b[0;0R"), (CursorPosition{0, 0}));
  EXPECT_EQ(parse_cursor_report("typed\x1b[junk\x1b[3;+4R"), (CursorPosition{3, 2}));
  EXPECT_FALSE(parse_cursor_report("\x1b[70000;1R"));
  EXPECT_FALSE(parse_cursor_report("\x1b[5;5"));
}

TEST(CursorProbe, AnswersSplitOverReadsAndSilenceCostsTheDeadline) {
  int to_probe[2], from_probe[2];
  ASSERT_EQ(pipe(to_probe), 0);
  ASSERT_EQ(pipe(from_probe), 0);
  // Half of the answer waits in the pipe before the probe starts; the thread sends the rest 20 ms
  // later, so the probe has to join two reads.
  ASSERT_EQ(write(to_probe[1], "\x1b[7;", 4), 4);
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!write(to_probe[1], "3R", 2);
  });
  auto found = probe_cursor_position(to_probe[0], from_probe[1]);
  answer.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (CursorPosition{2, 6}));
  char query[8] = {};
  // Read before the second probe, so the pipe holds exactly the four bytes of one query.
  EXPECT_EQ(read(from_probe[0], query, sizeof query), 4);
  EXPECT_EQ(std::string(query, 4), "\x1b[6n");

  auto started = std::chrono::steady_clock::now();
  // Nobody answers this time. Silence is not an error: the outer result is set and the position
  // inside it is empty, after a wait of at least 90 ms.
  auto none = probe_cursor_position(to_probe[0], from_probe[1]);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  for (int fd : {to_probe[0], to_probe[1], from_probe[0], from_probe[1]}) close(fd);
}

// Standard output on a pipe for a test's time; nothing is read from it until `read_all`.
struct StdoutOnPipe {
  // -1 marks a descriptor that is not open. The destructor skips those, so a test that closes an
  // end itself must put -1 here, or the number would be closed twice.
  int fds[2] = {-1, -1};
  int saved = -1;
  StdoutOnPipe() {
    EXPECT_EQ(pipe(fds), 0);
    // Text still buffered in stdout would otherwise go into the pipe later and be counted among
    // the writer's bytes.
    std::fflush(stdout);
    saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
  }
  // Reads until `n` bytes came.
  std::string read(std::size_t n) {
    std::string got;
    char chunk[65536];
    // Blocks while fewer than n bytes have come, since the write end stays open in this process.
    // The last chunk is kept whole, so the result can be longer than n and stray bytes show up in
    // the comparison.
    while (got.size() < n) {
      ssize_t r = ::read(fds[0], chunk, sizeof chunk);
      if (r <= 0) break;
      got.append(chunk, static_cast<std::size_t>(r));
    }
    return got;
  }
  ~StdoutOnPipe() {
    dup2(saved, STDOUT_FILENO);
    for (int fd : {saved, fds[0], fds[1]})
      if (fd >= 0) close(fd);
  }
};

// The loop draws its next frame when the writer says it is done: the word must come, once,
// after the last byte went out, and the bytes in the order they were handed over. Stopping
// writes what is still queued; after a failed write nothing more is taken.
TEST(TtyWriter, WritesInOrderSaysWhenDoneAndFlushesOnStop) {
  StdoutOnPipe out;
  TtyWriter writer;
  EXPECT_TRUE(writer.idle());
  // On an idle writer the call returns false and must not run the callback.
  EXPECT_FALSE(writer.notify_when_idle([] { ADD_FAILURE() << "nothing was being written"; }));
  // More than the pipe holds, so the writer is still busy below.
  const std::string first(1 << 20, 'a');
  ASSERT_TRUE(writer.write(first));
  ASSERT_TRUE(writer.write("b"));
  std::atomic<int> told{0};
  ASSERT_TRUE(writer.notify_when_idle([&] { ++told; }));
  EXPECT_FALSE(writer.idle());
  std::string got = out.read(first.size() + 1);
  // The last byte can be read before the writer has marked itself idle, so this polls for up to a
  // second; the pause after it gives a wrong second call time to show.
  for (int i = 0; i < 200 && !writer.idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(got, first + "b");

  ASSERT_TRUE(writer.write(std::string(100 << 10, 'c')));
  // 100 KiB can be more than the pipe holds, so stop would wait forever without someone reading at
  // the same time.
  std::thread reader([&] { got = out.read(100 << 10); });
  writer.stop();
  reader.join();
  EXPECT_EQ(got, std::string(100 << 10, 'c'));

  // A pipe nobody reads any more: the write fails, and so does every later one.
  struct sigaction ignore {}, previous {};
  // By default SIGPIPE would end the whole test process; ignored, it leaves the write to fail with
  // an error. The old handler is put back at the end.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  close(out.fds[0]);
  out.fds[0] = -1;
  TtyWriter failing;
  // Accepted because it is only queued; the failure is certain to be known once stop returns.
  ASSERT_TRUE(failing.write("lost"));
  failing.stop();
  EXPECT_FALSE(failing.write("after"));
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace quorvane::cli::tui
