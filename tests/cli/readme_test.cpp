// The README against the built program, so that what it tells a user cannot go stale: every
// flag it names is listed by the help of the command it goes with; every model profile it
// shows answers through the scripted model server in its own wire format; every other
// configuration example loads and resolves, and the program's own readers take its
// mcp.json, skill, agent and extension examples; the editor entry starts an ACP agent.
// The examples are the README's fenced blocks, found by their tag (```json config.json).
// The first-run steps themselves run in scripts/first-run.sh.
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/exec_fixture.hpp"
#include "cli/server_fixture.hpp"
#include "core/config/config.hpp"
#include "core/config/resolve.hpp"
#include "ext/agent_tools/agent_tools.hpp"
#include "ext/channels/internal.hpp"
#include "ext/mcp/config.hpp"
#include "ext/skill/skill.hpp"
#include "ext/web_tools/internal.hpp"
#include "extensions/s5r/loader.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One fenced block: "```json config.json" has the language "json" and the tag "config.json".
struct Block {
  std::string language;
  std::string tag;
  std::string text;
};

std::string readme() {
  std::string text = read_file(fs::path(data_dir()) / ".." / ".." / "README.md");
  EXPECT_FALSE(text.empty()) << "README.md not found beside " << data_dir();
  return text;
}

std::vector<Block> blocks(const std::string& text) {
  std::vector<Block> out;
  std::istringstream in(text);
  std::string line;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    auto fence = line.find("```");
    if (fence != std::string::npos && line.find_first_not_of(' ') == fence) {
      if (open) {
        open = nullptr;
        continue;
      }
      std::istringstream info(line.substr(fence + 3));
      Block block;
      info >> block.language >> block.tag;
      out.push_back(std::move(block));
      open = &out.back();
      continue;
    }
    if (open) open->text += line + "\n";
  }
  return out;
}

std::vector<Block> tagged(const std::string& tag) {
  std::vector<Block> out;
  for (auto& block : blocks(readme()))
    if (block.tag == tag) out.push_back(std::move(block));
  return out;
}

// The user's part of the README: everything before the details of command judging, where
// the flags of other programs (git, find, tar) are named.
std::string user_part() {
  std::string text = readme();
  return text.substr(0, text.find("How an allow rule judges a command"));
}

// The wire format a profile speaks.
std::string wire_format(const json& profile) {
  const std::string kind = profile.value("providerKind", "");
  if (kind == "anthropic") return "anthropic";
  if (kind == "google_genai" || kind == "gemini") return "google";
  return profile.value("apiMode", "") == "responses" ? "openai_responses" : "openai_chat";
}

// `url` with its scheme and host replaced by `base` ("http://127.0.0.1:PORT"); the path stays.
std::string rebased(const std::string& url, const std::string& base) {
  auto scheme = url.find("://");
  auto path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return base + (path == std::string::npos ? "" : url.substr(path));
}

// The environment of a run: keys in every variable the examples name, the temporary home
// as the home of key commands too.
ProgramOptions run_options(const ExecFixture& fx, std::vector<std::string> args) {
  ProgramOptions options = fx.options(std::move(args));
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY", "GEMINI_API_KEY",
                           "GOOGLE_API_KEY", "BRAVE_API_KEY", "TELEGRAM_BOT_TOKEN"}) {
    options.env.emplace_back(name, "readme-test-key");
  }
  options.env.emplace_back("HOME", fx.home.path().string());
  // The channel's Bot API calls go to a loopback port nobody listens on.
  options.env.emplace_back("QUORVANE_TEST_TELEGRAM_API_BASE", "http://127.0.0.1:9");
  options.env.emplace_back("QUORVANE_LOG", "warn");
  return options;
}

