// Start-up configuration: load the user's `config.json` (a file that fails to parse ends
// start-up), read the project overlay, lay it and the command-line approval choice over a
// copy, and resolve that copy with its fallbacks: after a good resolve the user's own
// document is kept as `.last-known-good.json`; when the document does not resolve, the
// snapshot is tried, then the built-in fallback. Each fallback is logged as a warning.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/config/resolve.hpp"
#include "storage/config/config_store.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::storage::config {

/// Which configuration start-up runs on.
enum class ConfigSource { document, last_known_good, builtin_fallback };

/// What start-up resolution produced.
struct StartupConfig {
  core::config::PreparedConfig prepared;  ///< the user's document and what was laid over it
  core::config::RuntimeConfig runtime;    ///< the effective configuration in force
  ConfigSource source = ConfigSource::document;
  /// Why the document did not resolve (absent when it did).
  std::optional<core::ProfileResolutionError> document_error;
};

/// Resolves a prepared document with the last-known-good and built-in fallbacks
/// (synchronous: may run a key command; call it on the blocking pool). Never fails.
StartupConfig resolve_with_fallbacks(const std::filesystem::path& config_path, core::config::PreparedConfig prepared,
                                     const core::config::KeyCommandRunner& runner);

/// Options of start-up.
struct StartupOptions {
  std::filesystem::path project_dir;                             ///< where the overlay is looked for
  std::optional<core::config::ApprovalMode> approval_override;   ///< `--yolo` / `--manual`
  std::optional<core::config::ApprovalMode> approval_default;    ///< the front end's default
};

/// Loads, overlays and resolves the configuration through `store`. Fails only when
/// `config.json` or the overlay cannot be read or parsed.
support::Awaitable<std::expected<StartupConfig, ConfigError>> load_startup_config(std::shared_ptr<ConfigStore> store,
                                                                                 StartupOptions options);

/// Resolves a prepared document on the blocking pool (key commands never block a runtime
/// worker); the trust rule for overlay-defined endpoints applies.
support::Awaitable<std::expected<core::config::RuntimeConfig, core::ProfileResolutionError>> resolve_prepared(
    core::config::PreparedConfig prepared);

}  // namespace quorvane::storage::config
