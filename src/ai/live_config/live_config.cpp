// The live configuration holder and configuration change.
#include "ai/live_config/live_config.hpp"

#include "ai/provider.hpp"
#include "log/log.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::ai {
namespace {
// Resolves a prepared document into a configuration, builds two providers from it and publishes
// the result to readers of the handle. `apply_raw_config_and_rebuild` does the work under one
// mutex, while the document has its own lock so that reading it does not wait for a slow resolve.
// The two coroutines at the end run the blocking work on the blocking pool and turn a failed job
// into an ordinary error.
constexpr std::string_view kTarget = "quorvane_server::config_manager";
}

// The header declares the return type as `ResolvedModel`, so `ProviderSettings` must stay another
// name for that same type.
ProviderSettings provider_settings(const core::config::ResolvedModel& m) { return m; }

// Copies field by field, so a new compaction setting needs a line here or it keeps its default.
// The handle calls this once, in its constructor; a later configuration change does not refresh
// the values.
CompactionSettings CompactionSettings::from(const core::config::RuntimeConfig& c) {
  CompactionSettings s;
  s.compact_auto_enabled = c.compact_auto_enabled;
  s.compact_threshold_percent = c.compact_threshold_percent;
  s.compact_max_output_tokens = c.compact_max_output_tokens;
  s.compact_keep_recent_turns = c.compact_keep_recent_turns;
  s.compact_max_retry_attempts = c.compact_max_retry_attempts;
  s.predictive_compact_enabled = c.predictive_compact_enabled;
  s.predictive_compact_baseline_growth_tokens = c.predictive_compact_baseline_growth_tokens;
  s.post_compact_max_files = c.post_compact_max_files;
  s.post_compact_token_budget = c.post_compact_token_budget;
  s.post_compact_max_tokens_per_file = c.post_compact_max_tokens_per_file;
  return s;
}

core::config::ExtensionSettings ExtensionSettingsMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

void ExtensionSettingsMap::replace(core::config::ExtensionSettings settings) {
  std::unique_lock lock(mutex_);
  settings_ = std::move(settings);
  // Counts under the same exclusive lock as the swap, and counts a replacement by an equal map
  // too. A caller that takes `snapshot` and `generation` separately may see a replacement fall
  // between them.
  ++generation_;
}

std::uint64_t ExtensionSettingsMap::generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

// `config` must not be null, as it is dereferenced here. Members are initialised in declaration
// order, so `compaction_` has to stay declared before `config_`: it reads `config` before the
// pointer is moved away. A null settings map is replaced by an empty one.
RuntimeHandle::RuntimeHandle(std::shared_ptr<LlmProvider> main, std::shared_ptr<LlmProvider> small,
                             std::shared_ptr<ExtensionSettingsMap> extension_settings,
                             std::shared_ptr<const core::config::RuntimeConfig> config)
    : main_(std::move(main)),
      small_(std::move(small)),
      extension_settings_(extension_settings ? std::move(extension_settings) : std::make_shared<ExtensionSettingsMap>()),
      compaction_(std::make_shared<const CompactionSettings>(CompactionSettings::from(*config))),
      config_(std::move(config)) {}

std::string ConfigChangeError::to_string() const {
  switch (kind) {
    case Kind::resolution: return resolution ? resolution->to_string() : std::string();
    case Kind::main_provider: return "failed to build LLM provider: " + (provider ? provider->to_string() : "");
    case Kind::small_provider: return "failed to build small LLM provider: " + (provider ? provider->to_string() : "");
  }
  return {};
}

ConfigManager::ConfigManager(std::shared_ptr<RuntimeHandle> handle, std::shared_ptr<const LlmProviderFactory> factory,
                             core::config::PreparedConfig prepared, ConfigResolver resolver)
    : handle_(std::move(handle)),
      factory_(std::move(factory)),
      resolver_(std::move(resolver)),
      document_(std::move(prepared)) {}

