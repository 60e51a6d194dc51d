// `quorvane acp` through its pipes: the built executable in a temporary home, JSON-RPC lines
// written to its standard input, its standard output read line by line, the scripted model
// server as the configured endpoint.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/exec_fixture.hpp"
#include "testing/process_probes.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Whether the agent's configuration runs tools without asking, or leaves the approval mode
// to its default (which asks).
enum class Approvals { Yolo, Default };

// The agent in a home whose configuration runs tools without asking (unless told otherwise).
class AcpAgent {
 public:
  // The order matters: the configuration must be complete on disk before the process starts at the
  // end of the constructor. `hold_output` leaves the agent's output unread until it is released,
  // and `limit` bounds the program's run.
  explicit AcpAgent(std::string log_filter = "off", bool hold_output = false,
                    std::chrono::seconds limit = std::chrono::seconds(60), Approvals approvals = Approvals::Yolo,
                    const std::function<void(json&)>& edit_config = {}) {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default would kill the
    // whole test program. Ignored, it turns into a failed write that send() can report.
    signal(SIGPIPE, SIG_IGN);
    fx.configure("openai_chat");
    // The fixture's file is rewritten only when there is something to change. With the default
    // approvals and no callback it stays as configure() wrote it.
    if (approvals == Approvals::Yolo || edit_config) {
      auto path = fx.home / ".quorvane/config.json";
      std::ifstream in(path);
      json config = json::parse(in);
      if (approvals == Approvals::Yolo) config["runtime"]["approvalMode"] = "yolo";
      // The callback runs after the approval mode is set, so it sees the final configuration and
      // may override that setting too.
      if (edit_config) edit_config(config);
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the agent is started.
      std::ofstream(path) << config.dump(2);
    }
    auto options = fx.options({"acp"});
    options.pipe_input = true;
    options.hold_output = hold_output;
    options.limit = limit;
    // The filter replaces the value of an entry the fixture already has in the environment;
    // nothing is added if the entry is absent.
    for (auto& [key, value] : options.env)
      if (key == "QUORVANE_LOG") value = log_filter;
    program = std::make_unique<RunningProgram>(quorvane_binary(), options);
  }

  // Messages are one per line, and dump() without an indent escapes line breaks inside strings, so
  // the newline added here is the only one. A failed assertion leaves just this helper; the
  // calling test runs on.
  void send(const json& message) { ASSERT_TRUE(program->write_input(message.dump() + "\n")); }
  // The text is sent as it is, so it may be invalid JSON, or hold a newline of its own to put two
  // messages into one write.
  void send_raw(const std::string& line) { ASSERT_TRUE(program->write_input(line + "\n")); }

