// Tests of the file session repository: layout and creation, appends and cursors, reopening
// long logs, projection snapshots, child sessions with recycling and restoring, deletion,
// listing (also of a session cut by a crash), the bounded table of open sessions and the
// durability of a new session's directory entries.
#include "storage/file_session_repository.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/keys.hpp"
#include "log/log.hpp"
#include "storage/layout.hpp"
#include "storage/snapshot_json.hpp"
#include "storage/text_spill.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/fs.hpp"
#include "support/heap.hpp"
#include "testing/directory_flushes.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
namespace pl = core::payload;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class Repo : public ::testing::Test {
 protected:
  TempDir home;
  fs::path root = home / ".quorvane" / "projects";
  std::shared_ptr<FileSessionRepository> repo = std::make_shared<FileSessionRepository>(root, 128);

  core::Event create(const std::string& id, const std::string& wd = "/tmp/qa/my-app",
                     std::optional<std::string> parent = std::nullopt, std::optional<std::string> ext = std::nullopt) {
    auto e = repo->create_session_now(id, wd, "m1", parent, std::nullopt, ext);
    EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
    return e ? *e : core::Event{};
  }
  core::Event append(const std::string& id, core::EventPayload payload) {
    auto e = repo->append_event_now(core::Event::create(id, "t1", std::move(payload)));
    EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
    return e ? *e : core::Event{};
  }
  std::shared_ptr<FileSessionRepository> fresh() { return std::make_shared<FileSessionRepository>(root, 128); }
};

TEST_F(Repo, CreateWritesFirstLineAndAppendsNumberInOrder) {
  testing::ScopedEnv env("QUORVANE_TEST_HOME", home.path().string());
  EXPECT_EQ(default_store_root(), root);
  auto started = create("s1");
  EXPECT_EQ(started.seq, 0u);
  const auto dir = root / core::project_key("/tmp/qa/my-app") / "sessions" / "s1";
  const auto log = dir / "session-s1.jsonl";
  const auto first = read_file(log);
  EXPECT_TRUE(first.starts_with("{\"seq\":0,\"id\":\"")) << first;
  EXPECT_NE(first.find("\"session_id\":\"s1\",\"timestamp\":\""), std::string::npos);
  EXPECT_NE(first.find("\"payload\":{\"type\":\"session_started\",\"working_dir\":\"/tmp/qa/my-app\""),
            std::string::npos);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(repo->read_events_now("s1", "0")->size(), 0u);
  auto ev = core::Event::create("s1", std::nullopt, pl::TurnStarted{});
  ev.seq = 77;
  EXPECT_EQ(repo->append_event_now(ev)->seq, 1u);
  EXPECT_EQ(append("s1", pl::UserMessage{"", "hello", {}}).seq, 2u);
  EXPECT_EQ(repo->load_read_model_now("s1")->latest_seq, 2u);
  auto all = repo->read_events_now("s1", std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], started);

  // A second create under the same id neither truncates nor replaces the log.
  auto again = repo->create_session_now("s1", "/tmp/qa/my-app", "m1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(again);
  auto other_repo = fresh();
  auto again_on_disk = other_repo->create_session_now("s1", "/tmp/qa/my-app", "m", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(again_on_disk);
  EXPECT_EQ(again_on_disk.error().io_kind, IoErrorKind::already_exists);
  EXPECT_EQ(repo->read_events_now("s1", std::nullopt)->size(), 3u);
}

TEST_F(Repo, CursorAndIdErrors) {
  create("s1");
  for (std::string bad : {"", "+", "-", "-1", "1 ", "18446744073709551616"}) {
    auto r = repo->read_events_now("s1", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "Invalid session ID: Invalid cursor: " + bad);
  }
  EXPECT_TRUE(repo->read_events_now("s1", "+0"));
  EXPECT_EQ(repo->read_events_now("s1", "18446744073709551615")->size(), 0u);

  const std::vector<std::pair<std::string, std::string>> ids = {
      {"a/b", "Invalid session ID: Path traversal attempt in ID: a/b"},
      {"", "Invalid session ID: Invalid characters in ID: empty ID"},
      {"a b", "Invalid session ID: Invalid characters in ID: character ' ' not allowed in ID"}};
  for (const auto& [id, text] : ids) {
    auto r = repo->create_session_now(id, "/w", "m", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
    EXPECT_EQ(repo->read_events_now(id, std::nullopt).error().to_string(), text);
  }
  EXPECT_EQ(repo->read_events_now("nobody", std::nullopt).error().to_string(), "Session not found: nobody");

  // A corrupt line fails the read with the event reader's text naming file, line and content.
  const auto log = *repo->find_session_dir("s1") / "session-s1.jsonl";
  {
    std::ofstream out(log, std::ios::app);
    out << "not json\n";
  }
  auto corrupt = repo->read_events_now("s1", std::nullopt);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().to_string().starts_with("IO error: failed to parse event at " + log.string() +
                                                      ":2 (content: 'not json'). The session file may be corrupted. "
                                                      "Original error: "))
      << corrupt.error().to_string();
  EXPECT_EQ(corrupt.error().io_kind, IoErrorKind::invalid_data);
}

TEST_F(Repo, LongLogReopensWithNextSeqFromItsTail) {
  create("s1");
  for (int i = 0; i < 300; ++i) append("s1", pl::AssistantTextDelta{"m", std::string(300, 'x')});
  auto handle = repo->get_or_open_session("s1");
  ASSERT_TRUE(handle);
  const auto path = (*handle)->log->path();
  ASSERT_GT(fs::file_size(path), kTailWindowBytes);
  handle->reset();
  repo.reset();
  auto reopened = fresh();
  auto e = reopened->append_event_now(core::Event::create("s1", std::nullopt, pl::TurnStarted{}));
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->seq, 301u);
}

