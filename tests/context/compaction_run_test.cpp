// The model-backed compaction run with a scripted fake model.
#include <gtest/gtest.h>

#include <deque>

#include "context/compaction/llm_compact.hpp"
#include "context/compaction/texts.hpp"
#include "log/log.hpp"
#include "support/async.hpp"

namespace quorvane::context::compaction {
namespace {

using core::llm::LlmRole;

// Drives the whole compaction run against a scripted model and checks both the outcome and the
// prompts that were sent. A test fills a shared script with replies, hands it to a fake client
// inside the request, and runs the coroutine to its end on a small runtime. The script outlives
// the client, so the recorded requests can be read afterwards. The cases cover repair after a bad
// reply, dropping old messages when the prompt is too long, and falling back to a summary made
// without the model.
LlmMessage user_message(std::string text) { return LlmMessage::text(LlmRole::User, std::move(text)); }
LlmMessage assistant_message(std::string text) { return LlmMessage::text(LlmRole::Assistant, std::move(text)); }

// Meets the contract: all required titles inside one summary block, with the analysis kept outside
// it.
std::string good_reply() {
  std::string s = "<analysis>notes</analysis>\n<summary>\n";
  for (auto t : kRequiredSectionTitles) s.append(t).append("\n   - item\n");
  return s + "</summary>";
}

std::string reply_missing_last_title() {
  std::string s = "<summary>\n";
  // Comparing i + 1 with the size leaves out the last title, so validation fails on "9. Optional
  // Next Step:", the text the tests below look for.
  for (std::size_t i = 0; i + 1 < kRequiredSectionTitles.size(); ++i) s.append(kRequiredSectionTitles[i]).append("\n");
  return s + "</summary>";
}

struct Script {
  // Taken from the front, one for each call; an unexpected value stands for a failed call.
  std::deque<std::expected<std::string, CompactError>> replies;
  // The message list of each call in call order, so its size is the number of times the model was
  // asked.
  std::vector<std::vector<LlmMessage>> requests;
};

class FakeClient final : public CompactLlmClient {
 public:
  explicit FakeClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  boost::asio::awaitable<std::expected<std::string, CompactError>> complete(std::vector<LlmMessage> messages) override {
    // Recorded before the script is checked, so a call beyond the last reply still shows up in the
    // request count.
    script_->requests.push_back(std::move(messages));
    // An empty deque must not be popped; the error lets the run end through its normal failure
    // path.
    if (script_->replies.empty()) co_return std::unexpected(CompactError{CompactError::Parse{"script exhausted"}});
    auto r = std::move(script_->replies.front());
    script_->replies.pop_front();
    co_return r;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Three turns of question and answer. With the last turn kept, the first two are left to be
// summarised.
std::vector<LlmMessage> conversation() {
  return {user_message("first question"),  assistant_message("first answer"),
          user_message("second question"), assistant_message("second answer"),
          user_message("third question"),  assistant_message("third answer")};
}

CompactOutcome run(CompactRequest req) {
  support::Runtime rt(1);
  // Blocks until the coroutine finishes, so the caller can inspect the outcome and the script
  // without further synchronisation.
  return rt.block_on(llm_compact(std::move(req)));
}

CompactRequest request(std::shared_ptr<Script> script) {
  CompactRequest req;
  req.messages = conversation();
  // The client shares ownership of the script, and the test keeps its own pointer for reading the
  // requests after the run.
  req.model = std::make_unique<FakeClient>(std::move(script));
  req.system_prompt = "system";
  return req;
}

std::string last_text(const std::vector<LlmMessage>& request) {
  // The instruction prompt is the last message of a request. The request must not be empty and its
  // first part must be text, or std::get throws.
  return std::get<LlmContent::Text>(request.back().content[0].value).text.to_string();
}

TEST(LlmCompact, DisabledAndWithoutModel) {
  auto script = std::make_shared<Script>();
  auto req = request(script);
  req.enabled = false;
  auto out = run(std::move(req));
  ASSERT_TRUE(std::holds_alternative<CompactOutcome::NotApplied>(out.value));
  EXPECT_TRUE(script->requests.empty());

  // The capture has to exist before the second run. Going without the model by choice is not a
  // failure, so the fallback must log nothing even though model_unavailable is set.
  log::ScopedCapture capture;
  auto det = request(script);
  det.use_llm = false;
  auto d = run(std::move(det));
  auto* c = std::get_if<CompactOutcome::Compacted>(&d.value);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->model_unavailable);
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_TRUE(script->requests.empty());
}

TEST(LlmCompact, ContractRepairThenModelSummary) {
  auto script = std::make_shared<Script>();
  // The first reply breaks the contract and the second keeps it, so the run needs exactly two
  // calls.
  script->replies = {reply_missing_last_title(), good_reply()};
  auto req = request(script);
  // A limit of zero is raised to one, which shows up as "within 1 tokens" in the prompt.
  req.settings.max_output_tokens = 0;
  auto out = run(std::move(req));
  auto* c = std::get_if<CompactOutcome::Compacted>(&out.value);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->model_unavailable);
  ASSERT_EQ(script->requests.size(), 2u);
  EXPECT_EQ(script->requests[0].front().role, LlmRole::System);
  EXPECT_EQ(last_text(script->requests[0]).find("## Contract Repair"), std::string::npos);
  EXPECT_NE(last_text(script->requests[0]).find("within 1 tokens"), std::string::npos);
  EXPECT_NE(last_text(script->requests[1]).find(
                "## Contract Repair\nThe previous compact response violated the required XML contract.\n"),
            std::string::npos);
  EXPECT_NE(last_text(script->requests[1]).find(
                "Violation details:\ncompact summary missing required section title: 9. Optional Next Step:"),
            std::string::npos);
  // Summary message plus the kept last turn.
  EXPECT_EQ(c->messages.size(), 3u);
}

TEST(LlmCompact, RepeatedViolationsFallBackWithModelAvailable) {
  auto script = std::make_shared<Script>();
  // Three bad replies use up the attempts. The model did answer, so model_unavailable stays false
  // although the summary comes from the deterministic path.
  script->replies = {reply_missing_last_title(), reply_missing_last_title(), reply_missing_last_title()};
  log::ScopedCapture capture;
  auto out = run(request(script));
  auto* c = std::get_if<CompactOutcome::Compacted>(&out.value);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->model_unavailable);
  EXPECT_EQ(script->requests.size(), 3u);
  EXPECT_TRUE(c->result.summary.starts_with("1. Primary Request and Intent:\n   - Compacted"));
  auto records = capture.sink().records();
  // One record for the whole run: the rejected replies before the last do not log on their own.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "LLM compact failed, falling back to deterministic");
  EXPECT_EQ(records[0].fields.at(0).value,
            "compact parse error: compact summary missing required section title: 9. Optional Next Step:");
}

TEST(LlmCompact, PromptTooLongDropsOldestGroupsWithoutCountingAttempts) {
  auto script = std::make_shared<Script>();
  CompactError too_long{CompactError::Llm{core::LlmError::prompt_too_long("too big")}};
  // The third error is spare. It is there to show that the run stops after two calls by its own
  // decision and not because the script ran out.
  script->replies = {std::unexpected(too_long), std::unexpected(too_long), std::unexpected(too_long)};
  auto req = request(script);
  req.keep_recent_turns = 1;
  auto out = run(std::move(req));
  auto* c = std::get_if<CompactOutcome::Compacted>(&out.value);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->model_unavailable);
  // The summarised part forms two groups, [q1 a1] and [q2 a2]: one drop leaves one group,
  // a second would leave none, so the run falls back after the second error.
  ASSERT_EQ(script->requests.size(), 2u);
  // System message, the four messages of the two older turns, and the prompt: 6. After the oldest
  // group is dropped, the next request has 1 + 2 + 1 = 4.
  EXPECT_EQ(script->requests[0].size(), 1u + 4u + 1u);
  EXPECT_EQ(script->requests[1].size(), 1u + 2u + 1u);
}

