// The dispatcher's handling of the active session: requests that need one report its
// absence, resume and reload announce the session, deletion clears it, and prompts that
// name no command start a turn.
#include <gtest/gtest.h>

#include "handler_fixture.hpp"

namespace quorvane::server::handler {
namespace {

using namespace std::chrono_literals;
using testing::ActorHarness;
using testing::answer;

TEST(HandlerDispatch, RequestsOnTheActiveSessionWithoutOne) {
  ActorHarness h;
  EXPECT_TRUE(h.request(op::Abort{}));
  EXPECT_TRUE(h.published_error(40400, "No active turn"));
  EXPECT_TRUE(h.request(op::Compact{}));
  EXPECT_TRUE(h.request(op::ReloadSession{}));
  EXPECT_TRUE(h.published_error(40400, "No active session"));
  EXPECT_TRUE(ActorHarness::eventually([&] { return h.errors().size() == 3; }));

  auto unknown = h.request(op::DeleteSession{"00000000-0000-4000-8000-000000000000"});
  EXPECT_TRUE(unknown);
  ASSERT_TRUE(ActorHarness::eventually([&] { return h.errors().size() == 4; }));
  auto errors = h.errors();
  EXPECT_EQ(errors.back().first, 40401);
  EXPECT_TRUE(errors.back().second.starts_with("Session not found: ")) << errors.back().second;

  // A prompt without an active session creates one in the current directory first.
  h.model.enqueue(answer("hi"));
  ASSERT_TRUE(h.request(op::Prompt{"hello", {}}));
  auto started = h.wait_message<core::Event>(
      [](const core::Event& e) { return std::holds_alternative<core::payload::SessionStarted>(e.payload); });
  ASSERT_TRUE(started);
  ASSERT_TRUE(h.idle(started->session_id));
  auto model = h.run(h.core.repository->load_read_model(started->session_id));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->working_dir, h.work.string());
}

TEST(HandlerDispatch, ResumeReloadAndDeleteOfTheActiveSession) {
  ActorHarness h;
  std::string first = h.create_session();
  std::string second = h.create_session();

  ASSERT_TRUE(h.request(op::ResumeSession{first}));
  auto resumed = h.wait_message<core::SessionResumedPayload>();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->session_id, first);
  EXPECT_EQ(resumed->snapshot.session_id, first);

  ASSERT_TRUE(h.request(op::DeleteSession{second}));  // not the active one
  ASSERT_TRUE(h.request(op::ReloadSession{}));
  ASSERT_TRUE(ActorHarness::eventually([&] {
    std::size_t n = 0;
    for (const auto& m : h.messages()) n += std::holds_alternative<core::SessionResumedPayload>(m.value) ? 1 : 0;
    return n == 2;
  }));

  ASSERT_TRUE(h.request(op::DeleteSession{first}));
  ASSERT_TRUE(h.request(op::ReloadSession{}));
  EXPECT_TRUE(h.published_error(40400, "No active session"));

  auto missing = h.request(op::ResumeSession{second});
  EXPECT_TRUE(missing);
  EXPECT_TRUE(ActorHarness::eventually([&] {
    auto errors = h.errors();
    return !errors.empty() && errors.back().first == 40401;
  }));

  // Loading is resuming by another name: a missing session is refused alike, a stored one
  // becomes the active session again.
  const auto refused = h.errors().size();
  EXPECT_TRUE(h.request(op::LoadSession{second}));
  EXPECT_TRUE(ActorHarness::eventually([&] { return h.errors().size() == refused + 1; }));
  EXPECT_EQ(h.errors().back().first, 40401);
  std::string third = h.create_session();
  h.create_session();  // now the active one
  ASSERT_TRUE(h.request(op::LoadSession{third}));
  ASSERT_TRUE(ActorHarness::eventually([&] {
    for (const auto& m : h.messages()) {
      if (auto* r = std::get_if<core::SessionResumedPayload>(&m.value); r && r->session_id == third) return true;
    }
    return false;
  }));
}

TEST(HandlerDispatch, AbortStopsTheRunningTurnOfTheActiveSession) {
  ActorHarness h;
  std::string id = h.create_session();
  // An idle session with no children has nothing to stop: nothing is written or reported.
  EXPECT_TRUE(h.request(op::Abort{}));
  EXPECT_TRUE(h.errors().empty());

  h.model.enqueue(testing::slow_answer("an answer that is still streaming when the user stops it", 100ms));
  ASSERT_TRUE(h.request(op::Prompt{"go", {}}));
  ASSERT_TRUE(h.request(op::Abort{}));
  ASSERT_TRUE(h.idle(id));
  auto completed = h.stored_payload<core::payload::TurnCompleted>(id);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->finish_reason, "aborted");
}

TEST(HandlerDispatch, SlashTextThatNamesNoCommandIsAnOrdinaryPrompt) {
  ActorHarness h;
  std::string id = h.create_session();
  h.model.enqueue(answer("no such command, but here is an answer"));
  auto outcome = h.run(h.actor.submit_prompt(id, "/NoSuch thing", {}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(std::holds_alternative<SlashCommandOutcome::TurnStarted>(outcome->value));
  ASSERT_TRUE(h.idle(id));
  bool stored = false;
  for (const auto& e : h.stored(id)) {
    if (const auto* m = std::get_if<core::payload::UserMessage>(&e.payload)) stored = m->text == "/NoSuch thing";
  }
  EXPECT_TRUE(stored);

  auto executed = h.request(op::ExecuteCommand{"nosuch", "  "});
  EXPECT_TRUE(executed);
  EXPECT_TRUE(h.published_error(40402, "Unknown command: /nosuch"));
}

}  // namespace
}  // namespace quorvane::server::handler
