// Benchmarks of the session store: appends per second (one session and fifty), opening a
// 100k-event session with and without a projection snapshot, and listing 1,000 sessions;
// each against a plain reference (write+flush of the same bytes, reading the file alone).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/keys.hpp"
#include "storage/file_session_repository.hpp"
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

void BM_Open100kNoSnapshot(benchmark::State& state) {
  auto& big = big_session();
  fs::remove_all(big.log_path.parent_path() / "snapshots");
  for (auto _ : state) {
    auto repo = make_repo(big.root);
    benchmark::DoNotOptimize(repo->get_or_open_session("big"));
  }
}

void BM_Open100kWithSnapshot(benchmark::State& state) {
  auto& big = big_session();
  {
    auto repo = make_repo(big.root);
    auto model = repo->load_read_model_now("big");
    (void)repo->save_snapshot_now("big", quorvane::core::cursor_to_string(model->latest_seq));
  }
  for (auto _ : state) {
    auto repo = make_repo(big.root);
    benchmark::DoNotOptimize(repo->get_or_open_session("big"));
  }
}

// Reference: reading the log file's bytes alone.
void BM_ReadLogFileOnly(benchmark::State& state) {
  auto& big = big_session();
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) {
    const int fd = ::open(big.log_path.c_str(), O_RDONLY);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(big.log_path));
}

BENCHMARK(BM_Open100kNoSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLogFileOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open100kWithSnapshot)->Unit(benchmark::kMillisecond);

void BM_List1000Sessions(benchmark::State& state) {
  quorvane::testing::TempDir dir;
  {
    auto repo = make_repo(dir / "projects");
    for (int i = 0; i < 1000; ++i) {
      const auto id = "s" + std::to_string(i);
      (void)repo->create_session_now(id, "/w/p" + std::to_string(i % 10), "m", std::nullopt, std::nullopt,
                                     std::nullopt);
      for (int k = 0; k < 5; ++k) (void)repo->append_event_now(delta(id));
    }
  }
  for (auto _ : state) {
    auto repo = make_repo(dir / "projects");
    benchmark::DoNotOptimize(repo->list_sessions_now());
  }
}
BENCHMARK(BM_List1000Sessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
