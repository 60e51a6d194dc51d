// The process-wide elastic blocking pool behind run_blocking.
#include "support/async/blocking.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/async/runtime_life.hpp"

namespace quorvane::support {

namespace {

thread_local bool blocking_thread = false;

// Threads are detached and the pool is never destroyed: a job that blocks for good must
// not hold up process exit.
class BlockingPool {
 public:
  static constexpr std::size_t max_threads = 512;
  static constexpr auto idle_linger = std::chrono::seconds(10);

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // A thread whose job has just ended takes the next one as soon as it has the lock: it is
    // as free as an idle one, and a new thread made beside it would only cost its start-up.
    if (idle_ + returning_ >= jobs_.size()) {
      ready_.notify_one();
      return;
    }
    if (threads_ < max_threads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void work() {
    blocking_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woke = ready_.wait_for(lock, idle_linger, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      ++returning_;
      lock.lock();
      --returning_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Threads between the end of a job and taking the lock again; read under the lock.
  std::atomic<std::size_t> returning_ = 0;
};

BlockingPool& pool() {
  static auto* instance = new BlockingPool();
  return *instance;
}

}  // namespace

bool on_blocking_thread() { return blocking_thread; }

namespace detail {

void submit_blocking(std::move_only_function<void()> job) {
  // Counted against the runtime whose coroutine waits for it, from here until the job and
  // everything it owns are gone: that runtime's io_context is not destroyed before.
  std::shared_ptr<RuntimeLife> life = RuntimeLife::current();
  if (!life) {
    pool().submit(std::move(job));
    return;
  }
  struct Counted {
    std::shared_ptr<RuntimeLife> life;
    explicit Counted(std::shared_ptr<RuntimeLife> l) : life(std::move(l)) { life->job_started(); }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
      if (life) life->job_ended();
    }
  };
  pool().submit([job = std::move(job), counted = Counted(std::move(life))]() mutable {
    job();
    job = nullptr;
  });
}

}  // namespace detail

}  // namespace quorvane::support
