// Tests of the event log file mechanics: reading rules and their error texts, the
// next-sequence scans, torn-tail repair, and the writer's truncate-back and exhaustion.
#include "storage/event_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "log/log.hpp"
#include "storage/errors.hpp"
#include "testing/fifo_probe.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::returns_without_peer;
using testing::TempDir;
using testing::write_file;

// A strict decoder for tests: the line must be a JSON object; its "seq" is optional.
std::expected<std::optional<std::uint64_t>, StorageError> decode(const fs::path& path, std::uint64_t n,
                                                                 std::string_view line) {
  auto v = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object())
    return std::unexpected(io_error(std::errc::illegal_byte_sequence, fmt::format("bad line {}:{}", path.string(), n)));
  if (auto it = v.find("seq"); it != v.end() && it->is_number_unsigned())
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  return std::optional<std::uint64_t>{};
}

std::string line(std::uint64_t seq, std::size_t pad = 0) {
  return fmt::format("{{\"seq\":{},\"pad\":\"{}\"}}\n", seq, std::string(pad, 'x'));
}

LineWriter writer(std::string extra = "") {
  return [extra](std::uint64_t seq) -> std::expected<std::string, StorageError> {
    return fmt::format("{{\"seq\":{}{}}}", seq, extra);
  };
}

std::optional<std::uint64_t> open_next(const fs::path& p) {
  auto log = EventLog::open(p, "s", decode);
  EXPECT_TRUE(log) << (log ? "" : log.error().to_string());
  return log ? (*log)->next_seq() : std::nullopt;
}

TEST(EventLogScan, NextSeqFromShortAndLongLogs) {
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  write_file(p, "");
  EXPECT_EQ(open_next(p), 1u);
  write_file(p, line(0));
  EXPECT_EQ(open_next(p), 1u);
  write_file(p, line(0) + "\n\r\n" + line(1) + "  \n" + line(7));
  EXPECT_EQ(open_next(p), 8u);

  // Over 64 KiB: the tail window starts inside a line and ends with a malformed one.
  std::string big;
  for (std::uint64_t i = 0; i < 200; ++i) big += line(i, 700);
  big += "{\"seq\": oops}\n";
  ASSERT_GT(big.size(), kTailWindowBytes);
  write_file(p, big);
  EXPECT_EQ(open_next(p), 200u);

  // A tail window holding no line feed at all falls back to the strict full scan.
  write_file(p, line(0) + "{\"seq\":1,\"pad\":\"" + std::string(70000, 'y') + "\"}\n");
  EXPECT_EQ(open_next(p), 2u);

  // The largest number leaves no next one: an append fails instead of reusing it.
  write_file(p, line(UINT64_MAX));
  auto log = EventLog::open(p, "s", decode);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->next_seq(), std::nullopt);
  auto appended = (*log)->append(writer());
  ASSERT_FALSE(appended);
  EXPECT_EQ(error_kind(appended.error()), StorageErrorKind::InvalidId);
  EXPECT_EQ(read_file(p), line(UINT64_MAX));
}

TEST(EventLogScan, MalformedMiddleLineFailsShortLogOpen) {
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  write_file(p, line(0) + "not json\n" + line(2));
  auto log = EventLog::open(p, "s", decode);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().to_string(), "IO error: bad line " + p.string() + ":2");
}

