// The configuration document: the records of `config.json` (`Config`) and of a project's
// overlay (`ConfigOverlay`), their enumerations, the strict reader (exact camelCase keys,
// each once, unknown keys rejected except inside `openaiCapabilities` and `runtime`, integer
// widths checked, errors with line and column) and the canonical writer (two-space indent,
// every key in declaration order, `null` for absent values, no final line feed), both the
// JSON engine's, driven by the descriptions in core/config/config_records.hpp. Also the
// built-in defaults, the load/save error `ConfigError` and the overlay merge.
#pragma once

#include "core/json/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/approval_mode.hpp"
#include "core/config/config_error.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::core::config {

/// Which OpenAI-compatible API a profile speaks.
enum class ApiMode { chat_completions, responses };
/// Reasoning effort asked of a model.
enum class ThinkingLevel { low, medium, high };
/// How long an OpenAI service keeps a prompt cache ("in_memory" or "24h").
enum class PromptCacheRetention { in_memory, hours_24 };

/// The wire text of an enumeration value.
std::string_view to_string(ApiMode v);
std::string_view to_string(ThinkingLevel v);
std::string_view to_string(PromptCacheRetention v);

/// Switches for OpenAI-compatible endpoints (unknown keys are skipped when read).
struct OpenAiProfileCapabilities {
  std::optional<bool> supports_prompt_cache_key;
  std::optional<PromptCacheRetention> prompt_cache_retention;
  std::optional<bool> supports_stream_usage;
  bool operator==(const OpenAiProfileCapabilities&) const = default;
};

/// Per-model request options.
struct ModelOptionsConfig {
  std::optional<bool> reasoning;
  std::optional<ThinkingLevel> thinking_level;
  bool operator==(const ModelOptionsConfig&) const = default;
};

/// One model of a profile.
struct ModelConfig {
  std::string id;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_limit;
  std::optional<ModelOptionsConfig> model_options;
  bool operator==(const ModelConfig&) const = default;
};

/// One provider endpoint with its models.
struct Profile {
  std::string name;
  std::string provider_kind;
  std::string base_url;
  std::optional<std::string> api_key;
  std::vector<ModelConfig> models;
  std::optional<ApiMode> api_mode;
  std::optional<OpenAiProfileCapabilities> openai_capabilities;
  bool operator==(const Profile&) const = default;
};

/// One permission rule.
struct PermissionRule {
  std::string tool;
  std::optional<std::string> pattern;
  std::optional<std::string> path;
  bool operator==(const PermissionRule&) const = default;
};

/// The three permission rule lists.
struct PermissionsSection {
  std::vector<PermissionRule> deny;
  std::vector<PermissionRule> ask;
  std::vector<PermissionRule> allow;
  bool operator==(const PermissionsSection&) const = default;
};

/// The `runtime` tuning section; every key optional, defaults filled in only at resolution.
struct RuntimeSection {
  std::optional<std::uint64_t> llm_connect_timeout_secs;
  std::optional<std::uint64_t> llm_read_timeout_secs;
  std::optional<std::uint32_t> llm_max_retries;
  std::optional<std::uint64_t> llm_retry_base_delay_ms;
  std::optional<bool> compact_auto_enabled;
  std::optional<float> compact_threshold_percent;
  std::optional<std::uint8_t> compact_max_retry_attempts;
  std::optional<std::uint64_t> compact_max_output_tokens;
  std::optional<std::uint64_t> compact_keep_recent_turns;
  std::optional<std::uint32_t> compact_circuit_breaker_threshold;
  std::optional<std::uint64_t> compact_circuit_breaker_cooldown_secs;
  std::optional<bool> predictive_compact_enabled;
  std::optional<std::uint64_t> predictive_compact_baseline_growth_tokens;
  std::optional<std::uint64_t> post_compact_max_files;
  std::optional<std::uint64_t> post_compact_token_budget;
  std::optional<std::uint64_t> post_compact_max_tokens_per_file;
  std::optional<std::uint64_t> agent_max_depth;
  std::optional<std::uint64_t> agent_tool_max_parallel_calls;
  std::optional<std::uint64_t> shell_timeout_secs;
  std::optional<bool> allow_api_key_shell_command;
  std::optional<std::string> approval_mode;
  std::optional<std::map<std::string, bool>> extension_states;
  bool operator==(const RuntimeSection&) const = default;
};

