// The async runtime: one multi-threaded io_context driven by a fixed set of worker threads.
// Everything asynchronous in the program runs as coroutines (boost::asio::awaitable) on it;
// `block_on` is the bridge from plain code (main, tests) into that world.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/async/awaitable.hpp"

namespace quorvane::support {

/// Owns the io_context and its worker threads; stopping joins them.
class Runtime {
 public:
  /// Starts `worker_threads` workers (0: one per hardware thread, at least two).
  explicit Runtime(std::size_t worker_threads = 0);
  /// Stops the io_context, joins the workers and destroys whatever was still pending.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The executor of the io_context.
  Executor executor() const;
  /// The io_context itself (for Asio objects that want one).
  boost::asio::io_context& context();
  /// The number of worker threads.
  std::size_t worker_count() const;

  /// Runs `work` on the runtime and waits for it from the calling thread; returns its
  /// value or rethrows its exception. Must not be called from a worker thread.
  template <class T>
  T block_on(Awaitable<T> work);

  /// The runtime whose worker is the calling thread, or nullptr.
  static Runtime* current();
  /// The runtime that `spawn_named` uses off a worker thread: the current one, else the
  /// oldest live runtime; nullptr when there is none.
  static Runtime* ambient();
  /// Whether the calling thread is a worker of some runtime.
  static bool on_worker_thread();

 private:
  // Runs `work` on a strand of its own and waits for it from the calling thread; rethrows
  // its exception. The one spawn behind every block_on (runtime.cpp).
  void run_until_done(Awaitable<void> work);
  void check_not_worker() const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// Runs `work` and stores its value in `*out`, which outlives the wait.
template <class T>
Awaitable<void> store_value(Awaitable<T> work, std::optional<T>* out) {
  T value = co_await std::move(work);
  out->emplace(std::move(value));
}

}  // namespace detail

template <class T>
T Runtime::block_on(Awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    run_until_done(std::move(work));
  } else {
    std::optional<T> value;
    run_until_done(detail::store_value<T>(std::move(work), &value));
    return std::move(*value);
  }
}

}  // namespace quorvane::support
