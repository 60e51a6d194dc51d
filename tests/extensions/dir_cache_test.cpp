// The per-directory catalogue cache: one build per directory, shared by callers that come
// while it runs, and nothing kept from a build that failed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "extensions/dir_cache.hpp"

namespace quorvane::extensions {
namespace {

TEST(WorkingDirCache, ACallerDuringABuildWaitsForItInsteadOfBuildingAgain) {
  WorkingDirCache<int> cache;
  std::atomic<int> builds{0};
  std::promise<void> release;
  std::promise<void> started;
  auto slow = std::async(std::launch::async, [&] {
    return cache.get_or_build("/p", [&] {
      ++builds;
      started.set_value();
      release.get_future().wait();
      return std::vector<int>{1, 2};
    });
  });
  started.get_future().wait();
  EXPECT_FALSE(cache.find("/p")) << "a build under way is not a catalogue yet";
  auto waiting = std::async(std::launch::async, [&] {
    return cache.get_or_build("/p", [&] {
      ++builds;
      return std::vector<int>{9};
    });
  });
  // Another directory is not held up by the build under way.
  EXPECT_EQ(cache.get_or_build("/q", [] { return std::vector<int>{3}; }), std::vector<int>{3});
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get(), (std::vector<int>{1, 2}));
  EXPECT_EQ(waiting.get(), (std::vector<int>{1, 2}));
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(cache.find("/p"), (std::optional<std::vector<int>>{{1, 2}}));
  EXPECT_EQ(cache.get_or_build("/p", [] { return std::vector<int>{9}; }), (std::vector<int>{1, 2}));
}

TEST(WorkingDirCache, AFailedBuildKeepsNothingAndTheNextCallerBuildsAfresh) {
  WorkingDirCache<int> cache;
  EXPECT_THROW(cache.get_or_build("/p", []() -> std::vector<int> { throw std::runtime_error("unreadable"); }),
               std::runtime_error);
  EXPECT_EQ(cache.get_or_build("/p", [] { return std::vector<int>{4}; }), std::vector<int>{4});
}

}  // namespace
}  // namespace quorvane::extensions
