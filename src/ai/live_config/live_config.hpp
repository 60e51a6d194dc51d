// The live configuration: `RuntimeHandle` holds the current main and small model providers
// and the current `RuntimeConfig` in atomically swapped slots (readers take snapshots
// without locking), and `ConfigManager` applies a configuration change. A change resolves
// the new document and builds both providers before anything is swapped: a resolution or
// provider failure is reported and leaves the document, the configuration and both
// providers as they were. Whole changes are serialised against each other.
#pragma once

#include "support/async/awaitable.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ai/llm_error.hpp"
#include "core/config/resolve.hpp"
#include "support/async/sync.hpp"

namespace quorvane::ai {

class LlmProvider;
class LlmProviderFactory;

/// The provider settings of one resolved model selection (`ProviderSettings`).
core::config::ResolvedModel provider_settings(const core::config::ResolvedModel& model);

/// The compaction values of the start-up configuration (fixed for the process).
struct CompactionSettings {
  bool compact_auto_enabled = true;
  float compact_threshold_percent = 83.5f;
  std::uint64_t compact_max_output_tokens = 20000;
  std::uint64_t compact_keep_recent_turns = 1;
  std::uint8_t compact_max_retry_attempts = 3;
  bool predictive_compact_enabled = false;
  std::uint64_t predictive_compact_baseline_growth_tokens = 15000;
  std::uint64_t post_compact_max_files = 5;
  std::uint64_t post_compact_token_budget = 50000;
  std::uint64_t post_compact_max_tokens_per_file = 5000;
  /// The values of `config`.
  static CompactionSettings from(const core::config::RuntimeConfig& config);
};

/// The extension runner's settings map (extension id to JSON settings) behind a
/// read-write lock; the extension host reads it, configuration changes replace it whole.
class ExtensionSettingsMap {
 public:
  /// A copy of the current map.
  core::config::ExtensionSettings snapshot() const;
  /// Replaces the whole map.
  void replace(core::config::ExtensionSettings settings);
  /// How many times the map was replaced (for observers and tests).
  std::uint64_t generation() const;

 private:
  mutable std::shared_mutex mutex_;
  core::config::ExtensionSettings settings_;
  std::uint64_t generation_ = 0;
};

/// The live configuration holder, one per process.
class RuntimeHandle {
 public:
  /// Built at start-up from the two providers and the configuration they came from.
  RuntimeHandle(std::shared_ptr<LlmProvider> main, std::shared_ptr<LlmProvider> small,
                std::shared_ptr<ExtensionSettingsMap> extension_settings,
                std::shared_ptr<const core::config::RuntimeConfig> config);

  /// The configuration in force (a snapshot that stays valid after later swaps).
  std::shared_ptr<const core::config::RuntimeConfig> current_config() const { return config_.load(); }
  /// The main provider in force.
  std::shared_ptr<LlmProvider> main_llm() const { return main_.load(); }
  /// The small provider in force.
  std::shared_ptr<LlmProvider> small_llm() const { return small_.load(); }
  /// The extension runner's settings map (set once).
  const std::shared_ptr<ExtensionSettingsMap>& extension_settings() const { return extension_settings_; }
  /// The start-up compaction settings (set once).
  const CompactionSettings& compaction() const { return *compaction_; }

 private:
  friend class ConfigManager;
  std::atomic<std::shared_ptr<LlmProvider>> main_;
  std::atomic<std::shared_ptr<LlmProvider>> small_;
  std::shared_ptr<ExtensionSettingsMap> extension_settings_;
  std::shared_ptr<const CompactionSettings> compaction_;
  std::atomic<std::shared_ptr<const core::config::RuntimeConfig>> config_;
};

/// Why a configuration change was refused.
struct ConfigChangeError {
  enum class Kind { resolution, main_provider, small_provider };
  Kind kind;
  std::optional<core::ProfileResolutionError> resolution;  ///< for `resolution`
  std::optional<LlmError> provider;                                ///< for the two provider kinds
  /// The resolution error's text, or "failed to build LLM provider: …" / "failed to build
  /// small LLM provider: …" with the model-call error's text.
  std::string to_string() const;
};

/// Resolves a prepared document (the caller decides where key commands may run).
using ConfigResolver = std::function<std::expected<core::config::RuntimeConfig, core::ProfileResolutionError>(
    const core::config::PreparedConfig&)>;

/// Owns the document the server runs with and applies changes to the live holder.
class ConfigManager {
 public:
  /// `prepared` is the start-up document (the user's file and what was laid over it).
  ConfigManager(std::shared_ptr<RuntimeHandle> handle, std::shared_ptr<const LlmProviderFactory> factory,
                core::config::PreparedConfig prepared, ConfigResolver resolver);

  /// A resolver over `config::resolve_runtime_config` with the overlay trust rule and the
  /// given key-command runner.
  static ConfigResolver default_resolver(core::config::KeyCommandRunner runner);

  /// A copy of the current document. Callers edit `user` (the user's own configuration,
  /// which is what they save) and hand the copy to `apply_raw_config_and_rebuild`.
  core::config::PreparedConfig document() const;
  /// The holder.
  const std::shared_ptr<RuntimeHandle>& runtime_handle() const { return handle_; }

  /// Resolves `next`, builds both providers, then swaps document, configuration, main and
  /// small provider, and replaces the extension settings when they changed. Blocks while
  /// resolving (a key command may run): call it off the async workers.
  std::expected<void, ConfigChangeError> apply_raw_config_and_rebuild(core::config::PreparedConfig next);

  /// Resolves `prepared` as a change would, without building or swapping anything. Blocks
  /// like a change does (a key command may run).
  std::expected<core::config::RuntimeConfig, core::ProfileResolutionError> resolve(
      const core::config::PreparedConfig& prepared) const {
    return resolver_(prepared);
  }

  /// Held by every editor of the document (HTTP routes, the model selection) across its
  /// whole copy, save and apply sequence, so that two edits never start from the same copy
  /// and the file and the live configuration always come from the same edit.
  support::AsyncMutex& edit_lock() { return edit_lock_; }

 private:
  std::shared_ptr<RuntimeHandle> handle_;
  std::shared_ptr<const LlmProviderFactory> factory_;
  ConfigResolver resolver_;
  mutable std::shared_mutex document_mutex_;
  core::config::PreparedConfig document_;
  std::mutex change_mutex_;  // one change at a time
  support::AsyncMutex edit_lock_;
};

/// `manager->apply_raw_config_and_rebuild(next)` on the blocking pool, so that a key
/// command or the providers' client set-up never holds a runtime worker.
support::Awaitable<std::expected<void, ConfigChangeError>> apply_config_change(std::shared_ptr<ConfigManager> manager,
                                                                              core::config::PreparedConfig next);

/// `manager->resolve(prepared)` on the blocking pool; a job that dies is an internal error.
support::Awaitable<std::expected<void, core::ProfileResolutionError>> check_config_change(
    std::shared_ptr<ConfigManager> manager, core::config::PreparedConfig prepared);

}  // namespace quorvane::ai
