// The step's building blocks: the compaction decision, repetition reminders, the circuit
// breaker, the turn tool state and the request's system messages.
#include <gtest/gtest.h>

#include <limits>

#include "context/prompt_engine/prompt_engine.hpp"
#include "session/step_request.hpp"
#include "turn_fixture.hpp"

namespace quorvane::session {
namespace {

using namespace testing;
using Clock = CompactCircuitBreaker::Clock;

TEST(CompactionDecision, ThresholdClampAndPrediction) {
  core::config::RuntimeConfig settings;
  std::vector<LlmMessage> none;
  struct Case {
    float percent;
    std::uint64_t expected_threshold;
  };
  // The percentage is clamped to 0..100 before it is applied to the limit of 100,000: 150 acts as
  // 100 and -5 as 0. NaN acts as 100, so a setting that is not a number compacts late rather than
  // at once.
  for (auto c : std::vector<Case>{{80.0f, 80000}, {150.0f, 100000}, {-5.0f, 0},
                                  {std::numeric_limits<float>::quiet_NaN(), 100000}}) {
    settings.compact_threshold_percent = c.percent;
    auto e = compaction_wanted(40, none, settings, 100000, 8000);
    EXPECT_EQ(e.threshold, c.expected_threshold) << c.percent;
    // 40 characters estimate to ceil(4 * 10 / 3) = 14 tokens, so only a threshold of 0 is reached.
    EXPECT_EQ(e.wanted, c.expected_threshold == 0) << c.percent;
  }

  // E = ceil(4 * (S + M) / 3): 10 characters give S = 3.
  settings.compact_threshold_percent = 80.0f;
  EXPECT_EQ(compaction_wanted(10, none, settings, 100000, 8000).estimate, 4u);

  // One exchange of about 1,000 tokens and a baseline of 2,000: G = 2,000.
  settings.predictive_compact_enabled = true;
  settings.predictive_compact_baseline_growth_tokens = 2000;
  std::vector<LlmMessage> one{user(std::string(3976, 'x'))};  // 994 + 6 tokens
  auto predicted = compaction_wanted(1, one, settings, 100000, 8000);
  EXPECT_EQ(predicted.growth, 2000u);
  // The estimate is ceil(4 * (1 + 1000) / 3) = 1,335; with the growth of 2,000 it is 3,335, well
  // under min(92,000, 80,000).
  EXPECT_FALSE(predicted.wanted);
  // The bound is min(L - R, T): a reserve above the limit gives 0, so it is wanted.
  EXPECT_TRUE(compaction_wanted(1, one, settings, 100000, 200000).wanted);
  settings.predictive_compact_enabled = false;
  // With prediction off the reserve plays no part: 1,335 is compared with the threshold of 80,000
  // alone.
  EXPECT_FALSE(compaction_wanted(1, one, settings, 100000, 200000).wanted);
}

TEST(RepetitionReminder, OnlyAtThreeFiveAndEight) {
  const std::optional<std::string> sig = std::string(R"(read:{"path":"a"})");
  // Reminders come at exact counts, not from a count upwards, so the steps between and after them
  // stay quiet.
  for (std::uint32_t n : {0u, 1u, 2u, 4u, 6u, 7u, 9u, 12u}) EXPECT_FALSE(repetition_reminder(n, sig)) << n;
  EXPECT_EQ(*repetition_reminder(3, sig),
            "<system-reminder>You appear to be repeating the same tool call across multiple steps. Consider trying a "
            "different approach.</system-reminder>");
  EXPECT_EQ(*repetition_reminder(5, sig),
            "<system-reminder>Warning: you have called `read` with identical arguments 5 times in recent steps. Vary "
            "your strategy.</system-reminder>");
  // The signature is cut at its first colon into name and arguments; a later cut would split the
  // JSON, which has colons of its own.
  EXPECT_EQ(*repetition_reminder(8, sig),
            R"(<system-reminder>Critical: `read` has been invoked 8 consecutive times with the same arguments: {"path":"a"}. Stop repeating this call and change your approach.</system-reminder>)");
  EXPECT_EQ(*repetition_reminder(8, std::string("shell")),
            "<system-reminder>Critical: `shell` has been invoked 8 consecutive times with the same arguments: {}. Stop "
            "repeating this call and change your approach.</system-reminder>");
}

TEST(CircuitBreaker, ProbeCoolDownAndClamping) {
  auto now = Clock::now();
  CompactCircuitBreaker b;
  b.configure(0, 60);  // 0 acts as 1
  EXPECT_TRUE(b.allow_compaction(now));
  b.record_failure(now);
  EXPECT_FALSE(b.allow_compaction(now + std::chrono::seconds(59)));
  EXPECT_TRUE(b.allow_compaction(now + std::chrono::seconds(60)));  // the probe
  // allow_compaction changes state: the call above handed out the probe, so this one is refused
  // although the cool-down is over.
  EXPECT_FALSE(b.allow_compaction(now + std::chrono::seconds(61)));
  // A probe that ends without a report no longer blocks later probes.
  b.end_probe();
  EXPECT_TRUE(b.allow_compaction(now + std::chrono::seconds(62)));
  b.record_failure(now + std::chrono::seconds(62));  // the probe failed: open again at once
  EXPECT_FALSE(b.probe_in_flight);
  // The new cool-down runs from the failure at 62 seconds, so it lasts until 122.
  EXPECT_FALSE(b.allow_compaction(now + std::chrono::seconds(63)));

  CompactCircuitBreaker ok;
  ok.trip_open(now);  // success from closed: one cool-down
  EXPECT_FALSE(ok.allow_compaction(now));
  ok.configure(3, 0);
  // Open keeps the end of the cool-down, worked out at the trip, so the new setting of 0 is tried
  // with another trip. The end is then `now` itself, which already counts as reached.
  ok.trip_open(now);
  EXPECT_TRUE(ok.allow_compaction(now));

  CompactCircuitBreaker huge;
  huge.configure(3, std::numeric_limits<std::uint64_t>::max());
  huge.trip_open(now);
  // Adding that many seconds to `now` would overflow, so the end is clamped to the latest time
  // point rather than wrapping into the past.
  EXPECT_EQ(huge.state, (decltype(huge.state){CompactCircuitBreaker::Open{Clock::time_point::max()}}));
  EXPECT_FALSE(huge.allow_compaction(now + std::chrono::hours(24 * 365)));
}

ToolCatalogEntry entry(std::string name, std::optional<std::string> deferral = std::nullopt,
                       std::optional<std::string> discovery = std::nullopt) {
  ToolCatalogEntry e;
  e.definition.name = std::move(name);
  if (deferral || discovery) {
    tools::ToolCapabilities caps;
    caps.deferred_group = deferral;
    caps.discovery_group = discovery;
    e.capabilities = caps;
  }
  return e;
}

std::vector<std::string> exposed_names(const TurnToolState& s) {
  std::vector<std::string> out;
  for (const auto& d : s.exposed_definitions()) out.push_back(d.name);
  return out;
}

TEST(TurnToolState, DeferredToolsAppearOnceActivated) {
  // `later` is hidden because it has a deferred group. `search` has one too, but is exposed from
  // the start because it also carries a discovery group.
  TurnToolState s({entry("a"), entry("later", "mcp"), entry("search", "mcp", "mcp")});
  EXPECT_EQ(exposed_names(s), (std::vector<std::string>{"a", "search"}));
  s.activate_deferred_tools({"a", "unknown"});
  EXPECT_EQ(exposed_names(s), (std::vector<std::string>{"a", "search"}));
  s.activate_deferred_tools({"later", "later"});
  EXPECT_EQ(exposed_names(s), (std::vector<std::string>{"a", "later", "search"}));
  EXPECT_EQ(s.activated_tools(), (std::set<std::string>{"later"}));
}

TEST(TurnToolState, RepetitionCountsConsecutiveSignatures) {
  TurnToolState s({});
  s.dedup.step_call_signatures = {"A"};
  s.track_repetition();
  s.dedup.step_call_signatures = {"A"};
  s.track_repetition();
  EXPECT_EQ(s.repeat_count, 2u);
  // The count belongs to the latest signature: a step that ends on B drops the run of A and starts
  // again at 1.
  s.dedup.step_call_signatures = {"A", "A", "B"};
  s.track_repetition();
  EXPECT_EQ(s.last_call_signature, "B");
  EXPECT_EQ(s.repeat_count, 1u);
  // track_repetition empties the list, so the signatures of one step are not counted again with
  // the next.
  EXPECT_TRUE(s.dedup.step_call_signatures.empty());
}

TEST(StepRequest, SystemPromptGroupsAndRemindersNeverReachTheLog) {
  TurnHarness h;
  auto ctx = h.context();
  ctx.system_prompt = "[Identity]\nI\n\n[System]\nS\n\n[Tool Summary]\nT\n\n[User Rules]\nU";
  auto publisher = std::make_shared<TurnPublisher>(h.session, "t1");
  ASSERT_TRUE(h.run(h.session->append_payload(core::payload::UserMessage{"u1", "hi", {}}, std::string("t1"))));
  TurnToolState state({});
  // Three repeats together with a signature make a reminder due; it becomes the fifth message,
  // after the conversation.
  state.repeat_count = 3;
  state.last_call_signature = "read:{}";
  auto request = h.run(build_step_request(&ctx, &state, "t1", publisher));
  ASSERT_TRUE(request);
  const auto& m = request->messages;
  ASSERT_EQ(m.size(), 5u);
  // Identity and System share one message, while the tool summary and the user rules each get
  // their own, in prompt order.
  EXPECT_EQ(m[0], system("[Identity]\nI\n\n[System]\nS"));
  EXPECT_EQ(m[1], system("[Tool Summary]\nT"));
  EXPECT_EQ(m[2], system("[User Rules]\nU"));
  EXPECT_EQ(m[3], user("hi"));
  EXPECT_EQ(m[4].role, core::llm::LlmRole::User);
  EXPECT_EQ(h.stored().size(), 2u);  // session_started and the user message only
}

}  // namespace
}  // namespace quorvane::session
