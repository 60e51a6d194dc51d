// Damaged per-session state of the built-in extensions through the built binary: a run of
// `quorvane exec` whose session finds its mode state, todo list or reminder counters
// damaged between two model requests goes on, the damaged file is kept beside the fresh one
// under a name of its own, and a warning names it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/exec_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A shell command that copies `damaged.txt` of the project over `relative` inside the
// session's storage directory, found through the reminder counters written before the
// first model request.
std::string damage_command(const std::string& relative) {
  return "r=$(find \"$QUORVANE_TEST_HOME/.quorvane\" -name .reminder-state.json | head -n 1); "
         "f=\"${r%/extension_data/*}/" +
         relative + "\"; mkdir -p \"${f%/*}\" && cp damaged.txt \"$f\" && echo \"damaged $f\"";
}

// The files beside `file` whose names begin "<name>.damaged-".
std::vector<fs::path> set_aside(const fs::path& file) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec))
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) out.push_back(entry.path());
  return out;
}

TEST(StateFilesEndToEnd, ADamagedStateFileIsSetAsideAndTheTurnGoesOn) {
  struct Case {
    std::string relative;
    std::string damaged;
  };
  const std::vector<Case> cases = {
      {"extension_data/quorvane-mode/mode/mode-state.json", R"({"current_mode":"pl)"},
      {"extension_data/quorvane-todo-tool/todos/progress.json", R"({"schemaVersion":2,"items":[],"updatedAt":"t"})"},
      {"extension_data/quorvane-todo-tool/todos/.reminder-state.json", R"({"assistantCyclesSinceTodoWrite":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    ExecFixture fx;
    fx.configure("openai_chat");
    write_file(fx.project / "damaged.txt", c.damaged);
    fx.enqueue({.tool_calls = {{"c_damage", "shell", json{{"command", damage_command(c.relative)}}.dump()}}});
    fx.enqueue({.text = "carried on"});
    auto options = fx.options({"exec", "--prompt", "go"});
    for (auto& [name, value] : options.env)
      if (name == "QUORVANE_LOG") value = "warn";
    auto run = run_quorvane(options);
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_NE(run.out.find("carried on"), std::string::npos) << run.out;
    const json damage = completed_result(fx.stored_events(), "c_damage");
    const std::string content = damage.value("content", "");
    auto at = content.find("damaged /");
    ASSERT_NE(at, std::string::npos) << damage.dump();
    fs::path file = content.substr(at + 8, content.find('\n', at) - at - 8);
    // The model was asked a second time, and the damaged bytes are still there beside the file.
    EXPECT_EQ(fx.model.requests().size(), 2u);
    auto copies = set_aside(file);
    ASSERT_EQ(copies.size(), 1u) << file;
    EXPECT_EQ(read_file(copies[0]), c.damaged);
    // The warning names the file that was set aside.
    EXPECT_NE(run.err.find(file.string()), std::string::npos) << run.err.substr(0, 3000);
    EXPECT_NE(run.err.find(copies[0].filename().string()), std::string::npos) << run.err.substr(0, 3000);
    // Whatever was written afresh is private like every other session file.
    if (fs::exists(file)) {
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
