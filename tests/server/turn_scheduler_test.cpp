// The turn scheduler: delivery outcomes, the detached follower and queued input, the forced
// stop of a turn that ignores cancellation, clean-up and stale repair.
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/server_fixture.hpp"

namespace quorvane::server {
namespace {

using testing::ControlledTurns;
using testing::ServerHarness;

// Returns the id of the turn a delivery started. The checks are EXPECT rather than ASSERT because
// ASSERT cannot be used in a function that returns a value; an Injected or Queued outcome is
// therefore recorded as a failure, gives an empty id, and the calling test goes on.
std::string started_id(const std::expected<DeliveryOutcome, TurnSchedulerError>& outcome) {
  EXPECT_TRUE(outcome) << outcome.error().to_string();
  auto* started = std::get_if<DeliveryOutcome::Started>(&outcome->value);
  EXPECT_TRUE(started);
  return started ? started->turn_id : std::string();
}

// Three turns run one after another here: "one" with "two" injected into it, then "three", then
// "four". turns.seen() holds the inputs that turns were started with, so "two" never shows up in
// it and its size tells how many turns have started.
TEST(TurnScheduler, InjectJoinsTheRunningTurnAndQueueWaitsForTheNext) {
  ControlledTurns turns;
  ServerHarness h(turns.options());
  auto id = h.create();

  auto first = h.run(h.scheduler->deliver_input(id, "one", {}, DeliveryMode::Inject));
  std::string turn1 = started_id(first);
  auto injected = h.run(h.scheduler->deliver_input(id, "two", {}, DeliveryMode::Inject));
  ASSERT_TRUE(injected);
  // The outcome carries the id of the turn that took the input, which must be the turn already
  // running. The decltype spells the variant's type so that both sides compare as the same type.
  EXPECT_EQ(injected->value, decltype(DeliveryOutcome::value)(DeliveryOutcome::Injected{turn1}));
  // The injected message belongs to the running turn.
  auto events = h.stored(id);
  ASSERT_EQ(core::payload_tag(events.back().payload), "user_message");
  EXPECT_EQ(std::get<core::payload::UserMessage>(events.back().payload).text, "two");
  EXPECT_EQ(events.back().turn_id, turn1);

  // Stays open to the end of the test, because the record about automatic submission is checked
  // only after the last turn.
  log::ScopedCapture capture;
  // Queued counts from 1: "three" gets 1 and "four" gets 2. The injected "two" took no place in
  // the queue.
  EXPECT_EQ(h.run(h.scheduler->deliver_input(id, "three", {}, DeliveryMode::Queue))->value,
            decltype(DeliveryOutcome::value)(DeliveryOutcome::Queued{1}));
  EXPECT_EQ(h.run(h.scheduler->deliver_input(id, "four", {}, DeliveryMode::Queue))->value,
            decltype(DeliveryOutcome::value)(DeliveryOutcome::Queued{2}));
  EXPECT_TRUE(capture.sink().contains(log::Level::info, "message queued for next turn"));

  // The detached follower starts the first queued input when the turn ends, then the next.
  turns.finish(turn1);
  // The follower runs on its own task, so the effect of finish() has to be waited for and cannot
  // be checked directly.
  ASSERT_TRUE(ServerHarness::eventually([&] { return turns.seen().size() == 2; }));
  EXPECT_EQ(turns.seen()[1], "three");
  EXPECT_EQ(h.scheduler->pending_count(id), 1u);
  // The follower registers the new turn right after starting it.
  ASSERT_TRUE(ServerHarness::eventually([&] {
    // Between the end of one turn and the registration of the next, this can be empty or still
    // name turn1. Only an id that is present and different is the new turn's; finishing the old id
    // again would leave "three" running.
    auto current = h.scheduler->active_turn_id(id);
    return current && *current != turn1;
  }));
  auto turn2 = h.scheduler->active_turn_id(id);
  ASSERT_TRUE(turn2);
  EXPECT_NE(*turn2, turn1);
  turns.finish(*turn2);
  ASSERT_TRUE(ServerHarness::eventually([&] { return turns.seen().size() == 3; }));
  EXPECT_EQ(turns.seen()[2], "four");
  EXPECT_EQ(h.scheduler->pending_count(id), 0u);
  // The same wait as for the second turn. Without it the dereference below could meet an empty
  // optional, or finish turn2 a second time and leave "four" running.
  ASSERT_TRUE(ServerHarness::eventually([&] {
    auto current = h.scheduler->active_turn_id(id);
    return current && *current != *turn2;
  }));
  turns.finish(*h.scheduler->active_turn_id(id));
  ASSERT_TRUE(ServerHarness::eventually([&] { return !h.scheduler->has_active_turn(id); }));
  // Waits for the followers to end before the next delivery, so that none of their work overlaps
  // with it.
  h.run(h.scheduler->join_detached_tasks());

  // With nothing running, Queue starts a turn and so does Inject.
  auto queued_start = h.run(h.scheduler->deliver_input(id, "five", {}, DeliveryMode::Queue));
  turns.finish(started_id(queued_start));
  ASSERT_TRUE(ServerHarness::eventually([&] { return !h.scheduler->has_active_turn(id); }));
  EXPECT_TRUE(capture.sink().contains(log::Level::info, "auto-submitting next queued message for new turn"));
  h.run(h.scheduler->join_detached_tasks());
}

// start_turn_if_idle hands the turn to its caller, with no detached follower to clear the record
// when the task ends. That gives the test a turn that is finished but still registered, the state
// in which an Inject must not try to join it.
TEST(TurnScheduler, StartIfIdleRefusesWhileATurnIsRegisteredAndInjectReplacesAFinishedOne) {
  ControlledTurns turns;
  ServerHarness h(turns.options());
  auto id = h.create();
  auto turn = h.run(h.scheduler->start_turn_if_idle(id, "one", {}));
  ASSERT_TRUE(turn);
  auto refused = h.run(h.scheduler->start_turn_if_idle(id, "two", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "A turn is already running");
  // Only "one" was started; the refused "two" never reached a turn.
  EXPECT_EQ(turns.seen().size(), 1u);

  // The caller follows this turn; once its task ended, the record still counts until an
  // Inject finds it finished and starts a new turn in its place.
  turns.finish(turn->turn_id);
  // Only the handle is moved out. turn->turn_id stays usable and is compared with the replacement
  // turn below.
  auto ended = h.run(session::TurnHandle::wait(std::move(turn->handle)));
  ASSERT_TRUE(ended);
  // The turn's result reaches its follower just before its task ends.
  ASSERT_TRUE(ServerHarness::eventually([&] { return h.scheduler->active_turn_finished(id); }));
  log::ScopedCapture capture;
  auto again = h.run(h.scheduler->deliver_input(id, "three", {}, DeliveryMode::Inject));
  std::string turn2 = started_id(again);
  EXPECT_NE(turn2, turn->turn_id);
  EXPECT_TRUE(capture.sink().contains(
      log::Level::debug, "finished active turn was still registered; starting injected input as a new turn"));
  // This turn came from deliver_input, so a detached follower owns it, and finishing it and
  // joining the tasks is enough.
  turns.finish(turn2);
  h.run(h.scheduler->join_detached_tasks());

  // Only the start of the message is compared, since the text after the id is the underlying
  // cause.
  auto missing = h.run(h.scheduler->submit_turn("no-such-session", "x", {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("Session not found: no-such-session: ")) << missing.error().to_string();
}

// With honour_cancel off the controlled turn keeps running after its token is cancelled, so only
// the scheduler's grace period can end it. The default of 1500 ms is checked on a plain options
// object, while the turn itself runs under a grace of 150 ms.
TEST(TurnScheduler, ATurnThatIgnoresCancellationIsForceStoppedWithItsEndWritten) {
  EXPECT_EQ(TurnSchedulerOptions{}.force_stop_grace, std::chrono::milliseconds(1500));
  ControlledTurns turns;
  turns.honour_cancel = false;
  ServerHarness h(turns.options(std::chrono::milliseconds(150)));
  auto id = h.create();
  auto turn = h.run(h.scheduler->start_turn_if_idle(id, "go", {}));
  ASSERT_TRUE(turn);
  auto session = *h.run(h.manager->get_or_load(id));
  // Leaves call c1 requested but without a result, so that the forced stop has an open tool call
  // to settle.
  ASSERT_TRUE(h.run(session->append_payload(core::payload::ToolCallRequested{"c1", "shell", nlohmann::json::object()},
                                            turn->turn_id)));
  // Subscribed before the abort, because the AgentRunCompleted event looked for below is read from
  // the live stream and not from the store.
  auto subscriber = session->subscribe();

  log::ScopedCapture capture;
  h.scheduler->request_abort(id);
  // The token is cancelled by the time request_abort returns; the waiting and the forced stop
  // happen later on a detached task.
  EXPECT_TRUE(turn->handle.cancel.is_cancelled());
  // The warning, the cleared record and the stored events are certain only after this join, as the
  // forced stop runs once the grace has passed.
  h.run(h.scheduler->join_detached_tasks());
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, "turn did not stop after cooperative shutdown; forced kill"));
  EXPECT_FALSE(h.scheduler->has_active_turn(id));

  auto events = h.stored(id);
  ASSERT_GE(events.size(), 3u);
  std::vector<std::string> tail;
  // Walks the last three stored events; with 7 events these are indices 4, 5 and 6. Each must
  // carry the id of the stopped turn, although the turn itself did not write them.
  for (std::size_t i = events.size() - 3; i < events.size(); ++i) {
    tail.emplace_back(core::payload_tag(events[i].payload));
    EXPECT_EQ(events[i].turn_id, turn->turn_id);
  }
  // The order matters to readers of the log: the open call gets its result first, then comes the
  // abort note, and the end of the turn is last.
  EXPECT_EQ(tail, (std::vector<std::string>{"tool_call_completed", "turn_aborted_context", "turn_completed"}));
  const auto& settled = std::get<core::payload::ToolCallCompleted>(events[events.size() - 3].payload);
  EXPECT_EQ(settled.call_id, "c1");
  EXPECT_TRUE(settled.result.is_error);
  EXPECT_NE(settled.result.content.find("tool execution interrupted before completion"), std::string::npos);
  EXPECT_EQ(std::get<core::payload::TurnCompleted>(events.back().payload).finish_reason, "aborted");
  bool transient = false;
  // Empties everything received so far. Other events are skipped, and if there were several
  // AgentRunCompleted events the last one would decide.
  while (auto e = subscriber.try_recv()) {
    if (auto* done = std::get_if<core::payload::AgentRunCompleted>(&e->payload)) transient = done->reason == "aborted";
  }
  EXPECT_TRUE(transient);
  // The turn task was stopped without writing anything of its own.
  auto ended = h.run(session::TurnHandle::wait(std::move(turn->handle)));
  EXPECT_FALSE(ended);
}

// The counterpart of the forced stop: the same 150 ms grace, but the turn reacts to the token. The
// scheduler must then neither log a forced kill nor write a second end.
TEST(TurnScheduler, ATurnThatHonoursCancellationEndsItselfAndIsNotForced) {
  ControlledTurns turns;
  ServerHarness h(turns.options(std::chrono::milliseconds(150)));
  auto id = h.create();
  auto turn = h.run(h.scheduler->start_turn_if_idle(id, "go", {}));
  ASSERT_TRUE(turn);
  log::ScopedCapture capture;
  h.scheduler->request_abort(id);
  auto ended = h.run(session::TurnHandle::wait(std::move(turn->handle)));
  ASSERT_TRUE(ended);
  // The caller follows this turn itself, so it does what a detached follower would do and passes
  // the id of the ended turn. Nothing is queued, so no other turn follows.
  h.run(h.scheduler->submit_next_queued(id, turn->turn_id));
  h.run(h.scheduler->join_detached_tasks());
  // Checked only after the detached tasks are joined, so a forced stop that came late would have
  // been captured too.
  EXPECT_FALSE(capture.sink().contains(log::Level::warn, "turn did not stop after cooperative shutdown; forced kill"));
  auto kinds = h.kinds(id);
  // A count of 2 would mean that both the turn and the abort path had written an end.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_completed"), 1);
}

// Three inputs wait behind the turn: a blank one, "after blank" and "last". One call to
// submit_next_queued passes over the blank entry and starts the next, so the pending count is 1
// afterwards. If it stopped at the blank entry, the inputs behind it would be stuck.
TEST(TurnScheduler, QueuedInputBehindABlankEntryIsStillDelivered) {
  ControlledTurns turns;
  ServerHarness h(turns.options());
  auto id = h.create();
  auto turn = h.run(h.scheduler->start_turn_if_idle(id, "one", {}));
  ASSERT_TRUE(turn);
  // Delivering text made only of whitespace succeeds; it just never becomes the input of a turn.
  ASSERT_TRUE(h.run(h.scheduler->deliver_input(id, "  \n", {}, DeliveryMode::Queue)));
  ASSERT_TRUE(h.run(h.scheduler->deliver_input(id, "after blank", {}, DeliveryMode::Queue)));
  ASSERT_TRUE(h.run(h.scheduler->deliver_input(id, "last", {}, DeliveryMode::Queue)));
  turns.finish(turn->turn_id);
  ASSERT_TRUE(h.run(session::TurnHandle::wait(std::move(turn->handle))));
  // The id given here is the turn that has just ended. It lets the scheduler tell a finished turn
  // of this caller from a different one that is still active, which the next call tries out.
  auto next = h.run(h.scheduler->submit_next_queued(id, turn->turn_id));
  ASSERT_TRUE(next);
  EXPECT_EQ(turns.seen().back(), "after blank");
  EXPECT_EQ(h.scheduler->pending_count(id), 1u);
  // Another turn active: nothing is started and the queue stays.
  EXPECT_FALSE(h.run(h.scheduler->submit_next_queued(id, "some-other-turn")));
  EXPECT_EQ(h.scheduler->pending_count(id), 1u);
  turns.finish(next->turn_id);
  ASSERT_TRUE(h.run(session::TurnHandle::wait(std::move(next->handle))));

  // An input that cannot be submitted is not dropped silently: the warning names the session.
  {
    log::ScopedCapture failing;
    // The next append to the store fails, which hits the submission of "last", the only input left
    // in the queue.
    h.repo->fail_next_appends = 1;
    EXPECT_FALSE(h.run(h.scheduler->submit_next_queued(id, next->turn_id)));
    bool named = false;
    // The session id is in a field of the record and not in its text, so the records are searched
    // by hand: the message must match and one of its fields must be session_id with this id.
    for (const auto& r : failing.sink().records()) {
      if (r.message != "failed to auto-submit queued message") continue;
      for (const auto& f : r.fields) named = named || (f.name == "session_id" && f.value == id);
    }
    EXPECT_TRUE(named);
  }
  // Puts input back into the queue so that closing the session has something to drop.
  ASSERT_TRUE(h.run(h.scheduler->deliver_input(id, "one more", {}, DeliveryMode::Queue)));
  ASSERT_TRUE(h.run(h.scheduler->deliver_input(id, "and another", {}, DeliveryMode::Queue)));

  // Releasing the session drops the queue on the clean-up task.
  log::ScopedCapture capture;
  // The close goes through the manager, and the scheduler reacts on another task; hence the two
  // waits that follow.
  h.manager->close_session(id);
  ASSERT_TRUE(ServerHarness::eventually([&] { return h.scheduler->pending_count(id) == 0; }));
  // The queue can be empty before the clean-up has logged its last record, so an empty queue alone
  // does not show that it is done.
  ASSERT_TRUE(ServerHarness::eventually(
      [&] { return capture.sink().contains(log::Level::debug, "turn scheduler cleanup finished"); }));
  EXPECT_TRUE(capture.sink().contains(log::Level::info, "cleaned up pending message queue"));
  EXPECT_FALSE(h.scheduler->has_active_turn(id));
  h.run(h.scheduler->join_detached_tasks());
}

// Many starts and deliveries for one idle session at once: one turn starts, every other
// start is refused before it stores anything, and every delivered input runs later.
TEST(TurnScheduler, ConcurrentStartsOfOneSessionStartOneTurnAndLoseNoInput) {
  ControlledTurns turns;
  ServerHarness h(turns.options());
  auto id = h.create();
  constexpr int kStarts = 12;
  constexpr int kQueued = 8;
  struct Outcomes {
    int started = 0;
    int refused = 0;
    int queued = 0;
  };
  // The 20 tasks are all spawned before the first one is joined, so the starts and the deliveries
  // really compete for the idle session.
  auto outcomes = h.run([](std::shared_ptr<TurnScheduler> scheduler, std::string session) -> support::Awaitable<Outcomes> {
    // Each task reports a number: 0 for a started turn, 1 for a start refused because a turn is
    // running, 2 for queued input and 3 for any other result.
    std::vector<support::TaskHandle<int>> tasks;
    for (int i = 0; i < kStarts; ++i) {
      // Everything the coroutine needs is passed as a parameter, since parameters are copied into
      // the coroutine frame. Captures would live in the lambda object, a temporary that is gone
      // after this statement while the task may still run.
      tasks.push_back(support::spawn_named("start", [](std::shared_ptr<TurnScheduler> s, std::string sid,
                                                       std::string text) -> support::Awaitable<int> {
        auto starting = s->start_turn_if_idle(sid, text, {});
        auto started = co_await std::move(starting);
        if (started) {
          // The winning turn needs a follower, or nothing would start the queued inputs when it
          // ends.
          s->spawn_detached_turn(sid, std::move(*started), "test");
          co_return 0;
        }
        co_return std::holds_alternative<TurnSchedulerError::TurnAlreadyRunning>(started.error().value) ? 1 : 3;
      }(scheduler, session, "start " + std::to_string(i))));
    }
    for (int i = 0; i < kQueued; ++i) {
      tasks.push_back(support::spawn_named("queue", [](std::shared_ptr<TurnScheduler> s, std::string sid,
                                                       std::string text) -> support::Awaitable<int> {
        auto delivering = s->deliver_input(sid, text, {}, DeliveryMode::Queue);
        auto delivered = co_await std::move(delivering);
        if (!delivered) co_return 3;
        co_return std::holds_alternative<DeliveryOutcome::Started>(delivered->value) ? 0 : 2;
      }(scheduler, session, "queued " + std::to_string(i))));
    }
    Outcomes out;
    for (auto& task : tasks) {
      auto joining = task.join();
      auto joined = co_await std::move(joining);
      // A task that failed to finish counts as 3 as well.
      int kind = joined ? *joined : 3;
      if (kind == 0) ++out.started;
      if (kind == 1) ++out.refused;
      if (kind == 2) ++out.queued;
    }
    co_return out;
  }(h.scheduler, id));
  // Either kind of task may win. If a start wins, 11 starts are refused and 8 inputs are queued,
  // which makes 9 turns in all; if a delivery wins, 12 are refused and 7 queued, which makes 8.
  EXPECT_EQ(outcomes.started, 1);
  // Kind 3 is added to no counter, so a single unexpected error would give 19 instead of 20.
  EXPECT_EQ(outcomes.started + outcomes.refused + outcomes.queued, kStarts + kQueued);
  // Reads the stored events again on every call, which is what allows it to be used inside the
  // waits below.
  auto count = [&](const std::string& kind) {
    auto kinds = h.kinds(id);
    return std::count(kinds.begin(), kinds.end(), kind);
  };
  EXPECT_EQ(count("turn_started"), 1);

  // Each turn ends in its time; every queued input (and any started one) then runs once.
  const std::size_t expected_turns = static_cast<std::size_t>(1 + outcomes.queued);
  // The turn just finished can still be the active one for a moment: wait for the next one.
  constexpr auto kTurnWait = std::chrono::milliseconds(30000);
  std::optional<std::string> finished;
  for (std::size_t done = 0; done < expected_turns; ++done) {
    std::optional<std::string> next;
    ASSERT_TRUE(ServerHarness::eventually(
        [&] {
          // Written through the reference, so the id that ended the wait is the same one finished
          // below. In the first round finished is empty and any active id will do.
          next = h.scheduler->active_turn_id(id);
          return next.has_value() && next != finished;
        },
        kTurnWait))
        << done;
    turns.finish(*next);
    finished = next;
    // After round 0 exactly one end must be stored, after round 1 two, and so on. Waiting for it
    // keeps the rounds apart.
    ASSERT_TRUE(ServerHarness::eventually([&] { return count("turn_completed") == static_cast<long>(done + 1); },
                                          kTurnWait));
  }
  ASSERT_TRUE(ServerHarness::eventually([&] { return !h.scheduler->has_active_turn(id); }));
  h.run(h.scheduler->join_detached_tasks());
  EXPECT_EQ(turns.seen().size(), expected_turns);
  EXPECT_EQ(count("turn_started"), count("turn_completed"));
  EXPECT_EQ(h.scheduler->pending_count(id), 0u);
}

// A slash command queued behind a turn is handed to the command runner when its turn comes,
// never started as a turn's prompt; what waits behind it stays queued until the runner
// resumes the queue.
TEST(TurnScheduler, AQueuedCommandGoesToTheCommandRunnerNotIntoATurn) {
  ControlledTurns turns;
  ServerHarness h(turns.options());
  auto id = h.create();
  // The runner is called from the scheduler's tasks while the test polls the list, so both sides
  // take the mutex.
  std::mutex taken_mutex;
  std::vector<std::string> taken;
  h.scheduler->set_queued_command_runner([&](std::string session_id, std::string text) -> support::Awaitable<bool> {
    std::lock_guard lock(taken_mutex);
    taken.push_back(session_id + " " + text);
    co_return true;
  });
  // Nothing runs: nothing is queued, the caller runs the command itself.
  EXPECT_EQ(h.run(h.scheduler->queue_command_if_busy(id, "/model")), std::nullopt);

  std::string turn1 = started_id(h.run(h.scheduler->deliver_input(id, "one", {}, DeliveryMode::Inject)));
  EXPECT_EQ(h.run(h.scheduler->queue_command_if_busy(id, "/model")), std::optional<std::size_t>(1));
  // Commands and plain inputs share one queue and one count: "/model" has place 1 and "after"
  // place 2.
  EXPECT_EQ(h.run(h.scheduler->deliver_input(id, "after", {}, DeliveryMode::Queue))->value,
            decltype(DeliveryOutcome::value)(DeliveryOutcome::Queued{2}));
  turns.finish(turn1);
  ASSERT_TRUE(ServerHarness::eventually([&] {
    std::lock_guard lock(taken_mutex);
    return !taken.empty();
  }));
  // The ended turn is released even though input is still waiting, because the queue pauses at the
  // command.
  ASSERT_TRUE(ServerHarness::eventually([&] { return !h.scheduler->has_active_turn(id); }));
  {
    std::lock_guard lock(taken_mutex);
    EXPECT_EQ(taken, std::vector<std::string>{id + " /model"});
  }
  EXPECT_EQ(turns.seen(), std::vector<std::string>{"one"});
  EXPECT_EQ(h.scheduler->pending_count(id), 1u);

  // The runner is done with the command: the rest of the queue follows.
  h.run(h.scheduler->resume_queue(id));
  // A turn is registered only after it was started, so once this holds "after" is already in
  // seen().
  ASSERT_TRUE(ServerHarness::eventually([&] { return h.scheduler->has_active_turn(id); }));
  EXPECT_EQ(turns.seen(), (std::vector<std::string>{"one", "after"}));
  turns.finish(*h.scheduler->active_turn_id(id));
  ASSERT_TRUE(ServerHarness::eventually([&] { return !h.scheduler->has_active_turn(id); }));
  h.run(h.scheduler->join_detached_tasks());
  EXPECT_EQ(h.scheduler->pending_count(id), 0u);
}

// Shutdown stops every running turn and stores its end: one that honours the cancel ends
// itself, one that does not is ended after the grace. No turn starts afterwards, neither
// queued input nor a new start.
TEST(TurnScheduler, StoppingAllTurnsEndsEveryRunningTurnAndStartsNoOther) {
  ControlledTurns turns;
  ServerHarness h(turns.options(std::chrono::milliseconds(150)));
  auto polite = h.create();
  auto stubborn = h.create();
  std::string turn1 = started_id(h.run(h.scheduler->deliver_input(polite, "one", {}, DeliveryMode::Inject)));
  // Changed between the two deliveries: "one" is started with cancellation honoured, "two" with it
  // ignored.
  turns.honour_cancel = false;
  std::string turn2 = started_id(h.run(h.scheduler->deliver_input(stubborn, "two", {}, DeliveryMode::Inject)));
  ASSERT_TRUE(h.run(h.scheduler->deliver_input(polite, "queued", {}, DeliveryMode::Queue)));

  log::ScopedCapture capture;
  // The stored ends are checked right after this without any polling, so the call must not return
  // before both are written.
  h.run(h.scheduler->stop_all_turns());
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, "turn did not stop for shutdown; forced kill"));
  EXPECT_FALSE(h.scheduler->has_active_turn(stubborn));
  // Both ways of stopping must leave the same last event, an aborted end that carries the turn's
  // own id.
  for (const auto& [id, turn] : {std::pair{polite, turn1}, std::pair{stubborn, turn2}}) {
    auto events = h.stored(id);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(core::payload_tag(events.back().payload), "turn_completed") << id;
    EXPECT_EQ(events.back().turn_id, turn);
    EXPECT_EQ(std::get<core::payload::TurnCompleted>(events.back().payload).finish_reason, "aborted");
  }
  // The record of the polite turn is checked only after the join, while the forced one had to be
  // gone as soon as stop_all_turns returned.
  h.run(h.scheduler->join_detached_tasks());
  EXPECT_FALSE(h.scheduler->has_active_turn(polite));
  EXPECT_EQ(turns.seen(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(capture.sink().contains(log::Level::info, "shutting down; queued input not started"));
  auto late = h.run(h.scheduler->start_turn_if_idle(polite, "late", {}));
  EXPECT_FALSE(late);
  auto kinds = h.kinds(polite);
  // One turn_started shows that neither "queued" nor "late" left a trace of a start.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_started"), 1);
}

// A crash is imitated by writing the events of a turn straight into the session, without the
// scheduler, and then opening the same store with a second manager and scheduler that know of no
// running turn.
TEST(TurnScheduler, ACrashedTurnIsRepairedOnTheNextLoadAsInterrupted) {
  ControlledTurns turns;
  std::string id;
  quorvane::testing::TempDir keep;
  {
    ServerHarness h(turns.options());
    id = h.create();
    auto session = *h.run(h.manager->get_or_load(id));
    // The log ends in the middle of a turn that called a tool.
    ASSERT_TRUE(h.run(session->append_payload(core::payload::TurnStarted{}, "t-crashed")));
    ASSERT_TRUE(h.run(session->append_payload(core::payload::UserMessage{"m1", "hi", {}}, "t-crashed")));
    ASSERT_TRUE(h.run(session->append_payload(core::payload::ToolCallRequested{"c9", "read", nlohmann::json::object()},
                                              "t-crashed")));
    auto count_before = h.stored(id).size();

    // A fresh registry over the same store: the process restarted.
    SessionManagerParts parts;
    // Both managers use the same directory, so the new one sees the unfinished turn only through
    // its stored events.
    parts.repository = storage::make_file_session_repository(h.dir / "store");
    parts.live_config = h.live_config;
    auto manager = std::make_shared<SessionManager>(std::move(parts));
    auto scheduler = std::make_shared<TurnScheduler>(manager, std::make_shared<ChildSessionHub>(manager));
    log::ScopedCapture capture;
    ASSERT_TRUE(h.run(scheduler->repair_stale(id)));
    EXPECT_TRUE(capture.sink().contains(log::Level::info, "repairing stale turn phase"));
    auto events = h.run(manager->repository()->load_events(id));
    ASSERT_TRUE(events);
    // Exactly three events are added: a result for the open call c9, the abort note and the end of
    // the turn.
    ASSERT_EQ(events->size(), count_before + 3);
    std::vector<std::string> tail;
    for (std::size_t i = count_before; i < events->size(); ++i) {
      tail.emplace_back(core::payload_tag((*events)[i].payload));
      // Events written by the repair carry no turn id, unlike those of a forced stop, which carry
      // the id of the stopped turn.
      EXPECT_FALSE((*events)[i].turn_id.has_value());
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"tool_call_completed", "turn_aborted_context", "turn_completed"}));
    EXPECT_EQ(std::get<core::payload::TurnCompleted>(events->back().payload).finish_reason, "interrupted");
    auto model = h.run(manager->read_model(id));
    EXPECT_EQ(model->phase, storage::SessionPhase::Idle);
    // Repaired once: a second pass writes nothing.
    ASSERT_TRUE(h.run(scheduler->repair_stale(id)));
    // The first repair left the phase at Idle, so the second finds nothing to do and the log keeps
    // its length.
    EXPECT_EQ(h.run(manager->repository()->load_events(id))->size(), count_before + 3);

    auto missing = h.run(scheduler->repair_stale("gone"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("Session not found: gone: ")) << missing.error().to_string();
  }
}

}  // namespace
}  // namespace quorvane::server
