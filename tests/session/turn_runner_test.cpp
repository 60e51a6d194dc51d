// Whole turns: stored event order, closing events for failures and aborts, the step loop's
// tool steps, continue budget, reactive compaction and hook dispatch counts.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "log/log.hpp"
#include "session/llm_stream.hpp"
#include "turn_fixture.hpp"

namespace quorvane::session {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// One push scripts one model request, so a single push makes this a one-step turn. The same turn
// is then checked three ways: the stored records, the events a subscriber saw, and the lifecycle
// hooks. The subscription is taken before the turn starts so that the live list begins with
// turn_started.
TEST(Turn, TextOnlyTurnStoresItsEventsInOrderAndNoLiveOnlyKind) {
  TurnHarness h;
  auto rx = h.session->subscribe();
  h.model->push({text("Hel"), text("lo"), stop("end_turn")});
  auto done = h.turn("hi");
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->result);
  EXPECT_EQ(done->result->finish_reason, "end_turn");
  EXPECT_EQ(done->result->assistant_text, "Hello");
  EXPECT_FALSE(done->error_reported);

  // stored_kinds() leaves out the leading record that stored() returns, so positions differ by
  // one: assistant_message_started is third in this list but events[3] below.
  EXPECT_THAT(h.stored_kinds(), ElementsAre("turn_started", "user_message", "assistant_message_started",
                                           "assistant_message_completed", "turn_completed"));
  auto events = h.stored();
  // The start and the completed record must carry the same message_id, since that is what ties the
  // two together for a reader of the stored events.
  EXPECT_EQ(std::get<core::payload::AssistantMessageStarted>(events[3].payload).message_id,
            std::get<core::payload::AssistantMessageCompleted>(events[4].payload).message_id);
  EXPECT_EQ(std::get<core::payload::AssistantMessageCompleted>(events[4].payload).text, "Hello");
  EXPECT_EQ(std::get<core::payload::TurnCompleted>(events[5].payload).finish_reason, "end_turn");
  for (const auto& e : events) EXPECT_FALSE(is_live_only(e.payload)) << kind(e);

  // Live: both deltas arrived queued, so they were coalesced into one.
  EXPECT_THAT(kinds(drain(rx)), ElementsAre("turn_started", "user_message", "assistant_message_started",
                                              "assistant_text_delta", "assistant_message_completed", "turn_completed",
                                              "agent_run_completed"));
  EXPECT_EQ(h.recorded->count(HookEvent::TurnEnd), 1u);
  // lifecycle and contexts grow together, so the last context belongs to the last lifecycle event,
  // here TurnEnd. By then the context must hold the full joined text as turn_output.
  EXPECT_EQ(h.recorded->lifecycle.back(), HookEvent::TurnEnd);
  EXPECT_EQ(h.recorded->contexts.back().turn_output, "Hello");
  EXPECT_EQ(h.recorded->contexts.back().turn_input, "hi");
}

// Deltas that are already queued are joined, but only up to a bound per published delta: a
// stream faster than its reader is still published in pieces, with nothing lost.
TEST(Turn, QueuedDeltasAreJoinedUpToABoundPerPublishedDelta) {
  TurnHarness h;
  auto rx = h.session->subscribe();
  std::vector<LlmEvent> events;
  const std::string piece(1024, 'x');
  // Enough pieces for three full deltas and seven pieces over. If joining stops exactly at the
  // bound, those seven form the fourth delta; if each delta runs one piece over, three of the
  // seven are used up and four remain, which is still a fourth delta.
  constexpr std::size_t kPieces = 3 * kMaxCoalescedDeltaBytes / 1024 + 7;
  for (std::size_t i = 0; i < kPieces; ++i) events.push_back(text(piece));
  events.push_back(stop("end_turn"));
  h.model->push(std::move(events));
  auto done = h.turn("hi");
  ASSERT_TRUE(done && done->result);
  EXPECT_EQ(done->result->assistant_text.size(), kPieces * 1024);
  std::size_t deltas = 0, total = 0;
  for (const auto& e : drain(rx)) {
    if (const auto* d = std::get_if<core::payload::AssistantTextDelta>(&e.payload)) {
      ++deltas;
      total += d->delta.size();
      // The bound may be overrun by one piece, because a delta just under it can still take in the
      // next queued piece whole. Hence the allowance of 1024, the size of a piece here.
      EXPECT_LE(d->delta.size(), kMaxCoalescedDeltaBytes + 1024);
    }
  }
  // The sum shows that splitting loses and repeats nothing; the count below shows that joining
  // happened at all, as unjoined pieces would give kPieces deltas.
  EXPECT_EQ(total, kPieces * 1024);
  EXPECT_EQ(deltas, 4u);
}

