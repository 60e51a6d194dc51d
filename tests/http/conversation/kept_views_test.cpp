// The conversation views kept beside a session's model and stored beside its log: what they
// answer equals a rebuild from the log, across appends, a restart and a log that changed
// while the session was closed; a stored file that is cut short or stale is never used.
#include <gtest/gtest.h>

#include <fstream>

#include "core/payload.hpp"
#include "http/conversation/kept_views.hpp"
#include "http/conversation/projector.hpp"
#include "http/conversation/snapshot.hpp"
#include "server/server_event_bus.hpp"
#include "storage/file_session_repository.hpp"
#include "storage/layout.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::http::conversation {
namespace {

namespace fs = std::filesystem;
namespace pl = core::payload;

class KeptViews : public ::testing::Test {
 protected:
  quorvane::testing::TempDir home;
  fs::path root = home / "projects";
  std::shared_ptr<storage::FileSessionRepository> repo = fresh();
  int derivations = 0;

  std::shared_ptr<storage::FileSessionRepository> fresh() {
    return std::make_shared<storage::FileSessionRepository>(root, 128);
  }

  void append(core::EventPayload payload) {
    auto e = repo->append_event_now(core::Event::create("s1", "t1", std::move(payload)));
    ASSERT_TRUE(e) << e.error().to_string();
  }

  // One finished turn with a tool call, as the engine stores it.
  void turn(const std::string& prompt, const std::string& answer) {
    append(pl::TurnStarted{});
    append(pl::UserMessage{"", prompt, {}});
    append(pl::ToolCallRequested{"c-" + prompt, "read", {{"path", prompt + ".txt"}}});
    append(pl::ToolCallCompleted{"c-" + prompt, "read", core::ToolResult{"c-" + prompt, "body of " + prompt},
                                 prompt + ".txt", std::nullopt});
    append(pl::AssistantMessageCompleted{"m-" + prompt, answer, std::nullopt});
    append(pl::TurnCompleted{"stop"});
  }

  // The reply and the stream seed rebuilt from nothing but the log.
  std::pair<std::string, std::string> from_scratch() {
    auto dir = repo->find_session_dir("s1");
    auto events = storage::read_session_events(*dir / storage::log_file_name("s1"), std::nullopt);
    EXPECT_TRUE(events);
    auto model = storage::SessionReadModel::from_events("s1", *events);
    return {conversation_snapshot_json(build_conversation_snapshot(model, std::nullopt)),
            stream_seed_json(stream_seed_state(model))};
  }

  storage::SharedModelViews open_views() {
    auto views = repo->open_model_views("s1", [this](const storage::SessionReadModel& model) {
      ++derivations;
      return conversation_views(model);
    });
    EXPECT_TRUE(views.has_value()) << "the session is open";
    return views ? *views : nullptr;
  }