  void request(int id, const std::string& method, json params) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  }

  // Every line printed so far (each must be JSON).
  std::vector<json> lines() const { return json_lines(program->output_so_far()); }

  // The reply to `id`, waiting for it.
  json reply(const json& id, std::chrono::milliseconds timeout = 30s) {
    // The predicate scans the whole output again on each call and stores its match in `found`.
    // After a timeout the result is a null value, for which contains() is false, so callers check
    // that first. A timeout of 0ms only looks at what is already there.
    json found;
    program->wait_for_output(
        [&](const std::string& out) {
          // The agent numbers its own requests to the editor, and such an id may equal one of the
          // test's. Lines with a method are therefore passed over. An id of null is looked up the
          // same way, for errors that answer no known request.
          for (auto& line : json_lines(out))
            if (line.is_object() && line.contains("id") && line["id"] == id && !line.contains("method")) {
              found = line;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

  std::string new_session() {
    // Id 100 keeps clear of the small ids the tests use. As reply() gives the first line with an
    // id, a second call on the same agent would get the first session's answer again.
    request(100, "session/new", {{"cwd", fx.project.string()}, {"mcpServers", json::array()}});
    auto answer = reply(100);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer["result"].value("sessionId", "");
  }

  // The agent's `n`th (from 0) request to the editor of `method`, waiting for it.
  json agent_request(const std::string& method, std::size_t n = 0, std::chrono::milliseconds timeout = 30s) {
    // Returns null after a timeout, as reply() does.
    json found;
    program->wait_for_output(
        [&](const std::string& out) {
          // The count starts over on every scan because the whole output is read again. `seen++`
          // stands last in the condition so that only lines of the wanted method are counted: with
          // n = 1 the first match raises it to 1 and the second is taken.
          std::size_t seen = 0;
          for (auto& line : json_lines(out))
            if (line.is_object() && line.contains("id") && line.value("method", "") == method && seen++ == n) {
              found = line;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

  // The editor's answer to the agent's request `id`.
  void answer(const json& id, json result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

  json prompt_text(const std::string& session_id, const std::string& text) {
    return {{"sessionId", session_id}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}};
  }

  // Members are destroyed in reverse order, so the program goes first, while its home directory
  // and the model server still exist.
  ExecFixture fx;
  std::unique_ptr<RunningProgram> program;
};

// The updates printed before the reply to `id`.
std::vector<json> updates_before_reply(const std::vector<json>& lines, const json& id) {
  // The scan stops at the reply, so an update printed too late is missing from the result and the
  // tests notice it. If the reply is not there at all, every update is returned.
  std::vector<json> updates;
  for (const auto& line : lines) {
    if (line.value("method", "") == "session/update") updates.push_back(line["params"]);
    if (line.contains("id") && line["id"] == id && !line.contains("method")) break;
  }
  return updates;
}

TEST(AcpPipe, RefusedRequestsAndACleanEndWhenTheInputCloses) {
  // Debug logging on: none of it may reach standard output, which belongs to the protocol.
  AcpAgent agent("debug");
  // The handshake and one good session come first, so that the refusals below concern the requests
  // themselves and not a connection that is not ready.
  agent.request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}});
  auto session = agent.new_session();
  ASSERT_FALSE(session.empty());

  // `data` without a value means that the error must have no such member, which is stricter than
  // not checking it.
  struct Case {
    std::string name;
    json request;
    int code;
    std::string message;
    std::optional<std::string> data;
  };
  auto prompt = [](json session_id, json blocks) { return json{{"sessionId", session_id}, {"prompt", blocks}}; };
  // The length is given because the literal begins with a NUL and would otherwise count as empty:
  // one NUL and ten characters make 11.
  const std::string cut_short = agent.fx.project.string() + std::string("\0/elsewhere", 11);
  std::vector<Case> cases = {
      {"unknown method", {{"method", "session/load"}, {"params", {{"sessionId", session}}}}, -32601,
       "Method not found", std::nullopt},
      {"image block",
       {{"method", "session/prompt"},
        {"params", prompt(session, json::array({{{"type", "text"}, {"text", "look"}},
                                                {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}}))}},
       -32602, "Invalid params", "ACP prompt image blocks are not supported"},
      {"empty prompt",
       {{"method", "session/prompt"}, {"params", prompt(session, json::array({{{"type", "text"}, {"text", ""}}}))}},
       -32602, "Invalid params", "prompt must contain text or resource links"},
      {"session id outside the id rules",
       {{"method", "session/prompt"}, {"params", prompt("../../etc", json::array({{{"type", "text"}, {"text", "x"}}}))}},
       -32602, "Invalid params", "Invalid session ID: Path traversal attempt in ID: ../../etc"},
      {"unknown session",
       {{"method", "session/prompt"},
        {"params", prompt("6f1c2e4a-0000-4000-8000-000000000000", json::array({{{"type", "text"}, {"text", "x"}}}))}},
       40401, "Session not found: 6f1c2e4a-0000-4000-8000-000000000000", std::nullopt},
      // The folder is checked as the HTTP create route checks it, with the same texts.
      {"relative folder", {{"method", "session/new"}, {"params", {{"cwd", "relative/dir"}, {"mcpServers", json::array()}}}},
       -32602, "Invalid params", "working directory must be an absolute path: relative/dir"},
      {"missing folder",
       {{"method", "session/new"}, {"params", {{"cwd", "/nonexistent/dir"}, {"mcpServers", json::array()}}}}, -32602,
       "Invalid params", "working directory is not an existing directory: /nonexistent/dir"},
      // The file system would read the path only up to the NUL, the project folder itself.
      {"folder cut short by a NUL",
       {{"method", "session/new"}, {"params", {{"cwd", cut_short}, {"mcpServers", json::array()}}}}, -32602,
       "Invalid params", "working directory is not an existing directory: " + cut_short},
  };
  int id = 10;
  // All eight requests, ids 10 to 17, are written before any answer is read. The answers are then
  // looked up by id, so the order in which they arrive does not matter.
  for (auto& c : cases) {
    c.request["jsonrpc"] = "2.0";
    c.request["id"] = id++;
    agent.send(c.request);
  }
  // No id can be read from a broken line, so its error carries a null id and is fetched with
  // reply(nullptr).
  agent.send_raw("{not json");

  auto init = agent.reply(1);
  EXPECT_EQ(init["result"]["protocolVersion"], 1);
  EXPECT_EQ(init["result"]["agentInfo"], json({{"name", "quorvane"}, {"version", "0.2.15"}}));
  EXPECT_EQ(init["result"]["authMethods"], json::array());
  EXPECT_EQ(init["result"]["agentCapabilities"]["loadSession"], false);
  id = 10;
  for (const auto& c : cases) {
    auto answer = agent.reply(id++);
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(answer["error"]["message"], c.message);
    if (c.data) {
      EXPECT_EQ(answer["error"].value("data", ""), *c.data);
    } else {
      EXPECT_FALSE(answer["error"].contains("data"));
    }
  }
  auto parse = agent.reply(nullptr);
  EXPECT_EQ(parse["error"]["code"], -32700);
  EXPECT_EQ(agent.fx.model.request_count(), 0u) << "a refused prompt reached the model";
  // Only the one session's project has a folder under the home: none for the refused ones.
  std::vector<std::string> projects;
  // A refused request must leave nothing behind on disk. A folder for the NUL case, for example,
  // would show up here as a second entry.
  for (const auto& entry : std::filesystem::directory_iterator(agent.fx.home / ".quorvane/projects"))
    projects.push_back(entry.path().filename().string());
  EXPECT_EQ(projects.size(), 1u) << ::testing::PrintToString(projects);

  // Closing the input is how an editor ends the connection. The agent must take it as a normal end
  // with status 0, even after a row of refused requests.
  agent.program->close_input();
  auto ended = agent.program->wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_FALSE(ended.err.empty()) << "debug logging was expected on standard error";
  ASSERT_TRUE(ended.out.ends_with("\n"));
  // This goes over the complete output, not just the answers looked up above, so anything printed
  // besides protocol messages is caught.
  for (const auto& line : json_lines(ended.out)) {
    ASSERT_TRUE(line.is_object()) << ended.out;
    EXPECT_EQ(line.value("jsonrpc", ""), "2.0");
  }
}

TEST(AcpPipe, WhatTheAgentDoesNotUseItSaysAndAMessageOfAnotherJsonRpcIsRefused) {
  AcpAgent agent;
  // The server entry is well formed, so the session is created as usual; the editor is told about
  // the ignored server in a message, not by an error.
  agent.request(1, "session/new",
                {{"cwd", agent.fx.project.string()},
                 {"mcpServers", json::array({{{"name", "fs"}, {"command", "/bin/true"}, {"args", json::array()},
                                              {"env", json::array()}}})}});
  auto created = agent.reply(1);
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string session = created["result"]["sessionId"];
  // This line is valid JSON, so unlike a parse error its refusal can name the request's id. Only
  // the version is wrong, which gives -32600.
  agent.send_raw(R"({"jsonrpc":"1.0","id":2,"method":"initialize","params":{}})");
  auto refused = agent.reply(2);
  EXPECT_EQ(refused["error"], json({{"code", -32600}, {"message", "Invalid Request"}, {"data", "jsonrpc must be \"2.0\""}}))
      << refused.dump();

  // The reply names the session first; the session's first update then tells the editor
  // (it may come after the refusal above: wait for it).
  const auto has_update = [](const std::string& out) {
    for (const auto& line : json_lines(out))
      if (line.is_object() && line.value("method", "") == "session/update") return true;
    return false;
  };
  agent.program->wait_for_output(has_update, 30s);
  auto lines = agent.lines();
  // value() supplies null for lines without an id, so notifications can be searched along with
  // replies.
  auto reply_at = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l.value("id", json()) == 1; });
  auto notice_at = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l.value("method", "") == "session/update"; });
  ASSERT_NE(notice_at, lines.end()) << agent.program->output_so_far();
  // Both iterators point into the same copy of the output, so comparing them compares the order of
  // printing. A missing reply would be the end iterator and fail here as well.
  EXPECT_LT(reply_at, notice_at);
  EXPECT_EQ((*notice_at)["params"]["sessionId"], session);
  EXPECT_EQ((*notice_at)["params"]["update"]["sessionUpdate"], "agent_message_chunk");
  const std::string text = (*notice_at)["params"]["update"]["content"]["text"];
  EXPECT_NE(text.find("does not use MCP servers sent by the editor (1 ignored)"), std::string::npos) << text;
  EXPECT_NE(text.find((agent.fx.home / ".quorvane/mcp.json").string()), std::string::npos) << text;

  // Without servers from the editor there is nothing to say.
  agent.new_session();
  // The count covers the entire output, so 1 means that the first session's notice is still the
  // only update and the second session added none.
  lines = agent.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l.value("method", "") == "session/update"; }),
            1);
}

