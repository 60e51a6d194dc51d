// Tests of the listing as the server asks for it: the listing it keeps follows every change
// made in this process or by another one, and listings asked for at once each see what came
// before them.
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "storage/file_session_repository.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::storage {

// Listings compare by their ids, cursors, models and first messages in failure messages.
std::ostream& operator<<(std::ostream& out, const SessionSummary& s) {
  // The operator stands outside the unnamed namespace, beside the type, so that argument-dependent
  // lookup finds it from within GoogleTest.
  return out << s.session_id << "@" << s.latest_cursor << " " << s.model_id << " " << s.first_user_message.value_or("-");
}

namespace {

namespace fs = std::filesystem;
namespace pl = core::payload;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Two repositories over one root play two processes: changes go through either, while listings are
// always asked of `repo`. The tests compare `listed`, the awaited call under test, with `truth`.
// Members are built in order, as `root` needs `home` and the repositories need `root`.
class Listing : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last and outlives both repositories.
  support::Runtime rt{2};
  TempDir home;
  fs::path root = home / "projects";
  // A small table, so that creating sessions closes others.
  std::shared_ptr<FileSessionRepository> repo = std::make_shared<FileSessionRepository>(root, 2);
  // Another process working on the same store.
  std::shared_ptr<FileSessionRepository> other = std::make_shared<FileSessionRepository>(root, 2);

  static void create(FileSessionRepository& r, const std::string& id, const std::string& wd) {
    // A failed ASSERT returns from this helper only; the failure is recorded but the calling test
    // goes on.
    auto e = r.create_session_now(id, wd, "m1", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(e) << e.error().to_string();
  }
  static void say(FileSessionRepository& r, const std::string& id, const std::string& text) {
    auto e = r.append_event_now(core::Event::create(id, "t1", pl::UserMessage{"", text, {}}));
    ASSERT_TRUE(e) << e.error().to_string();
  }
  std::vector<SessionSummary> listed() {
    auto r = rt.block_on(repo->list_sessions());
    EXPECT_TRUE(r) << r.error().to_string();
    // On an error the failure is recorded and an empty list returned, because ASSERT cannot be
    // used in a function that returns a value.
    return r ? *r : std::vector<SessionSummary>{};
  }
  // What a listing read afresh from the models and the disk gives.
  std::vector<SessionSummary> truth() { return *repo->list_sessions_now(); }
};

TEST_F(Listing, KeptListingFollowsEveryChange) {
  create(*repo, "a", "/w/one");
  create(*repo, "b", "/w/one");
  say(*repo, "a", "hello");
  auto before = listed();
  ASSERT_EQ(before, truth());
  ASSERT_EQ(listed(), before);  // nothing changed: the same listing

  // Looked up when a change runs, not when the table is built, since d does not exist until the
  // third change.
  const auto summary_of = [&](const std::string& id) { return *other->find_session_dir(id) / "summary.json"; };
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // The steps build on each other and must keep their order. The append to a leaves b least used,
  // so creating c closes b in a table of two, and b is then the session not open here. The later
  // steps on d use new repositories, which hold nothing from the removed one.
  const std::vector<Change> changes = {
      {"an append to a session open here", [&] { say(*repo, "a", "again"); }},
      {"a new session, closing the least used one", [&] { create(*repo, "c", "/w/two"); }},
      {"a session made by another process in a new project", [&] { create(*other, "d", "/w/three"); }},
      {"another process appending to a session not open here", [&] { say(*other, "b", "from elsewhere"); }},
      {"a summary edited in place",
       [&] {
         auto text = read_file(summary_of("d"));
         const auto at = text.find("\"m1\"");
         ASSERT_NE(at, std::string::npos) << text;
         // The replacement is as long as the original, so the file's size does not give the edit
         // away.
         text.replace(at, 4, "\"m9\"");
         write_file(summary_of("d"), text);
       }},
      {"a session removed by another process", [&] { fs::remove_all(*other->find_session_dir("d")); }},
      {"a session made again where the removed one was",
       [&] { create(*std::make_shared<FileSessionRepository>(root, 2), "d", "/w/three"); }},
      {"an append to the session made again",
       [&] { say(*std::make_shared<FileSessionRepository>(root, 2), "d", "in the new directory"); }},
      {"a session deleted here", [&] { ASSERT_TRUE(repo->delete_session_now("c")); }},
  };
  for (const auto& change : changes) {
    change.make();
    const auto now = listed();
    EXPECT_EQ(now, truth()) << change.what;
    // Without this check, a change that never reached the listing could pass unnoticed.
    EXPECT_NE(now, before) << change.what;
    EXPECT_EQ(listed(), now) << change.what;
    before = now;
  }
}

TEST_F(Listing, ListingsAskedTogetherEachSeeWhatCameBefore) {
  create(*repo, "a", "/w/one");
  using Listed = std::expected<std::vector<SessionSummary>, StorageError>;
  for (int round = 1; round <= 3; ++round) {
    say(*repo, "a", "turn " + std::to_string(round));
    const auto expected = truth();
    // One append a round, so after round 2 the cursor is 2.
    ASSERT_EQ(expected[0].latest_cursor, std::to_string(round));
    // The repository is a parameter, not a capture, so the coroutine's frame holds its own shared
    // pointer.
    auto results = rt.block_on([](std::shared_ptr<FileSessionRepository> r) -> support::Awaitable<std::vector<Listed>> {
      std::vector<support::TaskHandle<Listed>> tasks;
      // All sixteen are spawned before the first is joined, so they can overlap.
      for (int i = 0; i < 16; ++i) tasks.push_back(support::spawn_named("listing", r->list_sessions()));
      std::vector<Listed> out;
      for (auto& task : tasks) {
        auto joining = task.join();
        auto joined = co_await std::move(joining);
        // A failed join becomes an empty list, which counts as a success but cannot equal
        // `expected`, which holds session a.
        out.push_back(joined ? std::move(*joined) : Listed{});
      }
      co_return out;
    }(repo));
    for (const auto& result : results) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(*result, expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quorvane::storage