  storage::SharedModelViews stored(std::string_view name) {
    auto views = repo->load_stored_views_now("s1", std::string(name));
    EXPECT_TRUE(views) << views.error().to_string();
    return views ? *views : nullptr;
  }
};

std::string text_of(const storage::SharedModelViews& views, std::string_view name) {
  if (!views) return "(no views)";
  const auto* text = views->text(name);
  return text ? *text : "(no " + std::string(name) + ")";
}

TEST_F(KeptViews, EqualARebuildAcrossAppendsAndARestart) {
  ASSERT_TRUE(repo->create_session_now("s1", "/w/app", "m", std::nullopt, std::nullopt, std::nullopt));
  turn("first", "done first");

  auto kept = open_views();
  EXPECT_EQ(text_of(kept, kSnapshotReplyView), from_scratch().first);
  EXPECT_EQ(text_of(kept, kStreamSeedView), from_scratch().second);
  EXPECT_EQ(open_views(), kept) << "asked again at the same cursor, the kept views answer";
  EXPECT_EQ(derivations, 1);

  // Every append drops them: the next answer shows the new events.
  append(pl::UserMessage{"", "one more", {}});
  EXPECT_EQ(open_views(), nullptr) << "a turn in progress keeps nothing";
  append(pl::AssistantMessageCompleted{"m-more", "answered", std::nullopt});
  append(pl::TurnCompleted{"stop"});
  auto grown = open_views();
  EXPECT_NE(text_of(grown, kSnapshotReplyView), text_of(kept, kSnapshotReplyView));
  EXPECT_EQ(text_of(grown, kSnapshotReplyView), from_scratch().first);
  EXPECT_EQ(text_of(grown, kStreamSeedView), from_scratch().second);
  ASSERT_TRUE(repo->store_model_views_now("s1"));

  // A restart: the stored views answer without opening the session.
  const auto expected = from_scratch();
  repo = fresh();
  EXPECT_EQ(text_of(stored(kSnapshotReplyView), kSnapshotReplyView), expected.first);
  EXPECT_EQ(text_of(stored(kStreamSeedView), kStreamSeedView), expected.second);
  EXPECT_EQ(stored(kStreamSeedView)->text(kSnapshotReplyView), nullptr) << "only the asked view is read";
  EXPECT_EQ(repo->open_session_count(), 0u);

  // The log grows in a run that never derives views: the stored ones are stale after it.
  turn("second", "done second");
  EXPECT_EQ(stored(kSnapshotReplyView), nullptr) << "open in memory: asked through the model";
  const auto grown_expected = from_scratch();
  repo = fresh();
  EXPECT_EQ(stored(kSnapshotReplyView), nullptr);
  ASSERT_TRUE(repo->load_read_model_now("s1"));
  EXPECT_EQ(text_of(open_views(), kSnapshotReplyView), grown_expected.first);
}

TEST_F(KeptViews, AModelWithAStaleTurnKeepsNothing) {
  ASSERT_TRUE(repo->create_session_now("s1", "/w/app", "m", std::nullopt, std::nullopt, std::nullopt));
  append(pl::TurnStarted{});
  append(pl::UserMessage{"", "hello", {}});
  EXPECT_EQ(open_views(), nullptr);
  EXPECT_EQ(open_views(), nullptr);
  EXPECT_EQ(derivations, 2) << "nothing was kept, so each request derives again";
  ASSERT_TRUE(repo->store_model_views_now("s1"));
  repo = fresh();
  EXPECT_EQ(stored(kSnapshotReplyView), nullptr);
}

TEST_F(KeptViews, AStoredFileThatIsCutOrOfAnotherLogIsNotUsed) {
  ASSERT_TRUE(repo->create_session_now("s1", "/w/app", "m", std::nullopt, std::nullopt, std::nullopt));
  turn("first", "done first");
  (void)open_views();
  ASSERT_TRUE(repo->store_model_views_now("s1"));
  const auto dir = *repo->find_session_dir("s1");
  const auto views_path = dir / storage::kModelViewsFileName;
  const auto log_path = dir / storage::log_file_name("s1");
  repo = fresh();
  ASSERT_NE(stored(kSnapshotReplyView), nullptr);
  const auto whole = quorvane::testing::read_file(views_path);
  const auto log = quorvane::testing::read_file(log_path);

  // Every cut of the file is refused, and so is any byte after its end.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    ASSERT_FALSE(storage::decode_model_views(std::string_view(whole).substr(0, cut))) << "cut at " << cut;
  }
  EXPECT_FALSE(storage::decode_model_views(whole + "x"));
  ASSERT_TRUE(storage::decode_model_views(whole));

  struct Case {
    const char* what;
    std::string views;
    std::string log;
  };
  // The last line with another number in the same number of bytes.
  std::string renumbered = log;
  const auto last = renumbered.rfind("{\"seq\":");
  ASSERT_NE(last, std::string::npos);
  renumbered[last + 7] = renumbered[last + 7] == '9' ? '8' : static_cast<char>(renumbered[last + 7] + 1);
  const Case cases[] = {
      {"cut in its reply", whole.substr(0, whole.size() / 2), log},
      {"the log grew", whole, log + log.substr(log.rfind('\n', log.size() - 2) + 1)},
      {"the log lost its last line", whole, log.substr(0, log.rfind('\n', log.size() - 2) + 1)},
      {"the last event is another one", whole, renumbered},
  };
  for (const auto& c : cases) {
    quorvane::testing::write_file(views_path, c.views);
    quorvane::testing::write_file(log_path, c.log);
    EXPECT_EQ(stored(kSnapshotReplyView), nullptr) << c.what;
  }
}

}  // namespace
}  // namespace quorvane::http::conversation
