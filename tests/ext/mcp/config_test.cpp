// MCP configuration files: the warnings of every rejected entry, the project file's opt-in,
// override and workspace containment, name order and the fingerprint.
#include <gtest/gtest.h>

#include "ext/mcp/config.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::ext::mcp {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

// Checks how `load_mcp_configs` turns the user file and the project file into servers and
// warnings. Each fixture test writes JSON into a temporary home or project, calls `load`, and
// compares the servers, the warnings and their order. The home directory is redirected through an
// environment variable, and a second variable decides whether the project file counts. The last
// test needs no files: it compares fingerprints of settings built in memory.
class McpConfigTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir project;
  // Declared after `home`, whose path it reads; members are initialized in declaration order.
  ScopedEnv home_env{"QUORVANE_TEST_HOME", home.path().string()};
  fs::path user_file() const { return home / ".quorvane/mcp.json"; }
  fs::path project_file() const { return project / ".quorvane/mcp.json"; }
  // Passes true so that the project file is considered; one test below calls the loader directly
  // with false.
  McpConfigLoad load() { return load_mcp_configs(project.path().string(), true); }
};

TEST_F(McpConfigTest, EachRejectedEntryGivesItsWarningAndTheRestLoads) {
  struct Case {
    std::string entry;
    std::string warning;  // with {} for the file path where it appears
  };
  // Two kinds of rejection: a "skip" warning costs one entry, a "parse" warning costs the whole
  // file. A null `type` behaves like a missing one and falls to stdio, whereas null `args` is a
  // parse error. The type is case-sensitive, so `HTTP` is unknown.
  const std::vector<Case> cases = {
      {R"("   ": {"command": "x"})", "skip MCP server with empty name"},
      {R"("s": {"type": "HTTP", "url": "http://x"})", "skip MCP server s: unknown type 'HTTP', expected 'stdio' or 'http'"},
      {R"("s": {"type": "http", "url": ""})", "skip MCP server s: url is required for http transport"},
      {R"("s": {"command": "   "})", "skip MCP server s: command is required for stdio transport"},
      {R"("s": {"type": null})", "skip MCP server s: command is required for stdio transport"},
      {R"("s": {"command": "x", "args": null})", "parse MCP config {}: "},
      {R"("s": {"command": "x", "env": {"A": 1}})", "parse MCP config {}: "},
      {R"("s": {"command": ["x"]})", "parse MCP config {}: "},
      {R"("s": {"command": "x", "command": "y"})", "parse MCP config {}: duplicate field `command`"},
  };
  for (const auto& c : cases) {
    // The good entry `ok` stands beside the bad one and shows whether the rest of the file
    // survived.
    write_file(user_file(), "{\"mcpServers\": {" + c.entry + ", \"ok\": {\"command\": \"run\"}}}");
    auto loaded = load();
    std::string expected = c.warning;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, user_file().string());
    // An assertion that ends the test, because the next line indexes the first warning.
    ASSERT_EQ(loaded.warnings.size(), 1u) << c.entry;
    // Compared as a prefix, since some expected texts stop before the parser's own detail.
    EXPECT_TRUE(loaded.warnings[0].starts_with(expected)) << loaded.warnings[0];
    // A "skip" case leaves `ok`, so one server; a "parse" case leaves none.
    bool whole_file_rejected = c.warning.starts_with("parse");
    EXPECT_EQ(loaded.servers.size(), whole_file_rejected ? 0u : 1u) << c.entry;
  }
  write_file(user_file(), "{\"mcpServers\": null}");
  EXPECT_EQ(load().warnings.size(), 1u);
  // A complete object followed by more text is rejected too, not read up to its end.
  write_file(user_file(), "{} x");
  EXPECT_EQ(load().warnings.size(), 1u);
}

TEST_F(McpConfigTest, NoFilesGiveNothing) {
  auto loaded = load();
  EXPECT_TRUE(loaded.servers.empty());
  EXPECT_TRUE(loaded.warnings.empty());
}

TEST_F(McpConfigTest, ProjectFileNeedsExactlyOneAndOverridesTheUserEntry) {
  write_file(user_file(), R"({"mcpServers": {"same": {"command": "user"}, "u": {"command": "u"}}})");
  write_file(project_file(), R"({"mcpServers": {"same": {"command": "project"}}})");
  const std::string ignored = "project MCP config " + project_file().string() +
                              " ignored; set QUORVANE_ENABLE_PROJECT_MCP=1 to enable";
  // None of these is exactly "1": no value, a word, a leading space and a leading zero. The
  // comparison neither trims nor reads numbers.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("true"),
                                           std::optional<std::string>(" 1"), std::optional<std::string>("01")}) {
    ScopedEnv env("QUORVANE_ENABLE_PROJECT_MCP", value);
    auto loaded = load();
    EXPECT_EQ(loaded.warnings, std::vector<std::string>{ignored});
    // Both user entries remain. "same" sorts before "u", so index 0 is the entry that the project
    // file would override.
    ASSERT_EQ(loaded.servers.size(), 2u);
    EXPECT_EQ(loaded.servers[0].command, "user");
  }
  ScopedEnv env("QUORVANE_ENABLE_PROJECT_MCP", "1");
  auto loaded = load();
  EXPECT_TRUE(loaded.warnings.empty());
  // Still two servers: the files merge by name, so "same" is replaced and "u" stays.
  ASSERT_EQ(loaded.servers.size(), 2u);
  EXPECT_EQ(loaded.servers[0].command, "project");
  // A failing project entry leaves the user entry in place.
  write_file(project_file(), R"({"mcpServers": {"same": {"type": "ws"}}})");
  EXPECT_EQ(load().servers[0].command, "user");
  // The flag clear: the project file is not even looked at.
  EXPECT_TRUE(load_mcp_configs(project.path().string(), false).warnings.empty());
}

