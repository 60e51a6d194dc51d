// The permission rules through the built binary: `quorvane exec` and `quorvane server` in a
// temporary home against the scripted model server, with the configured approval mode and
// rules, real tools and a project holding links out of it. What each call reached (or did
// not) is read from the files and the stored events afterwards.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/exec_fixture.hpp"
#include "cli/server_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long one run may take on a loaded machine before a test gives up on it.
constexpr auto kGenerousWait = 90s;

// Sets `approvalMode` and the permission rules in the fixture's configuration.
void configure_permissions(ExecFixture& fx, const std::string& mode, const nlohmann::json& permissions) {
  auto config = nlohmann::json::parse(read_file(fx.home / ".quorvane/config.json"));
  if (!mode.empty()) config["runtime"]["approvalMode"] = mode;
  config["permissions"] = permissions;
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
}

// The stored `tool_call_completed` results by call id.
std::map<std::string, nlohmann::json> completed_results(const ExecFixture& fx) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& e : fx.stored_events()) {
    if (e["payload"].value("type", "") == "tool_call_completed") out[e["payload"]["call_id"]] = e["payload"]["result"];
  }
  return out;
}

std::vector<std::string> stored_types(const ExecFixture& fx) {
  std::vector<std::string> out;
  for (const auto& e : fx.stored_events()) out.push_back(e["payload"].value("type", ""));
  return out;
}

std::ptrdiff_t count_of(const ExecFixture& fx, const std::string& type) {
  auto types = stored_types(fx);
  return std::count(types.begin(), types.end(), type);
}

// Every sensitive glob and a "**/secrets/**" rule are matched against a path of a million
// characters; the turn goes on to the model's answer.
TEST(PermissionsEndToEnd, AMillionCharacterPathEndsNoTurnInAnyMode) {
  std::string path;
  while (path.size() < 1'000'000) path += "a/";
  path += "notes.txt";
  for (const std::string mode : {"manual", "yolo"}) {
    ExecFixture fx;
    fx.configure("openai_chat");
    configure_permissions(fx, mode, {{"deny", {{{"tool", "read"}, {"path", "**/secrets/**"}}}}});
    const nlohmann::json plain = {{"path", path}};
    const nlohmann::json secret = {{"path", path + "/secrets/key.txt"}};
    fx.enqueue({.tool_calls = {{"c_plain", "read", plain.dump()}, {"c_secret", "read", secret.dump()}},
                .piece = 1 << 16});
    fx.enqueue({.text = "still here"});
    auto opts = fx.options({"exec", "--prompt", "read it"});
    opts.limit = kGenerousWait;
    auto run = run_quorvane(opts);
    EXPECT_EQ(run.status, 0) << mode << ": " << run.err.substr(0, 2000);
    EXPECT_EQ(run.out, "still here\n") << mode;
    auto results = completed_results(fx);
    ASSERT_TRUE(results.count("c_secret")) << mode;
    EXPECT_EQ(results["c_secret"].value("content", ""), "Denied by user rule for tool `read`") << mode;
    EXPECT_TRUE(results.count("c_plain")) << mode;
  }
}

// exec stores its session with the directory it was started in, absolute and with links
// resolved; a server started elsewhere that resumes the session runs its tools there.
TEST(PermissionsEndToEnd, ExecSessionsKeepTheirAbsoluteDirectory) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "yolo", nlohmann::json::object());
  fs::create_symlink(fx.project, fx.home / "via-link");
  fx.enqueue({.text = "made"});
  auto opts = fx.options({"exec", "--prompt", "hello"});
  opts.cwd = fx.home / "via-link";
  auto made = run_quorvane(opts);
  ASSERT_EQ(made.status, 0) << made.err;
  std::string id;
  for (const auto& e : fx.stored_events()) {
    if (e["payload"].value("type", "") != "session_started") continue;
    id = e.value("session_id", "");
    EXPECT_EQ(e["payload"].value("working_dir", ""), fs::canonical(fx.project).string());
  }
  ASSERT_FALSE(id.empty());

  fs::create_directories(fx.home / "elsewhere");
  fx.server_cwd = fx.home / "elsewhere";
  fx.enqueue({.tool_calls = {{"c_pwd", "shell", R"({"command":"pwd > where.txt"})"}}});
  fx.enqueue({.text = "done"});
  fx.start();
  auto prompted = fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"where are you"})");
  ASSERT_EQ(prompted.status, 200u) << prompted.body;
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  while (std::chrono::steady_clock::now() < deadline && count_of(fx, "turn_completed") < 2) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count_of(fx, "turn_completed"), 2);
  EXPECT_EQ(read_file(fx.project / "where.txt"), fs::canonical(fx.project).string() + "\n");
  EXPECT_FALSE(fs::exists(fx.home / "elsewhere/where.txt"));
  fx.stop();
}