TEST(Readme, EveryFlagItNamesIsInTheHelpOfItsCommand) {
  const std::vector<std::string> commands = {"tui", "exec", "server", "acp", "version"};
  std::map<std::string, std::string> help;
  std::string all_help;
  for (const auto& command : commands) {
    ProgramOptions options;
    options.args = {command, "--help"};
    auto run = run_quorvane(options);
    ASSERT_EQ(run.status, 0) << command << ": " << run.err;
    help[command] = run.out;
    all_help += run.out;
  }
  ProgramOptions top;
  top.args = {"--help"};
  auto run = run_quorvane(top);
  ASSERT_EQ(run.status, 0) << run.err;
  all_help += run.out;
  for (const auto& command : commands)
    EXPECT_NE(run.out.find(command), std::string::npos) << "the top-level help does not list " << command;

  const std::regex flag(R"(--[a-z][a-z-]*)");
  const std::regex invocation(R"(quorvane (tui|exec|server|acp|version)\b)");
  std::set<std::string> named;
  std::vector<std::string> missing;
  std::istringstream in(user_part());
  std::string line;
  while (std::getline(in, line)) {
    std::smatch command;
    const bool names_command = std::regex_search(line, command, invocation);
    for (std::sregex_iterator it(line.begin(), line.end(), flag), end; it != end; ++it) {
      const std::string name = it->str();
      named.insert(name);
      const std::string& where = names_command ? help[command[1].str()] : all_help;
      // A flag is listed as a word of its own, not as the start of a longer one.
      if (!std::regex_search(where, std::regex(name + R"((?![a-z-]))"))) {
        missing.push_back(name + " (" + (names_command ? "quorvane " + command[1].str() : "any command") + "): " + line);
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string text;
    for (const auto& m : missing) text += m + "\n";
    return text;
  }();
  // The scan reads what the README says: the options of the four front ends are there.
  for (const char* name : {"--prompt", "--jsonl", "--timeout", "--addr", "--yolo", "--manual"})
    EXPECT_TRUE(named.contains(name)) << name << " is not named in the README";
}

// The words of a command line as a shell splits it: plain words and double-quoted ones; a
// "#" that starts a word begins a comment.
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    while (i < line.size() && line[i] != ' ') {
      if (line[i] == '"') {
        auto close = line.find('"', i + 1);
        word += line.substr(i + 1, close - i - 1);
        i = close == std::string::npos ? line.size() : close + 1;
      } else {
        word += line[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

TEST(Readme, EveryExecCommandItShowsRuns) {
  std::size_t commands = 0;
  for (const auto& block : blocks(readme())) {
    if (block.language != "sh") continue;
    std::istringstream in(block.text);
    std::string line;
    while (std::getline(in, line)) {
      auto words = shell_words(line);
      if (words.size() < 2 || words[0] != "quorvane" || words[1] != "exec") continue;
      ++commands;
      SCOPED_TRACE(line);
      ExecFixture fx;
      fx.configure("openai_chat");
      fx.enqueue({.text = "answered"});
      auto run = fx.run(std::vector<std::string>(words.begin() + 1, words.end()));
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("answered"), std::string::npos) << run.out;
    }
  }
  EXPECT_GT(commands, 0u);
}

TEST(Readme, EveryModelProfileAnswersInItsWireFormat) {
  std::set<std::string> formats;
  for (const auto& block : tagged("config.json")) {
    json config = json::parse(block.text);
    if (!config.contains("profiles")) continue;
    SCOPED_TRACE(config.value("activeProfile", "") + " / " + config.value("activeModel", ""));
    ExecFixture fx;
    std::string format;
    std::string path;
    for (auto& profile : config["profiles"]) {
      if (profile.value("name", "") == config.value("activeProfile", "")) {
        format = wire_format(profile);
        path = rebased(profile.value("baseUrl", ""), "");
      }
      profile["baseUrl"] = rebased(profile.value("baseUrl", ""), fx.model.base_url());
    }
    ASSERT_FALSE(format.empty()) << "the active profile is not among the profiles";
    formats.insert(format);
    write_file(fx.home / ".quorvane/config.json", config.dump(2));
    write_file(fx.home / ".config/openai.key", "readme-test-key\n");
    fx.format = format;
    fx.enqueue({.text = "Hello from " + format});

    auto run = run_quorvane(run_options(fx, {"exec", "--prompt", "hi"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Hello from " + format + "\n") << run.err;
    ASSERT_EQ(fx.model.request_count(), 1u) << run.err;
    auto request = fx.model.requests()[0];
    EXPECT_TRUE(request.path().starts_with(path + "/")) << request.path() << " is not below " << path;
    const std::string model = config.value("activeModel", "");
    EXPECT_TRUE(request.body.find(model) != std::string::npos || request.path().find(model) != std::string::npos)
        << model << " is not in the request";
    // The key reached the endpoint in the provider's header or parameter.
    bool keyed = request.target.find("readme-test-key") != std::string::npos;
    for (const auto& [name, value] : request.headers) keyed = keyed || value.find("readme-test-key") != std::string::npos;
    EXPECT_TRUE(keyed) << "the key did not reach the endpoint";
  }
  // A profile for each wire format the providers speak.
  EXPECT_EQ(formats, std::set<std::string>(kWireFormats.begin(), kWireFormats.end()));
}

TEST(Readme, EveryOtherConfigurationExampleLoadsAndTheProgramRunsWithIt) {
  std::size_t examples = 0;
  for (const auto& block : tagged("config.json")) {
    json example = json::parse(block.text);
    if (example.contains("profiles")) continue;
    ++examples;
    SCOPED_TRACE(block.text);
    ASSERT_TRUE(core::config::Config::from_json(block.text)) << core::config::Config::from_json(block.text).error().to_string();

    // Each extension's settings are read by the extension's own reader.
    if (example.contains("extensions")) {
      for (const auto& [id, settings] : example["extensions"].items()) {
        if (id == "quorvane-channels") {
          auto channels = ext::channels::load_channels_config(settings);
          ASSERT_TRUE(channels) << channels.error().to_string();
          EXPECT_TRUE(channels->telegram.enabled);
          EXPECT_FALSE(channels->telegram.allowed_chat_ids.empty());
        } else if (id == "quorvane-web-tools") {
          // The reader gives the defaults for settings it cannot read.
          EXPECT_NE(ext::web_tools::parse_web_tools_config(settings), ext::web_tools::WebToolsConfig{});
        } else {
          ADD_FAILURE() << "no reader checks the settings of " << id;
        }
      }
    }

    // Laid over a working model profile, the program starts with it and answers.
    ExecFixture fx;
    fx.configure("openai_chat");
    json config = json::parse(read_file(fx.home / ".quorvane/config.json"));
    core::config::merge_json_value(config, example);
    write_file(fx.home / ".quorvane/config.json", config.dump(2));
    fx.enqueue({.text = "configured"});
    auto run = run_quorvane(run_options(fx, {"exec", "--prompt", "hi"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "configured\n") << run.err;
    EXPECT_EQ(run.err.find("Config resolution failed"), std::string::npos) << run.err;
  }
  EXPECT_GT(examples, 0u);
}

// The permission example in manual mode does what the README says of it: the deny rules
// refuse `rm -rf` anywhere in a command and anything under secrets/, the allow rules let
// `cargo test` and writes under docs/ run unasked, and a command line that is more than the
// allowed one asks (answered no here).
TEST(Readme, ThePermissionExampleRefusesAllowsAndAsksAsDescribed) {
  json permissions;
  for (const auto& block : tagged("config.json")) {
    json example = json::parse(block.text);
    if (example.contains("permissions")) permissions = example["permissions"];
  }
  ASSERT_FALSE(permissions.is_null()) << "the README has no permission example";
  ServerFixture fx;
  fx.configure("openai_chat");
  json config = json::parse(read_file(fx.home / ".quorvane/config.json"));
  config["runtime"]["approvalMode"] = "manual";
  config["permissions"] = permissions;
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
  write_file(fx.project / "secrets/token.txt", "secret\n");
  fs::create_directories(fx.project / "docs");

  struct Call {
    std::string id;
    std::string tool;
    json args;
    std::string outcome;  // "denied", "asks" or "runs"
  };
  const std::vector<Call> calls = {
      {"rm", "shell", {{"command", "rm -rf build"}}, "denied"},
      {"secret", "read", {{"path", "secrets/token.txt"}}, "denied"},
      {"tests", "shell", {{"command", "cargo test -p core"}}, "runs"},
      {"docs", "write", {{"path", "docs/notes.md"}, {"content", "notes"}}, "runs"},
      {"chain", "shell", {{"command", "cargo test && touch x"}}, "asks"},
  };
  scripted::Turn step;
  for (const auto& c : calls) step.tool_calls.push_back({c.id, c.tool, c.args.dump()});
  fx.enqueue(step);
  fx.enqueue({.text = "done"});
  fx.start();
  auto created = fx.call("POST", "/api/sessions", json{{"workingDir", fx.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string session = created.json().value("sessionId", "");
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + session + "/prompt", R"({"text":"go"})").status, 200u);

  // Every question is answered no; the turn then ends.
  std::set<std::string> asked;
  std::map<std::string, json> results;
  bool completed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!completed && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fx.stored_events()) {
      const auto& payload = e["payload"];
      const std::string type = payload.value("type", "");
      if (type == "turn_completed") completed = true;
      if (type == "tool_call_completed") results[payload.value("call_id", "")] = payload["result"];
      if (type != "tool_approval_requested" || !asked.insert(payload.value("call_id", "")).second) continue;
      json answer = {{"callId", payload.value("call_id", "")}, {"decision", "deny_once"}};
      EXPECT_EQ(fx.call("POST", "/api/sessions/" + session + "/approve", answer.dump()).status, 204u);
    }
    if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(completed) << "the turn did not end";
  for (const auto& c : calls) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(results.contains(c.id));
    const std::string content = results[c.id].value("content", "");
    EXPECT_EQ(asked.contains(c.id), c.outcome == "asks") << content;
    if (c.outcome == "denied") { EXPECT_TRUE(content.starts_with("Denied by user rule")) << content; }
    if (c.outcome == "runs") { EXPECT_FALSE(content.starts_with("Denied") || content.find("denied by user") != std::string::npos) << content; }
  }
  EXPECT_EQ(read_file(fx.project / "docs/notes.md"), "notes") << results["docs"].dump();
  EXPECT_FALSE(fs::exists(fx.project / "x"));
  fx.stop();
}

TEST(Readme, McpSkillAgentAndExtensionExamplesAreReadAsWritten) {
  TempDir dir;
  const fs::path project = dir / "project";
  fs::create_directories(project);

  auto mcp = tagged("mcp.json");
  ASSERT_EQ(mcp.size(), 1u);
  write_file(dir / "mcp.json", mcp[0].text);
  std::map<std::string, ext::mcp::McpServerConfig> servers;
  std::vector<std::string> warnings;
  ext::mcp::parse_mcp_config(dir / "mcp.json", false, project.string(), servers, warnings);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  std::set<ext::mcp::McpTransport> transports;
  for (const auto& [name, server] : servers) transports.insert(server.transport);
  EXPECT_EQ(transports, (std::set{ext::mcp::McpTransport::Stdio, ext::mcp::McpTransport::Http}));

  auto skill = tagged("SKILL.md");
  ASSERT_EQ(skill.size(), 1u);
  write_file(project / ".quorvane/skills/release-notes/SKILL.md", skill[0].text);
  auto skills = ext::skill::discover_skills(project.string(), dir / "home");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "release-notes");
  EXPECT_FALSE(skills[0].description.empty());

  auto agent = tagged("agent.md");
  ASSERT_EQ(agent.size(), 1u);
  auto definition = ext::agent_tools::parse_agent_file("reviewer.md", agent[0].text);
  ASSERT_TRUE(definition) << definition.error();
  EXPECT_EQ(definition->name, "reviewer");
  EXPECT_FALSE(definition->description.empty());
  EXPECT_FALSE(definition->prompt.empty());
}

// The manifest as the README writes it, with a small extension standing in as its program:
// the extension starts and its tool is offered to the model.
TEST(Readme, TheExtensionManifestStartsItsProgram) {
  auto manifest = tagged("extension.json");
  ASSERT_EQ(manifest.size(), 1u);
  const std::string id = json::parse(manifest[0].text).value("id", "");
  ExecFixture fx;
  fx.configure("openai_chat");
  const fs::path dir = fx.home / ".quorvane/extensions" / id;
  write_file(dir / "extension.json", manifest[0].text);
  fs::copy_file(fs::path(data_dir()) / "extensions" / "s5r_test_extension.py", dir / "extension.py");
  fx.enqueue({.text = "done"});
  auto options = run_options(fx, {"exec", "--prompt", "hi"});
  options.env.emplace_back("TEST_EXT_ID", id);
  auto run = run_quorvane(options);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(fx.model.request_count(), 1u) << run.err;
  EXPECT_NE(fx.model.requests()[0].body.find("\"probe\""), std::string::npos) << run.err;
}

TEST(Readme, TheEditorEntryStartsAnAcpAgent) {
  auto entries = tagged("editor-agent");
  ASSERT_EQ(entries.size(), 1u);
  json entry = json::parse(entries[0].text)["agent_servers"]["quorvane"];
  ASSERT_EQ(entry.value("command", ""), "quorvane");
  ExecFixture fx;
  fx.configure("openai_chat");
  ProgramOptions options = fx.options(entry["args"].get<std::vector<std::string>>());
  options.pipe_input = true;
  RunningProgram agent(quorvane_binary(), options);
  ASSERT_TRUE(agent.write_input(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})" "\n"));
  EXPECT_TRUE(agent.wait_for_output(
      [](const std::string& out) { return out.find("\"protocolVersion\"") != std::string::npos; },
      std::chrono::seconds(60)))
      << agent.output_so_far();
  agent.close_input();
  auto ended = agent.wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
}

}  // namespace
}  // namespace quorvane::testing
