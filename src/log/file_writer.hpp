// The non-blocking log-file writer: emitting threads hand formatted lines to one writer
// thread through a bounded queue; when the queue is full, lines are dropped rather than
// making the emitting thread wait for the disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::log {

/// Owns an open file descriptor and the thread that writes queued lines into it.
class NonBlockingWriter {
 public:
  /// Capacity of the line queue.
  static constexpr std::size_t kQueueCapacity = 128000;

  /// Takes ownership of `fd` and starts the writer thread.
  explicit NonBlockingWriter(int fd, std::size_t capacity = kQueueCapacity);
  /// Writes out what is still queued (bounded wait), stops the thread and closes the file.
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  /// Queues one line; returns false (and drops it) when the queue is full or stopped.
  bool push(std::string line);
  /// Runs `job` on the writer thread, before the lines queued with it are written; returns
  /// false (and drops it) once stopped. Lets housekeeping that would only delay the caller
  /// (it may log) run beside it; flush() and stop() wait for it like for a queued line.
  bool post(std::function<void()> job);
  /// Writes out what is queued (waiting at most two seconds), then stops the thread; later
  /// lines are dropped. Idempotent.
  void stop();
  /// Blocks until every line queued and every job posted so far is done (for tests and
  /// shutdown).
  void flush();
  /// Lines dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  void run();
  /// Nothing queued, posted or being written (the mutex held).
  bool idle() const { return queue_.empty() && jobs_.empty() && !writing_; }

  int fd_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool writing_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace quorvane::log