TEST_F(Repo, SnapshotsKeepFourAndRestoreEqualsReplay) {
  create("s1");
  for (int round = 0; round < 5; ++round) {
    append("s1", pl::UserMessage{"", fmt::format("q{}", round), {}});
    append("s1", pl::ToolCallRequested{fmt::format("c{}", round), "read", nlohmann::json::object()});
    auto cursor = core::cursor_to_string(repo->load_read_model_now("s1")->latest_seq);
    ASSERT_TRUE(repo->save_snapshot_now("s1", cursor));
  }
  append("s1", pl::ExtensionEvent{"x", "t", 1, nullptr});
  const auto dir = *repo->find_session_dir("s1") / "snapshots";
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"snapshot-10.json", "snapshot-4.json", "snapshot-6.json",
                                              "snapshot-8.json"}));
  auto snap = read_snapshot_text(read_file(dir / "snapshot-10.json"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->version, 2u);
  EXPECT_TRUE(snap->created_at.ends_with("+00:00"));
  EXPECT_EQ(snap->model.latest_seq, 10u);

  const auto live = *repo->load_read_model_now("s1");
  auto from_snapshot = fresh()->load_read_model_now("s1");
  ASSERT_TRUE(from_snapshot);
  EXPECT_EQ(*from_snapshot, live);
  auto events = repo->read_events_now("s1", std::nullopt);
  EXPECT_EQ(SessionReadModel::from_events("s1", *events), live);

  auto mismatch = repo->save_snapshot_now("s1", "07");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "Invalid session ID: checkpoint cursor 07 does not match latest cursor 11");
}

TEST_F(Repo, InvalidOrForeignSnapshotsFallBackToReplay) {
  create("s1");
  append("s1", pl::UserMessage{"", "q", {}});
  const auto dir = *repo->find_session_dir("s1") / "snapshots";
  auto other = SessionReadModel::create("intruder");
  other.latest_seq = 1;
  other.messages.push_back({core::llm::LlmMessage::text(core::llm::LlmRole::User, "not mine"), 1, std::nullopt});
  ASSERT_TRUE(write_projection_snapshot(other, dir));
  auto wrong_cursor = other;
  wrong_cursor.session_id = "s1";
  write_file(dir / "snapshot-9.json", write_snapshot_text({2, "c", wrong_cursor}));
  write_file(dir / "snapshot-5.json", write_snapshot_text({1, "c", SessionReadModel::create("s1")}));
  repo.reset();
  log::ScopedCapture capture;
  auto model = fresh()->load_read_model_now("s1");
  ASSERT_TRUE(model) << model.error().to_string();
  ASSERT_EQ(model->messages.size(), 1u);
  EXPECT_EQ(model->session_id, "s1");
  EXPECT_EQ(model->messages[0].message.content[0], core::llm::LlmContent::text("q"));
  EXPECT_TRUE(capture.sink().contains(log::Level::warn,
                                      "Ignoring invalid projection snapshot: snapshot cursor 9 does not match model "
                                      "cursor 1 (created_at=c)"));
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, "Ignoring invalid projection snapshot: unsupported version 1"));
  EXPECT_TRUE(capture.sink().contains(
      log::Level::warn,
      "Falling back to full event replay after snapshot restore failed: Invalid session ID: snapshot belongs to "
      "session intruder instead of s1"));
}

std::vector<std::uint64_t> seqs_of(const std::vector<core::Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq.value_or(~0ull));
  return out;
}