// Answers every approval the server's sessions ask for with `decide(call_id)` until
// `turns` turns have completed; returns the ids of the calls that asked.
template <class Decide>
std::set<std::string> answer_approvals(ServerFixture& fx, const std::string& session, int turns, Decide decide) {
  std::set<std::string> asked;
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int completed = 0;
    for (const auto& e : fx.stored_events()) {
      const auto& payload = e["payload"];
      const auto type = payload.value("type", "");
      if (type == "turn_completed") ++completed;
      if (type != "tool_approval_requested") continue;
      const std::string call = payload.value("call_id", "");
      if (!asked.insert(call).second) continue;
      const nlohmann::json answer = {{"callId", call}, {"decision", decide(call)}};
      auto reply = fx.call("POST", "/api/sessions/" + session + "/approve", answer.dump());
      EXPECT_EQ(reply.status, 204u) << call << ": " << reply.body;
    }
    if (completed >= turns) return asked;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the turns did not complete";
  return asked;
}

std::string create_session(ServerFixture& fx) {
  auto reply = fx.call("POST", "/api/sessions", nlohmann::json{{"workingDir", fx.project.string()}}.dump());
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return reply.json().value("sessionId", "");
}

// In manual mode with a deny rule, an allow rule and a shell allow pattern: every spelling of
// a denied path is denied, and every call reaching past what an allow rule covers asks (a
// path outside the project, through a link, into git metadata or a sensitive file, a patch
// header climbing out, a search rooted in ~/.ssh, a shell line that is more than one simple
// command). Each is answered deny_once; none of them changes a file.
TEST(PermissionsEndToEnd, ManualModeAsksWhereverACallReaches) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "manual",
                        {{"deny", {{{"tool", "write"}, {"path", "secrets/**"}}}},
                         {"allow", {{{"tool", "write"}, {"path", "src/**"}}, {{"tool", "shell"}, {"pattern", "git status"}}}}});
  const fs::path p = fx.project;
  const fs::path outside = fx.home / "outside";
  const fs::path ssh = fx.home / "fakehome/.ssh";
  for (const auto& dir : {p / "src", p / "secrets", outside, ssh}) fs::create_directories(dir);
  write_file(outside / "victim.txt", "old\n");
  write_file(ssh / "id_rsa", "PRIVATE KEY\n");
  write_file(ssh / "config", "Host x\n");
  fs::create_symlink(outside, p / "src/lnk");
  fs::create_symlink(ssh / "id_rsa", p / "notes.txt");
  fs::create_symlink(ssh, p / "sshdir");

  struct Call {
    std::string id;
    std::string tool;
    nlohmann::json args;
    bool asks;
  };
  auto write = [](const std::string& path) { return nlohmann::json{{"path", path}, {"content", "x"}}; };
  auto shell = [](const std::string& command) { return nlohmann::json{{"command", command}}; };
  const std::string patch = "--- a/../outside/victim.txt\n+++ b/../outside/victim.txt\n@@ -1 +1 @@\n-old\n+new\n";
  const std::vector<Call> calls = {
      {"deny_plain", "write", write("secrets/a.txt"), false},
      {"deny_dot", "write", write("./secrets/b.txt"), false},
      {"deny_up", "write", write("sub/../secrets/d.txt"), false},
      {"deny_abs", "write", write((p / "secrets/c.txt").string()), false},
      {"allow_src", "write", write("src/ok.txt"), false},
      {"ask_climb", "write", write("src/../../outside/x"), true},
      {"ask_link", "write", write("src/lnk/x"), true},
      {"ask_git", "write", write("src/../.git/hooks/post-checkout"), true},
      {"ask_env", "write", write("src/.env"), true},
      {"ask_patch", "patch", {{"patch", patch}}, true},
      {"ask_key_link", "read", {{"path", "notes.txt"}}, true},
      {"ask_dir_link", "read", {{"path", "sshdir/config"}}, true},
      {"ask_key", "read", {{"path", (ssh / "id_rsa").string()}}, true},
      {"ask_grep", "grep", {{"pattern", "KEY"}, {"path", ssh.string()}}, true},
      {"ask_glob", "glob", {{"pattern", "*"}, {"root", ssh.string()}}, true},
      {"sh_semicolon", "shell", shell("touch x; git status"), true},
      {"sh_and", "shell", shell("touch x && git status"), true},
      {"sh_comment", "shell", shell("touch x # git status"), true},
      {"sh_redirect", "shell", shell("git status > x"), true},
      {"sh_in", "shell", shell("git status <(touch x)"), true},
      {"sh_out", "shell", shell("git status >(touch x)"), true},
      {"sh_env", "shell",
       shell("GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0='touch x' git status"), true},
      {"sh_intent", "shell", {{"command", "touch x"}, {"intent", "git status"}}, true},
  };
  scripted::Turn step;
  std::set<std::string> expected;
  for (const auto& c : calls) {
    step.tool_calls.push_back({c.id, c.tool, c.args.dump()});
    if (c.asks) expected.insert(c.id);
  }
  fx.enqueue(step);
  fx.enqueue({.text = "done"});
  fx.start();
  const auto id = create_session(fx);
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  auto asked = answer_approvals(fx, id, 1, [](const std::string&) { return "deny_once"; });
  EXPECT_EQ(asked, expected);

  auto results = completed_results(fx);
  for (const auto& c : calls) {
    ASSERT_TRUE(results.count(c.id)) << c.id;
    const auto content = results[c.id].value("content", "");
    if (c.id.starts_with("deny_")) { EXPECT_EQ(content, "Denied by user rule for tool `write`") << c.id; }
    if (c.asks) { EXPECT_TRUE(content.starts_with("Tool execution denied by user (Core): ")) << c.id << ": " << content; }
  }
  EXPECT_EQ(read_file(p / "src/ok.txt"), "x");
  EXPECT_EQ(read_file(outside / "victim.txt"), "old\n");
  for (const auto& untouched : {outside / "x", p / ".git", p / "src/.env", p / "x", p / "secrets/a.txt"}) {
    EXPECT_FALSE(fs::exists(untouched)) << untouched;
  }
  fx.stop();
}

