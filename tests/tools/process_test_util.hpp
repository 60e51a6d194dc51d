// Helpers for the process tool tests: a small multi-threaded executor to run coroutines
// on from a test's thread, and probes of whether a process id still runs.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::tools::testing {

/// An io_context run by a few threads for the lifetime of the object.
class AsyncRunner {
 public:
  explicit AsyncRunner(int threads = 3) : guard_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~AsyncRunner() {
    guard_.reset();
    // Work still under way (a background wait that a cleanup has just woken, whose blocking
    // job is about to hand its value back) ends before the context goes: a waker must never
    // reach a destroyed context. Bounded, for a test that leaves a wait parked for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!context_.stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  /// Runs `work` on the context and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(context_, std::move(work), [&](std::exception_ptr e) {
        if (e) promise.set_exception(e); else promise.set_value();
      });
    } else {
      boost::asio::co_spawn(context_, std::move(work), [&](std::exception_ptr e, T value) {
        if (e) promise.set_exception(e); else promise.set_value(std::move(value));
      });
    }
    return future.get();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

/// Whether `pid` is a running (not zombie, not gone) process.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

/// Waits up to `limit` for `pid` to stop running; returns whether it did.
inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_running(pid);
}

/// Whether `pid` still exists at all (running or zombie): a zombie means nobody reaped it.
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

/// Whether `pid` is still a process that a command of this test process left: it exists and
/// either carries this process's tool tag in its environment, or is a zombie whose parent is
/// this process (a zombie's environment can no longer be read). An id the system has since
/// given to another process (another test's, on a busy machine) is not one, so a test may
/// end what this finds without reaching a stranger.
inline bool left_by_this_process(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream environ_file(dir + "/environ", std::ios::binary);
  const std::string tag = "QUORVANE_TOOL_PROCESS=" + std::to_string(::getpid()) + ".";
  std::string entry;
  while (std::getline(environ_file, entry, '\0'))
    if (entry.starts_with(tag)) return true;
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z') return false;
  return std::stol(line.substr(close + 4)) == static_cast<long>(::getpid());
}

/// Sleeps on the current coroutine's executor.
inline boost::asio::awaitable<void> async_sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorvane::tools::testing
