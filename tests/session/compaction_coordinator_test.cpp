// Automatic compaction end to end: a scripted provider, a real file store, live subscribers.
#include <gtest/gtest.h>

#include <algorithm>

#include "context/compaction/assemble.hpp"
#include "context/compaction/texts.hpp"
#include "log/log.hpp"
#include "session/compaction_coordinator.hpp"
#include "session/turn_context.hpp"
#include "session/turn_publish.hpp"
#include "session_fixture.hpp"
#include "support/text.hpp"

namespace quorvane::session {
namespace {

using namespace testing;
namespace cc = context::compaction;
namespace coord = compaction_coordinator;

// Runs automatic compaction against a harness whose provider replays queued replies and whose
// store can be told to fail, then compares the returned messages, the live events and the stored
// records. Replies and faults have to be in place before the run, and a subscription has to be
// opened before it to see the events. The later tests call the coordinator's smaller helpers and
// the circuit breaker directly, without a compaction around them.
std::string good_reply() {
  std::string s = "<analysis>notes</analysis>\n<summary>\n";
  // The titles come from the list of required sections itself, so this reply stays complete when a
  // title is added or renamed.
  for (auto t : cc::kRequiredSectionTitles) s.append(t).append("\n   - item\n");
  return s + "</summary>";
}

std::string reply_missing_a_section() {
  std::string s = "<summary>\n";
  // The bound leaves out the last title: with three titles, only indexes 0 and 1 are written.
  // Adding 1 to i, rather than subtracting 1 from the unsigned size, also keeps an empty list from
  // wrapping to a huge bound.
  for (std::size_t i = 0; i + 1 < cc::kRequiredSectionTitles.size(); ++i)
    s.append(cc::kRequiredSectionTitles[i]).append("\n");
  return s + "</summary>";
}

// Gives twelve messages in six question and answer pairs, so the last pair sits at indexes 10 and
// 11. The content is the same on each call, which lets the tests build the list again for
// comparison instead of keeping a copy.
std::vector<LlmMessage> long_conversation() {
  std::vector<LlmMessage> out;
  for (int i = 0; i < 6; ++i) {
    out.push_back(user("question " + std::to_string(i) + std::string(400, 'q')));
    out.push_back(assistant("answer " + std::to_string(i) + std::string(400, 'a')));
  }
  return out;
}

// Owns what a request points to. The request holds raw pointers to three of these members, so this
// object must stay alive and in place until the run has ended.
struct Turn {
  TurnContext turn = [] {
    TurnContext t;
    // The fingerprint check and the expected fallback summary below repeat this text, so a change
    // here has to be made there too.
    t.system_prompt = "You are helpful.";
    return t;
  }();
  StepRequestContext step;
  StepToolContext tools;
  std::shared_ptr<TurnPublisher> publisher;

  coord::AutoCompactRequest request(Harness& h, CompactTrigger trigger = CompactTrigger::AutoThreshold) {
    coord::AutoCompactRequest r;
    r.session = h.session;
    r.turn_id = "t1";
    r.turn_context = &turn;
    r.request_context = &step;
    r.tool_context = &tools;
    // Created on the first request and reused afterwards, so a test can read the publisher's cache
    // after the run. Until a request has been made the pointer is null.
    if (!publisher) publisher = std::make_shared<TurnPublisher>(h.session, "t1");
    r.publisher = publisher;
    r.trigger = trigger;
    // Trigger and strategy are separate fields and the reactive case has to set both; otherwise
    // the strategy keeps its default.
    if (trigger == CompactTrigger::ReactivePromptTooLong) r.strategy = core::CompactReactivePromptTooLong{};
    return r;
  }
};

TEST(AutoCompact, LongConversationCompactsToSummaryPlusKeptTurn) {
  Harness h;
  h.provider->push(good_reply());
  Turn t;
  t.step.context_messages = {system("sys")};
  t.step.messages = long_conversation();
  // The session's own start record was stored before this point, so it shows up in the stored list
  // below but not among the live events.
  auto rx = h.session->subscribe();

  auto out = h.run(coord::auto_compact(t.request(h)));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->compacted);
  // One summary message plus the last pair, indexes 10 and 11 of the input. The context message is
  // not part of the returned list.
  ASSERT_EQ(out->messages.size(), 3u);
  EXPECT_TRUE(cc::is_compaction_message(out->messages[0]));
  EXPECT_EQ(out->messages[1], long_conversation()[10]);
  EXPECT_EQ(out->messages[2], long_conversation()[11]);

