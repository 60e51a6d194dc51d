// State files of the built-in extensions as two processes share them: read-change-saves of one
// file under the lock that reaches across processes keep every save, a reader never sees a
// torn file, and a save leaves nothing beside the file, private to the user.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extensions/state_file.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::extensions::state_file {
namespace {
namespace fs = std::filesystem;
using quorvane::testing::TempDir;

constexpr int kSavesPerProcess = 100;

// One read-change-save: appends `entry` to the list the file holds (none: an empty list).
bool append_entry(const fs::path& file, const std::string& entry) {
  FileLock lock(file, Sharing::Processes);
  auto text = read_text(file);
  if (!text) return false;
  nlohmann::json list = nlohmann::json::array();
  if (*text) {
    list = nlohmann::json::parse(**text, nullptr, false);
    if (!list.is_array()) return false;
  }
  list.push_back(entry);
  return save_text(file, list.dump(2)).has_value();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StateFile, TwoProcessesSavingOneFileKeepEverySave) {
  TempDir store;
  // The directory does not exist yet: the first lock makes it, for both processes.
  const fs::path dir = store / "extension_data" / "quorvane-todo-tool" / "todos";
  const fs::path file = dir / "progress.json";
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int n = 0; n < kSavesPerProcess; ++n)
        if (!append_entry(file, fmt::format("writer{}-{:03}", w, n))) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // Read without the lock while they save, until both have ended: always one whole list.
  int torn = 0;
  std::vector<std::optional<int>> ended(writers.size());
  while (std::ranges::any_of(ended, [](const auto& e) { return !e; })) {
    if (auto text = read_text(file); !text) {
      ++torn;
    } else if (*text && !nlohmann::json::parse(**text, nullptr, false).is_array()) {
      ++torn;
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
      int status = 0;
      if (!ended[i] && ::waitpid(writers[i], &status, WNOHANG) == writers[i]) ended[i] = status;
    }
  }
  for (const auto& status : ended) EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(torn, 0);

  auto text = read_text(file);
  ASSERT_TRUE(text && *text);
  const auto list = nlohmann::json::parse(**text);
  ASSERT_EQ(list.size(), 2u * kSavesPerProcess) << list.dump();
  // Each writer's saves are all there, in the order it made them.
  for (int w = 0; w < 2; ++w) {
    std::vector<std::string> mine;
    for (const auto& entry : list)
      if (entry.get<std::string>().starts_with(fmt::format("writer{}-", w))) mine.push_back(entry.get<std::string>());
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kSavesPerProcess));
    for (int n = 0; n < kSavesPerProcess; ++n) EXPECT_EQ(mine[n], fmt::format("writer{}-{:03}", w, n));
  }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"progress.json"});
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StateFile, AFailedSaveLeavesTheFileAndNoTemporary) {
  TempDir store;
  const fs::path file = store / "mode" / "mode-state.json";
  ASSERT_TRUE(save_text(file, "{\"current_mode\": \"code\"}"));
  // A directory standing where the file was is refused; what was beside it stays as it was.
  fs::create_directories(store / "mode" / "plan.md" / "inner");
  auto failed = save_text(store / "mode" / "plan.md", "# plan");
  ASSERT_FALSE(failed);
  EXPECT_EQ(describe(failed.error(), "create", "write plan artifact", "save plan artifact"),
            "save plan artifact: Is a directory (os error 21)");
  EXPECT_EQ(names_in(store / "mode"), (std::vector<std::string>{"mode-state.json", "plan.md"}));
  EXPECT_EQ(read_text(file).value(), std::optional<std::string>("{\"current_mode\": \"code\"}"));
}

}  // namespace
}  // namespace quorvane::extensions::state_file
