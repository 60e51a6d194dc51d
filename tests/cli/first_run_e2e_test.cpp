// A first `exec` in a fresh home: without the key the built-in profile needs, the run stops
// with the configuration's own error, naming the variable and the file to fix, instead of
// sending a request to the placeholder model. A configuration that resolves from the
// last-known-good snapshot still runs.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/exec_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(FirstRunEndToEnd, ExecWithoutTheKeyNamesTheVariableAndTheConfigurationFile) {
  ::unsetenv("DEEPSEEK_API_KEY");
  TempDir home;
  ProgramOptions options;
  options.args = {"exec", "--prompt", "hi"};
  options.env = {{"QUORVANE_TEST_HOME", home.path().string()}, {"QUORVANE_LOG", "off"}};
  options.cwd = home.path();
  auto run = run_quorvane(options);
  const fs::path config = home / ".quorvane/config.json";
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Missing environment variable: DEEPSEEK_API_KEY"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(config.string()), std::string::npos) << run.err;
  // No request went out to the placeholder model, which has no address.
  EXPECT_EQ(run.err.find("send request failed"), std::string::npos) << run.err;
  // The first start still wrote the defaults for the user to edit.
  EXPECT_TRUE(fs::exists(config));
}

TEST(FirstRunEndToEnd, ExecRunsOnTheLastKnownGoodConfigurationWhenTheFileNoLongerResolves) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.enqueue({.text = "first"});
  auto good = fx.run({"exec", "--prompt", "hi"});
  ASSERT_EQ(good.status, 0) << good.err;
  ASSERT_TRUE(fs::exists(fx.home / ".quorvane/.last-known-good.json"));

  // The selected model goes away: the snapshot of the good start answers.
  auto config = nlohmann::json::parse(read_file(fx.home / ".quorvane/config.json"));
  config["activeModel"] = "no-such-model";
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
  fx.enqueue({.text = "from the snapshot"});
  auto fallback = fx.run({"exec", "--prompt", "hi"});
  EXPECT_EQ(fallback.status, 0) << fallback.err;
  EXPECT_EQ(fallback.out, "from the snapshot\n");
}

}  // namespace
}  // namespace quorvane::testing