TEST_F(Repo, ReadsAfterACursorMatchTheFullRead) {
  create("s1");
  for (int i = 1; i <= 40; ++i) {
    // Some lines longer than a read chunk, so that line ends are found across chunks.
    append("s1", pl::AssistantTextDelta{"m", std::string(i % 7 == 0 ? 9000 : 20, 'x')});
  }
  // Lines as a hand or another tool may leave them: blank lines and a carriage return.
  const auto log = *repo->find_session_dir("s1") / "session-s1.jsonl";
  auto text = read_file(log);
  auto line_at = [&](int n) {
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
    return pos;
  };
  text.insert(line_at(30) - 1, "\r");
  text.insert(line_at(20), "\n\n");
  write_file(log, text);
  repo.reset();
  auto reader = fresh();
  const auto full = reader->read_events_now("s1", std::nullopt);
  ASSERT_TRUE(full) << full.error().to_string();
  const auto& all = *full;
  ASSERT_EQ(all.size(), 41u);
  for (std::uint64_t cursor : {0ull, 1ull, 6ull, 7ull, 19ull, 20ull, 21ull, 29ull, 39ull, 40ull, 41ull, 1000ull}) {
    std::vector<std::uint64_t> expected;
    for (const auto& e : all)
      if (*e.seq > cursor) expected.push_back(*e.seq);
    auto after = reader->read_events_now("s1", std::to_string(cursor));
    ASSERT_TRUE(after) << cursor << ": " << after.error().to_string();
    EXPECT_EQ(seqs_of(*after), expected) << cursor;
  }
  // A damaged line after the cursor is reported with its line in the file, as the full read does.
  {
    std::ofstream out(log, std::ios::app);
    out << "not json\n";
  }
  auto corrupt = reader->read_events_now("s1", "35");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().to_string().starts_with("IO error: failed to parse event at " + log.string() + ":42 "))
      << corrupt.error().to_string();
}

TEST_F(Repo, LongSessionsAreSnapshottedWhenOpenedClosedAndGrown) {
  create("s1");
  const auto snapshots = *repo->find_session_dir("s1") / "snapshots";
  auto names = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(snapshots, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (std::uint64_t i = 1; i < kSnapshotAfterEvents - 1; ++i) append("s1", pl::UserMessage{"", "q", {}});
  repo.reset();
  EXPECT_TRUE(names().empty()) << "a short session is cheap to replay";

  repo = fresh();
  append("s1", pl::UserMessage{"", "q", {}});
  append("s1", pl::UserMessage{"", "last", {}});
  const auto cursor = std::to_string(kSnapshotAfterEvents);
  repo.reset();  // closing writes what the next open needs
  EXPECT_EQ(names(), std::vector<std::string>{"snapshot-" + cursor + ".json"});

  // The open starts from the snapshot and gives the model the full replay gives.
  repo = fresh();
  auto model = repo->load_read_model_now("s1");
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, SessionReadModel::from_events("s1", *repo->read_events_now("s1", std::nullopt)));

  // A long replay (no usable snapshot) is written down right after the open.
  repo.reset();
  fs::remove_all(snapshots);
  repo = fresh();
  ASSERT_TRUE(repo->get_or_open_session("s1"));
  EXPECT_EQ(names(), std::vector<std::string>{"snapshot-" + cursor + ".json"});

  // Appends alone write one once the session is far enough beyond its snapshot.
  for (std::uint64_t i = 0; i < kAppendSnapshotEvents; ++i) append("s1", pl::AssistantTextDelta{"m", "x"});
  const auto grown = std::to_string(kSnapshotAfterEvents + kAppendSnapshotEvents);
  EXPECT_EQ(names(), (std::vector<std::string>{"snapshot-" + cursor + ".json", "snapshot-" + grown + ".json"}));
}