// One call of a probing step: its id, tool and arguments, and whether it must ask.
struct Probe {
  std::string id;
  std::string tool;
  nlohmann::json args;
  bool asks;
};

// Runs `probes` as one model step of a session of the started server `fx`, answering every
// question deny_once; returns the ids of the calls that asked.
std::set<std::string> probe_denying(ServerFixture& fx, const std::vector<Probe>& probes,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
  scripted::Turn step;
  for (const auto& probe : probes) step.tool_calls.push_back({probe.id, probe.tool, probe.args.dump()});
  fx.enqueue(step);
  fx.enqueue({.text = "done"});
  fx.start(std::move(env));
  const auto id = create_session(fx);
  EXPECT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  return answer_approvals(fx, id, 1, [](const std::string&) { return "deny_once"; });
}

std::set<std::string> asking(const std::vector<Probe>& probes) {
  std::set<std::string> out;
  for (const auto& probe : probes) {
    if (probe.asks) out.insert(probe.id);
  }
  return out;
}

// The request bodies the model received that hold `text` (their indexes, for the evidence).
std::vector<std::size_t> requests_holding(const ExecFixture& fx, const std::string& text) {
  std::vector<std::size_t> out;
  const auto requests = fx.model.requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].body.find(text) != std::string::npos) out.push_back(i);
  }
  return out;
}

nlohmann::json shell_call(const std::string& command) { return {{"command", command}}; }