// With the approval mode at its default, a shell call waits for the user: the editor is
// asked, and the option its user picks decides (an "always" answer is remembered).
TEST(AcpPipe, EveryApprovalIsAskedOfTheEditorAndItsAnswerDecides) {
  AcpAgent agent("off", false, std::chrono::seconds(90), Approvals::Default);
  auto session = agent.new_session();
  struct Case {
    std::string call_id;
    std::string file;
    std::optional<std::string> option;  // none: no question expected
    std::string final_status;
  };
  // The cases share one session and build on each other. The third scripts a different command
  // from the second, yet it is refused without a question because `reject_always` is remembered.
  const std::vector<Case> cases = {
      {"call_a", "allowed.txt", "allow_once", "completed"},
      {"call_b", "rejected.txt", "reject_always", "failed"},
      {"call_c", "remembered.txt", std::nullopt, "failed"},  // refused by the remembered answer
  };
  int id = 1;
  // Counts the questions put so far. agent_request() always searches from the start of the output,
  // so this number is the index of the next question.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_id);
    const std::string command = "echo yes > " + c.file;
    // Each prompt takes two model replies: the first makes the tool call, the second ends the turn
    // once the call has its result. Both must be queued before the prompt is sent.
    agent.fx.enqueue({.tool_calls = {{c.call_id, "shell", json{{"command", command}}.dump()}}});
    agent.fx.enqueue({.text = "done"});
    agent.request(id, "session/prompt", agent.prompt_text(session, "run it"));
    if (c.option) {
      auto question = agent.agent_request("session/request_permission", asked++);
      ASSERT_TRUE(question.contains("params")) << agent.program->output_so_far();
      const auto& params = question["params"];
      EXPECT_EQ(params["sessionId"], session);
      EXPECT_EQ(params["toolCall"]["toolCallId"], c.call_id);
      EXPECT_EQ(params["toolCall"]["rawInput"], json({{"command", command}}));
      EXPECT_EQ(params["toolCall"]["content"][0]["content"]["text"], "Run shell command?\n" + command);
      // The kinds are compared as a list, so their order is checked along with their presence.
      json kinds = json::array();
      for (const auto& option : params["options"]) kinds.push_back(option["kind"]);
      EXPECT_EQ(kinds, json({"allow_once", "allow_always", "reject_once", "reject_always"}));
      // A look without waiting: the question is out, and the turn must still be open until the
      // editor has answered.
      EXPECT_FALSE(agent.reply(id, 0ms).contains("result")) << "the prompt ended before the answer";
      agent.answer(question["id"], {{"outcome", {{"outcome", "selected"}, {"optionId", *c.option}}}});
    }
    // A refused call does not fail the turn. The model gets its second request and the prompt ends
    // with `end_turn` in all three cases.
    auto done = agent.reply(id);
    EXPECT_EQ(done["result"], json({{"stopReason", "end_turn"}})) << done.dump();
    std::string status;
    // Later updates overwrite earlier ones, so `status` ends as the last one reported for this
    // call before the reply.
    for (const auto& params : updates_before_reply(agent.lines(), id)) {
      const auto& update = params["update"];
      if (update.value("toolCallId", "") == c.call_id && update.contains("status")) status = update["status"];
    }
    EXPECT_EQ(status, c.final_status);
    // The file shows whether the command really ran, independently of what the agent reports.
    EXPECT_EQ(std::filesystem::exists(agent.fx.project / c.file), c.final_status == "completed");
    ++id;
  }
  // Two questions were asked, so `asked` is 2 and this looks for a third. The last prompt has
  // already been answered, so no waiting is needed.
  EXPECT_FALSE(agent.agent_request("session/request_permission", asked, 0ms).contains("id"))
      << "a remembered answer was asked again";
}