// The script has text but no stop event, so the stream closes early. The turn must not pass off
// the partial text as an answer: it stores the error first and then still closes with
// turn_completed, whose reason is "error".
TEST(Turn, StreamClosedWithoutStopStoresTheErrorThenAnErrorEnd) {
  TurnHarness h;
  h.model->push({text("partial")});
  auto done = h.turn("hi");
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->result);
  EXPECT_EQ(done->result.error(), TurnError::stream_ended_unexpectedly());
  auto events = h.stored();
  // Guards the index below: size() is unsigned, so with fewer than two events size() - 2 would
  // wrap round to a huge index.
  ASSERT_GE(events.size(), 2u);
  const auto& error = std::get<core::payload::ErrorOccurred>(events[events.size() - 2].payload);
  EXPECT_EQ(error, (core::payload::ErrorOccurred{-32603, "LLM stream ended unexpectedly", false}));
  EXPECT_EQ(std::get<core::payload::TurnCompleted>(events.back().payload).finish_reason, "error");
}

TEST(Turn, ErrorOfAFailedTurnIsStoredEvenAfterALiveNotice) {
  TurnHarness h;
  auto rx = h.session->subscribe();
  // The script has no events, is closed at once and carries a provider error, so no assistant
  // message is started and none appears among the stored kinds.
  h.model->push(EventProvider::Script{{}, true, core::LlmError::server_error(503, "overloaded")});
  auto done = h.turn("hi");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->error_reported);
  // Exactly one error_occurred is stored although two are seen live: the notice goes to
  // subscribers without being stored, and the record for the failed turn is both stored and
  // published. Skipping the record because error_reported is set would leave the stored history
  // without the cause.
  EXPECT_THAT(h.stored_kinds(), ElementsAre("turn_started", "user_message", "error_occurred", "turn_completed"));
  auto live = drain(rx);
  auto notices = std::count_if(live.begin(), live.end(), [](const core::Event& e) { return kind(e) == "error_occurred"; });
  EXPECT_EQ(notices, 2);  // the live notice and the stored record
}

TEST(Turn, ToolStepHandsCallsToThePipelineThenFinishes) {
  TurnHarness h;
  auto rx = h.session->subscribe();
  // The arguments of c1 arrive in two fragments that must be joined by call id: {"path": and "a"}
  // give {"path":"a"}. c2 gets no arguments, and its entry keeps an empty string rather than an
  // empty object.
  h.model->push({start("c1", "read", R"({"path":)"), args("c1", R"("a"})"), start("c2", "grep"), stop("tool_calls")});
  h.model->push({text("done"), stop()});
  auto done = h.turn("look");
  ASSERT_TRUE(done && done->result);
  ASSERT_EQ(h.pipeline->steps.size(), 1u);
  EXPECT_EQ(h.pipeline->steps[0], (std::vector<ToolCallEntry>{{"c1", "read", R"({"path":"a"})"}, {"c2", "grep", ""}}));
  EXPECT_EQ(done->result->tool_results.size(), 2u);
  EXPECT_EQ(h.model->request_count(), 2u);

  // Both requests are stored before either completion, and the assistant message that made the
  // calls is closed before them. The second assistant message belongs to the second request, made
  // once the results are in.
  EXPECT_THAT(h.stored_kinds(), ElementsAre("turn_started", "user_message", "assistant_message_started",
                                           "assistant_message_completed", "tool_call_requested", "tool_call_requested",
                                           "tool_call_completed", "tool_call_completed", "assistant_message_started",
                                           "assistant_message_completed", "turn_completed"));
  auto events = h.stored();
  const auto& first = std::get<core::payload::AssistantMessageCompleted>(events[4].payload);
  EXPECT_EQ(first.text, "");
  EXPECT_FALSE(first.reasoning_content);
  // No text or thinking streamed: the start is stored after the stream, before the record.
  auto live = kinds(drain(rx));
  auto started = std::find(live.begin(), live.end(), "assistant_message_started");
  auto completed = std::find(live.begin(), live.end(), "assistant_message_completed");
  ASSERT_NE(started, live.end());
  EXPECT_LT(started, completed);
  // tool_call_started reaches subscribers once per call but is missing from the stored kinds
  // above, so it is a live-only event.
  EXPECT_EQ(std::count(live.begin(), live.end(), "tool_call_started"), 2);

  // The second request carries the tool results read back from the session.
  const auto second = h.model->requests()[1];
  EXPECT_EQ(second.back().role, core::llm::LlmRole::Tool);
}

