// Task ends: classification of an escaped exception, the log lines, waking the joiner.
#include "support/async/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.hpp"

namespace quorvane::support::detail {

namespace {

constexpr std::string_view task_target = "quorvane_support::task";

}  // namespace

void TaskControl::abort() {
  if (finished_.load()) return;
  abort_requested_.store(true);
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
          failure.detail = e.what();
        }
      } catch (const std::exception& e) {
        failure.detail = e.what();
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
}

}  // namespace quorvane::support::detail