TEST(AcpPipe, ACancelWhileAPermissionRequestIsOpenEndsThePromptAndALateAnswerChangesNothing) {
  AcpAgent agent("off", false, std::chrono::seconds(60), Approvals::Default);
  // One scripted reply is enough, because the turn is cancelled while its call waits and does not
  // come back to the model.
  agent.fx.enqueue({.tool_calls = {{"call_l", "shell", R"({"command":"echo late > late.txt"})"}}});
  auto session = agent.new_session();
  agent.request(1, "session/prompt", agent.prompt_text(session, "run it"));
  auto question = agent.agent_request("session/request_permission");
  ASSERT_TRUE(question.contains("id")) << agent.program->output_so_far();

  auto started = std::chrono::steady_clock::now();
  // A cancel is a notification without an id, so it gets no answer of its own. Its effect shows in
  // the reply to the prompt it ends.
  agent.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session}}}});
  auto cancelled = agent.reply(1);
  EXPECT_EQ(cancelled["result"], json({{"stopReason", "cancelled"}})) << cancelled.dump();
  // The cancel must end the wait for the editor's answer by itself, since the question is still
  // unanswered at this point.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  // The editor answers after all: the call stays refused, and the agent goes on serving.
  agent.answer(question["id"], {{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}});
  agent.request(2, "initialize", {{"protocolVersion", 1}});
  EXPECT_EQ(agent.reply(2)["result"]["protocolVersion"], 1);
  agent.program->close_input();
  auto ended = agent.program->wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  // Checked only after the agent has exited, so a call wrongly started by the late answer has had
  // its chance to write the file.
  EXPECT_FALSE(std::filesystem::exists(agent.fx.project / "late.txt"));
}

