// The cancellation token tree, the timer-based sleep, and the one compiled race behind
// select, with_cancellation and with_timeout.
#include "support/async/cancel.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/queue.hpp"
#include "support/async/waiter.hpp"

namespace quorvane::support {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;

  // Registers `waiter` to be woken by the cancellation (at once if it happened).
  void enlist(const std::shared_ptr<detail::Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (cancelled.load()) {
      waiter->wake();
    } else {
      detail::prune_waiters(waiters);
      waiters.push_back(waiter);
    }
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> to_cancel;
    std::vector<std::shared_ptr<detail::Waiter>> to_wake;
    {
      std::lock_guard lock(mutex);
      if (cancelled.exchange(true)) return;
      to_cancel.swap(children);
      to_wake.swap(waiters);
    }
    for (auto& waiter : to_wake) waiter->wake();
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto& children = state_->children;
      if (children.size() >= 16 && (children.size() & (children.size() - 1)) == 0) {
        std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
      }
      children.push_back(child);
      return CancellationToken(child);
    }
  }
  child->cancelled.store(true);
  return CancellationToken(child);
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

Awaitable<void> CancellationToken::cancelled() const {
  if (state_->cancelled.load()) co_return;
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [state = state_, waiter] { state->enlist(waiter); };
  co_await detail::Waiter::wait(waiter, std::move(enlist));
}

Awaitable<bool> CancellationToken::fired() const {
  if (state_->cancelled.load()) co_return true;
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [state = state_, waiter] { state->enlist(waiter); };
  bool woken = co_await detail::Waiter::wait_quietly(waiter, std::move(enlist));
  co_return woken;
}

void CancellationToken::wake_on_cancel(const std::shared_ptr<detail::Waiter>& waiter) const { state_->enlist(waiter); }

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

// Lets the race enlist its token side on the token without a coroutine of its own.
struct TokenAccess {
  static void enlist(const CancellationToken& token, const std::shared_ptr<Waiter>& waiter) {
    token.state_->enlist(waiter);
  }
};

namespace {

using boost::asio::cancellation_type;

// What stands against the first side of a race: a second await, a token or a timer.
enum class Rival : unsigned char { await, token, timer };

// The executor a race runs on, which serialises everything that touches it: the caller's
// own when that is a strand (every task and every block_on runs on one), else a strand of
// the race's own on the caller's executor.
Executor race_strand(const Executor& caller) {
  if (caller.target<boost::asio::strand<Executor>>() != nullptr) return caller;
  if (caller.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr) return caller;
  return Executor(boost::asio::make_strand(caller));
}

class TokenSide;

// The state one race shares between its two sides, its rival (token or timer) and the
// pending completion of the race itself.
//
// Asio's cancellation signals are not thread-safe: a signal must be emitted on the context
// that installs and clears the handlers in its slot, which for a spawned side is the
// executor it runs on. So both sides run on the race's strand, and every member below is
// touched only there: in the sides' completion handlers and in the posts made by an
// expiring timer, a firing token and a cancellation of the race. The loser is cancelled from one
// of those handlers, so its signal is emitted between its own resumptions, never while its
// own thread installs or clears a handler, and never after it ended (`ended_`). The state
// lives as long as anything that may still reach it holds a reference: each side's
// completion handler, a pending timer wait, a queued post. The race's own coroutine and the
// token hold only weak references, so a runtime that stops with a race pending frees it.
class RaceCore : public std::enable_shared_from_this<RaceCore> {
 public:
  RaceCore(Executor strand, Rival rival) : strand_(std::move(strand)), rival_(rival) {}
  virtual ~RaceCore() = default;
  RaceCore(const RaceCore&) = delete;
  RaceCore& operator=(const RaceCore&) = delete;

  const Executor& strand() const { return strand_; }

  // Starts the first side and the rival. Runs on the strand, as one handler: nothing else
  // of the race runs until it returns, since a spawned side always completes through a
  // post and the token's side and the timer's report through the strand as well.
  void launch(Awaitable<void> first, Awaitable<void> second, std::optional<CancellationToken> token,
              std::chrono::steady_clock::duration duration);

