// Task ends: classification of an escaped exception, the log lines, waking the joiner.
#include "support/async/task.hpp"

#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.hpp"
#include "support/async/exception_text.hpp"

namespace quorvane::support::detail {

namespace {

constexpr std::string_view task_target = "quorvane_support::task";

// Whether the io_context behind `executor` has stopped (the runtime is going away and
// destroys what is still pending; nothing may be posted to it any more). Every executor of
// the program belongs to a runtime's io_context.
bool context_stopped(const Executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return static_cast<boost::asio::io_context&>(context).stopped();
}

}  // namespace

void TaskControl::abort() {
  if (finished_.load()) return;
  abort_requested_.store(true);
  if (context_stopped(strand_)) return;
  auto self = shared_from_this();
  // The signal is emitted on the task's strand, serialised with the task itself.
  boost::asio::post(strand_, [self] {
    if (!self->finished_.load()) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskControl::finish(std::exception_ptr error) {
  std::shared_ptr<Waiter> joiner;
  {
    std::lock_guard lock(mutex_);
    if (error) {
      TaskError failure{TaskFailure::panicked, name_, {}};
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (abort_requested_.load() && e.code() == boost::asio::error::operation_aborted) {
          failure.kind = TaskFailure::cancelled;
        } else {
          failure.detail = exception_text(e);
        }
      } catch (const std::exception& e) {
        failure.detail = exception_text(e);
      } catch (...) {
        failure.detail = "unknown exception";
      }
      if (failure.kind == TaskFailure::cancelled) {
        log::warn(task_target, "background task cancelled", {{"task", name_}});
      } else {
        log::error(task_target, "background task panicked", {{"task", name_}, {"error", failure.detail}});
      }
      store_failure(std::move(failure));
    }
    finished_.store(true);
    joiner = std::move(joiner_);
  }
  if (joiner) joiner->wake();
  if (auto hook = std::move(on_finish_)) hook(this);
}

Awaitable<void> TaskControl::wait_finished(std::shared_ptr<TaskControl> self) {
  auto waiter = std::make_shared<Waiter>();
  auto enlist = [self, waiter] {
    std::lock_guard lock(self->mutex_);
    if (self->has_outcome_ && self->is_finished()) {
      waiter->wake();
    } else {
      self->joiner_ = waiter;
    }
  };
  co_await Waiter::wait(waiter, std::move(enlist));
}

Executor task_strand(const Executor& executor) { return Executor(boost::asio::make_strand(executor)); }

void launch_task(std::shared_ptr<TaskControl> state, Awaitable<void> body) {
  auto slot = state->slot();
  auto strand = state->strand();
  boost::asio::co_spawn(strand, std::move(body),
                        boost::asio::bind_cancellation_slot(
                            slot, [state](std::exception_ptr error) { state->finish(error); }));
}

Executor ambient_executor(const char* who) {
  Runtime* runtime = Runtime::ambient();
  if (!runtime) throw std::logic_error(std::string(who) + ": no runtime is running");
  return runtime->executor();
}

}  // namespace quorvane::support::detail
