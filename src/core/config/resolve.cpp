// Model selection, API-key sources, the effective runtime configuration, the built-in
// fallback, the prepared (overlaid) document and URL redaction for logs.
#include "core/config/resolve.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/config/env_refs.hpp"
#include "log/log.hpp"

namespace quorvane::core::config {
namespace {
// Turns a configuration document into the settings a run uses. A prepared document lays the
// project overlay over the user's configuration and builds the context that says how keys may be
// fetched. Resolving the runtime configuration then picks the main and small models out of the
// profiles, obtains a key for each and fills unset options with defaults. The first error met is
// returned in place of a result. The effective document and the context should come from the same
// prepared object, because the context's endpoint list is what restricts profiles an overlay
// brought in. URL redaction stands apart and works on text alone.
constexpr std::string_view kResolveTarget = "quorvane_core::config::resolve";

// The variable's value when set and valid Unicode text.
std::optional<std::string> env_value(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise, so the name is copied first.
  // The result is copied in turn because a later change to the environment may invalidate the
  // pointer.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string s(v);
  // Text that is not valid UTF-8 is reported like an unset variable. A variable set to the empty
  // string still comes back as a value, so callers that need a non-blank key must check for that
  // themselves.
  if (!base::utf8_valid(s)) return std::nullopt;
  return s;
}

bool blank(std::string_view s) { return base::trim_white_space(s).empty(); }
}  // namespace

// Sorts a key setting by its form alone, without touching the environment or running anything, so
// callers can judge the source before using it. After trimming, `env:FOO` is a reference to `FOO`,
// `!cmd` is the command `cmd`, `MY_KEY` is an env-like name and `sk-1` is a literal. The prefixes
// are tested first, and a blank setting gives nothing.
std::optional<ApiKeySource> classify_api_key(std::string_view setting) {
  std::string_view t = base::trim_white_space(setting);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("env:")) return ApiKeySource{ApiKeySource::Kind::env_reference, t.substr(4)};
  if (t.front() == '!') return ApiKeySource{ApiKeySource::Kind::shell_command, base::trim_white_space(t.substr(1))};
  bool env_like = true;
  for (char c : t) {
    // One character outside A-Z and the underscore, such as a digit or a lower-case letter, makes
    // the whole text a literal.
    if (!((c >= 'A' && c <= 'Z') || c == '_')) {
      env_like = false;
      break;
    }
  }
  return ApiKeySource{env_like ? ApiKeySource::Kind::env_like_name : ApiKeySource::Kind::literal, t};
}

// The variables to try, in order, for a profile that has no key of its own. The profile's name is
// tested before its provider kind, so a profile named `openai` gets the OpenAI variable whatever
// its kind. A profile with another name and the kind `openai` gets an empty list and must state
// its key.
std::vector<std::string_view> default_api_key_env_vars(const Profile& profile) {
  static constexpr std::string_view kDeepseek = "DEEPSEEK_API_KEY", kOpenai = "OPENAI_API_KEY",
                                    kAnthropic = "ANTHROPIC_API_KEY", kGoogle = "GOOGLE_API_KEY",
                                    kGemini = "GEMINI_API_KEY";
  const auto& n = profile.name;
  if (n == "deepseek") return {kDeepseek};
  if (n == "openai") return {kOpenai};
  if (n == "anthropic") return {kAnthropic};
  if (n == "gemini" || n == "google") return {kGoogle, kGemini};
  const auto& k = profile.provider_kind;
  if (k == "anthropic") return {kAnthropic};
  if (k == "google_genai" || k == "gemini") return {kGoogle, kGemini};
  return {};
}

