// Resolution of a configuration document into the effective runtime configuration: the
// main and the small model selection resolved against the profiles (API key, limits,
// connection settings), every runtime value with its built-in default, the approval mode,
// the permission rules and the extension settings. Also API-key sources (`env:NAME`,
// `!command`, bare variable names, literals), the default key variables per profile, and
// the built-in fallback configuration used when nothing resolves.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/error.hpp"

namespace quorvane::core::config {

/// One resolved model selection: what a provider is built from.
struct ResolvedModel {
  std::string provider_kind;
  std::string base_url;
  std::string api_key;
  std::string model_id;
  std::uint64_t context_limit = 65536;
  std::uint32_t max_tokens = 8192;
  std::uint64_t connect_timeout_secs = 10;
  std::uint64_t read_timeout_secs = 90;
  std::uint32_t max_retries = 2;
  std::uint64_t retry_base_delay_ms = 250;
  ApiMode api_mode = ApiMode::chat_completions;
  bool supports_prompt_cache_key = false;
  std::optional<PromptCacheRetention> prompt_cache_retention;
  bool reasoning = false;
  std::optional<ThinkingLevel> thinking_level;
  bool operator==(const ResolvedModel&) const = default;
};

/// The effective runtime configuration; immutable once built.
struct RuntimeConfig {
  ResolvedModel main;
  ResolvedModel small;
  /// The profile name of the main selection (`activeProfile`).
  std::string main_profile;
  /// The profile name of the small selection, present only when the document selects a small
  /// model of its own (both `activeSmallProfile` and `activeSmallModel`); absent when the
  /// small selection is a copy of the main one.
  std::optional<std::string> small_profile;
  bool compact_auto_enabled = true;
  float compact_threshold_percent = 83.5f;
  std::uint64_t compact_max_output_tokens = 20000;
  std::uint64_t compact_keep_recent_turns = 1;
  std::uint8_t compact_max_retry_attempts = 3;
  std::uint32_t compact_circuit_breaker_threshold = 3;
  std::uint64_t compact_circuit_breaker_cooldown_secs = 60;
  bool predictive_compact_enabled = false;
  std::uint64_t predictive_compact_baseline_growth_tokens = 15000;
  std::uint64_t post_compact_max_files = 5;
  std::uint64_t post_compact_token_budget = 50000;
  std::uint64_t post_compact_max_tokens_per_file = 5000;
  std::uint64_t agent_max_depth = 2;
  std::uint64_t agent_tool_max_parallel_calls = 5;
  std::uint64_t shell_timeout_secs = 120;
  ApprovalMode approval_mode = ApprovalMode::manual;
  PermissionsSection permissions;
  std::map<std::string, bool> extension_states;
  ExtensionSettings extensions;
  /// Variables the document names as secret sources (`referenced_env_vars`): child
  /// processes are started without them.
  std::vector<std::string> secret_env_vars;
  bool operator==(const RuntimeConfig&) const = default;
};

/// The classified form of a non-blank `apiKey` setting; `text` views into the setting.
struct ApiKeySource {
  enum class Kind { env_reference, shell_command, env_like_name, literal };
  Kind kind;
  std::string_view text;
};

/// Which form a setting has; nothing for a blank setting.
std::optional<ApiKeySource> classify_api_key(std::string_view setting);

/// The well-known key variables of a profile, by name first, then by provider kind.
std::vector<std::string_view> default_api_key_env_vars(const Profile& profile);

/// Runs a key command (`!command`) and gives its trimmed standard output.
using KeyCommandRunner = std::function<std::expected<std::string, ProfileResolutionError>(std::string_view command)>;

/// An endpoint whose environment, variable-name and command key sources may be used: a
/// profile of the user's own file or of the built-in defaults.
struct TrustedEndpoint {
  std::string name;
  std::string base_url;
  std::optional<std::string> api_key;  ///< the user's own key setting for it
  bool operator==(const TrustedEndpoint&) const = default;
};

/// What resolution may use beyond the document.
struct ResolveContext {
  /// Runs `!command` keys; without one such keys fail.
  KeyCommandRunner run_key_command;
  /// When set, profiles outside this list (defined by a project overlay) may only use a
  /// literal key.
  std::optional<std::vector<TrustedEndpoint>> trusted;
};

/// Turns a key setting into the key text.
std::expected<std::string, ProfileResolutionError> resolve_api_key(std::string_view setting, bool allow_shell_command,
                                                                   const ResolveContext& context = {});

/// Resolves one selection against the profiles.
std::expected<ResolvedModel, ProfileResolutionError> resolve_profile_model(const std::vector<Profile>& profiles,
                                                                           std::string_view profile_name,
                                                                           std::string_view model_id,
                                                                           const RuntimeSection& runtime,
                                                                           const ResolveContext& context = {});

/// Resolves a whole document.
std::expected<RuntimeConfig, ProfileResolutionError> resolve_runtime_config(const Config& config,
                                                                            const ResolveContext& context = {});

/// The built-in fallback: a placeholder model ("fallback", no URL, no key) and the defaults.
RuntimeConfig default_runtime_config();

/// The user's document together with what this start lays over it. Saves and the
/// last-known-good snapshot use `user`; resolution uses `effective()`.
struct PreparedConfig {
  Config user;                                   ///< the user's own `config.json`
  std::optional<ConfigOverlay> overlay;          ///< the project overlay, if any
  std::optional<ApprovalMode> approval_override;  ///< `--yolo` / `--manual`
  std::optional<ApprovalMode> approval_default;   ///< the front end's default when `user` has none

  /// The document that is resolved: overlay applied, approval mode written in.
  Config effective() const;
  /// Endpoints of the user's file and of the built-in defaults.
  std::vector<TrustedEndpoint> trusted_endpoints() const;
  /// A resolve context for `effective()` with the trust list set when an overlay exists.
  ResolveContext context(KeyCommandRunner runner) const;
};

/// "https://user:secret@host/p?key=x" shown as "https://<redacted>@host/p?key=<redacted>":
/// user-info and the values of key-like query parameters hidden, for logs and reports.
std::string redact_url(std::string_view url);

}  // namespace quorvane::core::config
