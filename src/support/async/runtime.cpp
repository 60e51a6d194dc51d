// The runtime's worker threads and the registry that lets plain code find a runtime.
#include "support/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "log/log.hpp"
#include "support/async/runtime_life.hpp"

namespace quorvane::support {

namespace {

thread_local Runtime* current_runtime = nullptr;
thread_local std::shared_ptr<detail::RuntimeLife> current_life;

// How long an ending runtime waits for the blocking jobs its coroutines started while their
// waiters are still in place: an append or fsync of a session's event log finishes well
// within it.
constexpr std::chrono::seconds kBlockingDrainWithWaiters{2};
// How long it waits for them in all. Jobs that end only when their waiter is gone (a model
// transfer whose reader stopped) end once the waiters are released; a job that blocks for
// good (a wait on a process that never ends) holds the exit up by this much and no more.
constexpr std::chrono::seconds kBlockingDrainLimit{30};

// The io_context, with its shutdown (which destroys every pending handler, and with it the
// coroutines parked on them) callable before its destruction.
class Context : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  void release_pending() { shutdown(); }
};

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Runtime*>& registry() {
  static std::vector<Runtime*> runtimes;
  return runtimes;
}

}  // namespace

namespace detail {

const std::shared_ptr<RuntimeLife>& RuntimeLife::current() { return current_life; }

void RuntimeLife::set_current(std::shared_ptr<RuntimeLife> life) { current_life = std::move(life); }

void RuntimeLife::job_started() {
  std::lock_guard lock(mutex_);
  ++jobs_;
}

void RuntimeLife::job_ended() {
  std::lock_guard lock(mutex_);
  if (--jobs_ == 0) ended_.notify_all();
}

std::size_t RuntimeLife::drain(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, limit, [this] { return jobs_ == 0; });
  return jobs_;
}

}  // namespace detail

namespace {

// The io_context's concurrency hint. With two workers (the front ends' runtime) one of them
// mostly waits in the reactor: a wake posted from a worker (a queue, slot or lock handing on
// to the next coroutine of the same chain) then stays on that worker's own queue and runs
// right after its current handler, instead of interrupting the reactor's thread and moving
// the chain over with a context switch and a fight for the scheduler's lock. Completions
// from other threads (the blocking pool, transfers, timers) still wake an idle worker. A
// runtime of many workers (the server's) keeps spreading work among them.
int concurrency_hint(std::size_t threads) { return threads <= 2 ? 1 : static_cast<int>(threads); }

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t threads) : io(concurrency_hint(threads)), guard(io.get_executor()) {}
  std::shared_ptr<detail::RuntimeLife> life = std::make_shared<detail::RuntimeLife>();
  Context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> workers;
};

Runtime::Runtime(std::size_t worker_threads) {
  if (worker_threads == 0) worker_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(worker_threads);
  {
    std::lock_guard lock(registry_mutex());
    registry().push_back(this);
  }
  for (std::size_t i = 0; i < worker_threads; ++i) {
    impl_->workers.emplace_back([this] {
      current_runtime = this;
      detail::RuntimeLife::set_current(impl_->life);
      impl_->io.run();
      detail::RuntimeLife::set_current(nullptr);
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(registry_mutex());
    std::erase(registry(), this);
  }
  // Stop taking work: no coroutine runs once the workers are joined.
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
  // The blocking jobs they started may still run; their wakes reach a stopped but whole
  // io_context until the last one has ended.
  const auto deadline = std::chrono::steady_clock::now() + kBlockingDrainLimit;
  std::size_t left = impl_->life->drain(kBlockingDrainWithWaiters);
  if (left != 0) {
    // Some end only once nobody waits for them any more: the parked coroutines go first.
    impl_->io.release_pending();
    left = impl_->life->drain(deadline - std::chrono::steady_clock::now());
  }
  if (left != 0) {
    log::warn("quorvane_support::runtime", "blocking jobs still running as the runtime ends; its io_context is kept",
              {{"jobs", std::to_string(left)}});
    // Freed under them, the io_context would be touched by their wakes: it is left alive for
    // the rest of the process instead.
    (void)impl_.release();
    return;
  }
  impl_.reset();
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }

boost::asio::io_context& Runtime::context() { return impl_->io; }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

Runtime* Runtime::current() { return current_runtime; }

Runtime* Runtime::ambient() {
  if (current_runtime) return current_runtime;
  std::lock_guard lock(registry_mutex());
  return registry().empty() ? nullptr : registry().front();
}

bool Runtime::on_worker_thread() { return current_runtime != nullptr; }

void Runtime::run_until_done(Awaitable<void> work) {
  check_not_worker();
  std::promise<void> promise;
  auto future = promise.get_future();
  auto strand = boost::asio::make_strand(executor());
  boost::asio::co_spawn(strand, std::move(work), [&promise](std::exception_ptr error) {
    if (error) {
      promise.set_exception(error);
    } else {
      promise.set_value();
    }
  });
  future.get();
}

void Runtime::check_not_worker() const {
  if (current_runtime) throw std::logic_error("Runtime::block_on called from a runtime worker thread");
}

}  // namespace quorvane::support