/// Extension settings: extension id to a free JSON value, ordered by id.
using ExtensionSettings = std::map<std::string, nlohmann::json>;

/// A reader failure: the JSON reader's error, with the message, where reading stopped (line
/// 0: no position) and the path of keys to the failing value.
using ConfigParseError = json::JsonError;

/// The top level of `config.json` and `.last-known-good.json`.
struct Config {
  std::string version;
  std::string active_profile;
  std::string active_model;
  std::optional<std::string> active_small_profile;
  std::optional<std::string> active_small_model;
  RuntimeSection runtime;
  std::vector<Profile> profiles;
  std::optional<ExtensionSettings> extensions;
  std::optional<PermissionsSection> permissions;

  /// Reads a document strictly; absent keys take the built-in defaults.
  static std::expected<Config, ConfigParseError> from_json(std::string_view text);
  /// The canonical written form.
  std::string to_json_pretty() const;
  /// The built-in default document (what `{}` reads as).
  static Config create_default();
  bool operator==(const Config&) const = default;
};

/// The top level of a project's `.quorvane/config.json`; every key optional.
struct ConfigOverlay {
  std::optional<std::string> active_profile;
  std::optional<std::string> active_model;
  std::optional<std::string> active_small_profile;
  std::optional<std::string> active_small_model;
  std::optional<std::vector<Profile>> profiles;
  std::optional<RuntimeSection> runtime;
  std::optional<PermissionsSection> permissions;
  std::optional<ExtensionSettings> extensions;

  /// Reads an overlay strictly.
  static std::expected<ConfigOverlay, ConfigParseError> from_json(std::string_view text);
  /// The written form: all eight keys, `null` for the unset ones.
  std::string to_json_pretty() const;
  bool operator==(const ConfigOverlay&) const = default;
};

/// "1".
std::string default_version();
/// "deepseek".
std::string default_active_profile();
/// "deepseek-v4-flash".
std::string default_active_model();
/// The built-in profile list (DeepSeek, OpenAI, Anthropic, Gemini), a fresh copy per call.
std::vector<Profile> default_profiles();

/// Whether two JSON texts are the same but for how their numbers are spelled: byte for byte
/// equal outside numbers, and each pair of numbers equal in value ("1.50" and "1.5", "80" and
/// "80.0", a 30-digit integer and the double it reads as). The configuration store rewrites a
/// loaded file in canonical form only when this is false, so that the number forms of the
/// user's file alone never cause a rewrite and large integers keep their digits.
bool same_but_for_number_forms(std::string_view a, std::string_view b);

/// `next` (a document about to replace `previous`) with each number inside the value of its
/// top-level key `key` spelled as in `previous`, where `previous` holds a number of the same
/// value at the same place (the same keys and indices from the top). Rewriting a file so
/// keeps the user's spellings in free values that no record describes: an integer too large
/// for 64 bits in an extension's settings keeps its digits instead of becoming a float.
/// `next` unchanged when either text is not JSON.
std::string keep_number_spellings(std::string_view previous, std::string_view next, std::string_view key);


/// Lays `overlay` over `config` (the user's document). `approvalMode`, `permissions` and
/// `allowApiKeyShellCommand` of an overlay are not applied: they stay the user's own; each
/// ignored value is logged as a warning. So are the extension settings that
/// `drop_user_only_settings` takes out.
Config apply_overlay(Config config, ConfigOverlay overlay);

/// Takes out of a project overlay the extension settings only the user's own document may
/// give: the chat channel whole (and its switch in `runtime.extensionStates`), and of the web
/// tools and the memory extension every setting that names an environment variable, an
/// endpoint, a key or a limit (all but `fetch.userAgent`, and all but the three on/off
/// switches). Each setting taken out is logged as a warning naming it and `file`.
void drop_user_only_settings(ConfigOverlay& overlay, std::string_view file);

/// Deep merge of JSON objects: members of `source` replace or join those of `target`,
/// objects on both sides merge recursively, anything else replaces whole.
void merge_json_value(nlohmann::json& target, const nlohmann::json& source);

}  // namespace quorvane::core::config
