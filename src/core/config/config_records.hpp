// The descriptions of the configuration records for the JSON engine: keys in table (= written)
// order, which keys may be absent or null, which records refuse keys they do not declare,
// and the built-in defaults that `Config` starts from. Config::from_json and to_json_pretty
// are written with them; include this header to read or write a single record (a profile
// sent by a front end, say) the same way.
#pragma once

#include "core/config/config.hpp"
#include "core/json/json.hpp"

namespace quorvane::core::json {

// Ties the JSON keys and enumeration texts of the configuration to C++ members at compile time. An
// EnumNames array is indexed by the enumerator's numeric value, and the to_string functions of
// document.cpp look texts up in the same arrays. A Record lists its keys as a tuple of key, member
// pointer and optional mark. Records nest through their member types: a Config holds Profiles, a
// Profile holds ModelConfigs, and a ModelConfig may hold a ModelOptionsConfig. Strictness is
// declared per record, so a nested record does not take it from the one around it.
template <>
struct EnumNames<config::ApiMode> {
  static constexpr std::array<std::string_view, 2> names{"chat_completions", "responses"};
};
// The texts stand in enumerator order, since the value is the index: ThinkingLevel::medium is 1
// and names[1] is "medium". Reordering one side alone would change what existing files mean.
template <>
struct EnumNames<config::ThinkingLevel> {
  // The size is spelled out, so a fourth text does not compile until the 3 is raised; raising it
  // without adding a text leaves an empty name at the end.
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};
// The second text differs from its enumerator because a C++ name cannot begin with a digit:
// hours_24 has value 1 and is written as "24h".
template <>
struct EnumNames<config::PromptCacheRetention> {
  static constexpr std::array<std::string_view, 2> names{"in_memory", "24h"};
};

// Without deny_unknown_fields, a key missing from this table is skipped on reading. The struct has
// no place for such a key, so it is gone when the record is written again.
template <>
struct Record<config::OpenAiProfileCapabilities> {
  using T = config::OpenAiProfileCapabilities;
  static constexpr std::string_view name = "OpenAiProfileCapabilities";
  // The members are optional booleans and an optional enumeration, so an absent switch stays
  // distinct from one set to false, and a null written for it keeps that difference.
  static constexpr auto fields =
      std::make_tuple(field("supportsPromptCacheKey", &T::supports_prompt_cache_key, null_when_none),
                      field("promptCacheRetention", &T::prompt_cache_retention, null_when_none),
                      field("supportsStreamUsage", &T::supports_stream_usage, null_when_none));
};

template <>
struct Record<config::ModelOptionsConfig> {
  using T = config::ModelOptionsConfig;
  static constexpr std::string_view name = "ModelOptionsConfig";
  // A misspelled option such as "thinkinglevel" is an error here and does not silently leave the
  // option unset.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("reasoning", &T::reasoning, null_when_none),
                                                 field("thinkingLevel", &T::thinking_level, null_when_none));
};

// The member types set the accepted ranges: maxTokens is 32 bits wide and contextLimit 64, so
// 4294967296 is refused for the first and fits the second.
template <>
struct Record<config::ModelConfig> {
  using T = config::ModelConfig;
  static constexpr std::string_view name = "ModelConfig";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("maxTokens", &T::max_tokens, null_when_none),
                                                 field("contextLimit", &T::context_limit, null_when_none),
                                                 field("modelOptions", &T::model_options, null_when_none));
};

template <>
struct Record<config::Profile> {
  using T = config::Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr bool deny_unknown_fields = true;
  // The models key is marked defaulted, so a profile without it reads with an empty list. The key
  // order here follows the struct, but the two are independent: the table decides the written
  // order, the struct the order of aggregate initialisation.
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("providerKind", &T::provider_kind), field("baseUrl", &T::base_url),
                      field("apiKey", &T::api_key, null_when_none), field("models", &T::models, defaulted),
                      field("apiMode", &T::api_mode, null_when_none),
                      field("openaiCapabilities", &T::openai_capabilities, null_when_none));
};

template <>
struct Record<config::PermissionRule> {
  using T = config::PermissionRule;
  static constexpr std::string_view name = "PermissionRule";
  static constexpr bool deny_unknown_fields = true;
  // The optional pattern and path stand without the null_when_none mark that the optional members
  // of the other records carry; adding it for uniformity would change how a rule is described to
  // the engine.
  static constexpr auto fields =
      std::make_tuple(field("tool", &T::tool), field("pattern", &T::pattern), field("path", &T::path));
};

template <>
struct Record<config::PermissionsSection> {
  using T = config::PermissionsSection;
  static constexpr std::string_view name = "PermissionsSection";
  static constexpr bool deny_unknown_fields = true;
  // Each list may be left out on its own: a section that gives just "deny" reads with empty ask
  // and allow lists.
  static constexpr auto fields = std::make_tuple(field("deny", &T::deny, defaulted), field("ask", &T::ask, defaulted),
                                                 field("allow", &T::allow, defaulted));
};