  // Live: started, the three stored records, completed; the log holds only the records.
  auto seen = drain(rx);
  EXPECT_EQ(kinds(seen), (std::vector<std::string>{"compaction_started", "compact_boundary_created",
                                                   "system_prompt_configured", "session_continued_from_compaction",
                                                   "compaction_completed"}));
  EXPECT_EQ(seen.front().turn_id, "t1");
  // The start event is live only, so it carries the turn id but no sequence number from the log.
  EXPECT_FALSE(seen.front().seq);
  // Twelve messages went in and two were kept, which leaves 10 removed; the new summary does not
  // lower the count.
  EXPECT_EQ(std::get<core::payload::CompactionCompleted>(seen.back().payload).messages_removed, 10u);
  auto stored = h.stored();
  EXPECT_EQ(kinds(stored), (std::vector<std::string>{"session_started", "compact_boundary_created",
                                                     "system_prompt_configured", "session_continued_from_compaction"}));
  EXPECT_EQ(std::get<core::payload::SystemPromptConfigured>(stored[2].payload).fingerprint,
            support::fnv1a_fingerprint("You are helpful."));
  // Numbering starts at 0 with the session start, so the three compaction records take 1, 2 and 3,
  // and the snapshot is named after the last of them.
  EXPECT_EQ(h.snapshot_files(), std::vector<std::string>{"snapshot-3.json"});

  // A model summary on the threshold trigger opens the breaker with a clean count.
  h.session->with_breaker([](CompactCircuitBreaker& b) {
    EXPECT_TRUE(std::holds_alternative<CompactCircuitBreaker::Open>(b.state));
    EXPECT_EQ(b.consecutive_failures, 0u);
  });
  auto cached = h.run(t.publisher->cached_read_model());
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->latest_seq, 3u);
  // The cached model counts two messages where the outcome returned three, so the two sizes cannot
  // stand in for each other.
  EXPECT_EQ((*cached)->messages.size(), 2u);
}

TEST(AutoCompact, ReplyMissingASectionGetsTheContractRepairRequest) {
  Harness h;
  h.provider->push(reply_missing_a_section());
  h.provider->push(good_reply());
  Turn t;
  t.step.messages = long_conversation();
  auto out = h.run(coord::auto_compact(t.request(h)));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->compacted);
  auto requests = h.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The heading must be missing from the first request, or finding it in the second would not show
  // that the incomplete reply caused it.
  EXPECT_EQ(cc::render_content_text(requests[0].back().content).find("## Contract Repair"), std::string::npos);
  EXPECT_NE(cc::render_content_text(requests[1].back().content).find("## Contract Repair"), std::string::npos);
}

TEST(AutoCompact, RepeatedModelFailuresGiveTheFallbackSummaryAndCountOneBreakerFailure) {
  Harness h;
  // Several provider failures belong to one compaction here, and the breaker counts the
  // compaction: its count ends at 1, not at the number of failed calls.
  for (int i = 0; i < 5; ++i) h.provider->push(ScriptedProvider::Fail{"upstream broke"});
  Turn t;
  t.step.messages = long_conversation();
  auto out = h.run(coord::auto_compact(t.request(h)));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->compacted);
  // The expected summary is computed from the same messages and system prompt, so this checks what
  // the coordinator passes in and stores, not the wording of the summary.
  auto fallback = cc::deterministic_compact_summary(long_conversation(), std::string("You are helpful."), {},
                                                    std::nullopt);
  ASSERT_TRUE(fallback);
  auto stored = h.stored();
  EXPECT_EQ(std::get<core::payload::CompactBoundaryCreated>(stored[1].payload).summary, fallback->summary);
  h.session->with_breaker([](CompactCircuitBreaker& b) {
    EXPECT_EQ(b.consecutive_failures, 1u);
    EXPECT_TRUE(std::holds_alternative<CompactCircuitBreaker::Closed>(b.state));  // no trip_open
  });
}