std::expected<std::string, ProfileResolutionError> resolve_api_key(std::string_view setting, bool allow_shell_command,
                                                                   const ResolveContext& context) {
  auto source = classify_api_key(setting);
  // A blank setting yields an empty key and no error; resolve_profile_model filters blank settings
  // out beforehand and goes to the default variables.
  if (!source) return std::string();
  switch (source->kind) {
    case ApiKeySource::Kind::env_reference: {
      auto v = env_value(source->text);
      // An explicit reference has no fallback: an unset variable is an error, unlike the env-like
      // name below, whose own text then becomes the key.
      if (!v) return std::unexpected(ProfileResolutionError::missing_env_var(std::string(source->text)));
      return *v;
    }
    case ApiKeySource::Kind::shell_command:
      // A command has to pass two gates: the runtime setting must allow it and the context must
      // supply a runner. The setting is tested first, so a disabled command reports that even
      // where no runner exists.
      if (!allow_shell_command) return std::unexpected(ProfileResolutionError::api_key_shell_command_disabled());
      if (!context.run_key_command) {
        return std::unexpected(
            ProfileResolutionError::api_key_command_failed("key commands cannot run in this context"));
      }
      return context.run_key_command(source->text);
    case ApiKeySource::Kind::env_like_name: {
      if (auto v = env_value(source->text)) return *v;
      // The text itself becomes the key, so it is not written to the log.
      log::warn(kResolveTarget,
                "Config value looks like an env var name but the variable is not set; using the raw value as API key. "
                "Use 'env:<NAME>' prefix for explicit env var reference.");
      return std::string(source->text);
    }
    case ApiKeySource::Kind::literal: return std::string(source->text);
  }
  return std::string();
}

// Finds the profile and model by exact name, settles where the key may come from, fetches it and
// copies the connection settings. Where a profile name or model id occurs twice, the first entry
// wins.
std::expected<ResolvedModel, ProfileResolutionError> resolve_profile_model(const std::vector<Profile>& profiles,
                                                                           std::string_view profile_name,
                                                                           std::string_view model_id,
                                                                           const RuntimeSection& runtime,
                                                                           const ResolveContext& context) {
  const Profile* profile = nullptr;
  for (const auto& p : profiles) {
    if (p.name == profile_name) {
      profile = &p;
      break;
    }
  }
  if (!profile) return std::unexpected(ProfileResolutionError::profile_not_found(std::string(profile_name)));
  const ModelConfig* model = nullptr;
  for (const auto& m : profile->models) {
    if (m.id == model_id) {
      model = &m;
      break;
    }
  }
  if (!model) return std::unexpected(ProfileResolutionError::model_not_found(profile->name, std::string(model_id)));

  // A profile that a project overlay defined (its name and base URL are not the user's or
  // the built-in ones) gets only a key written literally: no environment, no command.
  const TrustedEndpoint* trusted = nullptr;
  // Restriction depends on the list being present, not on its content: an empty list still
  // restricts, while an absent one lifts the checks.
  bool restricted = context.trusted.has_value();
  if (restricted) {
    for (const auto& t : *context.trusted) {
      // Name and base URL must both match. An overlay that keeps a known profile name but points
      // it at another URL finds no entry here, so the user's key is not fetched for that address.
      if (t.name == profile->name && t.base_url == profile->base_url) {
        trusted = &t;
        break;
      }
    }
  }
  bool allow_commands = runtime.allow_api_key_shell_command.value_or(false);
  std::string key;
  if (profile->api_key && !blank(*profile->api_key)) {
    auto source = classify_api_key(*profile->api_key);
    // This check comes before resolve_api_key, so a refused source neither reads a variable nor
    // starts a command. Env-like names are refused along with explicit references, since they read
    // the environment too.
    if (restricted && source && source->kind != ApiKeySource::Kind::literal) {
      bool ok = trusted != nullptr;
      // A command runs only when the user's own file names that same command.
      if (ok && source->kind == ApiKeySource::Kind::shell_command) ok = trusted->api_key == profile->api_key;
      if (!ok) return std::unexpected(ProfileResolutionError::untrusted_key_source(profile->name));
    }
    auto resolved = resolve_api_key(*profile->api_key, allow_commands, context);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    key = std::move(*resolved);
  } else {
    // Without a stated key the default variables would be read, which is environment access as
    // well, so a restricted profile needs a matching endpoint here too.
    if (restricted && !trusted) return std::unexpected(ProfileResolutionError::untrusted_key_source(profile->name));
    bool found = false;
    for (auto name : default_api_key_env_vars(*profile)) {
      auto v = env_value(name);
      // A blank variable counts as unset and the next one is tried: with `GOOGLE_API_KEY` empty
      // and `GEMINI_API_KEY` set, a Gemini profile gets the second.
      if (!v || blank(*v)) continue;
      key = std::move(*v);
      found = true;
      break;
    }
    if (!found) return std::unexpected(ProfileResolutionError::missing_field("api_key"));
  }

  ResolvedModel r;
  r.provider_kind = profile->provider_kind;
  r.base_url = profile->base_url;
  r.api_key = std::move(key);
  r.model_id = model->id;
  // Defaults replace only values that are absent. An explicit zero is kept, so `llm_max_retries`
  // of 0 means 0 retries and not 2.
  r.context_limit = model->context_limit.value_or(65536);
  r.max_tokens = model->max_tokens.value_or(8192);
  r.connect_timeout_secs = runtime.llm_connect_timeout_secs.value_or(10);
  r.read_timeout_secs = runtime.llm_read_timeout_secs.value_or(90);
  r.max_retries = runtime.llm_max_retries.value_or(2);
  r.retry_base_delay_ms = runtime.llm_retry_base_delay_ms.value_or(250);
  // Anything other than `responses` ends up as chat completions, so the result holds one of these
  // two modes.
  r.api_mode = profile->api_mode == ApiMode::responses ? ApiMode::responses : ApiMode::chat_completions;
  if (profile->openai_capabilities) {
    r.supports_prompt_cache_key = profile->openai_capabilities->supports_prompt_cache_key.value_or(false);
    r.prompt_cache_retention = profile->openai_capabilities->prompt_cache_retention;
  }
  if (model->model_options) {
    r.reasoning = model->model_options->reasoning.value_or(false);
    r.thinking_level = model->model_options->thinking_level;
  }
  return r;
}