TEST_F(Repo, ChildSessionsRecycleRestoreAndDelete) {
  create("p");
  auto missing_ext = repo->create_session_now("c", "/w", "m", "p", std::nullopt, std::nullopt);
  EXPECT_EQ(missing_ext.error().to_string(),
            "Invalid session ID: child session requires source_extension to choose subagents directory");
  EXPECT_EQ(repo->create_session_now("c", "/w", "m", "p", std::nullopt, "").error().to_string(),
            "Invalid session ID: source_extension cannot be empty");
  EXPECT_EQ(repo->create_session_now("c", "/w", "m", "ghost", std::nullopt, "").error().to_string(),
            "Session not found: ghost");
  create("c", "/w", "p", "my.ext");
  create("g", "/w", "c", "my.ext");
  const auto pdir = *repo->find_session_dir("p");
  EXPECT_EQ(*repo->find_session_dir("c"), pdir / "subagents" / "my%2Eext" / "c");
  EXPECT_EQ(*fresh()->find_session_dir("g"), pdir / "subagents" / "my%2Eext" / "c" / "subagents" / "my%2Eext" / "g");

  // Recycling a top-level session is refused and leaves it in place.
  auto top = repo->recycle_session_now("p");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().kind, StorageErrorKind::Unsupported);
  EXPECT_TRUE(fs::exists(pdir));

  ASSERT_TRUE(repo->recycle_session_now("g"));
  const auto recycled = pdir / "subagents" / "my%2Eext" / "c" / "subagents" / ".recycled" / "my%2Eext" / "g";
  EXPECT_TRUE(fs::exists(recycled / "session-g.jsonl"));
  EXPECT_EQ(repo->find_session_dir("g"), std::nullopt);
  EXPECT_EQ(repo->get_or_open_session("g").error().to_string(), "Session not found: g");
  EXPECT_EQ(repo->recycle_session_now("g").error().to_string(), "Session not found: g");
  ASSERT_TRUE(repo->restore_session_now("g"));
  EXPECT_EQ(*repo->find_session_dir("g"), pdir / "subagents" / "my%2Eext" / "c" / "subagents" / "my%2Eext" / "g");
  EXPECT_EQ(repo->restore_session_now("g").error().to_string(), "Session not found: g");
  EXPECT_EQ(append("g", pl::TurnStarted{}).seq, 1u);

  // Deleting the parent evicts open children; a live handle then refuses appends.
  auto child = repo->get_or_open_session("c");
  ASSERT_TRUE(child);
  create("p2");  // a sibling whose name starts like the deleted one stays open
  ASSERT_TRUE(repo->delete_session_now("p"));
  EXPECT_FALSE(fs::exists(pdir));
  EXPECT_EQ(repo->open_session_count(), 1u);
  auto refused = (*child)->log->append([](std::uint64_t) -> std::expected<std::string, StorageError> { return "{}"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Session not found: c");
  EXPECT_TRUE(repo->delete_session_now("nowhere"));
}

// A damaged session is never left out: it is listed from the lines that can be read, even
// none, and marked, with a warning naming its log and the line.
TEST_F(Repo, ListingOrdersFiltersAndMarksDamagedSessions) {
  EXPECT_TRUE(repo->list_sessions_now()->empty());
  for (const char* id : {"b", "a", "ab"}) create(id);
  create("kid", "/w", "a", "ext");
  append("a", pl::UserMessage{"", "first", {}});
  append("a", pl::ModelIdChanged{"m2"});
  const auto sessions = root / core::project_key("/tmp/qa/my-app") / "sessions";
  fs::create_directories(sessions / "snapshots");
  write_file(sessions / "plain-file", "x");
  fs::create_directories(sessions / "nolog");
  write_file(sessions / "broken" / "session-broken.jsonl", "not json\n");
  EXPECT_EQ(repo->list_session_ids_now(), (std::vector<std::string>{"a", "ab", "b", "broken", "nolog"}));

  auto open_list = repo->list_sessions_now();
  ASSERT_TRUE(open_list);
  ASSERT_EQ(open_list->size(), 4u);
  EXPECT_EQ((*open_list)[0].model_id, "m2");
  EXPECT_EQ((*open_list)[0].first_user_message, "first");

  // "a" gets a foreign line between its own: listed from the others.
  repo.reset();
  const auto a_log = sessions / "a" / "session-a.jsonl";
  auto text = read_file(a_log);
  text.insert(text.find('\n') + 1, "{\"foreign\":true}\n");
  write_file(a_log, text);

  log::ScopedCapture capture;
  std::vector<SummaryRefresh> refreshes;
  auto disk = fresh()->list_sessions_now(&refreshes);
  ASSERT_TRUE(disk) << disk.error().to_string();
  std::vector<std::string> ids;
  for (const auto& s : *disk) ids.push_back(s.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b", "broken"}));
  EXPECT_TRUE((*disk)[0].damaged);
  EXPECT_EQ((*disk)[0].model_id, "m1");
  EXPECT_EQ((*disk)[0].working_dir, "/tmp/qa/my-app");
  EXPECT_EQ((*disk)[0].latest_cursor, "2");
  EXPECT_EQ((*disk)[0].first_user_message, "first");
  EXPECT_FALSE((*disk)[1].damaged);
  EXPECT_EQ((*disk)[1].created_at, (*disk)[1].updated_at);
  EXPECT_EQ((*disk)[1].latest_cursor, "0");
  EXPECT_EQ((*disk)[1].first_user_message, std::nullopt);
  // Nothing of "broken" can be read: listed all the same, by its id and its log's time.
  EXPECT_TRUE((*disk)[3].damaged);
  EXPECT_EQ((*disk)[3].working_dir, "");
  EXPECT_EQ((*disk)[3].latest_cursor, "0");
  EXPECT_FALSE((*disk)[3].created_at.empty());

  std::vector<std::pair<std::string, std::string>> warned;
  for (const auto& record : capture.sink().records()) {
    std::string path;
    std::string line;
    for (const auto& field : record.fields) {
      if (field.name == "path") path = field.value;
      if (field.name == "line") line = field.value;
    }
    warned.emplace_back(path, line);
  }
  EXPECT_EQ(warned, (std::vector<std::pair<std::string, std::string>>{
                        {a_log.string(), "2"}, {(sessions / "broken" / "session-broken.jsonl").string(), "1"}}));

  // The mark stays in the stored summary while it stands for the log, without a second warning.
  for (const auto& refresh : refreshes) store_session_summary(refresh);
  auto again = fresh()->list_sessions_now();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *disk);
  EXPECT_EQ(capture.sink().records().size(), 2u);
}

TEST_F(Repo, ListingKeepsASummaryBesideEachLogThatFollowsTheLog) {
  create("a");
  append("a", pl::UserMessage{"", "first", {}});
  const auto dir = *repo->find_session_dir("a");
  const auto summary_file = dir / "summary.json";
  const auto log = dir / "session-a.jsonl";
  repo.reset();
  auto listed = [&] {
    auto list = fresh()->list_sessions_now();
    EXPECT_TRUE(list && list->size() == 1u);
    return list && !list->empty() ? (*list)[0] : SessionSummary{};
  };
  const auto first = listed();
  EXPECT_EQ(first.latest_cursor, "1");
  EXPECT_EQ(first.first_user_message, "first");
  ASSERT_TRUE(fs::exists(summary_file));

  // A summary that matches its log is used as it stands.
  auto stored = nlohmann::json::parse(read_file(summary_file));
  stored["model_id"] = "from-the-summary";
  write_file(summary_file, stored.dump());
  EXPECT_EQ(listed().model_id, "from-the-summary");

  // Appends are folded in from the bytes after the summary (here when the session closes).
  repo = fresh();
  append("a", pl::UserMessage{"", "second", {}});
  append("a", pl::ModelIdChanged{"m2"});
  repo.reset();
  auto grown = listed();
  EXPECT_EQ(grown.latest_cursor, "3");
  EXPECT_EQ(grown.first_user_message, "first");
  EXPECT_EQ(grown.model_id, "from-the-summary");
  EXPECT_NE(grown.updated_at, first.updated_at);

  // A log that shrank, or a summary that does not read, is taken anew from the log.
  auto text = read_file(log);
  text.resize(text.rfind('\n', text.size() - 2) + 1);
  write_file(log, text);
  auto shrunk = listed();
  EXPECT_EQ(shrunk.latest_cursor, "2");
  EXPECT_EQ(shrunk.model_id, "m1");
  write_file(summary_file, "{\"version\":1,");
  EXPECT_EQ(listed(), shrunk);
}

// The summary written when a session is created is the one its log gives: a lookup takes it
// as it stands, and one made from the log alone writes the same text.
TEST_F(Repo, SummaryWrittenAtCreationIsTheOneTheLogGives) {
  create("a");
  const auto dir = *repo->find_session_dir("a");
  const auto written = read_file(dir / "summary.json");
  auto stored = look_up_session_summary(dir, "a");
  ASSERT_TRUE(stored && stored->summary);
  EXPECT_FALSE(stored->refresh);
  fs::remove(dir / "summary.json");
  auto from_log = look_up_session_summary(dir, "a");
  ASSERT_TRUE(from_log && from_log->summary && from_log->refresh);
  EXPECT_EQ(*from_log->summary, *stored->summary);
  EXPECT_EQ(from_log->refresh->text, written);
}

// The summary file is read strictly: a file that is not exactly a summary of this session
// is passed over for the log, and the listing itself never writes one.
TEST_F(Repo, SummaryFileIsReadStrictlyAndTheListingWritesNothing) {
  create("a");
  append("a", pl::UserMessage{"", "first", {}});
  const auto dir = *repo->find_session_dir("a");
  const auto summary_file = dir / "summary.json";
  repo.reset();  // closing the session brings its summary up to date
  auto edited = nlohmann::json::parse(read_file(summary_file));
  edited["model_id"] = "from-the-summary";
  const std::string dumped = edited.dump();
  auto with_model = [&](const std::string& model) {
    auto text = dumped;
    text.replace(text.find("\"from-the-summary\""), 18, model);
    return text;
  };
  auto inserted = [&](const std::string& member) { return dumped.substr(0, dumped.size() - 1) + "," + member + "}"; };
  struct Case {
    const char* what;
    std::string text;
    std::string model;  // what the listing shows: "m1" is the log's
  };
  const std::vector<Case> cases = {
      {"as written", dumped, "from-the-summary"},
      {"blanks and line breaks", edited.dump(2), "from-the-summary"},
      {"escapes", with_model(R"("from-the-\u0073ummary\n\"\\\/\t")"), "from-the-summary\n\"\\/\t"},
      {"a surrogate pair", with_model(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80"},
      {"an unknown member", inserted(R"("extra":1)"), "m1"},
      {"a member twice", inserted(R"("model_id":"twice")"), "m1"},
      {"text after the object", dumped + "x", "m1"},
      {"a cut file", dumped.substr(0, dumped.size() / 2), "m1"},
      {"a lone surrogate", with_model(R"("\ud800")"), "m1"},
      {"a raw control character", with_model("\"a\x01" "b\""), "m1"},
      {"a number for a text", with_model("5"), "m1"},
      {"a missing member", [&] {
         auto j = edited;
         j.erase("log_bytes");
         return j.dump();
       }(), "m1"},
      {"another session's summary", [&] {
         auto j = edited;
         j["session_id"] = "b";
         return j.dump();
       }(), "m1"},
      {"empty", "", "m1"},
  };
  for (const auto& c : cases) {
    write_file(summary_file, c.text);
    auto list = fresh()->list_sessions_now();
    ASSERT_TRUE(list && list->size() == 1u) << c.what;
    EXPECT_EQ((*list)[0].model_id, c.model) << c.what;
    EXPECT_EQ((*list)[0].latest_cursor, "1") << c.what;
    EXPECT_EQ((*list)[0].first_user_message, "first") << c.what;
    EXPECT_EQ(read_file(summary_file), c.text) << c.what;
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);  // the log and the summary: no temporary left by the listing
}

// An older store without summaries is listed from its logs, and the asynchronous listing
// stores the summaries after it has answered.
TEST_F(Repo, SummariesMissingFromAnOlderStoreAreStoredAfterTheListing) {
  for (const char* id : {"a", "b"}) {
    create(id);
    append(id, pl::UserMessage{"", std::string("hello ") + id, {}});
  }
  std::vector<fs::path> summaries;
  for (const char* id : {"a", "b"}) summaries.push_back(*repo->find_session_dir(id) / "summary.json");
  repo.reset();
  for (const auto& file : summaries) fs::remove(file);
  support::Runtime runtime(2);
  std::shared_ptr<SessionRepository> disk = fresh();
  auto listed = runtime.block_on(disk->list_sessions());
  ASSERT_TRUE(listed && listed->size() == 2u);
  EXPECT_EQ((*listed)[1].first_user_message, "hello b");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto stored = [&] { return fs::exists(summaries[0]) && fs::exists(summaries[1]); };
  while (!stored() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(stored());
  auto again = fresh()->list_sessions_now();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *listed);
}

TEST_F(Repo, OpenTableIsBoundedAndReopensOnDemand) {
  auto small = std::make_shared<FileSessionRepository>(root, 2);
  for (const char* id : {"s1", "s2", "s3"}) {
    ASSERT_TRUE(small->create_session_now(id, "/w", "m", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(small->append_event_now(core::Event::create(id, std::nullopt, pl::TurnStarted{})));
  }
  EXPECT_EQ(small->open_session_count(), 2u);
  auto again = small->append_event_now(core::Event::create("s1", std::nullopt, pl::TurnStarted{}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, 2u);
  EXPECT_EQ(small->open_session_count(), 2u);
  EXPECT_EQ(small->load_read_model_now("s1")->latest_seq, 2u);
}

TEST_F(Repo, AsyncInterfaceRunsOnTheBlockingPool) {
  support::Runtime runtime(2);
  std::shared_ptr<SessionRepository> shared = repo;
  auto cursor = runtime.block_on([](std::shared_ptr<SessionRepository> r) -> support::Awaitable<std::optional<std::string>> {
    auto create_op = r->create_session("s1", "/w", "m", std::nullopt, std::nullopt, std::nullopt);
    auto created = co_await std::move(create_op);
    if (!created) co_return std::nullopt;
    auto append_op = r->append_event(core::Event::create("s1", std::nullopt, pl::TurnStarted{}));
    auto appended = co_await std::move(append_op);
    if (!appended) co_return std::nullopt;
    auto sync_op = r->sync_events("s1");
    auto synced = co_await std::move(sync_op);
    if (!synced) co_return std::nullopt;
    auto cursor_op = r->latest_cursor("s1");
    auto latest = co_await std::move(cursor_op);
    co_return latest ? *latest : std::nullopt;
  }(shared));
  EXPECT_EQ(cursor, "1");
  auto located = runtime.block_on(shared->locate_session("nowhere"));
  ASSERT_TRUE(located);
  EXPECT_EQ(*located, std::nullopt);
}

// An append of an open session is written in place unless its log is held at that moment
// (another append, a flush of the log or of the views), and then on the pool; a closed
// session's goes to the pool, which opens it. Raced against each other and against flushes,
// every event lands once, numbered in the log's order, and the model, the log and a fresh
// open agree.
TEST_F(Repo, RacedAppendsAndFlushesKeepEveryEventOnceAndInOrder) {
  support::Runtime runtime(2);
  create("s1");
  create("s2");
  ASSERT_TRUE(repo->append_event_now(core::Event::create("s2", "t1", pl::TurnStarted{})));
  auto closed = fresh();  // s2 is not open there
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  using Appended = std::expected<core::Event, StorageError>;
  auto writer = [](std::shared_ptr<SessionRepository> r, std::string id, int w) -> support::Awaitable<bool> {
    for (int i = 0; i < kEach; ++i) {
      auto text = std::to_string(w) + "/" + std::to_string(i);
      auto appending = r->append_event(core::Event::create(id, "t1", pl::UserMessage{text, text, {}}));
      Appended appended = co_await std::move(appending);
      if (!appended) co_return false;
      if (i % 8 == 0) {
        auto flushing = r->store_model_views(id);
        auto flushed = co_await std::move(flushing);
        auto syncing = r->sync_events(id);
        auto synced = co_await std::move(syncing);
        if (!flushed || !synced) co_return false;
      }
    }
    co_return true;
  };
  auto all_done = runtime.block_on(
      [](std::shared_ptr<SessionRepository> open, std::shared_ptr<SessionRepository> other, auto write) -> support::Awaitable<bool> {
        std::vector<support::TaskHandle<bool>> tasks;
        for (int w = 0; w < kWriters; ++w) tasks.push_back(support::spawn_named("appender", write(open, "s1", w)));
        tasks.push_back(support::spawn_named("closed appender", write(other, "s2", kWriters)));
        bool ok = true;
        for (auto& task : tasks) {
          auto joining = task.join();
          auto joined = co_await std::move(joining);
          ok = ok && joined && *joined;
        }
        co_return ok;
      }(repo, closed, writer));
  ASSERT_TRUE(all_done);
  auto check = [](const std::shared_ptr<FileSessionRepository>& r, const std::string& id, std::uint64_t count) {
    auto events = r->read_events_now(id, std::nullopt);
    ASSERT_TRUE(events) << events.error().to_string();
    ASSERT_EQ(events->size(), count + 1) << id;
    std::set<std::string> texts;
    for (std::size_t i = 0; i < events->size(); ++i) {
      EXPECT_EQ((*events)[i].seq, i) << id;
      if (const auto* m = std::get_if<pl::UserMessage>(&(*events)[i].payload)) texts.insert(m->text);
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(id == "s1" ? kWriters * kEach : kEach)) << id;
    EXPECT_EQ(r->load_read_model_now(id)->latest_seq, count) << id;
  };
  check(repo, "s1", kWriters * kEach);
  check(closed, "s2", kEach + 1);
  check(fresh(), "s1", kWriters * kEach);
  check(fresh(), "s2", kEach + 1);
}

// The system prompt and the latest cursor are read from memory while the session is open and
// on the pool, which opens it, while it is not; both give the same, and an unknown session
// is an error either way.
TEST_F(Repo, ModelReadsOfOpenAndClosedSessionsAgree) {
  support::Runtime runtime(2);
  create("s1");
  append("s1", pl::SystemPromptConfigured{"sys", "fp", std::nullopt});
  append("s1", pl::TurnStarted{});
  create("s2");
  using Reads = std::pair<std::optional<std::string>, std::optional<std::string>>;
  auto reads = [&](std::shared_ptr<FileSessionRepository> r, std::string id) -> std::expected<Reads, std::string> {
    auto prompt = runtime.block_on(r->load_system_prompt(id));
    auto cursor = runtime.block_on(r->latest_cursor(id));
    if (!prompt) return std::unexpected(prompt.error().to_string());
    if (!cursor) return std::unexpected(cursor.error().to_string());
    return Reads{*prompt, *cursor};
  };
  for (const auto& r : {repo, fresh()}) {
    const std::size_t open_before = r->open_session_count();
    EXPECT_EQ(reads(r, "s1"), (Reads{"sys", "2"})) << open_before;
    EXPECT_EQ(reads(r, "s2"), (Reads{std::nullopt, "0"})) << open_before;
    EXPECT_EQ(r->open_session_count(), 2u);
    auto unknown = reads(r, "nowhere");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().find("nowhere"), std::string::npos) << unknown.error();
  }
}

// A reply past the spill size leaves the heap once it is folded: the model reads it from an
// unnamed file, in the open session and in the reopened one, and the event passed on carries
// that same text. Smaller texts stay where they are.
TEST_F(Repo, ALargeReplyIsHeldOnceOutsideTheHeapAndReadsAsItWas) {
  create("big");
  append("big", pl::UserMessage{"", "hello", {}});
  std::string text;
  for (std::size_t i = 0; text.size() < kSpillTextBytes + 10; ++i) text += "line " + std::to_string(i) + "\n";
  core::SharedText reply(text);
  auto folded = append("big", pl::AssistantMessageCompleted{"m1", reply, std::nullopt});
  append("big", pl::AssistantMessageCompleted{"m2", "small", std::nullopt});

  auto held = [](const SessionReadModel& model) {
    std::vector<core::SharedText> texts;
    for (const auto* list : {&model.messages, &model.context_messages})
      for (const auto& m : *list)
        for (const auto& part : m.message.content)
          if (const auto* t = part.get_if<core::llm::LlmContent::Text>()) texts.push_back(t->text);
    return texts;
  };
  for (const auto& r : {repo, fresh()}) {
    SCOPED_TRACE(r == repo ? "open" : "reopened");
    if (r != repo) {
      ASSERT_TRUE(r->load_read_model_now("big"));
    }
    std::vector<core::SharedText> texts;
    ASSERT_TRUE(r->visit_open_read_model("big", [&](const SessionReadModel& model) { texts = held(model); }));
    std::vector<core::SharedText> large;
    for (const auto& t : texts) {
      if (t.size() >= kSpillTextBytes) {
        large.push_back(t);
      } else {
        EXPECT_TRUE(t == "hello" || t == "small") << t.view().substr(0, 40);
      }
    }
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0], text);
    EXPECT_FALSE(large[0].shares_with(reply));
  }
  // The stored event goes on with the moved text.
  const auto& moved = std::get<pl::AssistantMessageCompleted>(folded.payload).text;
  EXPECT_FALSE(moved.shares_with(reply));
  EXPECT_TRUE(repo->visit_open_read_model("big", [&](const SessionReadModel& model) {
    const auto& part = model.messages[1].message.content.at(0);
    EXPECT_TRUE(std::get<core::llm::LlmContent::Text>(part.value).text.shares_with(moved));
  }));
  // What is stored is the text itself.
  auto events = repo->read_events_now("big", std::nullopt);
  ASSERT_TRUE(events);
  EXPECT_EQ(std::get<pl::AssistantMessageCompleted>((*events)[2].payload).text, text);
}

// A text moves out only when a file can be made for it; otherwise the model keeps it. The
// moved text reads the same after its resident pages are handed back.
TEST(TextSpill, ATextStaysWhereItIsWhenNoFileCanBeMade) {
  TempDir dir;
  const std::string text(kSpillTextBytes, 'x');
  auto spilled = spill_text(dir.path(), text);
  ASSERT_TRUE(spilled);
  EXPECT_EQ(*spilled, text);
  // Handing resident pages back keeps what the mapping reads.
  support::release_free_heap();
  EXPECT_EQ(*spilled, text);
  EXPECT_FALSE(spill_text(dir.path(), ""));

  auto model = SessionReadModel::create("s");
  model.messages.push_back({core::llm::LlmMessage::text(core::llm::LlmRole::Assistant, text), 3, std::nullopt});
  const auto before = model.messages[0].message.content[0];
  EXPECT_TRUE(spill_large_texts(model, dir.path() / "missing").empty());
  EXPECT_TRUE(std::get<core::llm::LlmContent::Text>(model.messages[0].message.content[0].value)
                  .text.shares_with(std::get<core::llm::LlmContent::Text>(before.value).text));
  EXPECT_TRUE(spill_large_texts(model, dir.path(), 2).empty());  // not touched by event 2
  // A text that the conversation and the context both hold, shared or as equal copies, is
  // moved once.
  model.context_messages = model.messages;
  model.context_messages.push_back({core::llm::LlmMessage::text(core::llm::LlmRole::Assistant, text), 3, std::nullopt});
  EXPECT_EQ(spill_large_texts(model, dir.path(), 3).size(), 1u);
  EXPECT_EQ(model.messages[0].message.content[0], before);
  const auto& moved = std::get<core::llm::LlmContent::Text>(model.messages[0].message.content[0].value).text;
  EXPECT_FALSE(moved.shares_with(std::get<core::llm::LlmContent::Text>(before.value).text));
  for (const auto& m : model.context_messages)
    EXPECT_TRUE(std::get<core::llm::LlmContent::Text>(m.message.content[0].value).text.shares_with(moved));
  EXPECT_TRUE(spill_large_texts(model, dir.path(), 3).empty());  // already in a file: not moved again
}

TEST_F(Repo, SessionWhoseLastLineWasCutIsListedAndLeftAsItIs) {
  create("cut");
  append("cut", pl::UserMessage{"", "hello", {}});
  const auto log = root / core::project_key("/tmp/qa/my-app") / "sessions" / "cut" / "session-cut.jsonl";
  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << R"({"seq":2,"id":"e2","session_id":"cut","timest)";  // a crash in the middle of a write
  }
  const auto before = read_file(log);
  auto listed = fresh()->list_sessions_now();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].session_id, "cut");
  EXPECT_EQ((*listed)[0].latest_cursor, "1");
  EXPECT_EQ((*listed)[0].first_user_message, "hello");
  EXPECT_EQ(read_file(log), before);  // listing never writes
}

