// Recording a compaction against a real file store: the three records and the snapshot on
// disk, the failure cases, the compact hooks, the cursor reader.
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "session/compact.hpp"
#include "session_fixture.hpp"

namespace quorvane::session {
namespace {

using namespace testing;
namespace cc = context::compaction;

// A missing cursor means 0, the beginning. The largest accepted value is 18446744073709551615, the
// maximum of an unsigned 64-bit number; one more is an error and must not wrap round to 0.
TEST(ParseCursor, AcceptsPlusAndDigitsOnly) {
  EXPECT_EQ(parse_cursor(std::nullopt), 0u);
  EXPECT_EQ(parse_cursor("+7"), 7u);
  EXPECT_EQ(parse_cursor("1234"), 1234u);
  EXPECT_EQ(parse_cursor("18446744073709551615"), UINT64_MAX);
  for (std::string bad : {"7 ", "", "+", "-", "-1", "1a", "18446744073709551616", "99999999999999999999"}) {
    auto parsed = parse_cursor(bad);
    ASSERT_FALSE(parsed) << bad;
    // The error keeps the rejected text exactly as given, including a trailing space as in "7 ".
    EXPECT_EQ(parsed.error(), SessionError::invalid_cursor(bad));
    EXPECT_EQ(parsed.error().to_string(), "invalid session cursor (expected u64 event seq): " + bad);
  }
}

TEST(SessionError, DisplayWrapsTheCause) {
  EXPECT_EQ(SessionError::storage(core::StorageError::not_found("s9")).to_string(),
            "Storage error: Session not found: s9");
  EXPECT_EQ(SessionError::extension(core::ExtensionError::blocked("no")).to_string(),
            "Extension error: blocked by hook: no");
}

// Gives one summary message, or two when restored context is included, and always two kept
// messages. The token and removal numbers are fixed and not computed from the messages; the tests
// only check that they arrive in the records and the result.
cc::CompactResult sample_result(bool with_restore) {
  cc::CompactResult r;
  r.summary = "the summary";
  r.summary_messages.push_back(user("<compact_summary>\nthe summary\n</compact_summary>"));
  if (with_restore) r.summary_messages.push_back(user("<post_compact_context>\nx\n</post_compact_context>"));
  r.kept_messages = {user("latest question"), assistant("latest answer")};
  r.pre_tokens = 900;
  r.post_tokens = 120;
  r.messages_removed = 6;
  return r;
}

compact::PersistRequest sample_request(Harness& h, std::optional<std::string> extra, bool with_restore = true) {
  compact::PersistRequest req;
  req.strategy = core::CompactAuto{};
  req.session = h.session;
  req.result = sample_result(with_restore);
  req.trigger = "auto_threshold";
  req.system_prompt = "You are helpful.";
  req.fingerprint = "0123456789abcdef";
  req.extra_system_prompt = std::move(extra);
  // Deliberately far from the real sequence numbers in the store, which are below 4 here, so a
  // mix-up between the base of the compaction and the latest event would show.
  req.base_event_seq = 1234;
  return req;
}

TEST(PersistCompaction, StoresThreeRecordsAndASnapshotAtTheLatestSeq) {
  Harness h;
  // An old prompt is cached first, so that its removal by the compaction can be observed.
  h.session->set_cached_system_prompt(CachedSystemPrompt{"old", "fp"});
  auto rx = h.session->subscribe();
  auto done = h.run(compact::persist_compaction(sample_request(h, " x ")));
  ASSERT_TRUE(done) << done.error().to_string();

  auto events = h.stored();
  ASSERT_EQ(events.size(), 4u);  // session_started + the three records
  EXPECT_EQ(kind(events[1]), "compact_boundary_created");
  EXPECT_EQ(kind(events[2]), "system_prompt_configured");
  EXPECT_EQ(kind(events[3]), "session_continued_from_compaction");
  // The result returns the events as they were stored; the leading session_started is skipped for
  // the comparison.
  EXPECT_EQ(std::vector<core::Event>(events.begin() + 1, events.end()), done->events);
  EXPECT_EQ(done->base_event_seq, 1234u);
  EXPECT_EQ(done->messages_removed, 6u);

  const auto& boundary = std::get<core::payload::CompactBoundaryCreated>(events[1].payload);
  EXPECT_EQ(boundary.trigger, "auto_threshold");
  EXPECT_EQ(boundary.pre_tokens, 900u);
  EXPECT_EQ(boundary.post_tokens, 120u);
  EXPECT_EQ(boundary.summary, "the summary");
  EXPECT_FALSE(boundary.transcript_path);
  // The session continues as itself: the boundary and the continuation record both name s1.
  EXPECT_EQ(boundary.continued_session_id, "s1");
  EXPECT_EQ(boundary.base_event_seq, 1234u);
  const auto& prompt = std::get<core::payload::SystemPromptConfigured>(events[2].payload);
  EXPECT_EQ(prompt.text, "You are helpful.");
  EXPECT_EQ(prompt.fingerprint, "0123456789abcdef");
  // The request passed " x "; the surrounding spaces are trimmed before the prompt is recorded.
  EXPECT_EQ(prompt.extra_system_prompt, "x");
  const auto& continued = std::get<core::payload::SessionContinuedFromCompaction>(events[3].payload);
  EXPECT_EQ(continued.parent_session_id, "s1");
  // The base sequence is written as decimal text, a form parse_cursor accepts.
  EXPECT_EQ(continued.parent_cursor, "1234");
  EXPECT_EQ(continued.context_messages.size(), 2u);
  EXPECT_EQ(continued.retained_messages, sample_result(true).kept_messages);
  for (const auto& e : events) EXPECT_FALSE(e.turn_id);

  // Sequence numbers start at 0 with session_started, so the three records have 1, 2 and 3. The
  // snapshot is named after the last of them and not after the base 1234.
  EXPECT_EQ(h.snapshot_files(), std::vector<std::string>{"snapshot-3.json"});
  // The cached prompt must go, as a new one has just been recorded.
  EXPECT_FALSE(h.session->cached_system_prompt());
  auto seen = drain(rx);
  EXPECT_EQ(seen, done->events);  // the stored copies reach live subscribers

  // The read model is rebuilt from the records: summary plus restored context, then the kept turn.
  auto model = h.run(h.session->read_model());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->context_messages.size(), 2u);
  EXPECT_EQ(model->messages.size(), 2u);
}

TEST(PersistCompaction, BlankExtraPromptIsAbsentAndOneSummaryMessageWithoutRestore) {
  Harness h;
  auto done = h.run(compact::persist_compaction(sample_request(h, "   ", false)));
  ASSERT_TRUE(done);
  // done->events holds only the three records, so the prompt is at index 1 here, while in the full
  // list from the store it is at index 2.
  EXPECT_FALSE(std::get<core::payload::SystemPromptConfigured>(done->events[1].payload).extra_system_prompt);
  EXPECT_EQ(std::get<core::payload::SessionContinuedFromCompaction>(done->events[2].payload).context_messages.size(),
            1u);
}

// With one append left the boundary is stored and the prompt record fails. Nothing is rolled back:
// the boundary stays in the log, while the steps after the failure, clearing the cache and saving
// the snapshot, do not happen.
TEST(PersistCompaction, AppendFailureStopsAtOnceAndKeepsTheCache) {
  Harness h;
  h.session->set_cached_system_prompt(CachedSystemPrompt{"old", "fp"});
  h.repo->appends_left = 1;
  auto done = h.run(compact::persist_compaction(sample_request(h, std::nullopt)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "Storage error: IO error: disk full");
  auto events = h.stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(kind(events[1]), "compact_boundary_created");
  EXPECT_TRUE(h.session->cached_system_prompt());
  EXPECT_TRUE(h.snapshot_files().empty());
}

// The records are what counts, as the read model can be rebuilt from them. Once all three are
// stored, a failed snapshot must not turn the compaction into an error.
TEST(PersistCompaction, SnapshotFailureAfterTheRecordsIsOnlyAWarning) {
  Harness h;
  h.repo->fail_snapshot = true;
  log::ScopedCapture capture;
  auto done = h.run(compact::persist_compaction(sample_request(h, std::nullopt)));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->events.size(), 3u);
  EXPECT_EQ(h.stored().size(), 4u);
  EXPECT_TRUE(h.snapshot_files().empty());
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, "compaction recorded but its projection snapshot was not saved"));
}