std::expected<RuntimeConfig, ProfileResolutionError> resolve_runtime_config(const Config& config,
                                                                            const ResolveContext& context) {
  const RuntimeSection& rt = config.runtime;
  auto main = resolve_profile_model(config.profiles, config.active_profile, config.active_model, rt, context);
  if (!main) return std::unexpected(std::move(main.error()));
  RuntimeConfig out;
  // The small model needs both its profile and its model id; with just one of them set, the main
  // model serves for both roles.
  if (config.active_small_profile && config.active_small_model) {
    auto small =
        resolve_profile_model(config.profiles, *config.active_small_profile, *config.active_small_model, rt, context);
    // A small model that is configured but cannot be resolved fails the whole call; it does not
    // fall back to the main model.
    if (!small) return std::unexpected(std::move(small.error()));
    out.small = std::move(*small);
    out.small_profile = *config.active_small_profile;
  } else {
    // This copy must be taken before `main` is moved from below.
    out.small = *main;
  }
  out.main = std::move(*main);
  out.main_profile = config.active_profile;
  out.compact_auto_enabled = rt.compact_auto_enabled.value_or(true);
  out.compact_threshold_percent = rt.compact_threshold_percent.value_or(83.5f);
  out.compact_max_output_tokens = rt.compact_max_output_tokens.value_or(20000);
  out.compact_keep_recent_turns = rt.compact_keep_recent_turns.value_or(1);
  out.compact_max_retry_attempts = rt.compact_max_retry_attempts.value_or(3);
  out.compact_circuit_breaker_threshold = rt.compact_circuit_breaker_threshold.value_or(3);
  out.compact_circuit_breaker_cooldown_secs = rt.compact_circuit_breaker_cooldown_secs.value_or(60);
  out.predictive_compact_enabled = rt.predictive_compact_enabled.value_or(false);
  out.predictive_compact_baseline_growth_tokens = rt.predictive_compact_baseline_growth_tokens.value_or(15000);
  out.post_compact_max_files = rt.post_compact_max_files.value_or(5);
  out.post_compact_token_budget = rt.post_compact_token_budget.value_or(50000);
  out.post_compact_max_tokens_per_file = rt.post_compact_max_tokens_per_file.value_or(5000);
  out.agent_max_depth = rt.agent_max_depth.value_or(2);
  out.agent_tool_max_parallel_calls = rt.agent_tool_max_parallel_calls.value_or(5);
  out.shell_timeout_secs = rt.shell_timeout_secs.value_or(120);
  out.approval_mode = ApprovalMode::manual;
  // Manual is the starting point, and only text that parses as `yolo` changes it. Case and
  // surrounding white space don't matter, so ` YOLO ` counts, while unknown text parses to nothing
  // and leaves manual in place.
  if (rt.approval_mode && parse_approval_mode(*rt.approval_mode) == ApprovalMode::yolo) {
    out.approval_mode = ApprovalMode::yolo;
  }
  if (config.permissions) out.permissions = *config.permissions;
  if (rt.extension_states) out.extension_states = *rt.extension_states;
  if (config.extensions) out.extensions = *config.extensions;
  out.secret_env_vars = referenced_env_vars(config);
  return out;
}

