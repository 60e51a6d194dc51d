// The parking coroutine under every wait of the toolkit. It is compiled here once, so a
// queue, slot or lock of a new type adds no coroutine machinery of its own for the wait.
#include "support/async/waiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvane::support::detail {

boost::asio::awaitable<bool> Waiter::wait(std::shared_ptr<Waiter> self, Enlist enlist) {
  return park(std::move(self), std::move(enlist), true);
}

boost::asio::awaitable<bool> Waiter::wait_quietly(std::shared_ptr<Waiter> self, Enlist enlist) {
  return park(std::move(self), std::move(enlist), false);
}

boost::asio::awaitable<bool> Waiter::park(std::shared_ptr<Waiter> self, Enlist enlist, bool throws) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto initiation = [self, executor, enlist = std::move(enlist)](auto handler) mutable {
    enlist();
    std::lock_guard lock(self->mutex_);
    self->timer_.emplace(executor, boost::asio::steady_timer::time_point::max());
    self->timer_->async_wait(std::move(handler));
    if (self->done_) self->timer_->cancel();
  };
  // Ends the wait however the frame goes away: resumed, or destroyed unresumed when the
  // runtime stops (the timer must not outlive the io_context's timer service).
  struct Parked {
    Waiter* waiter;
    ~Parked() {
      std::lock_guard lock(waiter->mutex_);
      waiter->timer_.reset();
      waiter->done_ = true;
    }
  };
  Parked parked{self.get()};
  auto completion = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiation), token);
  (void)completion;
  bool woken = false;
  {
    std::lock_guard lock(self->mutex_);
    woken = self->woken_;
    self->done_ = true;
  }
  if (throws && !woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return woken;
}

}  // namespace quorvane::support::detail
