// The stale-turn repair against a turn that is being started: from its submission to its
// registration the turn is live, and the repair must leave it alone.
#include <gtest/gtest.h>

#include "server/server_fixture.hpp"

namespace quorvane::server {
namespace {

using testing::ControlledTurns;
using testing::ServerHarness;

TEST(TurnScheduler, StaleRepairLeavesATurnThatIsBeingStartedAlone) {
  ControlledTurns turns;
  auto options = turns.options();
  // Holds the submission in its set-up, before it is registered.
  support::CancellationToken gate;
  std::atomic<bool> building{false};
  auto inner = options.build_context;
  options.build_context = [inner, gate, &building](TurnLaunch launch) -> support::Awaitable<session::TurnContext> {
    building = true;
    auto waiting = gate.cancelled();
    co_await std::move(waiting);
    auto context = inner(std::move(launch));
    auto built = co_await std::move(context);
    co_return built;
  };
  ServerHarness h(std::move(options));
  auto id = h.create();

  auto delivery = support::spawn_named(h.runtime.executor(), "deliver",
                                       h.scheduler->deliver_input(id, "hello", {}, DeliveryMode::Inject));
  ASSERT_TRUE(ServerHarness::eventually([&] { return building.load(); }));
  EXPECT_TRUE(h.scheduler->turn_starting(id));
  EXPECT_FALSE(h.scheduler->has_active_turn(id));
  ASSERT_TRUE(h.run(h.scheduler->repair_stale(id)));
  for (const auto& kind : h.kinds(id)) EXPECT_NE(kind, "turn_completed");

  gate.cancel();
  auto delivered = h.run(delivery.join());
  ASSERT_TRUE(delivered && *delivered);
  EXPECT_FALSE(h.scheduler->turn_starting(id));
  auto turn_id = h.scheduler->active_turn_id(id);
  ASSERT_TRUE(turn_id);
  turns.finish(*turn_id);
  ASSERT_TRUE(ServerHarness::eventually([&] { return !h.scheduler->has_active_turn(id); }));
  h.run(h.scheduler->join_detached_tasks());
  auto events = h.stored(id);
  ASSERT_EQ(core::payload_tag(events.back().payload), "turn_completed");
  EXPECT_EQ(std::get<core::payload::TurnCompleted>(events.back().payload).finish_reason, "stop");
}

}  // namespace
}  // namespace quorvane::server
