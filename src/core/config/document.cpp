// Reading and writing of the configuration records (through their descriptions for the JSON
// engine), the built-in defaults, the number-form comparison of document texts and the error
// texts of the configuration document.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "core/config/config.hpp"
#include "core/config/config_records.hpp"

namespace quorvane::core::config {
namespace {

Profile builtin(std::string name, std::string kind, std::string url, std::string key, std::optional<ApiMode> mode,
                std::optional<OpenAiProfileCapabilities> caps, std::vector<ModelConfig> models) {
  return Profile{std::move(name), std::move(kind), std::move(url), std::move(key), std::move(models), mode,
                 std::move(caps)};
}
}  // namespace

std::string_view to_string(ApiMode v) { return json::EnumNames<ApiMode>::names[static_cast<std::size_t>(v)]; }
std::string_view to_string(ThinkingLevel v) {
  return json::EnumNames<ThinkingLevel>::names[static_cast<std::size_t>(v)];
}
std::string_view to_string(PromptCacheRetention v) {
  return json::EnumNames<PromptCacheRetention>::names[static_cast<std::size_t>(v)];
}
std::string_view to_string(ApprovalMode v) { return v == ApprovalMode::yolo ? "yolo" : "manual"; }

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

namespace {

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// The end of the number literal that starts at `pos`.
std::size_t number_end(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  while (i < s.size() && (starts_number(s[i]) || s[i] == '.' || s[i] == 'e' || s[i] == 'E' || s[i] == '+')) ++i;
  return i;
}

bool same_number(std::string_view x, std::string_view y) {
  if (x == y) return true;
  auto integral = [](std::string_view v) { return v.find_first_of(".eE") == std::string_view::npos; };
  if (integral(x) && integral(y)) return false;  // integers have one spelling
  return std::strtod(std::string(x).c_str(), nullptr) == std::strtod(std::string(y).c_str(), nullptr);
}

}  // namespace

bool same_but_for_number_forms(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  bool in_string = false, escaped = false;
  while (i < a.size() && j < b.size()) {
    char c = a[i];
    if (!in_string && starts_number(c) && starts_number(b[j])) {
      std::size_t ei = number_end(a, i), ej = number_end(b, j);
      if (!same_number(a.substr(i, ei - i), b.substr(j, ej - j))) return false;
      i = ei;
      j = ej;
      continue;
    }
    if (c != b[j]) return false;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
    ++i;
    ++j;
  }
  return i == a.size() && j == b.size();
}

std::expected<Config, ConfigParseError> Config::from_json(std::string_view text) { return json::read<Config>(text); }

std::string Config::to_json_pretty() const {
  std::string out;
  json::write_pretty(out, *this);
  return out;
}

std::expected<ConfigOverlay, ConfigParseError> ConfigOverlay::from_json(std::string_view text) {
  return json::read<ConfigOverlay>(text);
}

std::string ConfigOverlay::to_json_pretty() const {
  std::string out;
  json::write_pretty(out, *this);
  return out;
}

}  // namespace quorvane::core::config
