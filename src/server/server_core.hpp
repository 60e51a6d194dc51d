// The assembled server core: the record that start-up returns and that the command actor and
// the services its handle carries hold; no front end sees it (they get the handle). A plain
// record of shared pointers and one path; every object lives as long as its last holder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shared_constants.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::storage {
class SessionRepository;
}
namespace quorvane::ai {
class ConfigManager;
class RuntimeHandle;
struct CompactionSettings;
}  // namespace quorvane::ai
namespace quorvane::extensions {
class ExtensionRunner;
class ExtensionSource;
}  // namespace quorvane::extensions
namespace quorvane::core::config {
struct RuntimeConfig;
}
namespace quorvane::storage::config {
class ConfigStore;
}

namespace quorvane::server {

class SessionManager;
class TurnScheduler;
class ChildSessionHub;
class SessionOperations;

/// The in-process server core.
struct ServerCore {
  /// The options' working directory, else the current directory, else empty.
  std::filesystem::path working_dir;
  std::shared_ptr<storage::SessionRepository> repository;
  std::shared_ptr<ai::ConfigManager> config_manager;
  /// A copy of the start-up configuration's compaction block.
  std::shared_ptr<const ai::CompactionSettings> compaction;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<TurnScheduler> scheduler;
  std::shared_ptr<extensions::ExtensionRunner> runner;
  std::shared_ptr<ai::RuntimeHandle> live_config;
  /// Cancelling it starts the HTTP server's graceful shutdown.
  support::CancellationToken shutdown;
  /// The child-session hub (shared with the scheduler).
  std::shared_ptr<ChildSessionHub> child_sessions;
  /// The session control service (approvals and tool-UI answers, extensions, sub-agents).
  std::shared_ptr<SessionOperations> session_control;
  /// The configuration store over the configuration file (saves of model selections).
  std::shared_ptr<storage::config::ConfigStore> config_store;
  /// The longest the graceful shutdown waits for the detached turns (the extensions' stop
  /// budget): a turn waiting for an answer that never comes must not keep the server up.
  std::chrono::milliseconds shutdown_budget = core::kShutdownBudget;
  /// The extension sources for a configuration (its extension states decide which built-ins
  /// exist), asked at start-up and on every extension reload.
  std::function<std::vector<std::shared_ptr<extensions::ExtensionSource>>(const core::config::RuntimeConfig&)>
      extension_sources;
  /// The directory handed to extensions when they load (the working directory as text).
  std::optional<std::string> extension_context_dir;
};

}  // namespace quorvane::server