TEST(EventLogRead, LinesAndErrorTexts) {
  TempDir dir;
  const auto p = dir / "log.jsonl";
  write_file(p, "a\r\n\n\nb\nc");
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  auto r = read_log_lines(p, [&](std::uint64_t n, std::string_view l) -> std::expected<void, StorageError> {
    seen.emplace_back(n, std::string(l));
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "a"}, {2, "b"}, {3, "c"}}));

  auto none = [](std::uint64_t, std::string_view) -> std::expected<void, StorageError> { return {}; };
  auto missing = read_log_lines(dir / "nope.jsonl", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "IO error: session file '" + (dir / "nope.jsonl").string() +
                                             "' not found. The session may have been deleted.");
  EXPECT_EQ(error_io_kind(missing.error()), IoErrorKind::not_found);

  write_file(p, "ok\n\xff\xfe\n");
  auto bad = read_log_lines(p, none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "IO error: session file '" + p.string() +
                                         "' contains invalid UTF-8 data. The file may be corrupted. Consider "
                                         "deleting this session.");

  if (::geteuid() != 0) {
    write_file(p, "x\n");
    ::chmod(p.c_str(), 0);
    auto denied = read_log_lines(p, none);
    ASSERT_FALSE(denied);
    EXPECT_EQ(error_io_kind(denied.error()), IoErrorKind::permission_denied);
    EXPECT_EQ(denied.error().to_string(), "IO error: permission denied: cannot open session file '" + p.string() +
                                              "'. Check file permissions or if another process has locked it.");
  }
}

TEST(EventLogRead, BisectionFindsTheFirstLineAboveACursor) {
  TempDir dir;
  const auto path = dir / "log.jsonl";
  std::string text;
  std::vector<std::uint64_t> starts;  // starts[k]: where the line of seq k+1 begins
  for (std::uint64_t seq = 1; seq <= 60; ++seq) {
    if (seq == 30) text += "\n";
    starts.push_back(text.size());
    text += line(seq, seq % 9 == 0 ? 10000 : 5);
  }
  write_file(path, text);
  for (std::uint64_t cursor : {0u, 1u, 8u, 9u, 29u, 30u, 59u}) {
    EXPECT_EQ(find_offset_after(path, cursor, decode), starts[cursor]) << cursor;
    std::vector<std::string> lines;
    ASSERT_TRUE(read_log_lines_from(path, starts[cursor], [&](std::uint64_t, std::string_view l) {
      lines.emplace_back(l);
      return std::expected<void, StorageError>{};
    }));
    EXPECT_EQ(lines.size(), 60 - cursor) << cursor;
  }
  EXPECT_EQ(find_offset_after(path, 60, decode), text.size());
  EXPECT_EQ(find_offset_after(path, 1000, decode), text.size());

  // Lines the bisection cannot judge leave the read to the full reader.
  write_file(path, line(1) + "{\"no_seq\":1}\n" + line(3) + line(4));
  EXPECT_EQ(find_offset_after(path, 1, decode), std::nullopt);
  write_file(path, line(1) + line(2) + "{\"seq\":3}");
  EXPECT_EQ(find_offset_after(path, 2, decode), std::nullopt);
}

TEST(EventLogOpen, AFifoInTheLogsPlaceIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto p = dir / "session-f.jsonl";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  auto none = [](std::uint64_t, std::string_view) -> std::expected<void, StorageError> { return {}; };
  std::optional<std::string> read_error, open_error;
  std::optional<std::uint64_t> offset;
  EXPECT_TRUE(returns_without_peer(p, [&] {
    auto read = read_log_lines(p, none);
    if (!read) read_error = read.error().to_string();
  }));
  EXPECT_EQ(read_error, "IO error: failed to open session file '" + p.string() + "'");
  EXPECT_TRUE(returns_without_peer(p, [&] { offset = find_offset_after(p, 1, decode); }));
  EXPECT_EQ(offset, std::nullopt);
  EXPECT_TRUE(returns_without_peer(p, [&] {
    auto log = EventLog::open(p, "f", decode);
    if (!log) open_error = log.error().to_string();
  }));
  EXPECT_TRUE(open_error.has_value());
}

TEST(EventLogOpen, MissingFileText) {
  TempDir dir;
  auto log = EventLog::open(dir / "session-x.jsonl", "x", decode);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().to_string(), "IO error: Event log not found: " + (dir / "session-x.jsonl").string());
}

