// The watch channel: waiters wake on a newer value, a late reader sees only the latest one,
// and a sender gone without a newer value ends the wait with false.
#include <gtest/gtest.h>

#include <string>

#include "support/async.hpp"

namespace quorvane::support {
namespace {

TEST(Watch, WaitersWakeOnNewValuesAndLearnWhenTheSenderIsGone) {
  Runtime runtime{2};
  auto [tx, rx] = watch_channel<std::string>("starting");
  WatchReceiver<std::string> late = rx;
  auto waiting = spawn_named("watch waiter", [](WatchReceiver<std::string> r) -> Awaitable<std::string> {
    bool newer = co_await r.changed();
    co_return newer ? r.borrow() : std::string("closed");
  }(rx));
  tx.send("ready");
  EXPECT_EQ(runtime.block_on(waiting.join()).value(), "ready");

  // A copy made before the changes starts from the same seen version: it sees one change,
  // the latest value, then waits again until the sender goes.
  tx.send("ready again");
  bool first = runtime.block_on(late.changed());
  EXPECT_TRUE(first);
  EXPECT_EQ(late.borrow(), "ready again");
  auto second = spawn_named("watch closer", [](WatchReceiver<std::string> r) -> Awaitable<bool> {
    bool newer = co_await r.changed();
    co_return newer;
  }(late));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(runtime.block_on(second.join()).value());
  EXPECT_TRUE(late.is_closed());
  EXPECT_EQ(late.borrow(), "ready again");
}

}  // namespace
}  // namespace quorvane::support
