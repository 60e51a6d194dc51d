// The tasks the host runs for one extension: non-blocking hook handlers and whatever the
// extension spawns itself through its start context. Stopping the extension closes the
// tracker (no new task is accepted), waits for the running tasks within a per-task and a
// shared time limit, and aborts those still running.
#pragma once

#include "support/async/cancel.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace quorvane::extensions {

/// The set of tasks spawned for one extension, and whether it still accepts new ones.
class ExtensionTaskTracker {
 public:
  explicit ExtensionTaskTracker(std::string extension_id);

  /// The extension the tracker belongs to.
  const std::string& extension_id() const { return extension_id_; }

  /// Starts `task` named `name` on the ambient runtime and keeps it; false (task dropped
  /// unstarted) once the tracker is closed.
  bool spawn(std::string name, support::Awaitable<void> task);

  /// Cancelled when the extension is being stopped: its tasks watch it to end by themselves.
  const support::CancellationToken& cancellation() const { return cancel_; }
  /// Refuses new tasks from now on.
  void close();
  /// Whether `close` was called.
  bool is_closed() const;
  /// The number of tasks kept that have not ended yet.
  std::size_t running() const;

  /// Cancels the tracker's token, closes it and waits for its tasks: each for at most
  /// `per_task`, all of them together for at most `shared`; aborts whatever is left (WARN
  /// per aborted task) and gives each aborted task at most 100 ms more to end.
  support::Awaitable<void> stop(std::chrono::milliseconds per_task, std::chrono::milliseconds shared);

 private:
  std::string extension_id_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<support::TaskHandle<void>> tasks_;
  support::CancellationToken cancel_;
};

}  // namespace quorvane::extensions