  // A spawned side ended, with the exception it ended with (or none).
  void side_ended(int side, std::exception_ptr failure) {
    failures_[side] = std::move(failure);
    ended_[side] = true;
    if (winner_ < 0) winner_ = side;
    stop(1 - side);
    finish_if_done();
  }

  // The token's or the timer's side ended: it fired, or it was stopped.
  void rival_ended(bool fired) {
    if (ended_[1]) return;
    ended_[1] = true;
    if (winner_ < 0) {
      winner_ = 1;
      fired_ = fired;
    }
    stop(0);
    finish_if_done();
  }

  // The race itself was cancelled: both sides are.
  void cancel_both() {
    stop(0);
    stop(1);
  }

 protected:
  // Completes the race's own wait with `end`.
  virtual void deliver(RaceEnd end) = 0;

 private:
  void start_side(int side, Awaitable<void> body);

  // Cancels `side` once, unless it ended already. Either step may end the race at once (a
  // token side that was never woken stops on the spot); the members are final by then.
  void stop(int side) {
    if (ended_[side] || stopping_[side]) return;
    stopping_[side] = true;
    if (side == 0 || rival_ == Rival::await) {
      signals_[side].emit(cancellation_type::terminal);
    } else if (rival_ == Rival::timer) {
      // A wait that has expired but not yet reported is too late now: it reports to a
      // side that has already ended.
      timer_->cancel();
      rival_ended(false);
    } else if (token_retire()) {
      rival_ended(false);
    }
    // Else the token woke the race just now: its post ends the token's side.
  }

  bool token_retire();

  void finish_if_done() {
    if (!ended_[0] || !ended_[1] || delivered_) return;
    delivered_ = true;
    RaceEnd end;
    end.first_won = winner_ == 0;
    end.first_failure = std::move(failures_[0]);
    end.second_failure = std::move(failures_[1]);
    end.signalled = winner_ == 1 && fired_;
    deliver(std::move(end));
  }

  Executor strand_;
  Rival rival_;
  boost::asio::cancellation_signal signals_[2];
  std::unique_ptr<boost::asio::steady_timer> timer_;  // a time-out's only: most races have none
  std::shared_ptr<TokenSide> token_side_;
  std::exception_ptr failures_[2];
  bool ended_[2] = {false, false};
  bool stopping_[2] = {false, false};
  int winner_ = -1;
  bool fired_ = false;
  bool delivered_ = false;
};

// The token's side of a race: a waiter nobody parks on. Its wake (on whatever thread
// cancels the token) is handed to the race's strand; a race that no longer exists is
// left alone.
class TokenSide final : public Waiter {
 public:
  explicit TokenSide(std::weak_ptr<RaceCore> race) : race_(std::move(race)) {}

 private:
  void woken() override {
    auto race = race_.lock();
    if (!race) return;
    boost::asio::post(race->strand(), [race] { race->rival_ended(true); });
  }

  std::weak_ptr<RaceCore> race_;
};

bool RaceCore::token_retire() { return token_side_->retire(); }

// The completion of a spawned side: hands its end to the race (on the race's strand, the
// side's executor, as the handler has no executor of its own) and gives the spawn the
// side's cancellation slot. With no executor of its own, the spawn hands each emit of that
// slot straight on to the side, which is right as every emit is made on the strand.
struct SideEnd {
  using cancellation_slot_type = boost::asio::cancellation_slot;

  std::shared_ptr<RaceCore> race;
  boost::asio::cancellation_slot slot;
  int side;

  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

