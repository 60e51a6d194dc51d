// Named background tasks of the extension peer: every long-lived or per-message task of the
// peer runs under `spawn_named_task`, which reports a task that ends by an escaped exception
// ("background task panicked", error) or by an abort ("background task cancelled", warn)
// under the log target of this runtime, with the task's name in the field "task".
#pragma once

#include "support/async/task.hpp"

#include <string>

namespace quorvane::extension_sdk {

/// The log target of the peer's task lines.
inline constexpr std::string_view kTaskUtilsTarget = "quorvane_extension_sdk::runtime::task_utils";

/// Runs `work` as a task named `name` on the ambient runtime and reports how it ended when
/// it did not end normally. Dropping the handle detaches the task; aborting it stops `work`.
support::TaskHandle<void> spawn_named_task(std::string name, support::Awaitable<void> work);

}  // namespace quorvane::extension_sdk
