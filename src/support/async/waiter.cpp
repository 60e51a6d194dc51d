// The parking coroutine under every wait of the toolkit. It is compiled here once, so a
// queue, slot or lock of a new type adds no coroutine machinery of its own for the wait.
#include "support/async/waiter.hpp"

#include <algorithm>
#include <new>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvane::support::detail {

// The header forward-declares Timer as a class, which an alias cannot complete, so this derives
// from steady_timer and inherits its constructors.
class Waiter::Timer : public boost::asio::steady_timer {
 public:
  using boost::asio::steady_timer::steady_timer;
};

Waiter::~Waiter() { end_parking(); }

Waiter::Timer* Waiter::timer() {
  static_assert(sizeof(Timer) <= sizeof(timer_storage_) && alignof(Timer) <= 16,
                "the parking timer must fit its place in the waiter");
  // The raw storage holds a live Timer only while parked_ is set, so null here means there is
  // nothing to cancel or destroy.
  return parked_ ? std::launder(reinterpret_cast<Timer*>(timer_storage_)) : nullptr;
}

// Destroying a timer cancels its pending wait. Clearing parked_ makes a second call harmless,
// which matters because the initiation, the Parked guard and the destructor can each get here.
void Waiter::end_parking() {
  if (Timer* t = timer()) {
    t->~Timer();
    parked_ = false;
  }
}

bool Waiter::wake_running(void (*fill)(void*), void* context) {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  // The fill runs before the flags change and before the coroutine can resume, so what it stores
  // is in place when the waiter sees the wake.
  fill(context);
  done_ = woken_ = true;
  // With no timer yet, the wake landed before parking; park finds done_ set and cancels the timer
  // itself.
  if (Timer* t = timer()) t->cancel();
  woken();
  return true;
}

bool Waiter::wake() {
  return wake_running([](void*) {}, nullptr);
}

bool Waiter::ended() {
  std::lock_guard lock(mutex_);
  return done_;
}

bool Waiter::retire() {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  // Setting done_ but not woken_ marks the waiter as abandoned, so a later wake returns false.
  done_ = true;
  return true;
}

namespace {

bool has_ended(const std::shared_ptr<Waiter>& w) { return w->ended(); }

template <class List>
void prune(List& waiters) {
  // Scanning only at powers of two from 16 up keeps the cost per insertion low: 16 & 15 is 0, so
  // 16 is scanned, while 24 & 23 is 16, so 24 is not.
  if (waiters.size() >= 16 && (waiters.size() & (waiters.size() - 1)) == 0) {
    if constexpr (std::is_same_v<List, WaiterQueue>) {
      waiters.erase_if(has_ended);
    } else {
      std::erase_if(waiters, has_ended);
    }
  }
}

template <class List>
void wake_every(List& waiters) {
  for (auto& w : waiters) w->wake();
  waiters.clear();
}

}  // namespace

void prune_waiters(WaiterList& waiters) { prune(waiters); }
void prune_waiters(WaiterQueue& waiters) { prune(waiters); }

void enlist_waiter(WaiterList& waiters, std::shared_ptr<Waiter> waiter) {
  prune(waiters);
  waiters.push_back(std::move(waiter));
}

void enlist_waiter(WaiterQueue& waiters, std::shared_ptr<Waiter> waiter) {
  prune(waiters);
  waiters.push_back(std::move(waiter));
}

void wake_all(WaiterList& waiters) { wake_every(waiters); }
void wake_all(WaiterQueue& waiters) { wake_every(waiters); }

bool wake_first(WaiterQueue& waiters) {
  while (!waiters.empty()) {
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    // A refused wake means this waiter was already woken or abandoned, so the turn passes to the
    // next one.
    if (waiter->wake()) return true;
  }
  return false;
}

boost::asio::awaitable<bool> Waiter::wait(std::shared_ptr<Waiter> self, Enlist enlist) {
  return park(std::move(self), std::move(enlist), true, std::chrono::steady_clock::time_point::max());
}

boost::asio::awaitable<bool> Waiter::wait_quietly(std::shared_ptr<Waiter> self, Enlist enlist) {
  return park(std::move(self), std::move(enlist), false, std::chrono::steady_clock::time_point::max());
}

boost::asio::awaitable<bool> Waiter::wait_until(std::shared_ptr<Waiter> self, Enlist enlist,
                                                std::chrono::steady_clock::time_point deadline) {
  return park(std::move(self), std::move(enlist), true, deadline);
}

boost::asio::awaitable<bool> Waiter::park(std::shared_ptr<Waiter> self, Enlist enlist, bool throws,
                                          std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto initiation = [self, executor, enlist = std::move(enlist), deadline](auto handler) mutable {
    // Runs without the waiter's lock, because enlist may call wake, which takes that same
    // non-recursive lock.
    enlist();
    std::lock_guard lock(self->mutex_);
    self->end_parking();
    Timer* t = new (self->timer_storage_) Timer(executor, deadline);
    self->parked_ = true;
    t->async_wait(std::move(handler));
    // A wake between enlist and this lock found no timer to cancel; without this check the
    // coroutine would sleep through it.
    if (self->done_) t->cancel();
  };
  // Ends the wait however the frame goes away: resumed, or destroyed unresumed when the
  // runtime stops (the timer must not outlive the io_context's timer service).
  struct Parked {
    Waiter* waiter;
    ~Parked() {
      // The lock keeps a waker on another thread from cancelling the timer while it is being
      // destroyed.
      std::lock_guard lock(waiter->mutex_);
      waiter->end_parking();
      waiter->done_ = true;
    }
  };
  Parked parked{self.get()};
  auto [error] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiation), token);
  bool woken = false;
  {
    std::lock_guard lock(self->mutex_);
    // A wake and a cancelled wait both end the timer with operation_aborted, so woken_ decides,
    // not the error code.
    woken = self->woken_;
    self->done_ = true;
  }
  // A timer that expired (no error) before any wake is the deadline; an aborted one that
  // nobody woke is a cancelled wait.
  if (!woken && !error) co_return false;
  if (throws && !woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return woken;
}

}  // namespace quorvane::support::detail
