// The per-extension task tracker.
#include "extensions/tasks.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::extensions {

namespace {
// Keeps the handles of one extension's tasks so that they can be counted and, at the end,
// cancelled, awaited and aborted. One mutex guards the closed flag and the list of handles, so a
// task is either refused by spawn or on the list that stop takes over. stop releases the mutex
// before it waits, so a task that is still ending can call the tracker without blocking on it.
constexpr std::string_view kTasksTarget = "quorvane_extensions::runner";

// A tracked task starts on the executor, never inside `spawn` (which holds the tracker's
// lock), so a task or hook may itself spawn into the same tracker.
support::Awaitable<void> started_later(support::Awaitable<void> task) {
  auto stepping = support::sleep_for(std::chrono::milliseconds(0));
  co_await std::move(stepping);
  co_await std::move(task);
}
}  // namespace

ExtensionTaskTracker::ExtensionTaskTracker(std::string extension_id) : extension_id_(std::move(extension_id)) {}

bool ExtensionTaskTracker::spawn(std::string name, support::Awaitable<void> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Finished handles are dropped before each addition, so they do not pile up over a long session.
  // Some may finish later, which is why running still filters the list.
  std::erase_if(tasks_, [](const support::TaskHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(support::spawn_named(std::move(name), started_later(std::move(task))));
  return true;
}

void ExtensionTaskTracker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool ExtensionTaskTracker::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t ExtensionTaskTracker::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const support::TaskHandle<void>& t) { return !t.is_finished(); }));
}

support::Awaitable<void> ExtensionTaskTracker::stop(std::chrono::milliseconds per_task,
                                                    std::chrono::milliseconds shared) {
  std::vector<support::TaskHandle<void>> tasks;
  // The token is cancelled before any waiting, so tasks that watch it can use the whole time limit
  // to end by themselves.
  cancel_.cancel();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The swap leaves the member empty: running reports 0 from here on, and a second stop finds no
    // tasks to wait for.
    tasks.swap(tasks_);
  }
  auto deadline = std::chrono::steady_clock::now() + shared;
  for (auto& task : tasks) {
    if (task.is_finished()) continue;
    auto now = std::chrono::steady_clock::now();
    // A task reached only after the shared deadline is aborted at once.
    bool past_deadline = now >= deadline;
    if (!past_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      auto joining = task.join();
      // With per_task 5000 and shared 8000, a first task that uses its full 5000 ms leaves the
      // second at most 3000; if that runs out too, the third is past the deadline.
      auto limited = support::with_timeout(std::min(per_task, left), std::move(joining));
      auto joined = co_await std::move(limited);
      if (joined) continue;
    }
    log::warn(kTasksTarget,
              past_deadline ? "extension task did not stop before shared timeout; aborting"
                            : "extension task did not stop before timeout; aborting",
              {{"extension_id", extension_id_}, {"task", task.name()}});
    task.abort();
    auto settling = support::with_timeout(std::chrono::milliseconds(100), task.join());
    auto settled = co_await std::move(settling);
    (void)settled;
  }
}

}  // namespace quorvane::extensions