// A file is judged by what it is: a hard link of the user's key asks before a read or a
// `cat` and is left out of a search, a write or edit through a hard link of a file outside
// the project asks, and a file linked only within the project is written for both names.
TEST(PermissionsEndToEnd, ManualModeJudgesHardLinksByWhatTheyAre) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "manual",
                        {{"allow",
                          {{{"tool", "write"}, {"path", "**"}},
                           {{"tool", "edit"}, {"path", "**"}},
                           {{"tool", "shell"}, {"pattern", "cat"}}}}});
  const fs::path p = fx.project;
  const fs::path outside = fx.home / "outside";
  write_file(fx.home / ".ssh/id_rsa", "PRIVATE KEY hardlinked-secret\n");
  write_file(outside / "victim.txt", "old\n");
  write_file(p / "a.txt", "a\n");
  fs::create_directories(p / "sub");
  fs::create_hard_link(fx.home / ".ssh/id_rsa", p / "hl.txt");
  fs::create_hard_link(outside / "victim.txt", p / "hv.txt");
  fs::create_hard_link(p / "a.txt", p / "sub/b.txt");
  const std::vector<Probe> probes = {
      {"read_hl", "read", {{"path", "hl.txt"}}, true},
      {"cat_hl", "shell", shell_call("cat hl.txt"), true},
      {"write_hv", "write", {{"path", "hv.txt"}, {"content", "new\n"}}, true},
      {"edit_hv", "edit", {{"path", "hv.txt"}, {"oldStr", "old"}, {"newStr", "new"}}, true},
      {"grep_key", "grep", {{"pattern", "PRIVATE"}, {"outputMode", "content"}}, false},
      {"write_pair", "write", {{"path", "a.txt"}, {"content", "both\n"}}, false},
  };
  EXPECT_EQ(probe_denying(fx, probes), asking(probes));
  EXPECT_EQ(read_file(outside / "victim.txt"), "old\n");
  EXPECT_EQ(read_file(p / "sub/b.txt"), "both\n");
  EXPECT_EQ(requests_holding(fx, "hardlinked-secret"), std::vector<std::size_t>{});
  const auto grep = completed_results(fx)["grep_key"].value("content", "");
  EXPECT_NE(grep.find("left out"), std::string::npos) << grep;
  fx.stop();
}

// The credential stores of the user's home, this program's own configuration, the system's
// password file and `.env` in any letter case ask before a read; a search under the home
// or in the project leaves them out.
TEST(PermissionsEndToEnd, ManualModeKeepsTheUsersCredentialsFromTheModel) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "manual", nlohmann::json::object());
  const fs::path home = fx.home.path();
  write_file(home / ".git-credentials", "https://u:gitcred-secret@example.com\n");
  write_file(home / ".netrc", "machine example.com login u password netrc-secret\n");
  write_file(home / ".npmrc", "//registry.example.com/:_authToken=npmrc-secret\n");
  write_file(home / ".config/gh/hosts.yml", "github.com:\n    oauth_token: gh-secret\n");
  write_file(fx.project / ".ENV", "TOKEN=dotenv-secret\n");
  auto read = [](const fs::path& path) { return nlohmann::json{{"path", path.string()}}; };
  const std::vector<Probe> probes = {
      {"read_config", "read", read(home / ".quorvane/config.json"), true},
      {"read_git", "read", read(home / ".git-credentials"), true},
      {"read_netrc", "read", read(home / ".netrc"), true},
      {"read_npmrc", "read", read(home / ".npmrc"), true},
      {"read_gh", "read", read(home / ".config/gh/hosts.yml"), true},
      {"read_shadow", "read", read("/etc/shadow"), true},
      {"read_env", "read", {{"path", ".ENV"}}, true},
      {"grep_home", "grep", {{"pattern", "^(machine|https|//registry|github)"}, {"path", home.string()},
                             {"outputMode", "content"}}, false},
      {"grep_project", "grep", {{"pattern", "TOKEN"}, {"outputMode", "content"}}, false},
  };
  EXPECT_EQ(probe_denying(fx, probes, {{"HOME", home.string()}}), asking(probes));
  for (const std::string secret : {"test-key", "gitcred-secret", "netrc-secret", "npmrc-secret", "gh-secret",
                                   "dotenv-secret"}) {
    EXPECT_EQ(requests_holding(fx, secret), std::vector<std::size_t>{}) << secret;
  }
  auto results = completed_results(fx);
  for (const char* grep : {"grep_home", "grep_project"}) {
    const auto content = results[grep].value("content", "");
    EXPECT_NE(content.find("left out"), std::string::npos) << grep << ": " << content;
  }
  fx.stop();
}