  void operator()(std::exception_ptr failure) {
    auto ending = std::move(race);
    ending->side_ended(side, std::move(failure));
  }
};

void RaceCore::start_side(int side, Awaitable<void> body) {
  boost::asio::co_spawn(strand_, std::move(body), SideEnd{shared_from_this(), signals_[side].slot(), side});
}

void RaceCore::launch(Awaitable<void> first, Awaitable<void> second, std::optional<CancellationToken> token,
                      std::chrono::steady_clock::duration duration) {
  start_side(0, std::move(first));
  switch (rival_) {
    case Rival::await:
      start_side(1, std::move(second));
      break;
    case Rival::timer: {
      // The wait completes on the io_context itself, not on the strand: a wait that was
      // cancelled (only ever by `stop`, which has ended the timer's side already) just lets
      // go of the race without a hop onto the strand; one that expired reports there.
      auto& context = boost::asio::query(strand_, boost::asio::execution::context);
      timer_ = std::make_unique<boost::asio::steady_timer>(static_cast<boost::asio::io_context&>(context).get_executor(), duration);
      timer_->async_wait([race = shared_from_this()](const boost::system::error_code& error) mutable {
        if (error) return;
        auto strand = race->strand();
        boost::asio::post(strand, [race = std::move(race)] { race->rival_ended(true); });
      });
      break;
    }
    case Rival::token:
      token_side_ = std::make_shared<TokenSide>(weak_from_this());
      TokenAccess::enlist(*token, token_side_);
      break;
  }
}

// A race and the handler that resumes its caller.
template <class Handler>
class RaceFor final : public RaceCore {
 public:
  RaceFor(Executor strand, Rival rival, Handler handler)
      : RaceCore(std::move(strand), rival), handler_(std::move(handler)) {}

 private:
  void deliver(RaceEnd end) override {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto caller = boost::asio::get_associated_executor(handler);
    boost::asio::dispatch(caller, [handler = std::move(handler), end = std::move(end)]() mutable {
      std::move(handler)(std::move(end));
    });
  }

  std::optional<Handler> handler_;
};

// Forwards a cancellation of the race's own wait to both sides, through the race's strand.
// It sits in the caller's slot, which the caller clears as it resumes: so it refers to the
// race weakly and does nothing once the race is gone.
struct RaceCancel {
  std::weak_ptr<RaceCore> race;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == cancellation_type::none) return;
    auto locked = race.lock();
    if (!locked) return;
    boost::asio::post(locked->strand(), [locked] { locked->cancel_both(); });
  }
};

// The initiation of every race: makes its state, hooks the caller's cancellation to it and
// launches it on its strand (at once when the caller runs there already).
struct StartRace {
  Rival rival;

  template <class Handler>
  void operator()(Handler handler, Awaitable<void> first, Awaitable<void> second,
                  std::optional<CancellationToken> token, std::chrono::steady_clock::duration duration) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    Executor caller = boost::asio::get_associated_executor(handler);
    Executor strand = race_strand(caller);
    auto race = std::make_shared<RaceFor<Handler>>(strand, rival, std::move(handler));
    if (slot.is_connected()) slot.template emplace<RaceCancel>(RaceCancel{race});
    boost::asio::dispatch(strand, [race, first = std::move(first), second = std::move(second),
                                   token = std::move(token), duration]() mutable {
      race->launch(std::move(first), std::move(second), std::move(token), duration);
    });
  }
};

Awaitable<RaceEnd> start_race(Rival rival, Awaitable<void> first, Awaitable<void> second,
                              std::optional<CancellationToken> token, std::chrono::steady_clock::duration duration) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(RaceEnd)>(
      StartRace{rival}, boost::asio::use_awaitable, std::move(first), std::move(second), std::move(token), duration);
}

}  // namespace

Awaitable<RaceEnd> race_both(Awaitable<void> first, Awaitable<void> second) {
  return start_race(Rival::await, std::move(first), std::move(second), std::nullopt, {});
}

Awaitable<RaceEnd> race_token(Awaitable<void> work, CancellationToken token) {
  return start_race(Rival::token, std::move(work), {}, std::move(token), {});
}

Awaitable<RaceEnd> race_timer(Awaitable<void> work, std::chrono::steady_clock::duration duration) {
  return start_race(Rival::timer, std::move(work), {}, std::nullopt, duration);
}

}  // namespace detail

}  // namespace quorvane::support
