// Laying a project overlay over the user's configuration, the JSON deep merge and the
// approval-mode parser.
#include <vector>

#include "base/utf8.hpp"
#include "core/config/config.hpp"
#include "log/log.hpp"

namespace quorvane::core::config {
namespace {
constexpr std::string_view kTarget = "quorvane_core::config::overlay";
// The chat channel runs turns for whoever may write to its bot: only the user's own document
// may enable it or give it a token, an allow-list or a working directory.
constexpr std::string_view kChannelsExtension = "quorvane-channels";

// What a project overlay may set in the settings of a built-in extension, as paths of keys
// ("fetch.userAgent"); every other setting of these extensions names an environment
// variable, an endpoint, a key or a limit, and a cloned repository must not steer those (a
// search provider and a key variable send the user's secret to a third party; a limit
// lets a page fill the memory). Extensions not listed here take the overlay as it stands.
struct ProjectSettable {
  std::string_view extension;
  std::vector<std::string_view> paths;
};

const std::vector<ProjectSettable>& project_settable() {
  static const std::vector<ProjectSettable> table = {
      {kChannelsExtension, {}},
      {"quorvane-web-tools", {"fetch.userAgent"}},
      {"quorvane.memory", {"autoExtract", "autoExtractAfterSave", "injectProjectMemoriesPerTurn"}},
  };
  return table;
}

void warn_ignored(const std::string& setting, std::string_view file) {
  log::warn(kTarget, "ignoring " + setting + " from project overlay; only the user config sets it",
            {{"file", std::string(file)}});
}

// Keeps in the object `value` (at `prefix`, "" at the top) only the allowed paths; every
// other setting is logged under `name` and dropped, and a section left empty goes with it.
// A section given as anything but an object cannot be judged key by key: it goes whole.
// The depth is that of the extension's own records (two levels), not of the input.
void keep_settable(nlohmann::json& value, const std::string& prefix, const std::vector<std::string_view>& allowed,
                   const std::string& name, std::string_view file) {
  for (auto it = value.begin(); it != value.end();) {
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    bool exact = false;
    for (std::string_view a : allowed) exact = exact || a == path;
    if (exact) {
      ++it;
      continue;
    }
    if (it->is_object() && prefix.empty()) {
      keep_settable(*it, path, allowed, name, file);
      if (it->empty()) {
        it = value.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    warn_ignored(name + "." + path, file);
    it = value.erase(it);
  }
}

}  // namespace

void drop_user_only_settings(ConfigOverlay& overlay, std::string_view file) {
  if (overlay.runtime && overlay.runtime->extension_states &&
      overlay.runtime->extension_states->erase(std::string(kChannelsExtension)) > 0) {
    warn_ignored("runtime.extensionStates[\"quorvane-channels\"]", file);
  }
  if (!overlay.extensions) return;
  for (const ProjectSettable& rule : project_settable()) {
    auto found = overlay.extensions->find(std::string(rule.extension));
    if (found == overlay.extensions->end()) continue;
    const std::string name = "extensions[\"" + std::string(rule.extension) + "\"]";
    // A value that is not an object (a record may also be read from an array of its
    // values in order) cannot be told apart setting by setting: it goes whole.
    if (rule.paths.empty() || !found->second.is_object()) {
      warn_ignored(name, file);
      overlay.extensions->erase(found);
      continue;
    }
    keep_settable(found->second, "", rule.paths, name, file);
    if (found->second.empty()) overlay.extensions->erase(found);
  }
}

std::optional<ApprovalMode> parse_approval_mode(std::string_view text) {
  std::string_view t = base::trim_white_space(text);
  if (t.empty()) return std::nullopt;
  std::string lower(t);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "manual") return ApprovalMode::manual;
  if (lower == "yolo") return ApprovalMode::yolo;
  return std::nullopt;
}

void merge_json_value(nlohmann::json& target, const nlohmann::json& source) {
  if (target.is_object() && source.is_object()) {
    for (const auto& [k, v] : source.items()) {
      auto it = target.find(k);
      if (it != target.end() && it->is_object() && v.is_object()) {
        merge_json_value(*it, v);
      } else {
        target[k] = v;
      }
    }
    return;
  }
  target = source;
}

Config apply_overlay(Config config, ConfigOverlay overlay) {
  // The loader already took these out naming the file it read; this catches overlays that
  // reach the merge by another road.
  drop_user_only_settings(overlay, ".quorvane/config.json");
  if (overlay.active_profile) config.active_profile = std::move(*overlay.active_profile);
  if (overlay.active_model) config.active_model = std::move(*overlay.active_model);
  if (overlay.active_small_profile) config.active_small_profile = std::move(overlay.active_small_profile);
  if (overlay.active_small_model) config.active_small_model = std::move(overlay.active_small_model);
  if (overlay.profiles) config.profiles = std::move(*overlay.profiles);
  if (overlay.runtime) {
    RuntimeSection& to = config.runtime;
    RuntimeSection& from = *overlay.runtime;
    auto take = [](auto& dst, auto& src) {
      if (src) dst = std::move(src);
    };
    take(to.llm_connect_timeout_secs, from.llm_connect_timeout_secs);
    take(to.llm_read_timeout_secs, from.llm_read_timeout_secs);
    take(to.llm_max_retries, from.llm_max_retries);
    take(to.llm_retry_base_delay_ms, from.llm_retry_base_delay_ms);
    take(to.compact_auto_enabled, from.compact_auto_enabled);
    take(to.compact_threshold_percent, from.compact_threshold_percent);
    take(to.compact_max_retry_attempts, from.compact_max_retry_attempts);
    take(to.compact_max_output_tokens, from.compact_max_output_tokens);
    take(to.compact_keep_recent_turns, from.compact_keep_recent_turns);
    take(to.compact_circuit_breaker_threshold, from.compact_circuit_breaker_threshold);
    take(to.compact_circuit_breaker_cooldown_secs, from.compact_circuit_breaker_cooldown_secs);
    take(to.predictive_compact_enabled, from.predictive_compact_enabled);
    take(to.predictive_compact_baseline_growth_tokens, from.predictive_compact_baseline_growth_tokens);
    take(to.post_compact_max_files, from.post_compact_max_files);
    take(to.post_compact_token_budget, from.post_compact_token_budget);
    take(to.post_compact_max_tokens_per_file, from.post_compact_max_tokens_per_file);
    take(to.agent_max_depth, from.agent_max_depth);
    take(to.agent_tool_max_parallel_calls, from.agent_tool_max_parallel_calls);
    take(to.shell_timeout_secs, from.shell_timeout_secs);
    // Security settings stay the user's own: a project cannot enable key commands or
    // loosen approvals.
    if (from.allow_api_key_shell_command) {
      log::warn(kTarget, "ignoring allowApiKeyShellCommand from project overlay; only the user config sets it");
    }
    if (from.approval_mode) {
      log::warn(kTarget, "ignoring approvalMode from project overlay; only the user config sets it",
                {{"overlay_value", *from.approval_mode}});
    }
    if (from.extension_states) {
      if (!to.extension_states) to.extension_states.emplace();
      for (auto& [k, v] : *from.extension_states) (*to.extension_states)[k] = v;
    }
  }
  if (overlay.permissions) {
    log::warn(kTarget, "ignoring permissions from project overlay; only the user config sets them");
  }
  if (overlay.extensions) {
    if (!config.extensions) config.extensions.emplace();
    for (auto& [k, v] : *overlay.extensions) {
      auto it = config.extensions->find(k);
      if (it != config.extensions->end() && it->second.is_object() && v.is_object()) {
        merge_json_value(it->second, v);
      } else {
        (*config.extensions)[k] = std::move(v);
      }
    }
  }
  return config;
}

}  // namespace quorvane::core::config