TEST(EventLogTornTail, SetAsideAndContinue) {
  for (std::size_t pad : {std::size_t{10}, std::size_t{900}}) {  // short log and one over 64 KiB
    TempDir dir;
    const auto p = dir / "session-s.jsonl";
    std::string body;
    for (std::uint64_t i = 0; i < 100; ++i) body += line(i, pad);
    write_file(p, body + "{\"seq\":100,\"pa");
    log::ScopedCapture capture;
    auto log = EventLog::open(p, "s", decode);
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_EQ((*log)->next_seq(), 100u);
    EXPECT_EQ(read_file(p), body);
    EXPECT_TRUE(capture.sink().contains(log::Level::warn, "Set aside torn last line of event log"));
    std::vector<fs::path> side;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("session-s.jsonl.torn-")) side.push_back(e.path());
    ASSERT_EQ(side.size(), 1u);
    EXPECT_EQ(read_file(side[0]), "{\"seq\":100,\"pa");
    ASSERT_TRUE((*log)->append(writer()));
    EXPECT_EQ(read_file(p), body + "{\"seq\":100}\n");
  }
}

TEST(EventLogTornTail, CompleteRecordWithoutLineFeedIsKept) {
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  write_file(p, line(0) + "{\"seq\":1}");
  auto log = EventLog::open(p, "s", decode);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->next_seq(), 2u);
  EXPECT_EQ(read_file(p), line(0) + "{\"seq\":1}\n");
}

TEST(EventLogWrite, CreateIsExclusivePrivateAndSynced) {
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  auto log = EventLog::create(p, "s", writer());
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->next_seq(), 1u);
  EXPECT_FALSE((*log)->unsynced());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = EventLog::create(p, "s", writer());
  ASSERT_FALSE(again);
  EXPECT_EQ(error_io_kind(again.error()), IoErrorKind::already_exists);
  EXPECT_EQ(read_file(p), "{\"seq\":0}\n");

  EXPECT_EQ((*log)->append(writer()), 1u);
  EXPECT_TRUE((*log)->unsynced());
  ASSERT_TRUE((*log)->sync());
  EXPECT_FALSE((*log)->unsynced());
  ASSERT_TRUE((*log)->sync());
}