TEST(LlmCompact, RateLimitEndsAtOnce) {
  auto script = std::make_shared<Script>();
  // The message contains "prompt too long", but the 429 status decides: no group is dropped and no
  // second call is made.
  script->replies = {std::unexpected(CompactError{
      CompactError::Llm{core::LlmError::client_error(429, "rate limit: prompt too long to retry")}})};
  auto out = run(request(script));
  ASSERT_TRUE(std::holds_alternative<CompactOutcome::Compacted>(out.value));
  EXPECT_EQ(script->requests.size(), 1u);
}

TEST(LlmCompact, IncrementalModeCarriesPreviousSummary) {
  auto script = std::make_shared<Script>();
  script->replies = {good_reply()};
  auto req = request(script);
  // A leading message in this form is recognised as the earlier summary. Its "Summary:" heading is
  // removed and the facts go into the previous-summary block of the prompt.
  req.messages.insert(req.messages.begin(), user_message("<compact_summary>\nSummary:\nearlier facts\n</compact_summary>"));
  // A blank system prompt sends no system message at all, so the request starts with another role.
  req.system_prompt = "   ";
  // Entries are trimmed and blank ones dropped, which leaves a single bullet.
  req.custom_instructions = {" keep the plan ", "  "};
  auto out = run(std::move(req));
  ASSERT_TRUE(std::holds_alternative<CompactOutcome::Compacted>(out.value));
  ASSERT_EQ(script->requests.size(), 1u);
  EXPECT_NE(script->requests[0].front().role, LlmRole::System);
  auto text = last_text(script->requests[0]);
  EXPECT_NE(text.find("<previous-summary>\nearlier facts\n</previous-summary>"), std::string::npos);
  EXPECT_NE(text.find("## Custom Compact Instructions\n- keep the plan\n\n"), std::string::npos);
}

TEST(LlmCompact, NothingToCompactIsSkipped) {
  auto script = std::make_shared<Script>();
  auto req = request(script);
  // The only turn is a recent one that is kept, so nothing older remains to summarise. The result
  // is Skipped, distinct from the NotApplied of a disabled run, and the model is not asked.
  req.messages = {user_message("only"), assistant_message("one turn")};
  auto out = run(std::move(req));
  EXPECT_TRUE(std::holds_alternative<CompactOutcome::Skipped>(out.value));
  EXPECT_TRUE(script->requests.empty());
}

}  // namespace
}  // namespace quorvane::context::compaction