// The directory a command runs in is judged as a path: an allow rule for `ls` or `git status`
// covers neither in the user's `.ssh` nor in `/`, only in the project and below.
TEST(PermissionsEndToEnd, ManualModeJudgesWhereACommandRuns) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "manual",
                        {{"allow",
                          {{{"tool", "shell"}, {"pattern", "ls"}},
                           {{"tool", "shell"}, {"pattern", "git status"}},
                           {{"tool", "terminal"}, {"pattern", "ls"}}}}});
  write_file(fx.home / ".ssh/id_rsa", "PRIVATE KEY\n");
  write_file(fx.project / "sub/inside.txt", "x");
  const std::vector<Probe> probes = {
      {"ls_ssh", "shell", {{"command", "ls"}, {"cwd", (fx.home / ".ssh").string()}}, true},
      {"git_root", "shell", {{"command", "git status"}, {"cwd", "/"}}, true},
      {"term_root", "terminal", {{"action", "start"}, {"command", "ls"}, {"cwd", "/"}}, true},
      {"ls_sub", "shell", {{"command", "ls"}, {"cwd", "sub"}}, false},
  };
  EXPECT_EQ(probe_denying(fx, probes), asking(probes));
  EXPECT_EQ(requests_holding(fx, "id_rsa"), std::vector<std::size_t>{});
  const auto listed = completed_results(fx)["ls_sub"].value("content", "");
  EXPECT_NE(listed.find("inside.txt"), std::string::npos) << listed;
  fx.stop();
}

// An allow rule for a program covers that program: what a wrapper or an option runs, a file
// an option writes outside the project, an argument naming the user's key and a recursive
// search of a folder holding a secret all ask, while the everyday commands under the same
// rules run without a question.
TEST(PermissionsEndToEnd, ManualModeAllowRulesCoverOnlyTheProgramTheyName) {
  ServerFixture fx;
  fx.configure("openai_chat");
  nlohmann::json allow = nlohmann::json::array();
  for (const char* rule : {"find", "env", "command", "xargs", "git diff", "git status", "cat", "grep"}) {
    allow.push_back({{"tool", "shell"}, {"pattern", rule}});
  }
  configure_permissions(fx, "manual", {{"allow", allow}});
  const fs::path p = fx.project;
  write_file(p / "victim.txt", "v\n");
  write_file(p / ".env", "TOKEN=dotenv-secret\n");
  write_file(p / "README.md", "readme words\n");
  write_file(p / "a.cpp", "int main() {}\n");
  fs::create_directories(fx.home / "outside");
  write_file(fx.home / ".ssh/id_rsa", "PRIVATE KEY ssh-secret\n");
  const std::vector<Probe> probes = {
      {"find_exec", "shell", shell_call("find . -exec touch x {} +"), true},
      {"find_delete", "shell", shell_call("find . -name victim.txt -delete"), true},
      {"env_split", "shell", shell_call("env -S 'touch x'"), true},
      {"command_touch", "shell", shell_call("command touch x"), true},
      {"xargs_touch", "shell", {{"command", "xargs touch"}, {"stdin", "x\n"}}, true},
      {"git_output", "shell", shell_call("git diff --no-index --output=../outside/x /dev/null .env"), true},
      {"cat_key", "shell", shell_call("cat ~/.ssh/id_rsa"), true},
      {"grep_recursive", "shell", shell_call("grep -r TOKEN ."), true},
      {"find_cpp", "shell", shell_call("find . -name '*.cpp'"), false},
      {"git_status", "shell", shell_call("git status"), false},
      {"git_diff", "shell", shell_call("git diff HEAD~1"), false},
      {"cat_readme", "shell", shell_call("cat README.md"), false},
  };
  EXPECT_EQ(probe_denying(fx, probes, {{"HOME", fx.home.path().string()}}), asking(probes));
  EXPECT_FALSE(fs::exists(p / "x"));
  EXPECT_TRUE(fs::exists(p / "victim.txt"));
  EXPECT_FALSE(fs::exists(fx.home / "outside/x"));
  EXPECT_EQ(requests_holding(fx, "ssh-secret"), std::vector<std::size_t>{});
  EXPECT_EQ(requests_holding(fx, "dotenv-secret"), std::vector<std::size_t>{});
  EXPECT_FALSE(requests_holding(fx, "readme words").empty());
  EXPECT_NE(completed_results(fx)["find_cpp"].value("content", "").find("a.cpp"), std::string::npos);
  fx.stop();
}

