// Collecting the environment variables a configuration document refers to.
#include "core/config/env_refs.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/config/resolve.hpp"

namespace quorvane::core::config {
namespace {

// Free settings values nest no deeper than this in practice; deeper levels are not searched.
constexpr std::size_t kMaxDepth = 64;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

void add(std::vector<std::string>& out, std::string_view name) {
  name = trim(name);
  if (name.starts_with("env:")) name = trim(name.substr(4));
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) return;
  out.emplace_back(name);
}

void add_key_setting(std::vector<std::string>& out, const std::optional<std::string>& setting) {
  if (!setting) return;
  auto source = classify_api_key(*setting);
  if (!source) return;
  if (source->kind == ApiKeySource::Kind::env_reference || source->kind == ApiKeySource::Kind::env_like_name)
    add(out, source->text);
}

// Walks a free settings value with an explicit stack.
void add_from_settings(std::vector<std::string>& out, const nlohmann::json& root) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      if (trim(text).starts_with("env:")) add(out, text);
      continue;
    }
    if (depth >= kMaxDepth) continue;
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        const std::string& key = it.key();
        if (key.size() > 3 && key.ends_with("Env") && it.value().is_string()) add(out, it.value().get_ref<const std::string&>());
        stack.emplace_back(&it.value(), depth + 1);
      }
    } else if (value->is_array()) {
      for (const auto& item : *value) stack.emplace_back(&item, depth + 1);
    }
  }
}

}  // namespace

std::vector<std::string> referenced_env_vars(const Config& config) {
  std::vector<std::string> out;
  for (const auto& profile : config.profiles) {
    add_key_setting(out, profile.api_key);
    for (auto name : default_api_key_env_vars(profile)) add(out, name);
  }
  if (config.extensions)
    for (const auto& [id, settings] : *config.extensions) add_from_settings(out, settings);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvane::core::config