// Each limit is tried at its last accepted value and one past it. A rejected step must fail the
// whole turn before the pipeline is handed any call, not run the calls that came before the limit.
TEST(Turn, LimitsOnToolCallsAndArgumentSize) {
  struct Case {
    std::string name;
    std::vector<LlmEvent> events;
    std::optional<std::string> error;
  };
  auto calls = [](int n) {
    std::vector<LlmEvent> out;
    for (int i = 0; i < n; ++i) out.push_back(start("c" + std::to_string(i), "read", "{}"));
    out.push_back(stop("tool_calls"));
    return out;
  };
  const std::string max_args(kMaxToolArgumentBytes, 'x');
  std::vector<Case> cases = {
      {"64 calls", calls(64), std::nullopt},
      {"65 calls", calls(65), "Stream parse error: tool call count exceeds limit (64)"},
      {"max bytes at start", {start("c", "read", max_args), stop("tool_calls")}, std::nullopt},
      {"one byte over at start",
       {start("c", "read", max_args + "x"), stop("tool_calls")},
       "Stream parse error: tool call arguments exceed limit (4194304 bytes)"},
      {"one byte over across pieces",
       {start("c", "read", max_args.substr(1)), args("c", "x"), args("c", "y"), stop("tool_calls")},
       "Stream parse error: tool call arguments exceed limit (4194304 bytes)"},
  };
  // The loop variable is not const because each case's events are moved into the model. Every case
  // gets a fresh harness, so pipeline steps do not add up between cases.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    h.model->push(std::move(c.events));
    // Answers the request that follows an accepted tool step, which lets that turn end normally.
    h.model->push({text("ok"), stop()});
    auto done = h.turn("go");
    ASSERT_TRUE(done);
    if (c.error) {
      ASSERT_FALSE(done->result);
      EXPECT_EQ(done->result.error().to_string(), *c.error);
      EXPECT_TRUE(h.pipeline->steps.empty());
    } else {
      EXPECT_TRUE(done->result);
      ASSERT_EQ(h.pipeline->steps.size(), 1u);
    }
  }
}