// Of three contributions only " keep tests " has any content, and it arrives without its outer
// spaces.
TEST(CompactHooks, ContributionsAreTrimmedAndBlanksDropped) {
  Harness h;
  h.hooks->answer = CompactHookOutcome{CompactHookOutcome::Contributions{{" keep tests ", "", "  "}}};
  auto texts = h.run(compact::collect_compact_contributions(h.session, 4, CompactTrigger::ReactivePromptTooLong));
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, std::vector<std::string>{"keep tests"});
  ASSERT_EQ(h.hooks->inputs.size(), 1u);
  const auto& in = h.hooks->inputs[0];
  EXPECT_EQ(h.hooks->events[0], CompactHookEvent::PreCompact);
  EXPECT_EQ(in.context.session_id, "s1");
  EXPECT_EQ(in.context.model, "model-x");
  EXPECT_EQ(in.message_count, 4u);
  EXPECT_EQ(in.trigger, "reactive_prompt_too_long");
  // The hook runs before the compaction, so there is no summary to hand over yet.
  EXPECT_FALSE(in.summary);
}

// A block stops the compaction only if it comes beforehand, when it is returned as an error to the
// caller.
TEST(CompactHooks, BlockAndFailureOutcomes) {
  Harness h;
  h.hooks->answer = CompactHookOutcome{CompactHookOutcome::Blocked{"busy"}};
  auto pre = h.run(compact::collect_compact_contributions(h.session, 1, CompactTrigger::AutoThreshold));
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().to_string(), "blocked by hook: busy");
  // After compaction a block is ignored; only a failed dispatch is reported.
  auto post = h.run(compact::dispatch_post_compact(h.session, 1, CompactTrigger::AutoThreshold, sample_result(false)));
  EXPECT_TRUE(post);
  EXPECT_EQ(h.hooks->events.back(), CompactHookEvent::PostCompact);
  // The hook is still called with the finished summary, even though its answer to block has no
  // effect.
  EXPECT_TRUE(h.hooks->inputs.back().summary);
  h.hooks->answer = std::unexpected(core::ExtensionError::timeout(500));
  post = h.run(compact::dispatch_post_compact(h.session, 1, CompactTrigger::AutoThreshold, sample_result(false)));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error(), core::ExtensionError::timeout(500));
}

TEST(CollectConversationMessages, JoinsBothListsWithoutSystemMessages) {
  // Five messages go in and three come out: the system messages are dropped from both lists, and
  // the context messages stay ahead of the conversation.
  StepRequestContext step{{system("sys"), user("ctx")}, {user("a"), system("reminder"), assistant("b")}};
  EXPECT_EQ(compact::collect_conversation_messages(step),
            (std::vector<LlmMessage>{user("ctx"), user("a"), assistant("b")}));
}

}  // namespace
}  // namespace quorvane::session
