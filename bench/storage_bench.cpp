// Benchmarks of the session store: appends per second (one session and fifty), opening a
// 100k-event session the first time (full replay, which leaves a snapshot) and again (from
// that snapshot and the events after it), reading the events after its latest cursor (what
// a stream connect reads), and listing 1,000 sessions from their summaries (kept by the
// sessions' closes) and, as before the summaries, from their logs; each against a plain reference (write+flush of the same
// bytes, reading the log's bytes alone, reading all 1,000 logs' bytes). The listing as the
// server asks for it is timed too: the first one of a repository (on the blocking pool, with
// the directories' change watch set) and one answered again while nothing changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/keys.hpp"
#include "storage/file_session_repository.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pl = quorvane::core::payload;
using quorvane::core::Event;
using quorvane::storage::FileSessionRepository;

std::shared_ptr<FileSessionRepository> make_repo(const fs::path& root) {
  return std::make_shared<FileSessionRepository>(root, 4096);
}

Event delta(const std::string& session) {
  return Event::create(session, "turn", pl::AssistantTextDelta{"msg", "some streamed text of a reply, token by token"});
}

void BM_AppendOneSession(benchmark::State& state) {
  quorvane::testing::TempDir dir;
  auto repo = make_repo(dir / "projects");
  (void)repo->create_session_now("s", "/w", "m", std::nullopt, std::nullopt, std::nullopt);
  const auto event = delta("s");
  for (auto _ : state) benchmark::DoNotOptimize(repo->append_event_now(event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOneSession);

void BM_AppendFiftySessions(benchmark::State& state) {
  quorvane::testing::TempDir dir;
  auto repo = make_repo(dir / "projects");
  std::vector<Event> events;
  for (int i = 0; i < 50; ++i) {
    const auto id = "s" + std::to_string(i);
    (void)repo->create_session_now(id, "/w", "m", std::nullopt, std::nullopt, std::nullopt);
    events.push_back(delta(id));
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(repo->append_event_now(events[i++ % events.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendFiftySessions);

// Reference: the same line bytes written and flushed with one write() each.
void BM_PlainWriteFlush(benchmark::State& state) {
  quorvane::testing::TempDir dir;
  auto event = delta("s");
  event.seq = 123456;
  std::string line;
  (void)event.write_json(line);
  line.push_back('\n');
  const int fd = ::open((dir / "plain.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWriteFlush);

/// A store holding one session of 100,000 events (mostly deltas, some messages and tool calls).
struct BigSession {
  quorvane::testing::TempDir dir;
  fs::path root = dir / "projects";
  fs::path log_path;
  BigSession() {
    auto repo = make_repo(root);
    (void)repo->create_session_now("big", "/w", "m", std::nullopt, std::nullopt, std::nullopt);
    for (int i = 1; i < 100000; ++i) {
      Event e = delta("big");
      if (i % 50 == 0) e = Event::create("big", "turn", pl::UserMessage{"", "please look at file " + std::to_string(i), {}});
      else if (i % 50 == 1) e = Event::create("big", "turn", pl::AssistantMessageCompleted{"m", "a full reply text", std::nullopt});
      (void)repo->append_event_now(std::move(e));
    }
    log_path = *repo->find_session_dir("big") / "session-big.jsonl";
  }
};

BigSession& big_session() {
  static BigSession session;
  return session;
}

void remove_snapshots(BigSession& big) {
  fs::remove_all(big.log_path.parent_path() / "snapshots");
  fs::remove(big.log_path.parent_path() / "summary.json");
}

// The first open of a session that was never snapshotted: the full replay (and the snapshot
// it leaves for the next open).
void BM_Open100kFirstTime(benchmark::State& state) {
  auto& big = big_session();
  for (auto _ : state) {
    state.PauseTiming();
    remove_snapshots(big);
    auto repo = make_repo(big.root);
    state.ResumeTiming();
    benchmark::DoNotOptimize(repo->get_or_open_session("big"));
  }
}

// Every later open (a server start, a resume): the snapshot and the events after it.
void BM_Open100kAgain(benchmark::State& state) {
  auto& big = big_session();
  remove_snapshots(big);
  (void)make_repo(big.root)->get_or_open_session("big");
  // Events appended after the snapshot (fewer than a close writes a new one for).
  {
    auto repo = make_repo(big.root);
    for (int i = 0; i < 100; ++i) (void)repo->append_event_now(delta("big"));
  }
  for (auto _ : state) {
    auto repo = make_repo(big.root);
    benchmark::DoNotOptimize(repo->get_or_open_session("big"));
  }
}

// A stream connect at the latest cursor: the events after it (none), from an open session.
void BM_ReadAfterLatestCursor(benchmark::State& state) {
  auto& big = big_session();
  auto repo = make_repo(big.root);
  auto model = repo->load_read_model_now("big");
  const auto cursor = quorvane::core::cursor_to_string(model->latest_seq);
  for (auto _ : state) benchmark::DoNotOptimize(repo->read_events_now("big", cursor));
}

std::size_t read_bytes(const fs::path& path) {
  static thread_local std::string buffer(1 << 16, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// Reference: reading the log file's bytes alone.
void BM_ReadLogFileOnly(benchmark::State& state) {
  auto& big = big_session();
  for (auto _ : state) benchmark::DoNotOptimize(read_bytes(big.log_path));
  state.counters["bytes"] = static_cast<double>(fs::file_size(big.log_path));
}

BENCHMARK(BM_ReadLogFileOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open100kFirstTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open100kAgain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAfterLatestCursor)->Unit(benchmark::kMicrosecond);

/// A store of 1,000 closed sessions of a few events each.
struct ThousandSessions {
  quorvane::testing::TempDir dir;
  fs::path root = dir / "projects";
  std::vector<fs::path> logs;
  ThousandSessions() {
    auto repo = make_repo(root);
    for (int i = 0; i < 1000; ++i) {
      const auto id = "s" + std::to_string(i);
      (void)repo->create_session_now(id, "/w/p" + std::to_string(i % 10), "m", std::nullopt, std::nullopt,
                                     std::nullopt);
      (void)repo->append_event_now(Event::create(id, "turn", pl::UserMessage{"", "what does this code do?", {}}));
      for (int k = 0; k < 5; ++k) (void)repo->append_event_now(delta(id));
      logs.push_back(*repo->find_session_dir(id) / ("session-" + id + ".jsonl"));
    }
  }
};

ThousandSessions& thousand() {
  static ThousandSessions store;
  return store;
}

void BM_List1000Sessions(benchmark::State& state) {
  auto& store = thousand();
  // Summaries the last run of the benchmark below removed are stored as a server would,
  // after its listing.
  std::vector<quorvane::storage::SummaryRefresh> refreshes;
  (void)make_repo(store.root)->list_sessions_now(&refreshes);
  for (const auto& refresh : refreshes) quorvane::storage::store_session_summary(refresh);
  for (auto _ : state) {
    auto repo = make_repo(store.root);
    benchmark::DoNotOptimize(repo->list_sessions_now());
  }
}

// As before the summaries: every log read for the listing.
void BM_List1000SessionsFromLogs(benchmark::State& state) {
  auto& store = thousand();
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& log : store.logs) fs::remove(log.parent_path() / "summary.json");
    auto repo = make_repo(store.root);
    state.ResumeTiming();
    benchmark::DoNotOptimize(repo->list_sessions_now());
  }
}

// Reference: reading the 1,000 logs' bytes.
void BM_Read1000LogsOnly(benchmark::State& state) {
  auto& store = thousand();
  for (auto _ : state)
    for (const auto& log : store.logs) benchmark::DoNotOptimize(read_bytes(log));
}
// The server's listing: a repository's first one, through the blocking pool, watching the
// directories it reads.
void BM_List1000SessionsServed(benchmark::State& state) {
  auto& store = thousand();
  quorvane::support::Runtime rt(2);
  for (auto _ : state) {
    auto repo = make_repo(store.root);
    auto listed = rt.block_on(repo->list_sessions());
    benchmark::DoNotOptimize(listed);
    if (!listed || listed->size() != 1000) state.SkipWithError("listing failed");
  }
}

// The server's listing after another process appended to one of the sessions: listed anew,
// with the directories already watched.
void BM_List1000SessionsServedAfterChange(benchmark::State& state) {
  auto& store = thousand();
  quorvane::support::Runtime rt(2);
  auto repo = make_repo(store.root);
  (void)rt.block_on(repo->list_sessions());
  const int fd = ::open(store.logs[0].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  for (auto _ : state) {
    state.PauseTiming();
    (void)::futimens(fd, nullptr);  // the log's change time moves: its summary is still read first
    state.ResumeTiming();
    benchmark::DoNotOptimize(rt.block_on(repo->list_sessions()));
  }
  ::close(fd);
}

// The server's listing answered again while nothing changed.
void BM_List1000SessionsServedAgain(benchmark::State& state) {
  auto& store = thousand();
  quorvane::support::Runtime rt(2);
  auto repo = make_repo(store.root);
  (void)rt.block_on(repo->list_sessions());
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(repo->list_sessions()));
}

BENCHMARK(BM_Read1000LogsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List1000Sessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List1000SessionsFromLogs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List1000SessionsServed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List1000SessionsServedAfterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List1000SessionsServedAgain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