// A sub-agent started by the `agent` tool asks its approvals of the editor like the prompt's
// own turn does, under the prompt's session id, and the editor's answer decides the child's
// call.
TEST(AcpPipe, AnApprovalAskedByASubAgentReachesTheEditorAndItsAnswerDecides) {
  // Adds a second model to the first profile and selects it as the small model. The approval mode
  // stays at its default here, so this callback alone causes the configuration to be rewritten.
  auto small_model = [](json& config) {
    config["profiles"][0]["models"].push_back({{"id", "scripted-small"}});
    config["activeSmallProfile"] = "scripted";
    config["activeSmallModel"] = "scripted-small";
  };
  AcpAgent agent("off", false, std::chrono::seconds(90), Approvals::Default, small_model);
  struct Case {
    std::string option;
    bool written;
  };
  const std::vector<Case> cases = {{"allow_once", true}, {"reject_once", false}};
  auto session = agent.new_session();
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string file = c.option + ".txt";
    const std::string command = "echo child > " + file;
    const std::string delegate =
        json{{"description", "Write the file"}, {"prompt", "write it"}, {"subagentType", "execute"}}.dump();
    // Parent and child draw from the same queue, so the order is the script: the parent calls
    // `agent`, the child calls `shell`, the child finishes, and the parent finishes. Swapping two
    // replies would give one agent the other's turn.
    agent.fx.enqueue({.tool_calls = {{"call_parent_" + c.option, "agent", delegate}}});
    agent.fx.enqueue({.tool_calls = {{"call_child_" + c.option, "shell", json{{"command", command}}.dump()}}});
    agent.fx.enqueue({.text = "child finished"});
    agent.fx.enqueue({.text = "done"});
    agent.request(id, "session/prompt", agent.prompt_text(session, "delegate it"));
    // Each case asks exactly one question and the ids start at 1, so prompt 1 belongs to question
    // 0 and prompt 2 to question 1.
    auto question = agent.agent_request("session/request_permission", id - 1);
    ASSERT_TRUE(question.contains("params")) << agent.program->output_so_far();
    const auto& params = question["params"];
    EXPECT_EQ(params["sessionId"], session);
    // The question must name the child's shell call and not the parent's `agent` call, or the
    // editor would show its user the wrong action.
    EXPECT_EQ(params["toolCall"]["toolCallId"], "call_child_" + c.option);
    EXPECT_EQ(params["toolCall"]["rawInput"], json({{"command", command}}));
    EXPECT_FALSE(agent.reply(id, 0ms).contains("result")) << "the prompt ended before the answer";
    agent.answer(question["id"], {{"outcome", {{"outcome", "selected"}, {"optionId", c.option}}}});
    auto done = agent.reply(id);
    EXPECT_EQ(done["result"], json({{"stopReason", "end_turn"}})) << done.dump();
    // With `reject_once` the file must be missing although both turns end normally, so the answer
    // did reach the child's call.
    EXPECT_EQ(std::filesystem::exists(agent.fx.project / file), c.written);
    ++id;
  }
}

