// The async runtime: one multi-threaded io_context driven by a fixed set of worker threads.
// Everything asynchronous in the program runs as coroutines (boost::asio::awaitable) on it;
// `block_on` is the bridge from plain code (main, tests) into that world.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quorvane::support {

/// The executor every coroutine of the program runs on.
using Executor = boost::asio::any_io_executor;

/// A coroutine producing a T on the runtime.
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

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
  void check_not_worker() const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
T Runtime::block_on(Awaitable<T> work) {
  check_not_worker();
  std::promise<T> promise;
  auto future = promise.get_future();
  auto strand = boost::asio::make_strand(executor());
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(strand, std::move(work), [&promise](std::exception_ptr error) {
      if (error) {
        promise.set_exception(error);
      } else {
        promise.set_value();
      }
    });
  } else {
    auto wrapper = [](Awaitable<T> inner, std::promise<T>* out) -> Awaitable<void> {
      T value = co_await std::move(inner);
      out->set_value(std::move(value));
    };
    boost::asio::co_spawn(strand, wrapper(std::move(work), &promise), [&promise](std::exception_ptr error) {
      if (error) promise.set_exception(error);
    });
  }
  return future.get();
}

}  // namespace quorvane::support
