// Checking in tests that a reader of files does not wait on a FIFO that stands where a file
// belongs: the read runs on its own thread, and one still blocked after a few seconds is
// freed by opening and closing the FIFO's two ends, so that a failing check ends instead of
// hanging the suite.
//
//   ::mkfifo(path.c_str(), 0600);
//   EXPECT_TRUE(testing::returns_without_peer(path, [&] { result = read_it(path); }));
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace quorvane::testing {

/// Runs `work` and says whether it came back within `limit` without anyone opening the FIFO
/// at `fifo`; afterwards (in time or not) `work` has ended.
template <class Work>
bool returns_without_peer(const std::filesystem::path& fifo, Work work,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread runner([&] {
    work();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  runner.join();
  return in_time;
}

}  // namespace quorvane::testing