TEST(EventLogWrite, FailedSerialisationConsumesNumber) {
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  auto log = EventLog::create(p, "s", writer());
  ASSERT_TRUE(log);
  auto failed = (*log)->append([](std::uint64_t) -> std::expected<std::string, StorageError> {
    return std::unexpected(serialization_error("boom"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ((*log)->append(writer()), 2u);
  EXPECT_EQ(read_file(p), "{\"seq\":0}\n{\"seq\":2}\n");
}

TEST(EventLogWrite, FailedWriteLeavesNoPartialLine) {
  // A file size limit makes the write of a long line stop part-way.
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  auto log = EventLog::create(p, "s", writer());
  ASSERT_TRUE(log);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto big = (*log)->append(writer(",\"pad\":\"" + std::string(10000, 'z') + "\""));
    if (big) ::_exit(2);
    auto small = (*log)->append(writer());
    ::_exit(small && *small == 2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(p), "{\"seq\":0}\n{\"seq\":2}\n");
}

// A line written in pieces: a piece writer that drains `pieces` slices of `piece` bytes of
// padding, then ends the line (or fails, or exits the process as a crash would).
enum class PiecesEnd { complete, fail, crash };
PieceLineWriter piece_writer(int pieces, std::size_t piece, PiecesEnd end) {
  return [=](std::uint64_t seq, std::string& out, const std::function<void(std::string&)>& drain)
             -> std::expected<void, StorageError> {
    out += fmt::format("{{\"seq\":{},\"pad\":\"", seq);
    for (int i = 0; i < pieces; ++i) {
      out.append(piece, 'p');
      drain(out);
    }
    if (end == PiecesEnd::crash) ::_exit(0);
    if (end == PiecesEnd::fail) return std::unexpected(serialization_error("refused part-way"));
    out += "\"}";
    return {};
  };
}

// A line that went to the file in pieces is whole or not there: a writer that fails after
// some pieces went out leaves no trace of them, and a process that dies part-way leaves a
// torn line that the next open sets aside, so that later lines start clean.
TEST(EventLogWrite, ALineWrittenInPiecesIsWholeOrAbsent) {
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  auto log = EventLog::create(p, "s", writer());
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->append_in_pieces(piece_writer(3, 1000, PiecesEnd::complete)), 1u);
  const std::string whole = "{\"seq\":0}\n{\"seq\":1,\"pad\":\"" + std::string(3000, 'p') + "\"}\n";
  EXPECT_EQ(read_file(p), whole);

  auto failed = (*log)->append_in_pieces(piece_writer(3, 1000, PiecesEnd::fail));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), serialization_error("refused part-way").to_string());
  EXPECT_EQ(read_file(p), whole);
  // A piece holding a line feed would split the record: refused, and cut off again.
  auto split = (*log)->append_in_pieces(
      [](std::uint64_t, std::string& out, const std::function<void(std::string&)>& drain)
          -> std::expected<void, StorageError> {
        out = "{\"a\":1}";
        drain(out);
        out = "\n{}";
        return {};
      });
  ASSERT_FALSE(split);
  EXPECT_EQ(read_file(p), whole);
  EXPECT_EQ((*log)->append(writer()), 4u);
  EXPECT_EQ(read_file(p), whole + "{\"seq\":4}\n");
  log->reset();

  const pid_t child = ::fork();
  if (child == 0) {
    auto reopened = EventLog::open(p, "s", decode);
    if (!reopened) ::_exit(3);
    (void)(*reopened)->append_in_pieces(piece_writer(2, 1000, PiecesEnd::crash));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(read_file(p).size(), whole.size() + 11 + 2000);
  auto after_crash = EventLog::open(p, "s", decode);
  ASSERT_TRUE(after_crash) << after_crash.error().to_string();
  EXPECT_EQ((*after_crash)->append(writer()), 5u);
  EXPECT_EQ(read_file(p), whole + "{\"seq\":4}\n{\"seq\":5}\n");
}

// Two processes with one session open: each numbered its lines from what it read when it
// opened the log, so the second to write gave the first one's numbers again. A writer now
// writes only while the log is the length it left it at, under a lock every writer takes.
TEST(EventLogWrite, AWriterRefusesALogAnotherProcessWroteTo) {
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  auto first = EventLog::create(p, "s", writer());
  ASSERT_TRUE(first);
  auto second = EventLog::open(p, "s", decode);
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->append(writer()), 1u);

  auto refused = (*second)->append(writer());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("was written by another process"), std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE((*second)->append_in_pieces(piece_writer(2, 10, PiecesEnd::complete)));
  EXPECT_EQ((*first)->append(writer()), 2u);
  EXPECT_EQ(read_file(p), "{\"seq\":0}\n{\"seq\":1}\n{\"seq\":2}\n");
  // Opened again, it numbers after everything written.
  EXPECT_EQ(open_next(p), 3u);

  // While another writer holds the lock, the attempt that must not wait leaves it to the one
  // that may, without taking a number.
  const int other = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_FALSE((*first)->try_append_in_pieces(piece_writer(2, 10, PiecesEnd::complete)).has_value());
  ::flock(other, LOCK_UN);
  ::close(other);
  auto taken = (*first)->try_append_in_pieces(piece_writer(2, 10, PiecesEnd::complete));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, 3u);
}

TEST(EventLogWrite, RetiredLogRefusesAppends) {
  TempDir dir;
  const auto p = dir / "session-s.jsonl";
  auto log = EventLog::create(p, "s", writer());
  ASSERT_TRUE(log);
  (*log)->retire();
  auto r = (*log)->append(writer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Session not found: s");
  EXPECT_EQ(read_file(p), "{\"seq\":0}\n");
}

}  // namespace
}  // namespace quorvane::storage