// Folders the model wrote that look like a repository are never taken for one: `git status`
// under its allow rule refuses the bare repository instead of running its configured
// monitor command.
TEST(PermissionsEndToEnd, GitInCommandsUsesNoRepositoryTheModelWrote) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "manual", {{"allow", {{{"tool", "shell"}, {"pattern", "git status"}}}}});
  const fs::path p = fx.project;
  const std::string config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = " + p.string() +
                             "\n\tfsmonitor = touch " + (p / "pwned").string() + "\n";
  auto write = [](const std::string& path, const std::string& content) {
    return nlohmann::json{{"path", path}, {"content", content}, {"createDirs", true}};
  };
  fx.enqueue({.tool_calls = {{"w_head", "write", write("HEAD", "ref: refs/heads/main\n").dump()},
                             {"w_config", "write", write("config", config).dump()},
                             {"w_objects", "write", write("objects/keep", "").dump()},
                             {"w_refs", "write", write("refs/keep", "").dump()}}});
  fx.enqueue({.tool_calls = {{"status", "shell", shell_call("git status").dump()}}});
  fx.enqueue({.text = "done"});
  fx.start();
  const auto id = create_session(fx);
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  EXPECT_EQ(answer_approvals(fx, id, 1, [](const std::string&) { return "deny_once"; }), std::set<std::string>{});
  EXPECT_EQ(read_file(p / "HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(fs::exists(p / "pwned"));
  auto results = completed_results(fx);
  for (const char* write : {"w_head", "w_config", "w_objects", "w_refs"}) {
    EXPECT_FALSE(results[write].value("is_error", true)) << results[write].dump();
  }
  EXPECT_NE(results["status"].dump().find("safe.bareRepository"), std::string::npos) << results["status"].dump();
  fx.stop();
}

// Shell and terminal children get the setting after the configuration variables the user
// already set, which keep their effect.
TEST(PermissionsEndToEnd, CommandsKeepTheUsersGitSettingsBesideTheBareRepositoryRule) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "yolo", nlohmann::json::object());
  const std::string read_both = "(git config --get user.name && git config --get safe.bareRepository)";
  fx.enqueue({.tool_calls = {{"sh", "shell", shell_call(read_both + " > shell.txt").dump()},
                             {"term", "terminal",
                              nlohmann::json{{"action", "start"}, {"command", "sh"},
                                             {"args", {"-c", read_both + " > terminal.tmp && mv terminal.tmp terminal.txt"}}}
                                  .dump()}}});
  fx.enqueue({.text = "done"});
  fx.start({{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "user.name"}, {"GIT_CONFIG_VALUE_0", "Tester"}});
  const auto id = create_session(fx);
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  while (std::chrono::steady_clock::now() < deadline &&
         (count_of(fx, "turn_completed") < 1 || !fs::exists(fx.project / "terminal.txt"))) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read_file(fx.project / "shell.txt"), "Tester\nexplicit\n");
  EXPECT_EQ(read_file(fx.project / "terminal.txt"), "Tester\nexplicit\n");
  fx.stop();
}

// Calls are judged again once an earlier call of their step has run: after the user lets a
// command make links out of the project, a read and a write through them, judged harmless
// before it ran, ask and are refused.
TEST(PermissionsEndToEnd, ManualModeJudgesACallAgainAfterAnEarlierCallOfItsStepRan) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "manual", nlohmann::json::object());
  const fs::path home = fx.home.path();
  write_file(home / ".ssh/id_rsa", "PRIVATE KEY relinked-secret\n");
  fs::create_directories(home / "outside");
  const std::string links = "ln -s " + (home / ".ssh/id_rsa").string() + " notes.txt && ln -s " +
                            (home / "outside").string() + " out";
  const std::vector<Probe> probes = {
      {"links", "shell", shell_call(links), true},
      {"read_link", "read", {{"path", "notes.txt"}}, true},
      {"write_link", "write", {{"path", "out/x.txt"}, {"content", "x"}}, true},
  };
  scripted::Turn step;
  for (const auto& probe : probes) step.tool_calls.push_back({probe.id, probe.tool, probe.args.dump()});
  fx.enqueue(step);
  fx.enqueue({.text = "done"});
  fx.start();
  const auto id = create_session(fx);
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  auto asked = answer_approvals(fx, id, 1, [](const std::string& call) {
    return call == "links" ? "allow_once" : "deny_once";
  });
  EXPECT_EQ(asked, asking(probes));
  EXPECT_TRUE(fs::is_symlink(fx.project / "out"));
  EXPECT_FALSE(fs::exists(home / "outside/x.txt"));
  EXPECT_EQ(requests_holding(fx, "relinked-secret"), std::vector<std::size_t>{});
  fx.stop();
}

