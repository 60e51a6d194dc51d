// `exec` over a fake transport: what each output form prints, which messages end the wait,
// the deadline, and that only the created session's turn counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <variant>

#include "cli/exec.hpp"
#include "client/fake_transport.hpp"
#include "support/async.hpp"

namespace quorvane::cli {
namespace {

using namespace core::payload;
using testing::error_message;
using testing::event_message;
using testing::FakeTransport;

// A memory stream for one output; `text()` flushes and returns what was written.
class MemoryStream {
 public:
  // `open_memstream` keeps the addresses of `data_` and `size_` and stores through them whenever
  // the stream is flushed or closed, so the object has to stay where it was built for as long as
  // the stream is open.
  MemoryStream() : file_(open_memstream(&data_, &size_)) {}
  // Closing comes first because it may still write to the buffer and update `data_`; the buffer
  // belongs to the caller afterwards and is released with `free`.
  ~MemoryStream() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  // `data_` and `size_` describe the written bytes only after a flush. The result is a copy, so
  // later writes, which may move the buffer, do not affect it.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  // Declared before `file_` so that these initialisers have run by the time the constructor hands
  // out the two addresses.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Every delta carries the same message id, so successive calls read as pieces of one answer.
core::ServerMessage delta(std::string session, std::string text) {
  return event_message(std::move(session), AssistantTextDelta{"m1", std::move(text)});
}

TEST(ExecPrinter, PlainModePrintsTheOwnAnswerAndEndsOnItsTurn) {
  MemoryStream out, err;
  ExecPrinter printer(false, "s1", out.file(), err.file());
  // These go in between "Hel" and "lo": anything printed for one of them, or a line break caused
  // by it, would split the expected "Hello". The last three belong to another session, and its
  // completion and unrecoverable error must not end this wait.
  const core::ServerMessage ignored[] = {
      event_message("s1", ThinkingDelta{"m1", "hmm"}),
      event_message("s1", ToolCallStarted{"c1", "read"}),
      core::ServerMessage{core::StatusItemUpdatePayload{"a", "b"}},
      delta("child", "not mine"),
      event_message("child", TurnCompleted{"stop"}),
      event_message("child", ErrorOccurred{1, "child failed", false}),
  };
  ASSERT_EQ(printer.handle(delta("s1", "Hel")).value(), std::nullopt);
  for (const auto& m : ignored) ASSERT_EQ(printer.handle(m).value(), std::nullopt);
  ASSERT_EQ(printer.handle(delta("s1", "lo")).value(), std::nullopt);
  // The line break in the expected output comes with the end of the turn, as neither delta
  // contains one.
  EXPECT_EQ(printer.handle(event_message("s1", TurnCompleted{"stop"})).value(), ExecEnd::TurnCompleted);
  EXPECT_EQ(out.text(), "Hello\n");
  EXPECT_EQ(err.text(), "");
}

TEST(ExecPrinter, FailuresPrintTheirMessageAndEndAsFailed) {
  struct Case {
    core::ServerMessage message;
    std::string err;
  };
  // Failure arrives in three shapes: events of the own session, a server error that carries no
  // session, and a command result whose last field marks it as an error. All of them go to the
  // error stream under the same prefix and leave standard output empty.
  const Case cases[] = {
      {event_message("s1", ErrorOccurred{500, "model broke", false}), "Error: model broke\n"},
      {event_message("s1", CompactionFailed{"summary failed"}), "Error: summary failed\n"},
      {error_message(40402, "Unknown command: /nosuch"), "Error: Unknown command: /nosuch\n"},
      {core::ServerMessage{core::ExtensionCommandResultPayload{"hello", "no such greeting", true}},
       "Error: no such greeting\n"},
  };
  for (const auto& c : cases) {
    MemoryStream out, err;
    ExecPrinter printer(false, "s1", out.file(), err.file());
    EXPECT_EQ(printer.handle(c.message).value(), ExecEnd::TurnFailed);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(out.text(), "");
  }
}

// A recoverable error is not the end (the turn retries, a compaction of an overlong prompt
// first); a command's result is: the end of a compaction outside any turn, the model
// selection's question.
TEST(ExecPrinter, RecoverableErrorsWaitOnAndCommandResultsEndTheWait) {
  for (bool jsonl : {false, true}) {
    MemoryStream out, err;
    ExecPrinter printer(jsonl, "s1", out.file(), err.file());
    EXPECT_EQ(printer.handle(event_message("s1", ErrorOccurred{500, "prompt too long", true})).value(), std::nullopt);
    // Built by hand to carry the turn id "t1". The same payload made by `event_message` ends the
    // wait further down, so the turn id is what tells a compaction within a turn from one that was
    // the whole command.
    core::Event in_turn = core::Event::create("s1", std::string("t1"), CompactionCompleted{3});
    EXPECT_EQ(printer.handle(core::ServerMessage{in_turn}).value(), std::nullopt);
    EXPECT_EQ(printer.handle(event_message("s1", TurnCompleted{"stop"})).value(), ExecEnd::TurnCompleted);
    // In plain mode the recoverable error must leave no trace on the error stream, since the turn
    // went on to complete.
    if (!jsonl) { EXPECT_EQ(err.text(), ""); }

    const core::ServerMessage results[] = {
        event_message("s1", CompactionCompleted{2}),
        event_message("s1", CompactionSkipped{"Nothing to compact"}),
        core::ServerMessage{core::UiRequest{}},
    };
    for (const auto& result : results) {
      // A new printer for each result, so that none is judged by state left over from an earlier
      // message.
      ExecPrinter command(jsonl, "s1", out.file(), err.file());
      EXPECT_EQ(command.handle(result).value(), ExecEnd::TurnCompleted);
    }
  }

  // An extension command that displays its result: plain output shows it, and it ends the run.
  MemoryStream out, err;
  ExecPrinter plain(false, "s1", out.file(), err.file());
  EXPECT_EQ(plain.handle(core::ServerMessage{core::ExtensionCommandResultPayload{"hello", "Hello, world", false}}).value(),
            ExecEnd::TurnCompleted);
  EXPECT_EQ(out.text(), "Hello, world\n");
  EXPECT_EQ(err.text(), "");
}

TEST(ExecPrinter, JsonLinesPrintEveryMessageAndEndOnTheOwnTurn) {
  MemoryStream out, err;
  ExecPrinter printer(true, "s1", out.file(), err.file());
  ASSERT_EQ(printer.handle(core::ServerMessage{core::ExtensionRegistryChanged{}}).value(), std::nullopt);
  ASSERT_EQ(printer.handle(event_message("child", TurnCompleted{"stop"})).value(), std::nullopt);
  // A compaction that continues the conversation in a new session keeps the turn ours.
  core::payload::CompactBoundaryCreated boundary{};
  // After this boundary the printer has to accept "s2" as its own session; otherwise the
  // completion on the next lines would be passed over like the child's.
  boundary.continued_session_id = "s2";
  ASSERT_EQ(printer.handle(event_message("s1", boundary)).value(), std::nullopt);
  EXPECT_EQ(printer.handle(event_message("s2", TurnCompleted{"stop"})).value(), ExecEnd::TurnCompleted);
  EXPECT_EQ(printer.handle(error_message(40402, "Unknown command: /nosuch")).value(), ExecEnd::TurnFailed);
  std::string text = out.text();
  // A message without a payload is printed with no `data` member at all, while an event nests its
  // content under `data`.
  EXPECT_TRUE(text.starts_with("{\"event\":\"extension_registry_changed\"}\n{\"event\":\"event\",\"data\":{"));
  EXPECT_TRUE(text.ends_with("\n{\"event\":\"error\",\"data\":{\"code\":40402,\"message\":\"Unknown command: /nosuch\"}}\n"))
      << text;
  // One line for each handled message: registry change, child completion, boundary, "s2"
  // completion and error. The child's event is printed although it does not count towards the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST(ExecPrinter, OutputFailuresAreReported) {
  // Every write to this device fails with `ENOSPC`, which is error 28 on Linux.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without buffering the write itself fails; a buffered stream could accept the single "x" and
  // report the failure only at a later flush.
  std::setvbuf(full, nullptr, _IONBF, 0);
  ExecPrinter plain(false, "s1", full, full);
  auto written = plain.handle(delta("s1", "x"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ExecError::Kind::WriteStdout);
  EXPECT_EQ(written.error().text, "write stdout: No space left on device (os error 28)");
  // A JSON line whose message cannot be written fails as the message's writer.
  ExecPrinter jsonl(true, "s1", full, full);
  auto line = jsonl.handle(delta("s1", "x"));
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind, ExecError::Kind::SerializeJsonl);
  EXPECT_TRUE(line.error().text.starts_with("serialize jsonl: No space left on device")) << line.error().text;
  std::fclose(full);
}

// The server side of a fake exec run: confirms the session as "s1", then plays `script`
// once the prompt arrives; records the prompt text.
support::Awaitable<void> serve_exec(FakeTransport* fake, std::vector<core::ServerMessage> script, std::string* prompt,
                                    std::chrono::milliseconds create_delay) {
  // The first request is taken to be the session's creation and the second the prompt; any other
  // kind in second place would make `std::get` throw. An empty receive ends the task quietly.
  // `fake` and `prompt` are plain pointers, so whoever spawns this must keep both alive until it
  // has been joined.
  auto create = co_await fake->requests.recv();
  if (!create) co_return;
  // Holding back the confirmation makes session creation slow without delaying the turn that
  // follows.
  co_await support::sleep_for(create_delay);
  fake->fanout->publish(testing::session_started("s1"));
  auto submitted = co_await fake->requests.recv();
  if (!submitted) co_return;
  *prompt = std::get<server::handler::op::Prompt>(submitted->value).text;
  for (auto& m : script) fake->fanout->publish(std::move(m));
}

struct ExecRun {
  std::expected<ExecEnd, ExecError> result;
  std::string out;
  std::string err;
  std::string prompt;
  std::chrono::milliseconds took;
};

// `timeout` is in seconds; tests that are not about the deadline pass 0.
ExecRun run_fake_exec(std::vector<core::ServerMessage> script, bool jsonl, std::uint64_t timeout,
                      std::chrono::milliseconds create_delay = std::chrono::milliseconds(0)) {
  support::Runtime runtime{2};
  auto fake = FakeTransport::create();
  fake.status.send(client::BootstrapStatus::ready());
  MemoryStream out, err;
  // `result` starts as an error only because the struct needs a value before the run has produced
  // one.
  ExecRun run{std::unexpected(ExecError{}), {}, {}, {}, {}};
  auto server = support::spawn_named("fake server", serve_exec(&fake, std::move(script), &run.prompt, create_delay));
  auto started = std::chrono::steady_clock::now();
  run.result = runtime.block_on(
      run_exec_with_client(client::Client(fake.handle), ExecSettings{"do it", jsonl, timeout, out.file(), err.file()}));
  // Measured before the join, so it covers the client's run, including `create_delay`, but not the
  // wait for the fake server to finish.
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The server task writes `run.prompt` and uses `fake`, both locals here, so it must be finished
  // before either is read or destroyed.
  runtime.block_on(server.join());
  run.out = out.text();
  run.err = err.text();
  return run;
}

// If the child's completion ended the run, the output would stop before "there".
TEST(ExecRun, WaitsForItsOwnSessionsTurnNotAChilds) {
  std::vector<core::ServerMessage> script;
  script.push_back(delta("s1", "Hi "));
  script.push_back(event_message("child", TurnCompleted{"stop"}));
  script.push_back(delta("s1", "there"));
  script.push_back(event_message("s1", TurnCompleted{"stop"}));
  auto run = run_fake_exec(std::move(script), false, 0);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
  EXPECT_EQ(*run.result, ExecEnd::TurnCompleted);
  EXPECT_EQ(run.prompt, "do it");
  EXPECT_EQ(run.out, "Hi there\n");
}

// Standard output is line-buffered in exec mode; a reader that went away shows when the
// answer's line end is flushed, and fails the run.
TEST(ExecRun, AReaderThatWentAwayFailsThePlainRun) {
  // By default writing to a pipe without a reader kills the process; with the signal ignored the
  // write fails with `EPIPE`, error 32 on Linux. The setting is process-wide and stays in force
  // after this test.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The stream takes over the descriptor, so the `fclose` below also closes the pipe's write end.
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  // Text without a line break can sit in the buffer and appear to succeed, so a successful write
  // of the delta alone proves nothing about the reader.
  std::setvbuf(out, nullptr, _IOLBF, BUFSIZ);
  support::Runtime runtime{2};
  auto fake = FakeTransport::create();
  fake.status.send(client::BootstrapStatus::ready());
  MemoryStream err;
  std::string prompt;
  std::vector<core::ServerMessage> script;
  script.push_back(delta("s1", "an answer"));
  script.push_back(event_message("s1", TurnCompleted{"stop"}));
  auto server = support::spawn_named("fake server", serve_exec(&fake, std::move(script), &prompt, {}));
  auto result =
      runtime.block_on(run_exec_with_client(client::Client(fake.handle), ExecSettings{"do it", false, 0, out, err.file()}));
  runtime.block_on(server.join());
  std::fclose(out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ExecError::Kind::WriteStdout);
  EXPECT_EQ(result.error().text, "write stdout: Broken pipe (os error 32)");
}

TEST(ExecRun, TheDeadlineStartsAfterSubmittingAndEndsASilentWait) {
  // Creating the session takes longer than the limit; the wait for a silent turn does not.
  auto started_late = run_fake_exec({event_message("s1", TurnCompleted{"stop"})}, true, 1, std::chrono::milliseconds(1100));
  // Creation takes 1100 ms against a limit of 1 s, so a clock started any earlier than the
  // submission would have run out here.
  ASSERT_TRUE(started_late.result.has_value()) << started_late.result.error().text;

  // The script has no ending message, which leaves the deadline as the only way out; the partial
  // answer does not count as an end.
  auto silent = run_fake_exec({delta("s1", "partial")}, false, 1);
  ASSERT_FALSE(silent.result.has_value());
  EXPECT_EQ(silent.result.error().kind, ExecError::Kind::Timeout);
  EXPECT_EQ(silent.result.error().text, "exec timed out after 1s");
  // The lower bound shows that the full second was waited; the upper one leaves generous room for
  // a slow machine while still catching a wait that hangs on.
  EXPECT_GE(silent.took, std::chrono::milliseconds(1000));
  EXPECT_LT(silent.took, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace quorvane::cli
