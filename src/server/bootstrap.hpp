// Start-up and shutdown of the server core. `build_server` assembles the core in a fixed
// order: configuration (loaded or created, overlaid with the working directory's project
// file, given the approval mode, resolved with its fallbacks), compaction settings, the
// projects directory and session repository, an empty extension runner, the main and small
// model providers, the live configuration holder and manager, the session manager with the
// terminal and background-shell clean-up hooks, the child-session hub, the turn scheduler,
// the completion watcher, the session control service, the extensions' host services, and
// last the built-in and external extensions. `shutdown` stops every extension.
#pragma once

#include "server/turn_scheduler.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/approval_mode.hpp"
#include "core/shared_constants.hpp"
#include "server/errors.hpp"
#include "server/server_core.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::extensions {
class ExtensionSource;
}
namespace quorvane::ai {
class LlmProviderFactory;
}

namespace quorvane::server {

/// What a front end starts the core with.
struct BootstrapOptions {
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> working_dir;
  /// Fills an unset `approvalMode` (`tui`, `exec`: yolo; `server`, `acp`: none).
  std::optional<core::config::ApprovalMode> approval_fallback;
  /// `--manual` / `--yolo`: always replaces `approvalMode`.
  std::optional<core::config::ApprovalMode> approval_choice;
  /// Start-up fails, with the reason the document did not resolve and the file's path, where
  /// it would otherwise go on with the built-in placeholder model (`exec`: a one-shot run
  /// cannot repair its configuration, and every model request would fail with a transport
  /// error that names neither the cause nor the file).
  bool refuse_placeholder_model = false;

  // ---- seams (tests) ----
  /// Extension sources in place of [built-in, external]; none: the standard two.
  std::optional<std::vector<std::shared_ptr<extensions::ExtensionSource>>> extension_sources;
  /// The provider factory (none: the standard one).
  std::shared_ptr<const ai::LlmProviderFactory> provider_factory;
  /// The per-extension stop budget (30 s): its tasks together, its own shutdown; also the
  /// bound of the graceful shutdown's wait for detached turns (`ServerCore::shutdown_budget`).
  std::chrono::milliseconds extension_stop_budget = core::kShutdownBudget;
  /// The extension hooks sessions are given (none: the ones that dispatch through the
  /// core's extension runner).
  std::shared_ptr<session::ExtensionHooks> session_hooks;
  /// The scheduler's seams and grace time.
  TurnSchedulerOptions scheduler;
};

/// Assembles the server core; runs inside the runtime, once per process.
support::Awaitable<std::expected<ServerCore, BootstrapError>> build_server(BootstrapOptions options);

/// Stops every registered extension (each failure is logged as "extension shutdown error: …"),
/// then ends every terminal the tools left open.
support::Awaitable<void> shutdown(ServerCore core);

/// Joins the detached turns for at most `join_budget`, then stops the extensions.
support::Awaitable<void> stop_after_actor(ServerCore core, std::chrono::milliseconds join_budget);

/// Loads the extension sources again under the current configuration and reconciles the
/// runner with what they yield (replaced extensions restart, removed ones stop, new ones
/// start); one text per failed step, empty when nothing failed. Never fails as a whole.
support::Awaitable<std::vector<std::string>> reload_extensions(ServerCore core);

/// Waits for the shutdown token, then joins the detached turns and stops the extensions.
support::Awaitable<void> graceful_shutdown(ServerCore core);

}  // namespace quorvane::server
