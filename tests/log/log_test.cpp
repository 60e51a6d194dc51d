// The facade hands records to the installed sink and drops them without one.
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quorvane::log {
namespace {

TEST(LogFacade, CaptureSeesRecordsWithFieldsAndRestoresPreviousSink) {
  auto before = current_sink();
  {
    ScopedCapture capture;
    warn("quorvane_storage::event_log", "disk nearly full", {{"free", 12}, {"path", "/tmp"}});
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "quorvane_storage::event_log");
    EXPECT_EQ(records[0].fields[0].value, "12");
    EXPECT_TRUE(capture.sink().contains(Level::warn, "disk nearly full"));
    EXPECT_FALSE(capture.sink().contains(Level::error, "disk nearly full"));
  }
  EXPECT_EQ(current_sink(), before);
  info("x", "dropped without a sink");  // must not crash
}

}  // namespace
}  // namespace quorvane::log
