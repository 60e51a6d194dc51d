// The coroutine type of the program, for headers that only name it in declarations: a
// function that returns `Awaitable<T>` needs no more than this. The runtime that runs the
// coroutines is runtime.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvane::support {

/// The executor every coroutine of the program runs on.
using Executor = boost::asio::any_io_executor;

/// A coroutine producing a T on the runtime.
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

}  // namespace quorvane::support
