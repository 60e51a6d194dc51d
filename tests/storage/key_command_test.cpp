// The key command's time-out holds whatever the command does with its output: the wait for
// its exit is bounded too, and the whole process group ends at the limit.
#include "storage/config/key_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/temp_dir.hpp"

namespace quorvane::storage::config {
namespace {

using namespace std::chrono_literals;

// Whether process `pid` is gone (or only a zombie waiting for a reaper that is not us).
bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(KeyCommand, LimitHoldsAfterTheCommandClosesItsOutputAndEndsTheGroup) {
  quorvane::testing::TempDir dir;
  auto pid_file = (dir.path() / "pid").string();
  // The key is printed, the pipes are closed by the redirection, and the command lives on,
  // with a background child in its group.
  const std::string command = "sleep 30 >/dev/null 2>&1 & echo $! > " + pid_file + "; echo key; exec >/dev/null 2>&1; sleep 6";
  auto start = std::chrono::steady_clock::now();
  auto r = run_key_command(command, {.timeout = 1s});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 900ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "API key command failed: command timed out after 1s");

  std::ifstream in(pid_file);
  long child = 0;
  ASSERT_TRUE(in >> child);
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = process_gone(child)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "the background child of the key command survived the time-out";
}

}  // namespace
}  // namespace quorvane::storage::config