TEST(AcpPipe, APromptStreamsItsTextAndToolCallAndEndsWithItsStopReason) {
  AcpAgent agent;
  write_file(agent.fx.project / "notes.txt", "remember the milk\n");
  // One reply carries a thought, text and a tool call together, to show that each is reported as
  // its own kind of update. The second reply follows the tool's result.
  agent.fx.enqueue({.thinking = "hmm", .text = "Let me look.", .tool_calls = {{"call_r", "read", R"({"path":"notes.txt"})"}}});
  agent.fx.enqueue({.text = "The note says: remember the milk."});
  auto session = agent.new_session();
  agent.request(1, "session/prompt", agent.prompt_text(session, "what does the note say?"));
  auto answer = agent.reply(1);
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << agent.program->output_so_far();
  EXPECT_EQ(answer["result"], json({{"stopReason", "end_turn"}}));

  std::string text, thought;
  std::vector<json> tool_updates;
  for (const auto& params : updates_before_reply(agent.lines(), 1)) {
    EXPECT_EQ(params["sessionId"], session);
    const auto& update = params["update"];
    const std::string kind = update.value("sessionUpdate", "");
    // The number of chunks is not fixed, so the pieces are joined and only the sum is compared.
    // Nothing separates the two replies, hence `look.The` in the expected text.
    if (kind == "agent_message_chunk") text += update["content"]["text"].get<std::string>();
    if (kind == "agent_thought_chunk") thought += update["content"]["text"].get<std::string>();
    if (kind == "tool_call" || kind == "tool_call_update") tool_updates.push_back(update);
  }
  // Every chunk arrived before the reply, the last one included.
  EXPECT_EQ(text, "Let me look.The note says: remember the milk.");
  EXPECT_EQ(thought, "hmm");
  // At least three updates are needed: the pending call, its input, and the completed result. More
  // may come between them, so only the first two and the last are examined.
  ASSERT_GE(tool_updates.size(), 3u);
  EXPECT_EQ(tool_updates.front(), json({{"sessionUpdate", "tool_call"},
                                        {"toolCallId", "call_r"},
                                        {"title", "read"},
                                        {"kind", "other"},
                                        {"status", "pending"}}));
  EXPECT_EQ(tool_updates[1]["rawInput"], json({{"path", "notes.txt"}}));
  const auto& last = tool_updates.back();
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["rawOutput"]["is_error"], false);
  // The tool's output may hold more than the file's text, so the test searches for the line
  // instead of comparing the whole.
  EXPECT_NE(last["rawOutput"]["content"].get<std::string>().find("remember the milk"), std::string::npos);
}

TEST(AcpPipe, ABusySessionRefusesASecondPromptAndACancelEndsTheFirst) {
  AcpAgent agent;
  // The reply stalls for 30 s once it has begun, which keeps the turn open for the second prompt
  // and the cancel.
  agent.fx.model.enqueue(scripted::openai_chat({.text = "never finished"}).stall_after(1, 30s));
  auto session = agent.new_session();
  agent.request(1, "session/prompt", agent.prompt_text(session, "first"));
  // Only when the request has reached the model is the first turn certain to be running; a second
  // prompt sent earlier might not find the session busy.
  ASSERT_TRUE(agent.fx.model.wait_for_requests(1, 20s));

  agent.request(2, "session/prompt", agent.prompt_text(session, "second"));
  // The refusal is answered at once, while the first prompt is still open, and does not disturb
  // it: the first can still be cancelled below.
  auto busy = agent.reply(2);
  ASSERT_TRUE(busy.contains("error")) << busy.dump();
  EXPECT_EQ(busy["error"], json({{"code", 40900}, {"message", "A turn is already running"}}));

  auto started = std::chrono::steady_clock::now();
  agent.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session}}}});
  auto first = agent.reply(1);
  EXPECT_EQ(first["result"], json({{"stopReason", "cancelled"}})) << first.dump();
  // The bound lies well under the 30 s stall, so the turn was cut off and did not simply wait for
  // the model to go on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(AcpPipe, ACancelSentRightBehindItsPromptStillCancelsIt) {
  AcpAgent agent;
  agent.fx.model.enqueue(scripted::openai_chat({.text = "never finished"}).stall_after(1, 30s));
  auto session = agent.new_session();
  // Both lines in one write: the cancel may be served before the turn has started.
  json prompt = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/prompt"}, {"params", agent.prompt_text(session, "go")}};
  json cancel = {{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session}}}};
  // send_raw() adds the final newline, so the one in the middle makes two complete messages that
  // arrive together.
  agent.send_raw(prompt.dump() + "\n" + cancel.dump());
  // The 20 s allowed here are shorter than the 30 s stall. If the early cancel were lost, the
  // reply could not arrive in time.
  auto answer = agent.reply(1, 20s);
  EXPECT_EQ(answer["result"], json({{"stopReason", "cancelled"}})) << answer.dump();
}