// The resolver owns its copy of the runner and can be called repeatedly. `resolve` takes no lock,
// so a check may call the resolver while a change is using it.
ConfigResolver ConfigManager::default_resolver(core::config::KeyCommandRunner runner) {
  return [runner = std::move(runner)](const core::config::PreparedConfig& p) {
    return core::config::resolve_runtime_config(p.effective(), p.context(runner));
  };
}

core::config::PreparedConfig ConfigManager::document() const {
  std::shared_lock lock(document_mutex_);
  return document_;
}

std::expected<void, ConfigChangeError> ConfigManager::apply_raw_config_and_rebuild(core::config::PreparedConfig next) {
  // Held to the end, so a second change resolves and compares only after the first has been
  // published in full.
  std::lock_guard change(change_mutex_);
  auto resolved = resolver_(next);
  if (!resolved) return std::unexpected(ConfigChangeError{ConfigChangeError::Kind::resolution, resolved.error(), {}});
  auto config = std::make_shared<const core::config::RuntimeConfig>(std::move(*resolved));

  // Both providers are built before anything is swapped, so a failure changes nothing.
  auto main = factory_->build(provider_settings(config->main));
  if (!main) {
    log::error(kTarget, "failed to rebuild LLM provider, keeping previous", {{"error", main.error().to_string()}});
    return std::unexpected(ConfigChangeError{ConfigChangeError::Kind::main_provider, {}, main.error()});
  }
  auto small = factory_->build(provider_settings(config->small));
  if (!small) {
    log::error(kTarget, "failed to rebuild small LLM provider, keeping previous", {{"error", small.error().to_string()}});
    return std::unexpected(ConfigChangeError{ConfigChangeError::Kind::small_provider, {}, small.error()});
  }

  // Must be read before `config_` is stored below; afterwards the new configuration would be
  // compared with itself and the extension map would never be replaced.
  bool extensions_changed = handle_->current_config()->extensions != config->extensions;
  {
    // Locked for the move alone, after all steps that can return an error.
    std::unique_lock lock(document_mutex_);
    document_ = std::move(next);
  }
  // Each slot is swapped atomically by itself, not as a group: a reader loading between two stores
  // can get the new configuration with the previous provider. Callers already holding a provider
  // keep it alive through their shared pointer.
  handle_->config_.store(config);
  handle_->main_.store(std::move(*main));
  handle_->small_.store(std::move(*small));
  if (extensions_changed) handle_->extension_settings_->replace(config->extensions);
  return {};
}

support::Awaitable<std::expected<void, ConfigChangeError>> apply_config_change(std::shared_ptr<ConfigManager> manager,
                                                                              core::config::PreparedConfig next) {
  // The job holds its own reference to the manager, and is mutable so that it can move `next` out
  // of its capture.
  auto job = [manager, next = std::move(next)]() mutable { return manager->apply_raw_config_and_rebuild(std::move(next)); };
  auto r = co_await support::run_blocking(std::move(job));
  // Two layers of result: `r` fails when the job itself failed, while `*r` carries the outcome of
  // the change. The first case is reported as a resolution error.
  if (!r) {
    co_return std::unexpected(ConfigChangeError{
        ConfigChangeError::Kind::resolution,
        core::ProfileResolutionError::internal(r.error().message()), {}});
  }
  co_return std::move(*r);
}

support::Awaitable<std::expected<void, core::ProfileResolutionError>> check_config_change(
    std::shared_ptr<ConfigManager> manager, core::config::PreparedConfig prepared) {
  auto job = [manager, prepared = std::move(prepared)]() -> std::expected<void, core::ProfileResolutionError> {
    auto resolved = manager->resolve(prepared);
    // Passes on the error alone; a configuration that resolves is dropped.
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return {};
  };
  auto r = co_await support::run_blocking(std::move(job));
  if (!r) co_return std::unexpected(core::ProfileResolutionError::internal(r.error().message()));
  co_return std::move(*r);
}

}  // namespace quorvane::ai
