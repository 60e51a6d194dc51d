// The runtime's worker threads and the registry that lets plain code find a runtime.
#include "support/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace quorvane::support {

namespace {

thread_local Runtime* current_runtime = nullptr;

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Runtime*>& registry() {
  static std::vector<Runtime*> runtimes;
  return runtimes;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t threads) : io(static_cast<int>(threads)), guard(io.get_executor()) {}
  boost::asio::io_context io;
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
      impl_->io.run();
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(registry_mutex());
    std::erase(registry(), this);
  }
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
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

void Runtime::check_not_worker() const {
  if (current_runtime) throw std::logic_error("Runtime::block_on called from a runtime worker thread");
}

}  // namespace quorvane::support