// A stored tool request without a completion would leave the history with an open call. On abort,
// each call the pipeline left unresolved therefore gets an error completion, in call order, before
// the abort note and the closing record.
TEST(Turn, AbortSettlesEveryUnresolvedCallThenNotesTheAbort) {
  TurnHarness h;
  h.pipeline->abort_after_requests = true;
  h.model->push({start("c1", "read", "{}"), start("c2", "shell", "{}"), stop("tool_calls")});
  auto done = h.turn("go");
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->result);
  EXPECT_TRUE(done->result.error().is_aborted());
  EXPECT_THAT(h.stored_kinds(), ElementsAre("turn_started", "user_message", "assistant_message_started",
                                           "assistant_message_completed", "tool_call_requested", "tool_call_requested",
                                           "tool_call_completed", "tool_call_completed", "turn_aborted_context",
                                           "turn_completed"));
  auto events = h.stored();
  // Index 7 is the first completion: one leading record that stored_kinds() omits, then six
  // entries of the list above. The settled record must repeat the call's own id and tool name so
  // that it can be matched to its request.
  const auto& settled = std::get<core::payload::ToolCallCompleted>(events[7].payload);
  EXPECT_EQ(settled.call_id, "c1");
  EXPECT_EQ(settled.tool_name, "read");
  EXPECT_TRUE(settled.result.is_error);
  EXPECT_NE(settled.result.content.find("tool execution interrupted before completion"), std::string::npos);
  EXPECT_EQ(std::get<core::payload::ToolCallCompleted>(events[8].payload).call_id, "c2");
  EXPECT_EQ(std::get<core::payload::TurnCompleted>(events.back().payload).finish_reason, "aborted");
}

// The token is cancelled before the turn is spawned, so the check made ahead of a step has to
// catch it. Neither the StepStart hook nor the model may be reached; no script is pushed for that
// reason.
TEST(Turn, CancelledBeforeAStepAbortsBeforeStepStart) {
  TurnHarness h;
  h.cancel.cancel();
  auto done = h.turn("go");
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->result);
  EXPECT_TRUE(done->result.error().is_aborted());
  EXPECT_EQ(h.recorded->count(HookEvent::StepStart), 0u);
  EXPECT_EQ(h.model->request_count(), 0u);
}

// The hook asks to continue after every stop, so the budget alone ends the turn: one first request
// plus three continuations make four. The text of all four steps is joined in the result.
TEST(Turn, ContinueAfterStopIsHonouredThreeTimes) {
  TurnHarness h;
  h.recorded->always_continue = true;
  // One script more than the budget needs, so that a fourth continuation would find an answer and
  // show up as a fifth request.
  for (int i = 0; i < 5; ++i) h.model->push({text("again"), stop()});
  auto done = h.turn("go");
  ASSERT_TRUE(done && done->result);
  EXPECT_EQ(h.model->request_count(), 4u);
  EXPECT_EQ(h.recorded->continue_asks, 3);
  EXPECT_EQ(done->result->assistant_text, "againagainagainagain");
}

TEST(Turn, SecondPromptTooLongEndsTheTurnWithoutAnotherCompaction) {
  TurnHarness h;
  // A short conversation cannot be compacted: the reactive compaction reports nothing done.
  h.model->push({fail("maximum context length exceeded")});
  auto done = h.turn("go");
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->result);
  EXPECT_EQ(done->result.error().to_string(), "prompt is still too long after reactive compaction");
  EXPECT_TRUE(done->error_reported);
  // One request means the failed compaction was not followed by another try with the same prompt.
  // The error above is the turn's own message, not the provider's text.
  EXPECT_EQ(h.model->request_count(), 1u);
}

