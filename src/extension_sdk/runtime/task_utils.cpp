// The supervision of named peer tasks: the work runs inside a frame that turns its escaped
// exception or its abort into one log line, so the toolkit's task sees a normal end.
#include "extension_sdk/runtime/task_utils.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.hpp"
#include "support/async/exception_text.hpp"

namespace quorvane::extension_sdk {

namespace {

support::Awaitable<void> supervised(std::string name, support::Awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      log::warn(kTaskUtilsTarget, "background task cancelled", {{"task", name}, {"error", support::exception_text(e)}});
    } else {
      log::error(kTaskUtilsTarget, "background task panicked", {{"task", name}});
    }
  } catch (...) {
    log::error(kTaskUtilsTarget, "background task panicked", {{"task", name}});
  }
}

}  // namespace

support::TaskHandle<void> spawn_named_task(std::string name, support::Awaitable<void> work) {
  std::string label = name;
  return support::spawn_named(std::move(label), supervised(std::move(name), std::move(work)));
}

}  // namespace quorvane::extension_sdk