TEST(AcpPipe, AFailedTurnIsAnErrorReplyNotACancel) {
  AcpAgent agent;
  agent.fx.model.enqueue(ScriptedReply::status_reply(400, R"({"error":{"message":"bad request from the test"}})"));
  auto session = agent.new_session();
  agent.request(1, "session/prompt", agent.prompt_text(session, "hello"));
  auto answer = agent.reply(1);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  // The turn's failure maps to the JSON-RPC internal error with its fixed message; the model
  // server's own words travel in `data`.
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(answer["error"]["message"], "Internal error");
  EXPECT_NE(answer["error"].value("data", "").find("bad request from the test"), std::string::npos) << answer.dump();
  // The failure was also shown while the turn ran.
  bool shown = false;
  for (const auto& params : updates_before_reply(agent.lines(), 1))
    if (params["update"]["content"].value("text", "").starts_with("[Error] ")) shown = true;
  EXPECT_TRUE(shown);
}

TEST(AcpPipe, ACoreThatCannotStartEndsWithStatusOneWithoutAnsweringAnything) {
  // AcpAgent would write a valid configuration, so this test sets up the fixture and the program
  // itself. The file has to be broken before the start.
  ExecFixture fx;
  write_file(fx.home / ".quorvane/config.json", "{ not json");
  auto options = fx.options({"acp"});
  options.pipe_input = true;
  for (auto& [key, value] : options.env)
    if (key == "QUORVANE_LOG") value = "error";
  RunningProgram program(quorvane_binary(), options);
  (void)program.write_input(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})" "\n");
  auto ended = program.wait();
  EXPECT_EQ(ended.status, 1);
  // Standard output stays empty even though a request was sent: the reason goes to standard error,
  // where it cannot be mistaken for a protocol message.
  EXPECT_EQ(ended.out, "");
  EXPECT_NE(ended.err.find("Bootstrap failed: "), std::string::npos) << ended.err;
}