TEST(AutoCompact, ReactiveTriggerNeverTouchesTheBreaker) {
  Harness h;
  // Same failures as in the threshold test above, where the count reached 1; only the trigger
  // differs, so the 0 below comes from the trigger.
  for (int i = 0; i < 5; ++i) h.provider->push(ScriptedProvider::Fail{"upstream broke"});
  Turn t;
  t.step.messages = long_conversation();
  auto out = h.run(coord::auto_compact(t.request(h, CompactTrigger::ReactivePromptTooLong)));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->compacted);
  h.session->with_breaker([](CompactCircuitBreaker& b) {
    EXPECT_EQ(b.consecutive_failures, 0u);
    EXPECT_TRUE(std::holds_alternative<CompactCircuitBreaker::Closed>(b.state));
  });
  auto boundary = std::get<core::payload::CompactBoundaryCreated>(h.stored()[1].payload);
  EXPECT_EQ(boundary.trigger, "reactive_prompt_too_long");
  EXPECT_EQ(boundary.strategy, core::CompactStrategy{core::CompactReactivePromptTooLong{}});
}

TEST(AutoCompact, SnapshotFailureStillCountsAsACompaction) {
  Harness h;
  h.repo->fail_snapshot = true;
  h.provider->push(good_reply());
  Turn t;
  t.step.messages = long_conversation();
  auto rx = h.session->subscribe();
  auto out = h.run(coord::auto_compact(t.request(h)));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->compacted);
  EXPECT_EQ(out->messages.size(), 3u);
  auto seen = kinds(drain(rx));
  EXPECT_EQ(seen.back(), "compaction_completed");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "compaction_skipped"), 0);
  // The session start plus the three compaction records: a failed snapshot does not take back what
  // was already appended.
  EXPECT_EQ(h.stored().size(), 4u);
}

TEST(AutoCompact, AppendFailureSkipsAndContinuesWithThePreCompactMessages) {
  Harness h;
  // With no appends left the summary is still generated, but its records cannot be stored.
  h.repo->appends_left = 0;
  h.provider->push(good_reply());
  Turn t;
  t.step.context_messages = {system("sys")};
  t.step.messages = long_conversation();
  auto rx = h.session->subscribe();
  // Has to exist before the run, since the warnings are logged while it is in progress.
  log::ScopedCapture capture;
  auto out = h.run(coord::auto_compact(t.request(h)));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->compacted);
  EXPECT_EQ(out->messages, long_conversation());
  auto seen = drain(rx);
  EXPECT_EQ(kinds(seen), (std::vector<std::string>{"compaction_started", "compaction_skipped"}));
  EXPECT_EQ(std::get<core::payload::CompactionSkipped>(seen[1].payload).reason, "Storage error: IO error: disk full");
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, "auto-compact persist skipped"));
  EXPECT_TRUE(capture.sink().contains(log::Level::warn,
                                      "compaction generated but persist skipped; using pre-compact messages"));
  h.session->with_breaker([](CompactCircuitBreaker& b) {
    // The same reply on the same trigger opened the breaker in the first test. Here it stays
    // closed, so a generated summary is not enough without stored records.
    EXPECT_TRUE(std::holds_alternative<CompactCircuitBreaker::Closed>(b.state));
  });
}

TEST(AutoCompact, NothingToCompactOrDisabledPublishesNothingAndAddsTheReminder) {
  for (bool disabled : {false, true}) {
    Harness h;
    Turn t;
    t.step.context_messages = {system("sys")};
    // The disabled case uses a conversation long enough to compact, so the switch alone stops it;
    // the enabled case has a single message and nothing to summarize.
    t.step.messages = disabled ? long_conversation() : std::vector<LlmMessage>{user("hi")};
    // The reminder needs both entries: a tool that offers discovery and a deferred tool that is
    // not loaded yet.
    t.tools.tools = {{"search_tools", ToolExtensionPart{std::nullopt, "discover"}},
                     {"web_fetch", ToolExtensionPart{"deferred", std::nullopt}}};
    auto req = t.request(h);
    req.enabled = !disabled;
    auto rx = h.session->subscribe();
    auto out = h.run(coord::auto_compact(std::move(req)));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->compacted);
    // The extra message is the reminder, added at the end with the system role.
    ASSERT_EQ(out->messages.size(), t.step.messages.size() + 1);
    EXPECT_EQ(out->messages.back().role, core::llm::LlmRole::System);
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(h.stored().size(), 1u);
    EXPECT_TRUE(h.provider->requests().empty());
  }
}

