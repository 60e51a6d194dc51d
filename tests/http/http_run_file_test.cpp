// The discovery file: written whole through a private temporary sibling, 0600 in a 0700
// directory, and withdrawn only while it still holds this server's port and token.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "http/server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::http {
namespace {

namespace qt = quorvane::testing;

using qt::read_file;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports on the path itself, so a symlink left in place would show its own mode and not
  // its target's. If the call fails, the zeroed struct makes the result 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class RunFileTest : public ::testing::Test {
 protected:
  // Must stay declared before env and file, whose initialisers read it.
  qt::TempDir home;
  qt::ScopedEnv env{"QUORVANE_TEST_HOME", home.path().string()};
  std::filesystem::path file = home / ".quorvane" / "run.json";
};

TEST_F(RunFileTest, FreshHomeGetsPrivateDirectoryAndFile) {
  write_run_file(40123, "tok\"en");
  // The comparison is byte for byte: key order, the escaped quote and the absence of a trailing
  // newline all count.
  EXPECT_EQ(read_file(file), R"({"authToken":"tok\"en","port":40123})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // Nothing but the file itself is left behind.
  std::size_t entries = 0;
  // A temporary sibling that was not renamed or removed would raise the count to 2.
  for (auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(RunFileTest, WiderOldFileAndSymlinkAreReplacedNotFollowed) {
  std::filesystem::create_directories(file.parent_path());
  auto outside = home / "outside.txt";
  { std::ofstream(outside) << "keep me"; }
  // Writing through the link would overwrite "keep me" in the target.
  std::filesystem::create_symlink(outside, file);
  write_run_file(1, "a");
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(read_file(file), R"({"authToken":"a","port":1})");

  // Widened first, because rewriting the file in place would keep 0644 and fail the mode check
  // below.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  write_run_file(2, "b");
  EXPECT_EQ(read_file(file), R"({"authToken":"b","port":2})");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(RunFileTest, DirectoryThatIsAFileLeavesEverythingAlone) {
  { std::ofstream(home / ".quorvane") << "x"; }
  // The parent path is a regular file, so no directory can be made there; the call must still
  // return without throwing.
  write_run_file(3, "c");
  EXPECT_EQ(read_file(home / ".quorvane"), "x");
}

TEST_F(RunFileTest, WithdrawOnlyOwnFile) {
  struct Case {
    std::string content;
    bool removed;
  };
  // Port and token must both match, with the port as a number: "5000" and -5000 keep the file,
  // while key order and extra keys do not matter.
  for (const auto& c : std::vector<Case>{
           {R"({"authToken":"mine","port":5000})", true},
           {R"({"port":5000,"authToken":"mine","extra":1})", true},
           {R"({"authToken":"mine","port":5001})", false},
           {R"({"authToken":"other","port":5000})", false},
           {R"({"authToken":"mine","port":"5000"})", false},
           {R"({"authToken":"mine","port":-5000})", false},
           {R"({"authToken":"mine"})", false},
           {R"(not json)", false},
           {R"([5000,"mine"])", false},
       }) {
    // Rewritten for each case, since the one before may have removed the file or left its own
    // content.
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::trunc) << c.content; }
    withdraw_run_file(5000, "mine");
    EXPECT_EQ(!std::filesystem::exists(file), c.removed) << c.content;
  }
  // The last case keeps its file, so it is removed here to reach the missing-file path.
  std::filesystem::remove(file);
  withdraw_run_file(5000, "mine");  // missing: nothing happens
}

}  // namespace
}  // namespace quorvane::http