// TurnEnd must be dispatched once on each way out: after success, after a broken stream, when
// TurnStart itself fails, and when the TurnEnd hook fails, where a second dispatch from the error
// path would make the count two.
TEST(Turn, TurnEndIsDispatchedOncePerTurn) {
  struct Case {
    std::string name;
    std::optional<HookEvent> failing;
    std::vector<LlmEvent> events;
  };
  std::vector<Case> cases = {
      {"normal end", std::nullopt, {text("a"), stop()}},
      {"turn_end fails", HookEvent::TurnEnd, {text("a"), stop()}},
      {"stream fails", std::nullopt, {text("a")}},
      {"turn_start fails", HookEvent::TurnStart, {text("a"), stop()}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    if (c.failing) h.recorded->failing[*c.failing] = core::ExtensionError::internal("boom");
    h.model->push(std::move(c.events));
    auto done = h.turn("go");
    ASSERT_TRUE(done);
    EXPECT_EQ(h.recorded->count(HookEvent::TurnEnd), 1u);
    if (c.failing) {
      ASSERT_FALSE(done->result);
      // The prefix appears twice because the turn error adds its own in front of the text of the
      // extension error it wraps. In the turn_end case this failure replaces the result of a turn
      // whose stream had ended well.
      EXPECT_EQ(done->result.error().to_string(), "Extension error: extension error: boom");
    }
  }
}

TEST(Turn, QueuedEventsOfHooksAreStoredBeforeTheTurnEnds) {
  TurnHarness h;
  // Runs on each lifecycle event, TurnEnd included, and queues one live-only event and two custom
  // ones. What the last hook queues must therefore be flushed before turn_completed is stored.
  h.recorded->on_lifecycle = [](HookContext& context) {
    if (context.event_sender) {
      (void)context.event_sender->send(core::payload::ToolOutputDelta{"c", core::ToolOutputStream::stdout_stream, "live"});
      (void)context.event_sender->send(core::payload::Custom{"note", nlohmann::json::object()});
      // A marker that is not the turn's own is an ordinary event.
      (void)context.event_sender->send(core::payload::Custom{"quorvane.turn.flush", "guess"});
    }
  };
  h.model->push({text("a"), stop()});
  auto done = h.turn("go");
  ASSERT_TRUE(done && done->result);
  auto stored = h.stored_kinds();
  EXPECT_EQ(stored.back(), "turn_completed");
  // Two custom records per lifecycle event: with five events, ten. Fewer would mean that an event
  // was lost or that the look-alike marker was taken for a real one. The cast matches the signed
  // result of std::count.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "custom"), 2 * static_cast<long>(h.recorded->lifecycle.size()));
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "tool_output_delta"), 0);
}

TEST(Turn, MidTurnUserMessageRunsOneMoreStep) {
  TurnHarness h;
  log::ScopedCapture capture;
  // The false leaves the stream open after its text, so the first step stays in progress until
  // finish_open() sends the stop.
  h.model->push(EventProvider::Script{{text("working")}, false});
  h.model->push({text("done"), stop()});
  // spawn_turn is called directly here, so the test stores the opening records itself, under the
  // same turn id that it passes on.
  ASSERT_TRUE(h.run(h.session->append_payload(core::payload::TurnStarted{}, std::string("t1"))));
  ASSERT_TRUE(h.run(h.session->append_payload(core::payload::UserMessage{"u1", "go", {}}, std::string("t1"))));
  auto handle = spawn_turn(h.context(), "go", "t1");
  // Waits until the first request is out. A message appended earlier could be part of that request
  // and would not force another step.
  ASSERT_TRUE(h.model->wait_for_requests(1));
  // The user's injected message arrives while the model writes its final answer.
  ASSERT_TRUE(h.run(h.session->append_payload(core::payload::UserMessage{"u2", "also this", {}}, std::string("t1"))));
  // The stop is sent only after the injected message is stored; the other way round the turn could
  // finish before the message exists.
  h.model->finish_open({stop()});
  auto done = h.run(TurnHandle::wait(std::move(handle)));
  ASSERT_TRUE(done && done->result);
  EXPECT_EQ(h.model->request_count(), 2u);
  EXPECT_EQ(done->result->assistant_text, "workingdone");
  EXPECT_TRUE(capture.sink().contains(log::Level::debug, "pending mid-turn user messages; running one more agent step"));
  EXPECT_TRUE(capture.sink().contains(log::Level::debug, "mid-turn user messages synced into context for next step"));
  std::vector<std::uint32_t> step_counts;
  for (std::size_t i = 0; i < h.recorded->lifecycle.size(); ++i) {
    // contexts[i] is the context of lifecycle[i], so the same index picks the message_count that
    // each StepStart saw.
    if (h.recorded->lifecycle[i] == HookEvent::StepStart) step_counts.push_back(h.recorded->contexts[i].message_count);
  }
  EXPECT_EQ(step_counts, (std::vector<std::uint32_t>{0, 1}));
  // The second request carries the injected message.
  const auto second = h.model->requests()[1];
  EXPECT_NE(std::find(second.begin(), second.end(), user("also this")), second.end());
}

}  // namespace
}  // namespace quorvane::session