// Builds a configuration without reading any document or variable, so it cannot fail. Both roles
// share one model entry, for which no key is set here.
RuntimeConfig default_runtime_config() {
  RuntimeConfig out;
  ResolvedModel m;
  m.provider_kind = "openai";
  m.model_id = "fallback";
  m.context_limit = 4096;
  m.max_tokens = 1024;
  m.max_retries = 0;
  out.main = m;
  out.small = m;
  return out;
}

// Works on copies, so the stored user document and overlay stay unchanged and repeated calls start
// from the same state.
Config PreparedConfig::effective() const {
  Config c = overlay ? apply_overlay(user, *overlay) : user;
  // The override beats whatever the document says, and the default applies only where no mode is
  // set. apply_overlay does not take over a project's approval mode, so the mode tested here is
  // the user's own.
  if (approval_override) {
    c.runtime.approval_mode = std::string(to_string(*approval_override));
  } else if (!c.runtime.approval_mode && approval_default) {
    c.runtime.approval_mode = std::string(to_string(*approval_default));
  }
  return c;
}

// Built from the user's document and the built-in profiles, not from the effective one, which may
// already hold overlay profiles. User entries go first: the lookup stops at the first match, so
// the user's key setting is the one a command is compared with.
std::vector<TrustedEndpoint> PreparedConfig::trusted_endpoints() const {
  std::vector<TrustedEndpoint> out;
  for (const auto& p : user.profiles) out.push_back({p.name, p.base_url, p.api_key});
  for (const auto& p : default_profiles()) out.push_back({p.name, p.base_url, p.api_key});
  return out;
}

ResolveContext PreparedConfig::context(KeyCommandRunner runner) const {
  ResolveContext ctx;
  ctx.run_key_command = std::move(runner);
  // With no overlay the list stays unset, and profiles resolve without restriction.
  if (overlay) ctx.trusted = trusted_endpoints();
  return ctx;
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    // Without a scheme the text is not taken apart: everything after the first question mark is
    // replaced, so `h/p?x=1` gives `h/p?<redacted>`.
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, q)) + "?<redacted>";
  }
  out.append(url.substr(0, scheme_end + 3));
  rest = url.substr(scheme_end + 3);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  // The last at sign ends the user information, so a password that itself contains one is removed
  // whole.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.append("<redacted>@");
    authority = authority.substr(at + 1);
  }
  out.append(authority);
  if (auth_end == std::string_view::npos) return out;
  rest = rest.substr(auth_end);
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  // The fragment is split off first; otherwise it would belong to the last pair and vanish when
  // that pair's value is replaced.
  if (auto h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  bool first = true;
  // Runs at least once, even for an empty query, and keeps empty pairs, so the separators come out
  // as they went in.
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "key" || lower == "token" || lower == "apikey" || lower == "api_key" || lower == "access_token" ||
        lower == "authorization") {
      // The name keeps its original spelling, as only the copy used for comparing is lower-cased.
      // The marker's angle brackets are percent-encoded here. A bare `key` without an equals sign
      // also gets the marker.
      out.append(name).append("=%3Credacted%3E");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  out.append(fragment);
  return out;
}

}  // namespace quorvane::core::config
