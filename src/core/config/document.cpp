// Reading and writing of the configuration records, the built-in defaults, the overlay
// merge and the error texts of the configuration document.
#include <fmt/format.h>

#include <array>

#include "core/config/config.hpp"
#include "core/config/json_cursor.hpp"
#include "log/log.hpp"

namespace quorvane::core::config {
namespace {
using detail::Cursor;
using detail::PrettyWriter;

// Reads the members of one record object: `on_key(index)` reads the value of the key at
// `index` in `names`; unknown keys fail unless `skip_unknown`. Returns the keys seen.
template <std::size_t N, class OnKey>
std::array<bool, N> read_members(Cursor& c, std::string_view record, const std::array<std::string_view, N>& names,
                                 bool skip_unknown, OnKey on_key) {
  std::array<bool, N> seen{};
  c.begin_object(record);
  std::string key;
  while (c.next_key(key)) {
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == N) {
      if (!skip_unknown) {
        std::string list;
        std::vector<std::string_view> v(names.begin(), names.end());
        if (v.size() == 2) {
          list = fmt::format("`{}` or `{}`", v[0], v[1]);
        } else {
          list = "one of ";
          for (std::size_t i = 0; i < v.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", v[i]);
        }
        c.fail(fmt::format("unknown field `{}`, expected {}", key, list));
      }
      c.colon();
      c.skip_value();
      continue;
    }
    if (seen[idx]) c.fail(fmt::format("duplicate field `{}`", key));
    seen[idx] = true;
    c.colon();
    on_key(idx);
  }
  return seen;
}

void require(Cursor& c, bool seen, std::string_view name) {
  if (!seen) c.fail(fmt::format("missing field `{}`", name));
}

template <class T, class F>
void read_optional(Cursor& c, std::optional<T>& out, F read) {
  if (c.take_null()) {
    out.reset();
  } else {
    out = read();
  }
}

template <class E, std::size_t N>
E read_enum(Cursor& c, const std::array<std::string_view, N>& names) {
  std::string s = c.read_string("a string");
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  std::string list;
  if (N == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  c.fail(fmt::format("unknown variant `{}`, expected {}", s, list));
}

constexpr std::array<std::string_view, 2> kApiModes = {"chat_completions", "responses"};
constexpr std::array<std::string_view, 3> kThinkingLevels = {"low", "medium", "high"};
constexpr std::array<std::string_view, 2> kRetentions = {"in_memory", "24h"};

constexpr std::uint64_t kU8 = 0xFF, kU32 = 0xFFFFFFFFull, kU64 = ~0ull;

OpenAiProfileCapabilities read_caps(Cursor& c) {
  OpenAiProfileCapabilities v;
  static constexpr std::array<std::string_view, 3> names = {"supportsPromptCacheKey", "promptCacheRetention",
                                                            "supportsStreamUsage"};
  read_members(c, "struct OpenAiProfileCapabilities", names, true, [&](std::size_t i) {
    switch (i) {
      case 0: read_optional(c, v.supports_prompt_cache_key, [&] { return c.read_bool(); }); break;
      case 1:
        read_optional(c, v.prompt_cache_retention, [&] { return read_enum<PromptCacheRetention>(c, kRetentions); });
        break;
      case 2: read_optional(c, v.supports_stream_usage, [&] { return c.read_bool(); }); break;
    }
  });
  return v;
}

ModelOptionsConfig read_model_options(Cursor& c) {
  ModelOptionsConfig v;
  static constexpr std::array<std::string_view, 2> names = {"reasoning", "thinkingLevel"};
  read_members(c, "struct ModelOptionsConfig", names, false, [&](std::size_t i) {
    if (i == 0) read_optional(c, v.reasoning, [&] { return c.read_bool(); });
    else read_optional(c, v.thinking_level, [&] { return read_enum<ThinkingLevel>(c, kThinkingLevels); });
  });
  return v;
}

ModelConfig read_model(Cursor& c) {
  ModelConfig v;
  static constexpr std::array<std::string_view, 4> names = {"id", "maxTokens", "contextLimit", "modelOptions"};
  auto seen = read_members(c, "struct ModelConfig", names, false, [&](std::size_t i) {
    switch (i) {
      case 0: v.id = c.read_string(); break;
      case 1:
        read_optional(c, v.max_tokens, [&] { return static_cast<std::uint32_t>(c.read_unsigned(kU32, "u32")); });
        break;
      case 2: read_optional(c, v.context_limit, [&] { return c.read_unsigned(kU64, "u64"); }); break;
      case 3: read_optional(c, v.model_options, [&] { return read_model_options(c); }); break;
    }
  });
  require(c, seen[0], "id");
  return v;
}

template <class T, class F>
std::vector<T> read_list(Cursor& c, F read_one) {
  std::vector<T> out;
  c.begin_array("a sequence");
  while (c.next_element()) out.push_back(read_one());
  return out;
}

Profile read_profile(Cursor& c) {
  Profile v;
  static constexpr std::array<std::string_view, 7> names = {"name",   "providerKind", "baseUrl",           "apiKey",
                                                            "models", "apiMode",      "openaiCapabilities"};
  auto seen = read_members(c, "struct Profile", names, false, [&](std::size_t i) {
    switch (i) {
      case 0: v.name = c.read_string(); break;
      case 1: v.provider_kind = c.read_string(); break;
      case 2: v.base_url = c.read_string(); break;
      case 3: read_optional(c, v.api_key, [&] { return c.read_string(); }); break;
      case 4: v.models = read_list<ModelConfig>(c, [&] { return read_model(c); }); break;
      case 5: read_optional(c, v.api_mode, [&] { return read_enum<ApiMode>(c, kApiModes); }); break;
      case 6: read_optional(c, v.openai_capabilities, [&] { return read_caps(c); }); break;
    }
  });
  require(c, seen[0], "name");
  require(c, seen[1], "providerKind");
  require(c, seen[2], "baseUrl");
  return v;
}

PermissionRule read_rule(Cursor& c) {
  PermissionRule v;
  static constexpr std::array<std::string_view, 3> names = {"tool", "pattern", "path"};
  auto seen = read_members(c, "struct PermissionRule", names, false, [&](std::size_t i) {
    switch (i) {
      case 0: v.tool = c.read_string(); break;
      case 1: read_optional(c, v.pattern, [&] { return c.read_string(); }); break;
      case 2: read_optional(c, v.path, [&] { return c.read_string(); }); break;
    }
  });
  require(c, seen[0], "tool");
  return v;
}

PermissionsSection read_permissions(Cursor& c) {
  PermissionsSection v;
  static constexpr std::array<std::string_view, 3> names = {"deny", "ask", "allow"};
  read_members(c, "struct PermissionsSection", names, false, [&](std::size_t i) {
    auto list = read_list<PermissionRule>(c, [&] { return read_rule(c); });
    (i == 0 ? v.deny : i == 1 ? v.ask : v.allow) = std::move(list);
  });
  return v;
}

ExtensionSettings read_extensions(Cursor& c) {
  ExtensionSettings out;
  c.begin_object("a map");
  std::string key;
  while (c.next_key(key)) {
    c.colon();
    out[key] = c.read_value();
  }
  return out;
}

constexpr std::array<std::string_view, 22> kRuntimeKeys = {
    "llmConnectTimeoutSecs",
    "llmReadTimeoutSecs",
    "llmMaxRetries",
    "llmRetryBaseDelayMs",
    "compactAutoEnabled",
    "compactThresholdPercent",
    "compactMaxRetryAttempts",
    "compactMaxOutputTokens",
    "compactKeepRecentTurns",
    "compactCircuitBreakerThreshold",
    "compactCircuitBreakerCooldownSecs",
    "predictiveCompactEnabled",
    "predictiveCompactBaselineGrowthTokens",
    "postCompactMaxFiles",
    "postCompactTokenBudget",
    "postCompactMaxTokensPerFile",
    "agentMaxDepth",
    "agentToolMaxParallelCalls",
    "shellTimeoutSecs",
    "allowApiKeyShellCommand",
    "approvalMode",
    "extensionStates",
};

RuntimeSection read_runtime(Cursor& c) {
  RuntimeSection v;
  auto u64 = [&](std::optional<std::uint64_t>& out) {
    read_optional(c, out, [&] { return c.read_unsigned(kU64, "u64"); });
  };
  auto u32 = [&](std::optional<std::uint32_t>& out) {
    read_optional(c, out, [&] { return static_cast<std::uint32_t>(c.read_unsigned(kU32, "u32")); });
  };
  auto boolean = [&](std::optional<bool>& out) { read_optional(c, out, [&] { return c.read_bool(); }); };
  read_members(c, "struct RuntimeSection", kRuntimeKeys, true, [&](std::size_t i) {
    switch (i) {
      case 0: u64(v.llm_connect_timeout_secs); break;
      case 1: u64(v.llm_read_timeout_secs); break;
      case 2: u32(v.llm_max_retries); break;
      case 3: u64(v.llm_retry_base_delay_ms); break;
      case 4: boolean(v.compact_auto_enabled); break;
      case 5: read_optional(c, v.compact_threshold_percent, [&] { return c.read_f32(); }); break;
      case 6:
        read_optional(c, v.compact_max_retry_attempts,
                      [&] { return static_cast<std::uint8_t>(c.read_unsigned(kU8, "u8")); });
        break;
      case 7: u64(v.compact_max_output_tokens); break;
      case 8: u64(v.compact_keep_recent_turns); break;
      case 9: u32(v.compact_circuit_breaker_threshold); break;
      case 10: u64(v.compact_circuit_breaker_cooldown_secs); break;
      case 11: boolean(v.predictive_compact_enabled); break;
      case 12: u64(v.predictive_compact_baseline_growth_tokens); break;
      case 13: u64(v.post_compact_max_files); break;
      case 14: u64(v.post_compact_token_budget); break;
      case 15: u64(v.post_compact_max_tokens_per_file); break;
      case 16: u64(v.agent_max_depth); break;
      case 17: u64(v.agent_tool_max_parallel_calls); break;
      case 18: u64(v.shell_timeout_secs); break;
      case 19: boolean(v.allow_api_key_shell_command); break;
      case 20: read_optional(c, v.approval_mode, [&] { return c.read_string(); }); break;
      case 21:
        read_optional(c, v.extension_states, [&] {
          std::map<std::string, bool> m;
          c.begin_object("a map");
          std::string key;
          while (c.next_key(key)) {
            c.colon();
            m[key] = c.read_bool();
          }
          return m;
        });
        break;
    }
  });
  return v;
}

template <class T, class F>
std::expected<T, ConfigParseError> run_reader(std::string_view text, F read) {
  Cursor c(text);
  try {
    T v = read(c);
    c.expect_end();
    return v;
  } catch (detail::ReadFailure& f) {
    ConfigParseError e{std::move(f.message)};
    Cursor::position(text, f.consumed, e.line, e.column);
    return std::unexpected(std::move(e));
  }
}

// ---- writers ----

template <class T, class F>
void write_optional(PrettyWriter& w, const std::optional<T>& v, F write) {
  if (v) write(*v);
  else w.null();
}

void write_caps(PrettyWriter& w, const OpenAiProfileCapabilities& v) {
  w.begin_object();
  w.key("supportsPromptCacheKey");
  write_optional(w, v.supports_prompt_cache_key, [&](bool b) { w.boolean(b); });
  w.key("promptCacheRetention");
  write_optional(w, v.prompt_cache_retention, [&](PromptCacheRetention r) { w.string(to_string(r)); });
  w.key("supportsStreamUsage");
  write_optional(w, v.supports_stream_usage, [&](bool b) { w.boolean(b); });
  w.end_object();
}

void write_model(PrettyWriter& w, const ModelConfig& m) {
  w.begin_object();
  w.key("id");
  w.string(m.id);
  w.key("maxTokens");
  write_optional(w, m.max_tokens, [&](std::uint32_t n) { w.unsigned_int(n); });
  w.key("contextLimit");
  write_optional(w, m.context_limit, [&](std::uint64_t n) { w.unsigned_int(n); });
  w.key("modelOptions");
  write_optional(w, m.model_options, [&](const ModelOptionsConfig& o) {
    w.begin_object();
    w.key("reasoning");
    write_optional(w, o.reasoning, [&](bool b) { w.boolean(b); });
    w.key("thinkingLevel");
    write_optional(w, o.thinking_level, [&](ThinkingLevel t) { w.string(to_string(t)); });
    w.end_object();
  });
  w.end_object();
}

void write_profiles(PrettyWriter& w, const std::vector<Profile>& profiles) {
  w.begin_array();
  for (const auto& p : profiles) {
    w.begin_object();
    w.key("name");
    w.string(p.name);
    w.key("providerKind");
    w.string(p.provider_kind);
    w.key("baseUrl");
    w.string(p.base_url);
    w.key("apiKey");
    write_optional(w, p.api_key, [&](const std::string& s) { w.string(s); });
    w.key("models");
    w.begin_array();
    for (const auto& m : p.models) write_model(w, m);
    w.end_array();
    w.key("apiMode");
    write_optional(w, p.api_mode, [&](ApiMode a) { w.string(to_string(a)); });
    w.key("openaiCapabilities");
    write_optional(w, p.openai_capabilities, [&](const OpenAiProfileCapabilities& c) { write_caps(w, c); });
    w.end_object();
  }
  w.end_array();
}

void write_permissions(PrettyWriter& w, const PermissionsSection& p) {
  w.begin_object();
  auto list = [&](std::string_view name, const std::vector<PermissionRule>& rules) {
    w.key(name);
    w.begin_array();
    for (const auto& r : rules) {
      w.begin_object();
      w.key("tool");
      w.string(r.tool);
      if (r.pattern) {
        w.key("pattern");
        w.string(*r.pattern);
      }
      if (r.path) {
        w.key("path");
        w.string(*r.path);
      }
      w.end_object();
    }
    w.end_array();
  };
  list("deny", p.deny);
  list("ask", p.ask);
  list("allow", p.allow);
  w.end_object();
}

void write_extensions(PrettyWriter& w, const ExtensionSettings& e) {
  w.begin_object();
  for (const auto& [k, v] : e) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
}

void write_runtime(PrettyWriter& w, const RuntimeSection& r) {
  w.begin_object();
  auto u = [&](std::size_t i, const auto& v) {
    w.key(kRuntimeKeys[i]);
    if (v) w.unsigned_int(static_cast<std::uint64_t>(*v));
    else w.null();
  };
  auto b = [&](std::size_t i, const std::optional<bool>& v) {
    w.key(kRuntimeKeys[i]);
    write_optional(w, v, [&](bool x) { w.boolean(x); });
  };
  u(0, r.llm_connect_timeout_secs);
  u(1, r.llm_read_timeout_secs);
  u(2, r.llm_max_retries);
  u(3, r.llm_retry_base_delay_ms);
  b(4, r.compact_auto_enabled);
  w.key(kRuntimeKeys[5]);
  write_optional(w, r.compact_threshold_percent, [&](float f) { w.f32(f); });
  u(6, r.compact_max_retry_attempts);
  u(7, r.compact_max_output_tokens);
  u(8, r.compact_keep_recent_turns);
  u(9, r.compact_circuit_breaker_threshold);
  u(10, r.compact_circuit_breaker_cooldown_secs);
  b(11, r.predictive_compact_enabled);
  u(12, r.predictive_compact_baseline_growth_tokens);
  u(13, r.post_compact_max_files);
  u(14, r.post_compact_token_budget);
  u(15, r.post_compact_max_tokens_per_file);
  u(16, r.agent_max_depth);
  u(17, r.agent_tool_max_parallel_calls);
  u(18, r.shell_timeout_secs);
  b(19, r.allow_api_key_shell_command);
  w.key(kRuntimeKeys[20]);
  write_optional(w, r.approval_mode, [&](const std::string& s) { w.string(s); });
  w.key(kRuntimeKeys[21]);
  write_optional(w, r.extension_states, [&](const std::map<std::string, bool>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      w.boolean(v);
    }
    w.end_object();
  });
  w.end_object();
}

Profile builtin(std::string name, std::string kind, std::string url, std::string key, std::optional<ApiMode> mode,
                std::optional<OpenAiProfileCapabilities> caps, std::vector<ModelConfig> models) {
  return Profile{std::move(name), std::move(kind), std::move(url), std::move(key), std::move(models), mode,
                 std::move(caps)};
}
}  // namespace

std::string_view to_string(ApiMode v) { return kApiModes[static_cast<std::size_t>(v)]; }
std::string_view to_string(ThinkingLevel v) { return kThinkingLevels[static_cast<std::size_t>(v)]; }
std::string_view to_string(PromptCacheRetention v) { return kRetentions[static_cast<std::size_t>(v)]; }
std::string_view to_string(ApprovalMode v) { return v == ApprovalMode::yolo ? "yolo" : "manual"; }

std::string ConfigParseError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ConfigError::to_string() const {
  switch (kind) {
    case Kind::io: return "IO error: " + detail;
    case Kind::serialization: return "Serialization error: " + detail;
    case Kind::invalid_config: return "Invalid config: " + detail;
    case Kind::missing_required_field: return "Missing required field: " + detail;
  }
  return detail;
}

std::string default_version() { return "1"; }
std::string default_active_profile() { return "deepseek"; }
std::string default_active_model() { return "deepseek-v4-flash"; }

std::vector<Profile> default_profiles() {
  ModelOptionsConfig reasoning{true, std::nullopt};
  std::vector<Profile> out;
  out.push_back(builtin("deepseek", "openai", "https://api.deepseek.com", "env:DEEPSEEK_API_KEY",
                        ApiMode::chat_completions, std::nullopt,
                        {{"deepseek-v4-pro", 393216, 1000000, reasoning},
                         {"deepseek-v4-flash", 393216, 1000000, reasoning}}));
  out.push_back(builtin("openai", "openai", "https://api.openai.com/v1", "env:OPENAI_API_KEY", ApiMode::responses,
                        OpenAiProfileCapabilities{true, std::nullopt, true}, {{"gpt-4.1", 16384, 128000, std::nullopt}}));
  out.push_back(builtin("anthropic", "anthropic", "https://api.anthropic.com/v1", "env:ANTHROPIC_API_KEY",
                        std::nullopt, std::nullopt,
                        {{"claude-sonnet-4-6", 64000, 1000000, std::nullopt},
                         {"claude-opus-4-7", 128000, 1000000, std::nullopt}}));
  out.push_back(builtin("gemini", "google_genai", "https://generativelanguage.googleapis.com/v1beta",
                        "env:GOOGLE_API_KEY", std::nullopt, std::nullopt,
                        {{"gemini-2.5-pro", 16384, 1048576, std::nullopt},
                         {"gemini-2.5-flash", 16384, 1048576, std::nullopt}}));
  return out;
}

Config Config::create_default() {
  Config c;
  c.version = default_version();
  c.active_profile = default_active_profile();
  c.active_model = default_active_model();
  c.profiles = default_profiles();
  return c;
}

std::expected<Config, ConfigParseError> Config::from_json(std::string_view text) {
  return run_reader<Config>(text, [](Cursor& c) {
    Config v;
    static constexpr std::array<std::string_view, 9> names = {
        "version", "activeProfile", "activeModel", "activeSmallProfile", "activeSmallModel",
        "runtime", "profiles",      "extensions",  "permissions"};
    auto seen = read_members(c, "struct Config", names, false, [&](std::size_t i) {
      switch (i) {
        case 0: v.version = c.read_string(); break;
        case 1: v.active_profile = c.read_string(); break;
        case 2: v.active_model = c.read_string(); break;
        case 3: read_optional(c, v.active_small_profile, [&] { return c.read_string(); }); break;
        case 4: read_optional(c, v.active_small_model, [&] { return c.read_string(); }); break;
        case 5: v.runtime = read_runtime(c); break;
        case 6: v.profiles = read_list<Profile>(c, [&] { return read_profile(c); }); break;
        case 7: read_optional(c, v.extensions, [&] { return read_extensions(c); }); break;
        case 8: read_optional(c, v.permissions, [&] { return read_permissions(c); }); break;
      }
    });
    if (!seen[0]) v.version = default_version();
    if (!seen[1]) v.active_profile = default_active_profile();
    if (!seen[2]) v.active_model = default_active_model();
    if (!seen[6]) v.profiles = default_profiles();
    return v;
  });
}

std::string Config::to_json_pretty() const {
  std::string out;
  PrettyWriter w(out);
  w.begin_object();
  w.key("version");
  w.string(version);
  w.key("activeProfile");
  w.string(active_profile);
  w.key("activeModel");
  w.string(active_model);
  w.key("activeSmallProfile");
  write_optional(w, active_small_profile, [&](const std::string& s) { w.string(s); });
  w.key("activeSmallModel");
  write_optional(w, active_small_model, [&](const std::string& s) { w.string(s); });
  w.key("runtime");
  write_runtime(w, runtime);
  w.key("profiles");
  write_profiles(w, profiles);
  w.key("extensions");
  write_optional(w, extensions, [&](const ExtensionSettings& e) { write_extensions(w, e); });
  w.key("permissions");
  write_optional(w, permissions, [&](const PermissionsSection& p) { write_permissions(w, p); });
  w.end_object();
  return out;
}

std::expected<ConfigOverlay, ConfigParseError> ConfigOverlay::from_json(std::string_view text) {
  return run_reader<ConfigOverlay>(text, [](Cursor& c) {
    ConfigOverlay v;
    static constexpr std::array<std::string_view, 8> names = {
        "activeProfile", "activeModel", "activeSmallProfile", "activeSmallModel",
        "profiles",      "runtime",     "permissions",        "extensions"};
    read_members(c, "struct ConfigOverlay", names, false, [&](std::size_t i) {
      switch (i) {
        case 0: read_optional(c, v.active_profile, [&] { return c.read_string(); }); break;
        case 1: read_optional(c, v.active_model, [&] { return c.read_string(); }); break;
        case 2: read_optional(c, v.active_small_profile, [&] { return c.read_string(); }); break;
        case 3: read_optional(c, v.active_small_model, [&] { return c.read_string(); }); break;
        case 4:
          read_optional(c, v.profiles, [&] { return read_list<Profile>(c, [&] { return read_profile(c); }); });
          break;
        case 5: read_optional(c, v.runtime, [&] { return read_runtime(c); }); break;
        case 6: read_optional(c, v.permissions, [&] { return read_permissions(c); }); break;
        case 7: read_optional(c, v.extensions, [&] { return read_extensions(c); }); break;
      }
    });
    return v;
  });
}

std::string ConfigOverlay::to_json_pretty() const {
  std::string out;
  PrettyWriter w(out);
  auto text = [&](const std::optional<std::string>& s) {
    write_optional(w, s, [&](const std::string& x) { w.string(x); });
  };
  w.begin_object();
  w.key("activeProfile");
  text(active_profile);
  w.key("activeModel");
  text(active_model);
  w.key("activeSmallProfile");
  text(active_small_profile);
  w.key("activeSmallModel");
  text(active_small_model);
  w.key("profiles");
  write_optional(w, profiles, [&](const std::vector<Profile>& p) { write_profiles(w, p); });
  w.key("runtime");
  write_optional(w, runtime, [&](const RuntimeSection& r) { write_runtime(w, r); });
  w.key("permissions");
  write_optional(w, permissions, [&](const PermissionsSection& p) { write_permissions(w, p); });
  w.key("extensions");
  write_optional(w, extensions, [&](const ExtensionSettings& e) { write_extensions(w, e); });
  w.end_object();
  return out;
}

}  // namespace quorvane::core::config
