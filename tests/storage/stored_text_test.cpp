// Text from outside that the writers must store in a form that reads back: a working
// directory and tool output that are not UTF-8 (written with U+FFFD), and a user's
// configuration whose numbers are spelled differently from the canonical form (left alone).
#include <gtest/gtest.h>

#include "storage/config/config_store.hpp"
#include "storage/file_session_repository.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(StoredText, SessionWithANonUtf8WorkingDirectoryStaysReadable) {
  TempDir home;
  fs::path root = home / ".quorvane" / "projects";
  const std::string latin1_dir = "/tmp/caf\xE9";
  {
    FileSessionRepository repo(root, 8);
    auto started = repo.create_session_now("s1", latin1_dir, "m1", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().to_string();
    auto appended = repo.append_event_now(core::Event::create(
        "s1", "t1", core::payload::ToolOutputDelta{"c1", core::ToolOutputStream::stdout_stream, "bytes \xFF\xFE end"}));
    ASSERT_TRUE(appended) << appended.error().to_string();
  }
  FileSessionRepository reopened(root, 8);
  auto events = reopened.read_events_now("s1", std::nullopt);
  ASSERT_TRUE(events) << events.error().to_string();
  ASSERT_EQ(events->size(), 2u);
  const auto& output = std::get<core::payload::ToolOutputDelta>(events->back().payload);
  EXPECT_EQ(output.delta, "bytes \xEF\xBF\xBD\xEF\xBF\xBD end");
  auto model = reopened.load_read_model_now("s1");
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->working_dir, "/tmp/caf\xEF\xBF\xBD");
  auto more = reopened.append_event_now(core::Event::create("s1", "t2", core::payload::TurnStarted{}));
  EXPECT_TRUE(more) << more.error().to_string();
}

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(StoredText, LoadingLeavesAFileWhoseNumbersAreOnlySpelledDifferently) {
  TempDir dir;
  auto path = dir / "config.json";
  // Canonical but for its numbers: "80" for 80.0, "1.50" for 1.5, a 30-digit integer.
  std::string canonical = config::Config::create_default().to_json_pretty();
  std::string user = canonical;
  replace_once(user, "\"compactThresholdPercent\": null", "\"compactThresholdPercent\": 80");
  replace_once(user, "\"extensions\": null",
               "\"extensions\": {\n    \"web\": {\n      \"id\": 123456789012345678901234567890,\n      \"ratio\": 1.50\n"
               "    }\n  }");
  write_file(path, user);
  auto loaded = config::load_or_create(path);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->runtime.compact_threshold_percent, 80.0f);
  EXPECT_EQ(read_file(path), user);  // not rewritten: the digits are kept

  // A real difference still brings the canonical form.
  std::string missing_key = user;
  replace_once(missing_key, "\"version\": \"1\",\n  ", "");
  write_file(path, missing_key);
  ASSERT_TRUE(config::load_or_create(path));
  EXPECT_NE(read_file(path), missing_key);
  EXPECT_NE(read_file(path).find("\"version\": \"1\""), std::string::npos);
}

}  // namespace
}  // namespace quorvane::storage
