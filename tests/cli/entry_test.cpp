// The built executable, black box: version output, usage errors and the exit statuses that
// end the process before any server core starts.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/child_program.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

// Starts the executable with a new temporary directory as both its home and its working directory,
// then judges how far startup got by the files left behind. A log file shows that logging began, a
// missing `config.json` that configuration was not reached, and a missing `.quorvane` that the run
// ended before either. Each run has its own directory, so one case's files cannot satisfy
// another's check.
ProgramResult run_in_home(const TempDir& home, std::vector<std::string> args) {
  ProgramOptions options;
  options.args = std::move(args);
  options.env = {{"QUORVANE_TEST_HOME", home.path().string()}};
  options.cwd = home.path();
  return run_quorvane(options);
}

bool has_log_file(const TempDir& home) {
  std::error_code ec;
  // With the error code passed in, a missing log directory gives an empty range, so the answer is
  // false instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(home / ".quorvane/logs", ec))
    if (entry.path().filename().string().starts_with("quorvane-")) return true;
  return false;
}

TEST(Entry, VersionPrintsExactlyTwoLinesAndLogs) {
  TempDir home;
  auto run = run_in_home(home, {"version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "quorvane v0.2.15\nprotocol version: 1\n");
  EXPECT_TRUE(has_log_file(home));
}

TEST(Entry, YoloWithManualIsRefusedBeforeTheCoreStarts) {
  for (std::vector<std::string> args : {std::vector<std::string>{"tui", "--yolo", "--manual"},
                                        std::vector<std::string>{"exec", "--prompt", "hi", "--manual", "--yolo"}}) {
    TempDir home;
    auto run = run_in_home(home, args);
    // The status equals that of a usage error, but here the words parse and the refusal comes
    // later, after logging has begun. Both flag orders must give the same message.
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.err, "error: --yolo and --manual are mutually exclusive\n") << args[0];
    EXPECT_EQ(run.out, "");
    // Logging has started, the configuration has not been touched.
    EXPECT_TRUE(has_log_file(home)) << args[0];
    EXPECT_FALSE(std::filesystem::exists(home / ".quorvane/config.json")) << args[0];
  }
}

TEST(Entry, UsageErrorsExitTwoWithoutLogging) {
  for (std::vector<std::string> args : {std::vector<std::string>{"exec"}, std::vector<std::string>{"exec", "-p", "x"},
                                        std::vector<std::string>{"server", "--addr", "localhost:3847"}}) {
    TempDir home;
    auto run = run_in_home(home, args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_FALSE(run.err.empty());
    // Checks the whole directory and not just the logs, since a refused command line must leave
    // nothing in the user's home.
    EXPECT_FALSE(std::filesystem::exists(home / ".quorvane")) << args.back();
  }
  TempDir home;
  auto help = run_in_home(home, {"exec", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("执行单次提示（无头模式）"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing
