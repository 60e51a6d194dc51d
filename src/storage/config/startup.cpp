// Start-up resolution and its fallbacks.
#include "storage/config/startup.hpp"

#include <algorithm>

#include "core/config/env_refs.hpp"
#include "log/log.hpp"
#include "storage/config/key_command.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::storage::config {
namespace {
constexpr std::string_view kTarget = "quorvane_server::bootstrap::config_resolve";
using core::config::PreparedConfig;
using core::ProfileResolutionError;
using core::config::RuntimeConfig;

void warn(std::string message) { log::warn(kTarget, std::move(message)); }

// The document, then the snapshot, then the built-in fallback.
StartupConfig resolve_in_order(const std::filesystem::path& config_path, PreparedConfig prepared,
                               const core::config::KeyCommandRunner& runner) {
  StartupConfig out;
  core::config::Config effective = prepared.effective();
  auto resolved = core::config::resolve_runtime_config(effective, prepared.context(runner));
  auto snapshot_path = last_known_good_path(config_path);
  if (resolved) {
    // The snapshot keeps the user's own document: no overlay, no command-line choice.
    // Written only when it changed: most starts find the same document as the last one.
    if (auto saved = save_config_file_if_changed(snapshot_path, prepared.user.to_json_pretty()); !saved) {
      warn(fmt::format("Failed to save last-known-good config snapshot: {}", saved.error().to_string()));
    }
    out.runtime = std::move(*resolved);
    out.source = ConfigSource::document;
    out.prepared = std::move(prepared);
    return out;
  }
  warn(fmt::format("Config resolution failed: {}", resolved.error().to_string()));
  out.document_error = resolved.error();
  out.prepared = std::move(prepared);
  auto snapshot = load_config_file(snapshot_path);
  if (!snapshot) {
    warn(fmt::format("Failed to load last-known-good snapshot: {}", snapshot.error().to_string()));
  } else if (!*snapshot) {
    warn("No last-known-good snapshot found. Using built-in defaults. Fix your config via Settings or POST "
         "/api/config/active-selection.");
  } else {
    // The snapshot is the user's own document: this start's command-line choice (and the
    // front end's default where the snapshot has no mode) is laid over it as over the file.
    PreparedConfig fallback;
    fallback.user = std::move(**snapshot);
    fallback.approval_override = out.prepared.approval_override;
    fallback.approval_default = out.prepared.approval_default;
    core::config::ResolveContext ctx;
    ctx.run_key_command = runner;
    auto from_snapshot = core::config::resolve_runtime_config(fallback.effective(), ctx);
    if (from_snapshot) {
      warn("Loaded last-known-good config snapshot as fallback. Fix your config via Settings or POST "
           "/api/config/active-selection.");
      out.runtime = std::move(*from_snapshot);
      out.source = ConfigSource::last_known_good;
      return out;
    }
    warn(fmt::format("Last-known-good snapshot also invalid: {}", from_snapshot.error().to_string()));
  }
  out.runtime = core::config::default_runtime_config();
  if (out.prepared.approval_override) out.runtime.approval_mode = *out.prepared.approval_override;
  out.source = ConfigSource::builtin_fallback;
  return out;
}

}  // namespace

StartupConfig resolve_with_fallbacks(const std::filesystem::path& config_path, PreparedConfig prepared,
                                     const core::config::KeyCommandRunner& runner) {
  // Whatever start-up falls back to, the variables this document names as secret sources
  // stay out of child processes.
  auto names = core::config::referenced_env_vars(prepared.effective());
  StartupConfig out = resolve_in_order(config_path, std::move(prepared), runner);
  auto& kept = out.runtime.secret_env_vars;
  kept.insert(kept.end(), names.begin(), names.end());
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return out;
}


support::Awaitable<std::expected<StartupConfig, ConfigError>> load_startup_config(std::shared_ptr<ConfigStore> store,
                                                                                 StartupOptions options) {
  auto user = co_await store->load();
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto overlay = co_await store->load_overlay(options.project_dir);
  if (!overlay) co_return std::unexpected(std::move(overlay.error()));
  PreparedConfig prepared;
  prepared.user = std::move(*user);
  prepared.overlay = std::move(*overlay);
  // Settings a project may not give are dropped naming the file they came from.
  if (prepared.overlay) core::config::drop_user_only_settings(*prepared.overlay, overlay_path(options.project_dir).string());
  prepared.approval_override = options.approval_override;
  prepared.approval_default = options.approval_default;
  auto path = store->path();
  auto job = [path, prepared = std::move(prepared)]() mutable {
    return resolve_with_fallbacks(path, std::move(prepared), key_command_runner());
  };
  auto r = co_await support::run_blocking(std::move(job));
  if (!r) co_return std::unexpected(ConfigError::io(r.error().message()));
  co_return std::move(*r);
}

support::Awaitable<std::expected<RuntimeConfig, ProfileResolutionError>> resolve_prepared(PreparedConfig prepared) {
  auto job = [prepared = std::move(prepared)] {
    return core::config::resolve_runtime_config(prepared.effective(), prepared.context(key_command_runner()));
  };
  auto r = co_await support::run_blocking(std::move(job));
  if (!r) co_return std::unexpected(ProfileResolutionError::internal(r.error().message()));
  co_return std::move(*r);
}

}  // namespace quorvane::storage::config