// Unknown keys are tolerated here, though Config, which holds this section, refuses them at its
// own level. A misspelled tuning key therefore leaves its setting unset without an error.
template <>
struct Record<config::RuntimeSection> {
  using T = config::RuntimeSection;
  static constexpr std::string_view name = "RuntimeSection";
  // The integer members differ in width, and the narrowest is compactMaxRetryAttempts with 8 bits,
  // so 255 is accepted and 256 refused. approvalMode is a plain string here, so the reader does
  // not check it against the two known modes; parse_approval_mode is what interprets such a text.
  static constexpr auto fields = std::make_tuple(
      field("llmConnectTimeoutSecs", &T::llm_connect_timeout_secs, null_when_none),
      field("llmReadTimeoutSecs", &T::llm_read_timeout_secs, null_when_none),
      field("llmMaxRetries", &T::llm_max_retries, null_when_none),
      field("llmRetryBaseDelayMs", &T::llm_retry_base_delay_ms, null_when_none),
      field("compactAutoEnabled", &T::compact_auto_enabled, null_when_none),
      field("compactThresholdPercent", &T::compact_threshold_percent, null_when_none),
      field("compactMaxRetryAttempts", &T::compact_max_retry_attempts, null_when_none),
      field("compactMaxOutputTokens", &T::compact_max_output_tokens, null_when_none),
      field("compactKeepRecentTurns", &T::compact_keep_recent_turns, null_when_none),
      field("compactCircuitBreakerThreshold", &T::compact_circuit_breaker_threshold, null_when_none),
      field("compactCircuitBreakerCooldownSecs", &T::compact_circuit_breaker_cooldown_secs, null_when_none),
      field("predictiveCompactEnabled", &T::predictive_compact_enabled, null_when_none),
      field("predictiveCompactBaselineGrowthTokens", &T::predictive_compact_baseline_growth_tokens, null_when_none),
      field("postCompactMaxFiles", &T::post_compact_max_files, null_when_none),
      field("postCompactTokenBudget", &T::post_compact_token_budget, null_when_none),
      field("postCompactMaxTokensPerFile", &T::post_compact_max_tokens_per_file, null_when_none),
      field("agentMaxDepth", &T::agent_max_depth, null_when_none),
      field("agentToolMaxParallelCalls", &T::agent_tool_max_parallel_calls, null_when_none),
      field("shellTimeoutSecs", &T::shell_timeout_secs, null_when_none),
      field("allowApiKeyShellCommand", &T::allow_api_key_shell_command, null_when_none),
      field("approvalMode", &T::approval_mode, null_when_none),
      field("extensionStates", &T::extension_states, null_when_none));
};

template <>
struct Record<config::Config> {
  using T = config::Config;
  static constexpr std::string_view name = "Config";
  // Applies to the top level alone; for example, runtime still skips keys it does not know.
  static constexpr bool deny_unknown_fields = true;
  /// Absent keys keep the built-in defaults.
  static T initial() { return T::create_default(); }
  // Keys marked defaulted keep what initial() put in place: a document holding just an activeModel
  // still gets version "1", the "deepseek" profile name and the built-in profile list.
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version, defaulted), field("activeProfile", &T::active_profile, defaulted),
      field("activeModel", &T::active_model, defaulted),
      field("activeSmallProfile", &T::active_small_profile, null_when_none),
      field("activeSmallModel", &T::active_small_model, null_when_none), field("runtime", &T::runtime, defaulted),
      field("profiles", &T::profiles, defaulted), field("extensions", &T::extensions, null_when_none),
      field("permissions", &T::permissions, null_when_none));
};

// There is no initial() here, so absent keys stay unset and do not pick up built-in defaults; a
// merge can then tell a value the project gave from one it left out. There is no version key
// either, and with unknown keys denied an overlay that carries one is refused.
template <>
struct Record<config::ConfigOverlay> {
  using T = config::ConfigOverlay;
  static constexpr std::string_view name = "ConfigOverlay";
  static constexpr bool deny_unknown_fields = true;
  // Even runtime and profiles are optional members here, unlike in Config. The order differs too:
  // profiles comes before runtime and permissions before extensions.
  static constexpr auto fields = std::make_tuple(
      field("activeProfile", &T::active_profile, null_when_none), field("activeModel", &T::active_model, null_when_none),
      field("activeSmallProfile", &T::active_small_profile, null_when_none),
      field("activeSmallModel", &T::active_small_model, null_when_none),
      field("profiles", &T::profiles, null_when_none), field("runtime", &T::runtime, null_when_none),
      field("permissions", &T::permissions, null_when_none), field("extensions", &T::extensions, null_when_none));
};

}  // namespace quorvane::core::json