// A process killed between making a log and writing its first line leaves a log with no
// event in it (a torn first line is set aside when the log is opened). That is no session: it
// is not opened, so nothing is appended to a log that no listing shows.
TEST_F(Repo, ALogWithoutAnyEventIsNoSessionToOpen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"blank", "\n\n"},
      {"torn", R"({"seq":1,"id":"e1","sess)"},
  };
  for (const auto& [id, text] : cases) {
    SCOPED_TRACE(id);
    const auto dir = root / core::project_key("/tmp/qa/my-app") / "sessions" / id;
    fs::create_directories(dir);
    write_file(dir / log_file_name(id), text);
    auto repo = fresh();
    auto opened = repo->load_read_model_now(id);
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_kind(opened.error()), StorageErrorKind::NotFound) << opened.error().to_string();
    auto appended = repo->append_event_now(core::Event::create(id, "t1", pl::UserMessage{"", "hello", {}}));
    ASSERT_FALSE(appended);
    EXPECT_EQ(error_kind(appended.error()), StorageErrorKind::NotFound) << appended.error().to_string();
    EXPECT_EQ(read_file(dir / log_file_name(id)).find("hello"), std::string::npos);
    auto listed = repo->list_sessions_now();
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_TRUE(listed->empty());
    fs::remove_all(dir);
  }
}

TEST_F(Repo, NewSessionDirectoryAndLogEntriesAreSynced) {
  testing::DirectoryFlushes flushes;
  create("durable");
  const auto sessions = root / core::project_key("/tmp/qa/my-app") / "sessions";
  auto synced = [&](const fs::path& dir) { return flushes.contains(dir); };
  EXPECT_TRUE(synced(sessions)) << "the session directory's own entry";
  EXPECT_TRUE(synced(sessions / "durable")) << "the log file's entry";
  EXPECT_TRUE(synced(sessions.parent_path()));
}

}  // namespace
}  // namespace quorvane::storage