// An editor that sends requests and never reads the answers: the agent stops reading it once
// its unread output reaches the limit, its memory stays put while the editor goes on trying,
// and once the editor reads every request it got in has its answer.
TEST(AcpPipe, AnEditorThatDoesNotReadIsNoLongerReadFromAndLosesNoAnswer) {
  // Answering every request takes about 30 s alone under the sanitizers, and past a minute
  // beside the rest of the suite.
  AcpAgent agent("off", /*hold_output=*/true, /*limit=*/std::chrono::seconds(300));
  constexpr int kRequests = 200000;  // some 14 MB of requests, 50 MB of answers
  // All requests are kept in one string, so a byte count from a stalled write can be turned back
  // into a number of whole requests.
  std::string requests;
  for (int id = 0; id < kRequests; ++id)
    requests += json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", json::object()}}.dump() + "\n";

  // Writes until the pipe has taken nothing for 5 s and returns the bytes accepted, which may end
  // in the middle of a line. Staying under half of the input shows that the agent stopped by
  // itself and did not run out of requests.
  std::size_t taken = agent.program->write_input_until_stalled(requests, 5s);
  ASSERT_LT(taken, requests.size() / 2) << "the agent went on reading an editor that does not read";
  // Measured once the agent has stalled, so the memory it uses up to its output limit belongs to
  // the baseline and does not count as growth.
  const std::size_t resident = agent.program->resident_kib();
  // Goes on from the exact byte where the first write stopped, so the stream stays intact. A
  // little may still fit into buffers along the way, hence a bound of 256 KiB instead of zero.
  std::size_t more = agent.program->write_input_until_stalled(std::string_view(requests).substr(taken), 3s);
  EXPECT_LT(more, 256u * 1024) << "the agent read on while its output was unread";
  taken += more;
  // The figures are in KiB, so the growth allowed is 32 MiB.
  EXPECT_LT(agent.program->resident_kib(), resident + 32 * 1024) << "resident memory grew while stalled";

  // The editor reads again: it finishes its last line, every whole request it sent is
  // answered, and the agent ends cleanly.
  agent.program->release_output();
  // Finds the end of the line that the stall cut in two. The piece from `taken` up to and
  // including that newline completes the request; without it the agent would be left with a broken
  // last line.
  std::size_t line_end = requests.find('\n', taken);
  ASSERT_TRUE(agent.program->write_input(std::string_view(requests).substr(taken, line_end + 1 - taken)));
  // Every newline up to `line_end` closes one request, so this is the number the agent received in
  // full.
  const auto sent = static_cast<std::size_t>(std::count(requests.begin(), requests.begin() + line_end + 1, '\n'));
  auto ended = agent.program->wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  std::size_t answered = 0;
  // Only successful replies are counted, so a request answered with an error would make the
  // numbers differ just as a lost one would.
  for (const auto& line : json_lines(ended.out))
    if (line.is_object() && line.contains("result")) ++answered;
  EXPECT_EQ(answered, sent);
}

TEST(AcpPipe, ALineOverTheLimitIsAParseErrorAndTheConnectionGoesOn) {
  AcpAgent agent;
  // The delay of one second between chunks keeps the prompt's turn running while the oversized
  // line is sent.
  agent.fx.model.enqueue(scripted::openai_chat({.text = "still here"}).with_chunk_delay(1s));
  auto session = agent.new_session();
  agent.request(1, "session/prompt", agent.prompt_text(session, "go"));
  ASSERT_TRUE(agent.fx.model.wait_for_requests(1, 20s));
  // The line is 67108865 bytes long, one more than 64 MiB. The newline behind it marks where the
  // agent can take up the next message.
  agent.send_raw(std::string(64 * 1024 * 1024 + 1, 'x'));
  agent.request(2, "initialize", {{"protocolVersion", 1}});
  // As with any unreadable line, the error has a null id. Its message is the general one, without
  // reference to the size.
  auto parse = agent.reply(nullptr);
  EXPECT_EQ(parse["error"]["code"], -32700) << parse.dump();
  EXPECT_EQ(parse["error"]["message"], "Parse error");
  EXPECT_EQ(agent.reply(2)["result"]["protocolVersion"], 1);
  // The prompt that was running when the line came is still answered.
  EXPECT_EQ(agent.reply(1)["result"], json({{"stopReason", "end_turn"}}));
}

// A terminal a prompt left open ends when the editor closes the connection: the agent exits
// cleanly and the terminal's shell does not outlive it.
TEST(AcpPipe, ATerminalLeftOpenEndsWithTheConnection) {
  AcpAgent agent;
  // Each entry is one model reply, queued in order; together they make the agent open a terminal
  // in the project and end the turn without closing it.
  for (const auto& turn : open_terminal_turns(agent.fx.project)) agent.fx.enqueue(turn);
  auto session = agent.new_session();
  agent.request(1, "session/prompt", agent.prompt_text(session, "open a terminal and leave it"));
  auto answer = agent.reply(1, 60s);
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << agent.program->output_so_far();
  EXPECT_EQ(answer["result"], json({{"stopReason", "end_turn"}}));
  // The pid comes from a file in the project and is read while the agent still runs. Without a
  // positive pid the last check would say nothing about a real process, so the test stops here.
  pid_t shell = read_pid(agent.fx.project / "term.pid");
  ASSERT_GT(shell, 0);
  agent.program->close_input();
  auto ended = agent.program->wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  // The agent has already exited, so this allows the shell up to 10 s to disappear after it.
  EXPECT_TRUE(process_ended(shell, 10s)) << "terminal shell " << shell << " outlived the agent";
}

}  // namespace
}  // namespace quorvane::testing