TEST_F(McpConfigTest, WorkingDirectoriesResolveAgainstTheFileAndProjectOnesStayInside) {
  ScopedEnv env("QUORVANE_ENABLE_PROJECT_MCP", "1");
  // Relative directories start at the folder of the file, `.quorvane`. From there `..` is the
  // project itself and `../..` its parent, so `../../elsewhere` leaves the workspace while `tools`
  // stays inside.
  const std::string entries =
      R"({"mcpServers": {"in": {"command": "x", "cwd": "tools"}, "out": {"command": "x", "cwd": "../../elsewhere"},
           "abs": {"command": "x", "cwd": "/"}, "blank": {"command": "x", "cwd": "  "}}})";
  write_file(project_file(), entries);
  auto loaded = load();
  ASSERT_EQ(loaded.warnings.size(), 2u);
  // Warnings follow name order, so "abs" comes before "out" although the file lists them the other
  // way round.
  EXPECT_EQ(loaded.warnings[0], "skip MCP server abs: cwd / is outside workspace " + project.path().string());
  // The path is shown as joined, with its `..` parts unresolved.
  EXPECT_EQ(loaded.warnings[1], "skip MCP server out: cwd " + (project / ".quorvane/../../elsewhere").string() +
                                    " is outside workspace " + project.path().string());
  ASSERT_EQ(loaded.servers.size(), 2u);
  EXPECT_EQ(loaded.servers[0].name, "blank");
  // A blank `cwd` counts as none and is not rejected.
  EXPECT_FALSE(loaded.servers[0].cwd.has_value());
  EXPECT_EQ(loaded.servers[1].cwd, project / ".quorvane/tools");

  // Removed so that the same entries now come from the user file alone, where the workspace limit
  // does not apply: the four load without a warning.
  fs::remove(project_file());
  write_file(user_file(), entries);
  loaded = load();
  EXPECT_TRUE(loaded.warnings.empty());
  ASSERT_EQ(loaded.servers.size(), 4u);
  // Name order is abs, blank, in, out, which puts "out" at index 3.
  EXPECT_EQ(loaded.servers[3].name, "out");
  EXPECT_EQ(loaded.servers[3].cwd, home / ".quorvane/../../elsewhere");
}

TEST_F(McpConfigTest, ServersComeInByteOrderAndHttpEntriesDropTheProgram) {
  write_file(user_file(), R"({"other": 1, "mcpServers": {"a": {"command": "x"}, "B": {"type": "http",
      "url": " http://h/mcp ", "command": "dropped", "args": ["y"], "headers": {"X": "1"}}}})");
  auto loaded = load();
  ASSERT_EQ(loaded.servers.size(), 2u);
  // "B" is byte 0x42 and "a" is 0x61, so the capital comes first although the file lists "a"
  // first.
  const McpServerConfig& http = loaded.servers[0];
  EXPECT_EQ(http.name, "B");
  EXPECT_EQ(http.transport, McpTransport::Http);
  // The surrounding spaces are kept as written.
  EXPECT_EQ(http.url, " http://h/mcp ");
  EXPECT_TRUE(http.command.empty());
  EXPECT_TRUE(http.args.empty());
  EXPECT_EQ(http.headers.at("X"), "1");
  EXPECT_EQ(loaded.servers[1].name, "a");
}

TEST(McpFingerprint, EqualSettingsShareOneKeyWhateverTheName) {
  McpServerConfig a{.name = "a", .command = "run", .args = {"x", "y"}, .env = {{"K", "v"}}};
  McpServerConfig b = a;
  b.name = "b";
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  // Joined without boundaries, "x","y" and "xy" would read the same; the key has to keep arguments
  // apart.
  McpServerConfig joined = a;
  joined.args = {"xy"};
  EXPECT_NE(a.fingerprint(), joined.fingerprint());
  McpServerConfig moved = a;
  moved.cwd = "/tmp";
  EXPECT_NE(a.fingerprint(), moved.fingerprint());
  McpServerConfig http{.name = "h", .url = "http://x", .transport = McpTransport::Http};
  // Headers are part of the key, so two entries for one URL with different headers do not share
  // it.
  McpServerConfig http2 = http;
  http2.headers = {{"A", "1"}};
  EXPECT_NE(http.fingerprint(), http2.fingerprint());
}

}  // namespace
}  // namespace quorvane::ext::mcp
