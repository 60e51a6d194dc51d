// The writer thread: takes batches of lines off the queue and writes them with one
// write(2) per batch.
#include "log/file_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorvane::log {

NonBlockingWriter::NonBlockingWriter(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), thread_([this] { run(); }) {}

NonBlockingWriter::~NonBlockingWriter() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

void NonBlockingWriter::stop() {
  {
    std::unique_lock lock(mutex_);
    // Give the thread a short, bounded time to write out what is queued.
    drained_.wait_for(lock, std::chrono::seconds(2), [this] { return idle(); });
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool NonBlockingWriter::push(std::string line) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
  }
  // The writer only sleeps on an empty queue, so only the first line of a batch wakes it.
  if (was_empty) wake_.notify_one();
  return true;
}

bool NonBlockingWriter::post(std::function<void()> job) {
  bool was_idle;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    was_idle = queue_.empty() && jobs_.empty();
    jobs_.push_back(std::move(job));
  }
  if (was_idle) wake_.notify_one();
  return true;
}

void NonBlockingWriter::flush() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return idle() || stopping_; });
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::run() {
  std::deque<std::string> batch;
  std::deque<std::function<void()>> jobs;
  std::string buffer;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      writing_ = false;
      drained_.notify_all();
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || !jobs_.empty(); });
      if (queue_.empty() && jobs_.empty() && stopping_) return;
      batch.swap(queue_);
      jobs.swap(jobs_);
      writing_ = true;
    }
    // A job's own lines join the queue and go out with the next batch.
    for (auto& job : jobs) job();
    jobs.clear();
    buffer.clear();
    for (auto& line : batch) buffer.append(line);
    batch.clear();
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // a failing disk loses lines; the program goes on
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

}  // namespace quorvane::log
