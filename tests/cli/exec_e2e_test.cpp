// `quorvane exec` end to end: the built executable in a temporary home, the scripted model
// server as the configured endpoint, real tools in a project directory.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/exec_fixture.hpp"
#include "cli/modes.hpp"
#include "cli/transport.hpp"
#include "client/client.hpp"
#include "server/bootstrap.hpp"
#include "support/async.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs `quorvane exec` against a scripted model and compares up to three records of the same run:
// what was printed, which requests the model received and which events the session logs hold. A
// typical test calls `configure`, queues one reply per expected model request, and then runs the
// program; `configure` comes before `enqueue` because queued turns are encoded for the chosen wire
// format. Runs in one fixture share its home and model, so stored events and request counts add up
// across them.
std::vector<std::string> types_of(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> types;
  // A line whose outer `event` is the word "event" wraps a payload, and the payload's type is
  // taken; other lines keep their outer name. Each line must be a JSON object, as `value` throws
  // on anything else.
  for (const auto& line : lines) types.push_back(line.value("event", "") == "event" ? event_type(line) : line.value("event", ""));
  return types;
}

TEST(ExecEndToEnd, PlainOutputIsTheStreamedAnswerAndALineEnd) {
  ExecFixture fx;
  fx.configure("openai_chat");
  // The thinking text is there to be absent from the output: the exact comparison below fails if
  // any of it is printed.
  fx.enqueue({.thinking = "let me think", .text = "Hello from the model"});
  auto run = fx.run({"exec", "--prompt", "hi"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Hello from the model\n");
  ASSERT_EQ(fx.model.request_count(), 1u);
  EXPECT_NE(fx.model.requests()[0].body.find("hi"), std::string::npos);
}

// An answer may quote a page: escape sequences, bells and OSC strings (title, clipboard)
// are left out of the plain output, whatever it is written to; --jsonl keeps them escaped.
TEST(ExecEndToEnd, PlainOutputLeavesTerminalControlsOut) {
  // The literal is split after `\x07` and `\x9b` because a hex escape swallows every hex digit
  // that follows, so the `b` and the `2` would become part of it. The bytes C2 9B are U+009B, the
  // single-character form of ESC [.
  const std::string answer = "a\x1b]52;c;SGVsbG8=\x07" "b \x1b[31mred\x1b[0m \xC2\x9b" "2J\ttab \xC3\xA9";
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.enqueue({.text = answer});
  auto run = fx.run({"exec", "--prompt", "hi"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Just the control characters disappear; the printable rest of each sequence stays, so ESC
  // `[31mred` becomes `[31mred`. The tab and the two-byte é must survive.
  EXPECT_EQ(run.out, "a]52;c;SGVsbG8=b [31mred[0m 2J\ttab \xC3\xA9\n");

  fx.enqueue({.text = answer});
  auto jsonl = fx.run({"exec", "--jsonl", "--prompt", "hi"});
  EXPECT_EQ(jsonl.status, 0) << jsonl.err;
  EXPECT_NE(jsonl.out.find("\\u001b"), std::string::npos) << jsonl.out.substr(0, 2000);
}

TEST(ExecEndToEnd, JsonLinesArePrintedPerMessageAndEndAfterTurnCompleted) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.enqueue({.text = "Hello"});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "hi"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("\n"));
  auto lines = json_lines(run.out);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // An unparsable line arrives from `json_lines` as a discarded value, which is not an object;
    // stopping here keeps `types_of` from throwing on it.
    ASSERT_TRUE(line.is_object()) << run.out;
    EXPECT_TRUE(line.contains("event"));
  }
  auto types = types_of(lines);
  // The session was confirmed on the first subscription; its start is not printed.
  EXPECT_FALSE(contains(types, "session_started"));
  EXPECT_EQ(types.back(), "turn_completed");
  // Gives the first position of a type, or the list's size when it is absent. As the chain below
  // needs strictly rising positions, any missing type fails it too.
  auto at = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_LT(at("turn_started"), at("user_message"));
  EXPECT_LT(at("user_message"), at("assistant_text_delta"));
  EXPECT_LT(at("assistant_text_delta"), at("assistant_message_completed"));
  EXPECT_LT(at("assistant_message_completed"), at("turn_completed"));
}

TEST(ExecEndToEnd, TimeoutAgainstAStalledModel) {
  ExecFixture fx;
  fx.configure("openai_chat");
  // The 30 s stall is longer than both the 1 s time-out and the 15 s bound below, so a run that
  // sat out the reply would fail.
  fx.model.enqueue(scripted::openai_chat({.text = "never finished"}).stall_after(1, 30s));
  auto started = std::chrono::steady_clock::now();
  auto run = fx.run({"exec", "--timeout", "1", "--prompt", "hi"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("Exec error: exec timed out after 1s\n")) << run.err;
  EXPECT_LT(took, 15s);
}

// One model step per tool, then the answer: write a file, read it back, run a shell command.
void script_tool_turn(ExecFixture& fx) {
  // The steps depend on each other: `read` and `shell` need the file that `write` made, and
  // `copy.txt` can appear only if the shell ran in the project directory. The `\n` inside the raw
  // string is a JSON escape, so the file ends in a real line break.
  fx.enqueue({.text = "Writing.", .tool_calls = {{"call_w", "write", R"({"path":"notes.txt","content":"written by the model\n"})"}}});
  fx.enqueue({.tool_calls = {{"call_r", "read", R"({"path":"notes.txt"})"}}});
  fx.enqueue({.tool_calls = {{"call_s", "shell", R"({"command":"cat notes.txt > copy.txt && echo shell-ran"})"}}});
  fx.enqueue({.text = "All done."});
}

void expect_tool_turn_effects(const ExecFixture& fx, const ProgramResult& run) {
  EXPECT_EQ(read_file(fx.project / "notes.txt"), "written by the model\n");
  EXPECT_EQ(read_file(fx.project / "copy.txt"), "written by the model\n");
  // Three tool steps and the final answer make four requests. The count is asserted because the
  // indexes below rely on it; a failure leaves this helper but not the calling test.
  ASSERT_EQ(fx.model.request_count(), 4u) << fx.format;
  // Each tool's result went back to the model in the next request.
  auto requests = fx.model.requests();
  EXPECT_NE(requests[2].body.find("written by the model"), std::string::npos) << fx.format;
  EXPECT_NE(requests[3].body.find("shell-ran"), std::string::npos) << fx.format;
}

TEST(ExecEndToEnd, ToolTurnChangesFilesAndStoresEveryEvent) {
  ExecFixture fx;
  fx.configure("openai_chat");
  script_tool_turn(fx);
  auto run = fx.run({"exec", "--jsonl", "--prompt", "use the tools"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  expect_tool_turn_effects(fx, run);

  auto stored = fx.stored_events();
  std::map<std::string, nlohmann::json> by_id;
  std::multiset<std::string> stored_types;
  for (const auto& e : stored) {
    by_id[e.value("id", "")] = e;
    stored_types.insert(e["payload"].value("type", ""));
  }
  for (const char* type : {"session_started", "turn_started", "user_message", "assistant_message_completed",
                           "turn_completed"})
    EXPECT_GE(stored_types.count(type), 1u) << type;
  // Exact counts, unlike the lower bounds above: the script makes three calls, and each must be
  // requested once and completed once.
  EXPECT_EQ(stored_types.count("tool_call_requested"), 3u);
  EXPECT_EQ(stored_types.count("tool_call_completed"), 3u);
  // Every event printed with a sequence number is in the log, identical.
  int printed_stored = 0;
  for (const auto& line : json_lines(run.out)) {
    // Events printed without `seq` are passed over; the promise tested here covers numbered ones
    // only.
    if (line.value("event", "") != "event" || !line["data"].contains("seq")) continue;
    ++printed_stored;
    auto it = by_id.find(line["data"].value("id", ""));
    ASSERT_NE(it, by_id.end()) << line.dump();
    EXPECT_EQ(it->second, line["data"]);
  }
  // Keeps the loop from passing with little or nothing compared. Three tool requests and three
  // completions would give just 6, so other events must be printed with numbers as well.
  EXPECT_GT(printed_stored, 8);
}

TEST(ExecEndToEnd, ToolTurnRunsOnEveryWireApi) {
  for (const auto& format : kWireFormats) {
    // A new fixture for each format, because `expect_tool_turn_effects` expects exactly four
    // requests and files made by this run.
    ExecFixture fx;
    fx.configure(format);
    script_tool_turn(fx);
    auto run = fx.run({"exec", "--prompt", "use the tools"});
    EXPECT_EQ(run.status, 0) << format << ": " << run.err;
    // The texts of separate model steps are joined with nothing between them, and one line end
    // closes the whole output. The two middle steps have no text and add nothing.
    EXPECT_EQ(run.out, "Writing.All done.\n") << format;
    expect_tool_turn_effects(fx, run);
  }
}

// The next message of `subscription` that `pick` accepts, within a generous limit.
template <class Pick>
std::optional<core::ServerMessage> wait_for(support::Runtime& runtime, client::Subscription& subscription, Pick pick) {
  // The deadline is checked only between messages, and a receive begun just before it may wait
  // another 20 s, so the whole call can take close to 40 s.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto waited = runtime.block_on(support::with_timeout(20s, subscription.recv()));
    // Two levels can be empty, the timed wait and the received message; either one ends the
    // search.
    if (!waited || !*waited) return std::nullopt;
    // Messages that `pick` turns down are consumed and lost, so waits must follow the order in
    // which their messages are expected.
    if (pick(**waited)) return std::move(**waited);
  }
  return std::nullopt;
}

TEST(ExecEndToEnd, KilledInTheMiddleOfAToolTurnLeavesALogThatLaterStartsLoad) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.enqueue({.tool_calls = {{"call_w", "write", R"({"path":"before.txt","content":"kept\n"})"}}});
  // `exec` replaces the shell with `sleep` under the same process number, so the number in the
  // file is that of the process that keeps the tool call open.
  fx.enqueue({.tool_calls = {{"call_s", "shell", R"({"command":"echo $$ > shell.pid; exec sleep 30"})"}}});
  RunningProgram program(quorvane_binary(), fx.options({"exec", "--jsonl", "--prompt", "work"}));
  auto pid_file = fx.project / "shell.pid";
  // The redirection creates the file before `echo` fills it, so the loop waits for content and not
  // merely for the file to exist.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (read_file(pid_file).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::string shell_pid = read_file(pid_file);
  // An empty text would make `std::stoi` throw further down; the line end after the number does no
  // harm, as conversion stops there.
  ASSERT_FALSE(shell_pid.empty());
  // SIGKILL cannot be caught, so the program has no chance to settle the call or close the turn.
  // The signal goes to the program alone, which is why the sleeping process is killed separately.
  program.kill(SIGKILL);
  auto killed = program.wait();
  ::kill(std::stoi(shell_pid), SIGKILL);
  EXPECT_EQ(killed.status, 128 + SIGKILL);

  // Everything printed with a sequence number before the kill is in the log.
  auto stored = fx.stored_events();
  std::set<std::string> stored_ids;
  for (const auto& e : stored) stored_ids.insert(e.value("id", ""));
  std::string session_id;
  for (const auto& line : json_lines(killed.out)) {
    // The kill may cut the last line short; it then parses to a discarded value and is skipped
    // here.
    if (!line.is_object() || line.value("event", "") != "event") continue;
    session_id = line["data"].value("session_id", "");
    if (line["data"].contains("seq")) { EXPECT_TRUE(stored_ids.contains(line["data"].value("id", ""))) << line.dump(); }
  }
  ASSERT_FALSE(session_id.empty()) << killed.out;
  EXPECT_EQ(read_file(fx.project / "before.txt"), "kept\n");

  // A later start lists the session and loads it; loading closes the open turn.
  ScopedEnv home_env("QUORVANE_TEST_HOME", fx.home.path().string());
  support::Runtime runtime{2};
  auto handle = runtime.block_on([]() -> support::Awaitable<client::TransportHandle> {
    co_return cli::transport::spawn(cli::in_process_options(false, false));
  }());
  client::Client client(handle);
  // Subscribed before the first request, so that its answer cannot go by unseen.
  auto subscription = handle.fanout->subscribe();
  namespace op = server::handler::op;
  ASSERT_TRUE(runtime.block_on(client.request(server::handler::Operation{op::ListSessions{}})).has_value());
  auto listed = wait_for(runtime, subscription, [](const core::ServerMessage& m) {
    return std::holds_alternative<core::SessionListPayload>(m.value);
  });
  ASSERT_TRUE(listed.has_value());
  bool in_list = false;
  for (const auto& s : std::get<core::SessionListPayload>(listed->value).sessions) in_list |= s.session_id == session_id;
  EXPECT_TRUE(in_list);
  ASSERT_TRUE(
      runtime.block_on(client.request(server::handler::Operation{op::ResumeSession{session_id}})).has_value());
  // An error is accepted too, so a failed load ends the wait at once and its message can be shown,
  // instead of using up the time limit.
  auto resumed = wait_for(runtime, subscription, [](const core::ServerMessage& m) {
    return std::holds_alternative<core::SessionResumedPayload>(m.value) ||
           std::holds_alternative<core::ServerErrorPayload>(m.value);
  });
  ASSERT_TRUE(resumed.has_value());
  ASSERT_TRUE(std::holds_alternative<core::SessionResumedPayload>(resumed->value))
      << std::get<core::ServerErrorPayload>(resumed->value).message;

  auto repaired = fx.stored_events();
  // The open call is settled with an error result, then the turn is closed.
  std::size_t settled_at = repaired.size();
  bool closed_after = false;
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    const auto& payload = repaired[i]["payload"];
    if (payload.value("type", "") == "tool_call_completed" && payload.value("call_id", "") == "call_s") {
      EXPECT_TRUE(payload["result"].value("is_error", false)) << payload.dump();
      settled_at = i;
    }
    if (i > settled_at && payload.value("type", "") == "turn_completed") closed_after = true;
  }
  EXPECT_LT(settled_at, repaired.size());
  EXPECT_TRUE(closed_after);
  EXPECT_GE(repaired.size(), stored.size());
}

TEST(ExecEndToEnd, ASlashTextNamingNoCommandIsAnOrdinaryPrompt) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.enqueue({.text = "No such command here."});
  auto run = fx.run({"exec", "--jsonl", "--prompt", "/nosuch"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto types = types_of(json_lines(run.out));
  // Neither an error nor a lost prompt is acceptable: the text must reach the model with its
  // slash, as the request check below confirms.
  EXPECT_FALSE(contains(types, "error")) << run.out;
  EXPECT_EQ(types.back(), "turn_completed");
  ASSERT_EQ(fx.model.request_count(), 1u);
  EXPECT_NE(fx.model.requests()[0].body.find("/nosuch"), std::string::npos);
}

TEST(ExecEndToEnd, AFailedTurnPrintsItsErrorAndExitsOne) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.model.enqueue(ScriptedReply::status_reply(400, R"({"error":{"message":"bad request from test"}})"));
  auto run = fx.run({"exec", "--prompt", "hi"});
  EXPECT_EQ(run.status, 1);
  // Two prefixes are told apart: `Error: ` reports a failure of the turn, while `Exec error`
  // belongs to failures of the command itself and must not appear.
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_NE(run.err.find("bad request from test"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Exec error"), std::string::npos) << run.err;
}

// The numbers of turns opened and closed in the home's logs, and the finish reasons.
struct TurnLedger {
  int started = 0;
  int completed = 0;
  // One entry per completed turn, in log path order and not by time of running, so the tests count
  // reasons instead of indexing them.
  std::vector<std::string> reasons;
};

TurnLedger turn_ledger(const ExecFixture& fx) {
  TurnLedger ledger;
  for (const auto& e : fx.stored_events()) {
    const std::string type = e["payload"].value("type", "");
    if (type == "turn_started") ++ledger.started;
    if (type == "turn_completed") {
      ++ledger.completed;
      ledger.reasons.push_back(e["payload"].value("finish_reason", ""));
    }
  }
  return ledger;
}

// However `exec` ends (the turn's failure, its time-out, output it cannot write), the turn
// it started is closed in the log before the process exits.
TEST(ExecEndToEnd, NoWayOfEndingLeavesATurnOpen) {
  ExecFixture fx;
  fx.configure("openai_chat");
  // Each failed run adds one opened and one closed turn to the same home, so the later checks
  // expect running totals: 4 here, then 5, then 6.
  for (int i = 0; i < 4; ++i) {
    fx.model.enqueue(ScriptedReply::status_reply(400, R"({"error":{"message":"bad request from test"}})"));
    auto failed = fx.run({"exec", "--prompt", "hi"});
    EXPECT_EQ(failed.status, 1) << failed.err;
  }
  auto ledger = turn_ledger(fx);
  EXPECT_EQ(ledger.started, 4);
  EXPECT_EQ(ledger.completed, 4);

  fx.model.enqueue(scripted::openai_chat({.text = "never finished"}).stall_after(1, 30s));
  auto started = std::chrono::steady_clock::now();
  auto timed_out = fx.run({"exec", "--timeout", "1", "--prompt", "hi"});
  EXPECT_EQ(timed_out.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ledger = turn_ledger(fx);
  EXPECT_EQ(ledger.started, 5);
  ASSERT_EQ(ledger.completed, 5);
  // Stopped by the time-out, not failed: the stored end says so.
  EXPECT_EQ(std::count(ledger.reasons.begin(), ledger.reasons.end(), "aborted"), 1);

  // Output that cannot be written ends the run while the answer still streams; the turn is
  // stopped and closed all the same.
  fx.model.enqueue(scripted::openai_chat({.text = "a slow answer in several pieces"}).with_chunk_delay(300ms));
  // `sh -c` hands the word after the script to it as `$0`, here the path of the executable. `exec`
  // then replaces the shell, so the status seen is the program's own. Writes to `/dev/full` fail
  // with "No space left on device".
  auto options = fx.options({"-c", "exec \"$0\" exec --jsonl --prompt hi > /dev/full", quorvane_binary().string()});
  RunningProgram shell("/bin/sh", options);
  auto unwritable = shell.wait();
  EXPECT_EQ(unwritable.status, 1) << unwritable.err;
  EXPECT_NE(unwritable.err.find("Exec error: serialize jsonl: No space left on device"), std::string::npos)
      << unwritable.err;
  ledger = turn_ledger(fx);
  EXPECT_EQ(ledger.started, 6);
  EXPECT_EQ(ledger.completed, 6);
  EXPECT_EQ(std::count(ledger.reasons.begin(), ledger.reasons.end(), "aborted"), 2);
}

// `/compact` and `/model` end with their result, not at the time-out.
TEST(ExecEndToEnd, CompactAndModelCommandsEndWithTheirResult) {
  ExecFixture fx;
  fx.configure("openai_chat");
  struct Case {
    std::string prompt;
    std::string last;
  };
  const Case cases[] = {{"/compact", "compaction_skipped"}, {"/model", "ui_request"}};
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto run = fx.run({"exec", "--jsonl", "--timeout", "60", "--prompt", c.prompt});
    // Half of the 60 s time-out: a command that ended only through the time-out would overrun this
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.prompt;
    EXPECT_EQ(run.status, 0) << c.prompt << run.err << run.out;
    auto types = types_of(json_lines(run.out));
    ASSERT_FALSE(types.empty()) << c.prompt;
    EXPECT_EQ(types.back(), c.last) << c.prompt << run.out;
    EXPECT_FALSE(contains(types, "turn_started")) << c.prompt;
  }
  // No reply was queued, and the total over both commands must stay zero: neither may contact the
  // model.
  EXPECT_EQ(fx.model.request_count(), 0u);
}

// Plain output into a full disk: the answer cannot be written, so the run fails, although
// the C stream took the text into its buffer without complaint.
TEST(ExecEndToEnd, AnAnswerThatCannotBeWrittenFailsTheRun) {
  ExecFixture fx;
  fx.configure("openai_chat");
  fx.enqueue({.text = "Hello from the model"});
  auto options = fx.options({"-c", "exec \"$0\" exec --prompt hi > /dev/full", quorvane_binary().string()});
  RunningProgram program("/bin/sh", options);
  auto run = program.wait();
  EXPECT_EQ(run.status, 1);
  // The whole error text is compared, so nothing else may be reported; 28 is ENOSPC on Linux.
  EXPECT_EQ(run.err, "Exec error: write stdout: No space left on device (os error 28)\n");
}

TEST(ExecEndToEnd, BootstrapFailureIsReportedAndLogged) {
  ExecFixture fx;
  // Takes the place of `configure`: the file exists but cannot be parsed, so startup fails before
  // any model is needed.
  write_file(fx.home / ".quorvane/config.json", "{ not json");
  auto exec = fx.run({"exec", "--prompt", "hi"});
  EXPECT_EQ(exec.status, 1);
  EXPECT_TRUE(exec.err.starts_with("Exec error: Transport error: Connection error: server bootstrap failed: "))
      << exec.err;

  // `server` ends at once on the same failure; the line reaches its log file before the exit.
  auto options = fx.options({"server", "--addr", "127.0.0.1:0"});
  auto server = run_quorvane(options);
  EXPECT_EQ(server.status, 1);
  bool found = false;
  // This form of the iterator throws when the directory is missing, so a run that left no logs at
  // all fails the test as well.
  for (const auto& entry : std::filesystem::directory_iterator(fx.home / ".quorvane/logs")) {
    auto text = read_file(entry.path());
    if (text.find("Bootstrap failed: ") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

// Deltas that repeat the text before them are text like any other: printed and stored whole.
TEST(ExecEndToEnd, RepeatedTextDeltasArePrintedAndStoredWhole) {
  ExecFixture fx;
  fx.configure("openai_chat");
  // The stream is built by hand because the test depends on where one delta ends and the next
  // begins.
  std::vector<std::string> chunks;
  for (const char* delta : {"ab", "ab", "ab", "-", "-", "-", "Hel", "Hello"})
    chunks.push_back("data: " + nlohmann::json{{"choices", {{{"delta", {{"content", delta}}}}}}}.dump() + "\n\n");
  chunks.push_back("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  fx.model.enqueue(ScriptedReply::sse(chunks));
  auto run = fx.run({"exec", "--prompt", "repeat yourself"});
  EXPECT_EQ(run.status, 0) << run.err;
  // "Hel" followed by "Hello" must give "HelHello": a delta is appended as it stands, never taken
  // for a longer version of the text before it.
  EXPECT_EQ(run.out, "ababab---HelHello\n");
  std::vector<std::string> stored;
  for (const auto& e : fx.stored_events())
    if (e["payload"].value("type", "") == "assistant_message_completed") stored.push_back(e["payload"].value("text", ""));
  // Comparing the whole list also shows that just one assistant message was stored.
  EXPECT_EQ(stored, std::vector<std::string>{"ababab---HelHello"});
}

}  // namespace
}  // namespace quorvane::testing