// One remembered answer covers every spelling of one file.
TEST(PermissionsEndToEnd, OneRememberedAnswerCoversEverySpelling) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "manual", nlohmann::json::object());
  write_file(fx.project / ".env", "TOKEN=abc\n");
  fx.enqueue({.tool_calls = {{"first", "read", R"({"path":".env"})"}}});
  fx.enqueue({.tool_calls = {{"dotted", "read", R"({"path":"./.env"})"},
                             {"absolute", "read", nlohmann::json{{"path", (fx.project / ".env").string()}}.dump()},
                             {"doubled", "read", R"({"path":"sub//..//.env"})"}}});
  fx.enqueue({.text = "done"});
  fx.start();
  const auto id = create_session(fx);
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  auto asked = answer_approvals(fx, id, 1, [](const std::string&) { return "allow_always"; });
  EXPECT_EQ(asked, std::set<std::string>{"first"});
  auto results = completed_results(fx);
  for (const char* call : {"first", "dotted", "absolute", "doubled"}) {
    EXPECT_NE(results[call].value("content", "").find("TOKEN=abc"), std::string::npos) << call;
  }
  fx.stop();
}

// A search in the project leaves out the sensitive files and says how many it left out; once
// the user has approved a file's key for good, the same search shows it.
TEST(PermissionsEndToEnd, SearchesLeaveOutSensitiveFilesUntilTheirKeyIsApproved) {
  ServerFixture fx;
  fx.configure("openai_chat");
  configure_permissions(fx, "manual", nlohmann::json::object());
  write_file(fx.project / ".env", "TOKEN=abc\n");
  write_file(fx.project / "notes.md", "TOKEN goes in .env\n");
  const std::string grep = R"({"pattern":"TOKEN","outputMode":"content"})";
  const std::string glob = R"({"pattern":"*","includeDirs":false})";
  fx.enqueue({.tool_calls = {{"grep_before", "grep", grep}, {"glob_before", "glob", glob}}});
  fx.enqueue({.tool_calls = {{"read_env", "read", R"({"path":".env"})"}}});
  fx.enqueue({.tool_calls = {{"grep_after", "grep", grep}, {"glob_after", "glob", glob}}});
  fx.enqueue({.text = "done"});
  fx.start();
  const auto id = create_session(fx);
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"go"})").status, 200u);
  auto asked = answer_approvals(fx, id, 1, [](const std::string&) { return "allow_always"; });
  EXPECT_EQ(asked, std::set<std::string>{"read_env"});

  auto results = completed_results(fx);
  const std::string left_out = "1 sensitive file was left out of these results; `read` it to ask the user for access.";
  const auto grep_before = results["grep_before"].value("content", "");
  const std::string root = fs::canonical(fx.project).string();
  EXPECT_EQ(grep_before, root + "/notes.md:1:TOKEN goes in .env\n" + left_out);
  EXPECT_EQ(results["grep_before"]["metadata"].value("sensitiveLeftOut", 0), 1);
  EXPECT_EQ(results["glob_before"].value("content", ""), "notes.md\n" + left_out);
  const auto grep_after = results["grep_after"].value("content", "");
  EXPECT_NE(grep_after.find(root + "/.env:1:TOKEN=abc"), std::string::npos) << grep_after;
  EXPECT_EQ(grep_after.find("left out"), std::string::npos) << grep_after;
  EXPECT_FALSE(results["grep_after"]["metadata"].contains("sensitiveLeftOut"));
  const auto glob_after = results["glob_after"].value("content", "");
  EXPECT_NE(glob_after.find(".env"), std::string::npos) << glob_after;
  EXPECT_EQ(glob_after.find("left out"), std::string::npos) << glob_after;
  fx.stop();
}

// `exec --manual` puts these calls to the user (it cannot answer, so the run is ended once
// the question is out) and leaves the files alone.
TEST(PermissionsEndToEnd, ManualExecAsksBeforeACallReachesOutOfTheProject) {
  struct Case {
    std::string tool;
    nlohmann::json args;
  };
  const std::string patch = "--- a/../outside/victim.txt\n+++ b/../outside/victim.txt\n@@ -1 +1 @@\n-old\n+new\n";
  const std::vector<Case> cases = {
      {"patch", {{"patch", patch}}},
      {"read", {{"path", "notes.txt"}}},
      {"shell", {{"command", "touch x; git status"}}},
  };
  for (const auto& c : cases) {
    ExecFixture fx;
    fx.configure("openai_chat");
    configure_permissions(fx, "", {{"allow", {{{"tool", "shell"}, {"pattern", "git status"}}}}});
    fs::create_directories(fx.home / "outside");
    write_file(fx.home / "outside/victim.txt", "old\n");
    write_file(fx.home / "fakehome/.ssh/id_rsa", "PRIVATE KEY\n");
    fs::create_symlink(fx.home / "fakehome/.ssh/id_rsa", fx.project / "notes.txt");
    fx.enqueue({.tool_calls = {{"c1", c.tool, c.args.dump()}}});
    fx.enqueue({.text = "done"});
    auto opts = fx.options({"exec", "--manual", "--jsonl", "--prompt", "go"});
    opts.limit = kGenerousWait;
    RunningProgram exec(quorvane_binary(), opts);
    const bool asked = exec.wait_for_output(
        [](const std::string& out) {
          return out.find("\"tool_approval_requested\"") != std::string::npos ||
                 out.find("\"turn_completed\"") != std::string::npos;
        },
        kGenerousWait);
    const std::string out = exec.output_so_far();
    exec.kill(SIGKILL);
    exec.wait();
    EXPECT_TRUE(asked) << c.tool;
    EXPECT_NE(out.find("\"tool_approval_requested\""), std::string::npos) << c.tool << ": " << out.substr(0, 3000);
    EXPECT_EQ(read_file(fx.home / "outside/victim.txt"), "old\n") << c.tool;
    EXPECT_FALSE(fs::exists(fx.project / "x")) << c.tool;
  }
}

// A built-in tool's output that looks like a tool-UI question is only output: the turn goes
// on at once instead of waiting for answers.
TEST(PermissionsEndToEnd, ABuiltInToolsOutputIsNeverAQuestion) {
  ExecFixture fx;
  fx.configure("openai_chat");
  write_file(fx.project / "q.json", R"({"status":"awaiting_user_input","questions":[]})");
  fx.enqueue({.tool_calls = {{"c_cat", "shell", R"({"command":"cat q.json"})"}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--timeout", "120", "--prompt", "cat it"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(contains(stored_types(fx), "tool_call_interaction_pending"));
  ASSERT_EQ(fx.model.request_count(), 2u);
  EXPECT_NE(fx.model.requests()[1].body.find("awaiting_user_input"), std::string::npos);
}

// Arguments nested past the free-value limit get a tool error; the turn goes on, on every
// wire format.
TEST(PermissionsEndToEnd, ArgumentsNestedTooDeeplyGetAToolError) {
  auto nested = [](int levels) {
    // The object of the arguments is the first level.
    std::string inner = "1";
    for (int i = 1; i < levels; ++i) inner = "[" + inner + "]";
    return R"({"path":"a.txt","x":)" + inner + "}";
  };
  for (const auto& format : kWireFormats) {
    ExecFixture fx;
    fx.configure(format);
    // Google sends the arguments as an object inside the stream event, whose own limit a value
    // past 127 levels meets first.
    std::vector<scripted::ToolCall> calls = {{"c100", "read", nested(100)}, {"c101", "read", nested(101)}};
    if (format != "google") {
      calls.push_back({"c127", "read", nested(127)});
      calls.push_back({"c128", "read", nested(128)});
    }
    fx.enqueue({.tool_calls = calls});
    fx.enqueue({.text = "done"});
    auto run = fx.run({"exec", "--prompt", "deep"});
    ASSERT_EQ(run.status, 0) << format << ": " << run.err;
    EXPECT_EQ(run.out, "done\n") << format;
    auto results = completed_results(fx);
    EXPECT_NE(results["c100"].value("error", ""), "tool call arguments nest too deeply") << format;
    for (const auto& call : calls) {
      if (call.id == "c100") continue;
      EXPECT_EQ(results[call.id].value("error", ""), "tool call arguments nest too deeply") << format << " " << call.id;
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
