// How the toolkit's races are decided: by which side finished first, never by an exception
// unwinding the side that lost. Every `throw` of this test program is counted (the C++
// runtime's throw entry is wrapped below and passed on unchanged), so a race that needs one
// to pick its winner or to stop its signal shows up as a count above zero.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "support/async.hpp"

namespace {

std::atomic<int> throws{0};

}  // namespace

// The second parameter is the thrown type's std::type_info, spelt as the compiler declares it.
extern "C" [[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  throws.fetch_add(1);
  next(thrown, type, destroy);
  std::abort();
}

namespace quorvane::support {
namespace {

using namespace std::chrono_literals;

Awaitable<int> ready(int value) { co_return value; }

TEST(AsyncRace, WinnersAndTimeOutsAreDecidedWithoutAnyThrow) {
  Runtime runtime(2);
  struct Counts {
    int in_time = 0;
    int not_cancelled = 0;
    int timed_out = 0;
    int first_won = 0;
  };
  throws.store(0);
  try {
    throw 1;
  } catch (int) {
  }
  ASSERT_EQ(throws.exchange(0), 1) << "the throw counter does not see throws";
  auto counts = runtime.block_on([]() -> Awaitable<Counts> {
    Counts seen;
    CancellationToken never;
    for (int i = 0; i < 50; ++i) {
      // The work finishes first: the timer and the token lose quietly.
      auto timed = with_timeout(10s, ready(i));
      auto in_time = co_await std::move(timed);
      if (in_time && *in_time == i) ++seen.in_time;
      auto guarded = with_cancellation(never, ready(i));
      auto kept = co_await std::move(guarded);
      if (kept && *kept == i) ++seen.not_cancelled;
      auto racing = select(ready(i), never.fired());
      auto raced = co_await std::move(racing);
      if (raced.index() == 0) ++seen.first_won;
      // The time-out wins against a work that stops quietly: a value, not an exception.
      auto waiting = with_timeout(0ms, never.fired());
      auto late = co_await std::move(waiting);
      if (!late && late.error() == AsyncError::timed_out) ++seen.timed_out;
    }
    co_return seen;
  }());
  EXPECT_EQ(counts.in_time, 50);
  EXPECT_EQ(counts.not_cancelled, 50);
  EXPECT_EQ(counts.first_won, 50);
  EXPECT_EQ(counts.timed_out, 50);
  EXPECT_EQ(throws.load(), 0);
}

}  // namespace
}  // namespace quorvane::support