TEST(DeferredToolsReminder, ListsUnloadedDeferredToolsWhenDiscoveryExists) {
  EXPECT_EQ(coord::kDeferredToolsHeader.size(), 156u);
  // The first optional field marks a tool as deferred, the second marks one that offers discovery.
  auto deferred = [](std::string name) { return ToolEntry{std::move(name), ToolExtensionPart{"later", std::nullopt}}; };
  ToolEntry discovery{"find", ToolExtensionPart{std::nullopt, "finds"}};

  StepToolContext tools{{deferred("a"), deferred("b"), deferred("a"), deferred("loaded"), discovery}, {"loaded"}, {}};
  auto reminder = coord::deferred_tools_reminder(tools);
  ASSERT_TRUE(reminder);
  // Order and repeats are kept, so a, b, a stays three lines. The loaded tool is filtered out, and
  // the discovery tool is not listed because it is not deferred.
  EXPECT_EQ(*reminder, LlmMessage::text(core::llm::LlmRole::System,
                                        std::string(coord::kDeferredToolsHeader) + "a\nb\na\n</available-deferred-tools>"));

  StepToolContext no_discovery{{deferred("a"), ToolEntry{"plain", std::nullopt}}, {}, {}};
  EXPECT_FALSE(coord::deferred_tools_reminder(no_discovery));
  // When no deferred tool is left to load, the result is none rather than a header with an empty
  // list.
  StepToolContext all_loaded{{deferred("a"), discovery}, {"a"}, {}};
  EXPECT_FALSE(coord::deferred_tools_reminder(all_loaded));
}

TEST(RefreshSystemPrompt, TakesAStoredPromptThatDiffers) {
  Harness h;
  log::ScopedCapture capture;
  std::string prompt = "turn prompt";
  // With no prompt stored yet, the call succeeds, leaves the caller's text alone and logs nothing.
  ASSERT_TRUE(h.run(coord::refresh_system_prompt(h.session, "s1", &prompt)));
  EXPECT_EQ(prompt, "turn prompt");
  EXPECT_TRUE(capture.sink().records().empty());

  auto stored = h.run(h.session->append_event(core::Event::create(
      "s1", std::nullopt, core::payload::SystemPromptConfigured{"new prompt", "fp", std::nullopt})));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(h.run(coord::refresh_system_prompt(h.session, "s1", &prompt)));
  EXPECT_EQ(prompt, "new prompt");
  EXPECT_TRUE(capture.sink().contains(log::Level::info, "system_prompt changed mid-turn, refreshing"));
}

TEST(CurrentSeq, ParsesTheSessionCursor) {
  Harness h;
  // The session start already holds sequence number 0, so a new session reads 0 and one append
  // moves it to 1.
  EXPECT_EQ(h.run(coord::current_seq(h.session)), 0u);
  auto stored = h.run(h.session->append_event(
      core::Event::create("s1", std::nullopt, core::payload::UserMessage{"m1", "hello", {}})));
  ASSERT_TRUE(stored);
  EXPECT_EQ(h.run(coord::current_seq(h.session)), 1u);
}

TEST(CircuitBreaker, OpensAtTheThresholdOrFromHalfOpen) {
  using Clock = CompactCircuitBreaker::Clock;
  // One fixed time is used throughout, so the end of the open period can be compared exactly.
  auto now = Clock::now();
  CompactCircuitBreaker b;
  b.record_failure(now);
  b.record_failure(now);
  EXPECT_TRUE(std::holds_alternative<CompactCircuitBreaker::Closed>(b.state));
  b.probe_in_flight = true;
  // The third failure in a row opens the breaker for 60 seconds and clears the probe flag, which
  // was set by hand above.
  b.record_failure(now);
  EXPECT_EQ(b.state, (decltype(b.state){CompactCircuitBreaker::Open{now + std::chrono::seconds(60)}}));
  EXPECT_FALSE(b.probe_in_flight);

  CompactCircuitBreaker half;
  half.state = CompactCircuitBreaker::HalfOpen{};
  // From half-open a single failure is enough, although the count is far below the threshold.
  half.record_failure(now);
  EXPECT_TRUE(std::holds_alternative<CompactCircuitBreaker::Open>(half.state));

  CompactCircuitBreaker full;
  full.consecutive_failures = UINT32_MAX;
  // The count stops at its maximum instead of wrapping to 0. Recording a failure keeps the count,
  // while trip_open resets it.
  full.record_failure(now);
  EXPECT_EQ(full.consecutive_failures, UINT32_MAX);
  full.trip_open(now);
  EXPECT_EQ(full.consecutive_failures, 0u);
}

}  // namespace
}  // namespace quorvane::session
