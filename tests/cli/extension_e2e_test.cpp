// External extensions end to end: the Python test extension installed into a temporary
// home, `quorvane exec` against the scripted model server.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/exec_fixture.hpp"
#include "cli/server_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The interpreter itself (a version-manager shim in front of it costs seconds per start).
std::string python() {
  std::error_code ec;
  return fs::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

// Installs the test extension as `<root>/<name>` started with `behaviour`.
fs::path install_extension(const fs::path& root, const std::string& name, const std::string& behaviour = "normal",
                           nlohmann::json env = nlohmann::json::object()) {
  fs::path dir = root / name;
  fs::create_directories(dir);
  fs::copy_file(fs::path(data_dir()) / "extensions" / "s5r_test_extension.py", dir / "s5r_test_extension.py",
                fs::copy_options::overwrite_existing);
  nlohmann::json manifest = {{"protocol", {{"s5r", "1.0"}}},
                             {"command", {python(), "s5r_test_extension.py", behaviour}},
                             {"env", env}};
  write_file(dir / "extension.json", manifest.dump());
  return dir;
}

fs::path user_extensions(const ExecFixture& fx) { return fx.home / ".quorvane" / "extensions"; }

bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(file));
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

TEST(ExtensionEndToEnd, ToolRunsInATurnAndCallsTheHostBack) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fs::path pidfile = fx.home / "pids.txt";
  install_extension(user_extensions(fx), "pyext", "normal", {{"TEST_EXT_PIDFILE", pidfile.string()}});
  write_file(fx.project / "notes.txt", "hello notes");
  fx.enqueue({.tool_calls = {{"call_p", "probe", R"({"path":"notes.txt"})"}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "probe the notes"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  ASSERT_EQ(fx.model.request_count(), 2u);
  auto requests = fx.model.requests();
  // The extension's tool is offered to the model.
  EXPECT_NE(requests[0].body.find("\"probe\""), std::string::npos);
  // While the tool ran, the extension read a workspace file and its session state back.
  const std::string& second = requests[1].body;
  EXPECT_NE(second.find("read=hello notes"), std::string::npos) << second;
  EXPECT_NE(second.find("state_write=ok"), std::string::npos) << second;
  EXPECT_NE(second.find("state_read=remembered"), std::string::npos) << second;
  EXPECT_NE(second.find("emit=ok"), std::string::npos) << second;
  // The event it emitted is stored in the session log.
  bool stored = false;
  for (const auto& event : fx.stored_events()) {
    if (event.dump().find("probe_seen") != std::string::npos && event.dump().find("extension_event") != std::string::npos) {
      stored = true;
    }
  }
  EXPECT_TRUE(stored);
  // After shutdown neither the extension nor what it started is left running.
  auto pids = pids_in(pidfile);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(ExtensionEndToEnd, PreToolUseHookBlocksShellAndFailsClosed) {
  struct Case {
    std::string behaviour;
    std::string reason;
  };
  for (const Case& c : {Case{"normal", "shell is blocked by pyext"}, Case{"failhook", "hook crashed"}}) {
    SCOPED_TRACE(c.behaviour);
    ExecFixture fx;
    fx.configure("openai_chat");
    install_extension(user_extensions(fx), "pyext", c.behaviour);
    fx.enqueue({.tool_calls = {{"call_s", "shell", R"({"command":"echo ran > ran.txt"})"}}});
    fx.enqueue({.text = "done"});
    auto run = fx.run({"exec", "--jsonl", "--prompt", "run it"});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_FALSE(fs::exists(fx.project / "ran.txt"));
    ASSERT_EQ(fx.model.request_count(), 2u);
    const std::string second = fx.model.requests()[1].body;
    EXPECT_NE(second.find("Tool execution blocked by hook: " + c.reason), std::string::npos) << second;
  }
}

// A hook answer that gives a member twice is refused, not read as its last copy: the guard
// fails closed.
TEST(ExtensionEndToEnd, AHookAnswerGivingAMemberTwiceIsRefused) {
  ExecFixture fx;
  fx.configure("openai_chat");
  install_extension(user_extensions(fx), "pyext", "duphook");
  fx.enqueue({.tool_calls = {{"call_s", "shell", R"({"command":"echo ran > ran.txt"})"}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "run it"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_FALSE(fs::exists(fx.project / "ran.txt"));
  ASSERT_EQ(fx.model.request_count(), 2u);
  const std::string second = fx.model.requests()[1].body;
  EXPECT_NE(second.find("Tool execution blocked by hook: "), std::string::npos) << second;
  EXPECT_NE(second.find("duplicate field `ok`"), std::string::npos) << second;
}

// A displayed command result starts no turn: exec prints it and ends at once, well before
// its time-out, and the ordinary stop of the extension is no warning.
TEST(ExtensionEndToEnd, CommandYieldsItsResultAndEndsTheRun) {
  ExecFixture fx;
  fx.configure("openai_chat");
  install_extension(user_extensions(fx), "pyext");
  for (bool jsonl : {true, false}) {
    SCOPED_TRACE(jsonl ? "jsonl" : "plain");
    std::vector<std::string> args = {"exec", "--timeout", "600", "--prompt", "/hello world"};
    if (jsonl) args.insert(args.begin() + 1, "--jsonl");
    auto options = fx.options(args);
    options.env.emplace_back("QUORVANE_LOG", "warn");
    const auto started = std::chrono::steady_clock::now();
    auto run = run_quorvane(options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    EXPECT_EQ(run.status, 0) << run.err;
    if (jsonl) {
      auto lines = json_lines(run.out);
      ASSERT_FALSE(lines.empty()) << run.out;
      EXPECT_EQ(lines.back().value("event", ""), "extension_command_result") << run.out;
      EXPECT_EQ(lines.back()["data"].value("content", ""), "hello world") << run.out;
    } else {
      EXPECT_EQ(run.out, "hello world\n");
    }
    EXPECT_EQ(run.err.find("background task cancelled"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("skipping turn cleanup message"), std::string::npos) << run.err;
  }
  EXPECT_EQ(fx.model.request_count(), 0u);
}

TEST(ExtensionEndToEnd, BrokenExtensionsAreReportedAndStartUpGoesOn) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fs::path root = user_extensions(fx);
  struct Broken {
    std::string name;
    std::string manifest;
    std::string reason;
  };
  std::vector<Broken> broken = {
      {"a-json", "{\"protocol\": {\"s5r\": \"1.0\"}, ", "parse manifest: "},
      {"b-version", R"({"protocol": {"s5r": "2.0"}, "command": ["python3"]})",
       "extension.json must set protocol.s5r to \"1.0\""},
      {"c-native", R"({"protocol": {"s5r": "1.0", "native": null}, "command": ["python3"]})",
       "protocol.native is not implemented yet; use protocol.s5r"},
      {"d-missing", R"({"protocol": {"s5r": "1.0"}, "command": ["./no-such-program"]})", "spawn s5r extension "},
      {"e-exits", R"({"protocol": {"s5r": "1.0"}, "command": ["/bin/true"]})",
       "s5r initialize: peer closed"},
  };
  for (const auto& b : broken) {
    fs::create_directories(root / b.name);
    write_file(root / b.name / "extension.json", b.manifest);
  }
  install_extension(root, "z-good");
  fx.enqueue({.text = "fine"});
  auto options = fx.options({"exec", "--prompt", "hi"});
  for (auto& [name, value] : options.env) {
    if (name == "QUORVANE_LOG") value = "warn";
  }
  auto run = run_quorvane(options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("fine"), std::string::npos);
  for (const auto& b : broken) {
    std::string prefix = "Extension load error: " + (root / b.name).string() + ": " + b.reason;
    auto at = run.err.find(prefix);
    EXPECT_NE(at, std::string::npos) << b.name << "\n" << run.err;
    if (at != std::string::npos) { EXPECT_EQ(run.err.find(prefix, at + 1), std::string::npos) << "reported twice"; }
  }
  // The good one is up: its tool went to the model.
  ASSERT_EQ(fx.model.request_count(), 1u);
  EXPECT_NE(fx.model.requests()[0].body.find("\"probe\""), std::string::npos);
}

// An extension tool never takes a built-in tool's name (nor one the providers would refuse):
// the model sees the built-in tool, and the refusal is one warning naming both.
TEST(ExtensionEndToEnd, AnExtensionToolNeverReplacesABuiltInOne) {
  ExecFixture fx;
  fx.configure("openai_chat");
  install_extension(user_extensions(fx), "pyext", "normal", {{"TEST_EXT_TOOLS", "read,no spaces please"}});
  fx.enqueue({.text = "fine"});
  auto options = fx.options({"exec", "--prompt", "hi"});
  for (auto& [name, value] : options.env)
    if (name == "QUORVANE_LOG") value = "warn";
  auto run = run_quorvane(options);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(fx.model.request_count(), 1u);
  const std::string body = fx.model.requests()[0].body;
  EXPECT_EQ(body.find("announced by pyext"), std::string::npos) << "an extension tool went to the model";
  EXPECT_NE(body.find("\"probe\""), std::string::npos);
  EXPECT_NE(run.err.find("extension tool read of pyext refused: the built-in tool read has this name"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("extension tool no spaces please of pyext refused: a tool name is 1 to 64 letters"),
            std::string::npos)
      << run.err;
}

// An extension that stops reading its input is taken as gone once a frame to it is not taken
// within the write deadline: the tool call fails then, not after the call's two minutes, and
// the run ends without waiting for it any further.
TEST(ExtensionEndToEnd, AnExtensionThatStopsReadingIsTakenAsGone) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fs::path pidfile = fx.home / "pids.txt";
  install_extension(user_extensions(fx), "pyext", "deaf", {{"TEST_EXT_PIDFILE", pidfile.string()}});
  // Far more than the extension's input pipe holds.
  nlohmann::json arguments = {{"blob", std::string(32 * 1024, 'x')}};
  fx.enqueue({.tool_calls = {{"call_n", "noop", arguments.dump()}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "call it"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_LT(run.wall, std::chrono::seconds(60)) << "the run waited for the extension";
  ASSERT_EQ(fx.model.request_count(), 2u);
  const std::string second = fx.model.requests()[1].body;
  // The write deadline takes the extension as gone: the tool call fails on that deadline,
  // either writing the call itself or writing the hook frame before it (which then blocks the
  // call), or, when an earlier frame hit the deadline first, on the closed peer. The tool
  // message follows the 32 KiB arguments, its content before its role (keys are sorted).
  const auto tool_role = second.find("\"role\":\"tool\"");
  ASSERT_NE(tool_role, std::string::npos) << second.substr(0, 1200);
  const auto tool_message = second.rfind("{\"content\"", tool_role);
  ASSERT_NE(tool_message, std::string::npos) << second.substr(0, 1200);
  const std::string content = second.substr(tool_message, tool_role - tool_message);
  const bool on_the_deadline = content.find("frame not taken within 10000 ms") != std::string::npos;
  const bool on_the_closed_peer = content.find("peer closed") != std::string::npos;
  EXPECT_TRUE(on_the_deadline || on_the_closed_peer) << content;
  EXPECT_TRUE(content.starts_with("{\"content\":\"Tool `noop` failed: ") ||
              content.starts_with("{\"content\":\"Tool execution blocked by hook: "))
      << content;
  for (pid_t pid : pids_in(pidfile)) EXPECT_TRUE(process_gone(pid)) << pid;
}

// An extension that dies is unloaded with one error line: its guard hook (which blocks
// `shell` while the extension lives) no longer fails every later call as "peer closed".
TEST(ExtensionEndToEnd, AnExtensionThatDiesIsUnloadedAndItsHooksGoWithIt) {
  ExecFixture fx;
  fx.configure("openai_chat");
  install_extension(user_extensions(fx), "pyext", "normal", {{"TEST_EXT_TOOLS", "die"}});
  fx.enqueue({.tool_calls = {{"call_d", "die", "{}"}}});
  // The next step comes a little later, as a model would.
  fx.model.enqueue(scripted::openai_chat({.tool_calls = {{"call_s", "shell", R"({"command":"echo ran > ran.txt"})"}}})
                       .with_chunk_delay(200ms));
  fx.enqueue({.text = "done"});
  auto options = fx.options({"exec", "--jsonl", "--prompt", "go"});
  for (auto& [name, value] : options.env)
    if (name == "QUORVANE_LOG") value = "warn";
  auto run = run_quorvane(options);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_TRUE(fs::exists(fx.project / "ran.txt")) << "the dead extension's hook still blocked shell";
  std::size_t reports = 0;
  for (auto at = run.err.find("Extension error"); at != std::string::npos; at = run.err.find("Extension error", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << run.err;
}

// An extension whose blocking provider hook dies after its first answer is unloaded: the
// session's next turn reaches the model (no "provider blocked request: ... peer closed"), the
// session records one error event naming the extension and the server logs one error line.
TEST(ExtensionEndToEnd, AnExtensionThatDiesAfterItsProviderHookIsReportedOnceAndLeftOut) {
  ServerFixture fx;
  fx.configure("openai_chat");
  install_extension(user_extensions(fx), "pyext", "providerdies");
  fx.enqueue({.text = "first answer"});
  fx.enqueue({.text = "second answer"});
  fx.start({{"QUORVANE_LOG", "warn"}});
  auto created = fx.call("POST", "/api/sessions", nlohmann::json{{"workingDir", fx.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = created.json().value("sessionId", "");

  auto events = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& e : fx.stored_events())
      if (e.value("session_id", "") == id) out.push_back(e);
    return out;
  };
  auto count = [&](const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e["payload"].value("type", "") == kind;
    return n;
  };
  auto wait_for = [&](const std::string& kind, std::size_t n) {
    for (int i = 0; i < 3000 && count(kind) < n; ++i) std::this_thread::sleep_for(10ms);
    return count(kind) >= n;
  };

  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"one"})").status, 200u);
  ASSERT_TRUE(wait_for("turn_completed", 1));
  // The extension's end is recorded in the session once it is noticed.
  ASSERT_TRUE(wait_for("error_occurred", 1));
  ASSERT_EQ(fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"two"})").status, 200u);
  ASSERT_TRUE(wait_for("turn_completed", 2));
  EXPECT_EQ(fx.model.request_count(), 2u) << "the second turn did not reach the model";

  std::vector<std::string> errors;
  for (const auto& e : events())
    if (e["payload"].value("type", "") == "error_occurred") errors.push_back(e["payload"].value("message", ""));
  ASSERT_EQ(errors.size(), 1u) << nlohmann::json(errors).dump();
  EXPECT_NE(errors[0].find("pyext"), std::string::npos) << errors[0];
  auto result = fx.stop();
  std::size_t reports = 0;
  for (auto at = result.err.find("Extension error"); at != std::string::npos;
       at = result.err.find("Extension error", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << result.err;
}

// Hook events name every tool's execution mode and the session's model with its profile; a
// tool registered as parallel runs (twice in one step, as one batch).
TEST(ExtensionEndToEnd, ParallelToolsRunAndAreReportedAsParallel) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fs::path hookfile = fx.home / "hooks.jsonl";
  install_extension(user_extensions(fx), "pyext", "normal", {{"TEST_EXT_HOOKFILE", hookfile.string()}});
  fx.enqueue({.tool_calls = {{"call_a", "noop", "{}"}, {"call_b", "noop", "{}"}}});
  fx.enqueue({.text = "done"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "run noop twice"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  ASSERT_EQ(fx.model.request_count(), 2u);
  auto stored = fx.stored_events();
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const nlohmann::json& e) {
              return e["payload"].value("type", "") == "tool_call_completed" &&
                     e["payload"]["result"].value("content", "") == "noop done";
            }),
            2);
  auto hooks = json_lines(read_file(hookfile));
  ASSERT_EQ(hooks.size(), 2u) << read_file(hookfile);
  for (const auto& hook : hooks) {
    std::map<std::string, std::string> modes, origins;
    for (const auto& tool : hook["available_tools"]) {
      modes[tool.value("name", "")] = tool.value("execution_mode", "");
      origins[tool.value("name", "")] = tool.value("origin", "");
    }
    EXPECT_EQ(modes["noop"], "parallel");
    EXPECT_EQ(modes["probe"], "sequential");
    // Each tool says where it comes from: the program's own, a built-in extension's, or the
    // extension process's.
    EXPECT_EQ(origins["read"], "builtin");
    EXPECT_EQ(origins["todoWrite"], "bundled");
    EXPECT_EQ(origins["agent"], "bundled");
    EXPECT_EQ(origins["noop"], "extension");
    // The session's model is named with its profile and provider kind.
    EXPECT_EQ(hook["model"],
              (nlohmann::json{{"profile_name", "scripted"}, {"model", "scripted-model"}, {"provider_kind", "openai"}}));
  }
}

// An extension's chat with the main model reaches the model in force: after the active
// model changes, and after the extensions are reloaded.
TEST(ExtensionEndToEnd, MainChatFollowsTheActiveModel) {
  ServerFixture fx;
  fx.configure("openai_chat");
  auto config = nlohmann::json::parse(read_file(fx.home / ".quorvane/config.json"));
  config["profiles"][0]["models"].push_back({{"id", "second-model"}});
  config["runtime"]["approvalMode"] = "yolo";
  write_file(fx.home / ".quorvane/config.json", config.dump(2));
  install_extension(user_extensions(fx), "pyext");
  fx.start();
  auto created = fx.call("POST", "/api/sessions", nlohmann::json{{"workingDir", fx.project.string()}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = created.json().value("sessionId", "");

  // One turn that calls `chat`: the turn's step, the extension's chat, the turn's last step.
  auto chat_turn = [&](const std::string& answer) -> std::string {
    const std::size_t before = fx.model.request_count();
    fx.enqueue({.tool_calls = {{"call_c", "chat", "{}"}}});
    fx.enqueue({.text = answer});
    fx.enqueue({.text = "done"});
    auto prompted = fx.call("POST", "/api/sessions/" + id + "/prompt", R"({"text":"ask"})");
    EXPECT_EQ(prompted.status, 200u) << prompted.body;
    for (int i = 0; i < 3000 && fx.model.request_count() < before + 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fx.model.request_count(), before + 3);
    auto requests = fx.model.requests();
    if (requests.size() < before + 3) return {};
    EXPECT_NE(requests[before + 1].body.find("asked by the extension"), std::string::npos);
    EXPECT_NE(requests[before + 2].body.find("chat=" + answer), std::string::npos);
    return nlohmann::json::parse(requests[before + 1].body).value("model", "");
  };
  auto idle = [&] {
    for (int i = 0; i < 3000; ++i) {
      auto listed = fx.call("GET", "/api/sessions").json();
      if (!listed["sessions"].empty() && listed["sessions"][0].value("phase", "") == "idle") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_EQ(chat_turn("first"), "scripted-model");
  ASSERT_TRUE(idle());
  auto selected = fx.call("POST", "/api/config/active-selection",
                          R"({"activeProfile":"scripted","activeModel":"second-model","approvalMode":"yolo"})");
  ASSERT_EQ(selected.status, 200u) << selected.body;
  EXPECT_EQ(chat_turn("second"), "second-model");
  ASSERT_TRUE(idle());
  ASSERT_EQ(fx.call("POST", "/api/extensions/reload", "").status, 200u);
  EXPECT_EQ(chat_turn("third"), "second-model");
  ASSERT_TRUE(idle());
}

// Reloading the extensions stops the old processes' tasks; no log line names a source file
// of a library the program is built with.
TEST(ExtensionEndToEnd, ReloadLogsNoLibrarySourcePaths) {
  ServerFixture fx;
  fx.configure("openai_chat");
  install_extension(user_extensions(fx), "pyext");
  fx.start();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(fx.call("POST", "/api/extensions/reload", "").status, 200u);
  fx.stop();
  std::string logs;
  for (const auto& entry : fs::directory_iterator(fx.home / ".quorvane/logs")) logs += read_file(entry.path());
  EXPECT_NE(logs.find("extensions"), std::string::npos);
  EXPECT_EQ(logs.find("/usr/include/"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("boost/"), std::string::npos) << logs;
}

}  // namespace
}  // namespace quorvane::testing
