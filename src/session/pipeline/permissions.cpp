// The thirteen permission policies, the rule matching they share, and the check itself.
#include "session/pipeline/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "support/paths.hpp"

namespace quorvane::session::pipeline {

namespace fs = std::filesystem;

namespace {

using Kind = PermissionDecision::Kind;

constexpr std::array<std::string_view, 6> kPathKeys = {"dir", "path", "file", "target", "filePath", "directory"};
constexpr std::array<std::string_view, 2> kPathListKeys = {"paths", "files"};

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void collect_paths(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& element : value) collect_paths(element, out);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(kPathKeys.begin(), kPathKeys.end(), key) != kPathKeys.end()) {
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
    } else if (std::find(kPathListKeys.begin(), kPathListKeys.end(), key) != kPathListKeys.end()) {
      if (!it->is_array()) continue;
      for (const auto& element : *it) {
        if (element.is_string() && !element.get_ref<const std::string&>().empty()) out.push_back(element.get<std::string>());
      }
    } else {
      collect_paths(*it, out);
    }
  }
}

/// Sorts path texts component by component and drops texts that name the same path.
void sort_paths(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) { return fs::path(a) == fs::path(b); }),
              paths.end());
}

/// The path's components, without empty ones (a trailing separator).
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

/// The rest of `path` after `root` when `root`'s components are a prefix of it.
std::optional<std::string> strip_root(const fs::path& path, const fs::path& root) {
  const auto p = components(path);
  const auto r = components(root);
  if (r.empty() || r.size() > p.size()) return std::nullopt;
  if (!std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= p[i];
  return rest.string();
}

std::string with_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

/// The arguments as compact JSON text (object members in key order, no spaces).
std::string compact_arguments(const nlohmann::json& arguments) {
  std::string out;
  core::json::write_value_compact(out, arguments);
  return out;
}

/// A path as the tools open it: taken as is when absolute, else joined onto the working
/// directory.
fs::path joined_path(std::string_view path, const fs::path& working_dir) {
  fs::path p(path);
  if (std::string_view(path).starts_with('/')) return p;
  return working_dir / p;
}

/// The text of the call's shell command: "command" when present (empty unless a string),
/// else "cmd"; empty when neither or the arguments are no object.
std::string shell_command_text(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return {};
  for (const char* key : {"command", "cmd"}) {
    auto it = arguments.find(key);
    if (it != arguments.end()) return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

bool is_shell_tool(std::string_view tool) { return tool == "shell" || tool == "terminal"; }

/// Whether `text` holds a shell control operator: ";", "&&", "||", "|", "&" (outside a
/// redirection such as "2>&1"), a backquote, "$(" or a line break.
bool has_control_operator(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ';' || c == '|' || c == '`' || c == '\n' || c == '\r') return true;
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') return true;
    if (c == '&') {
      const bool redirection = (i > 0 && (text[i - 1] == '>' || text[i - 1] == '<')) ||
                               (i + 1 < text.size() && text[i + 1] == '>');
      if (!redirection) return true;
    }
  }
  return false;
}

/// Whether a shell command goes on past an allow rule's pattern with a control operator:
/// after the pattern's first occurrence in the command, or anywhere in it when the pattern
/// matched other parts of the arguments.
bool continues_past_pattern(std::string_view command, std::string_view pattern) {
  const auto at = command.find(pattern);
  if (at == std::string_view::npos) return has_control_operator(command);
  return has_control_operator(command.substr(at + pattern.size()));
}

enum class RuleList { Deny, Ask, Allow };

bool rule_matches(const CompiledPermissionRule& rule, RuleList list, const PermissionRequest& request) {
  if (rule.tool != "*" && rule.tool != request.tool_name) return false;
  if (rule.pattern) {
    if (compact_arguments(request.arguments).find(*rule.pattern) == std::string::npos) return false;
    if (list == RuleList::Allow && is_shell_tool(request.tool_name) &&
        continues_past_pattern(shell_command_text(request.arguments), *rule.pattern)) {
      return false;
    }
  }
  if (rule.invalid_path) return list != RuleList::Allow;
  if (rule.path) {
    for (const auto& path : request.paths) {
      if (rule.path->matches(normalize_permission_path(path, request.working_dir)) || rule.path->matches(path)) {
        return true;
      }
    }
    return false;
  }
  return true;
}

class UserRules final : public PermissionPolicy {
 public:
  UserRules(RuleList list, std::vector<CompiledPermissionRule> rules) : list_(list), rules_(std::move(rules)) {}
  std::uint32_t priority() const override {
    switch (list_) {
      case RuleList::Deny: return 10;
      case RuleList::Allow: return 60;
      case RuleList::Ask: return 65;
    }
    return 65;
  }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    if (list_ == RuleList::Ask && request.yolo) return PermissionDecision::abstain();
    for (const auto& rule : rules_) {
      if (!rule_matches(rule, list_, request)) continue;
      switch (list_) {
        case RuleList::Deny:
          return PermissionDecision::deny(fmt::format("Denied by user rule for tool `{}`", request.tool_name));
        case RuleList::Allow: return PermissionDecision::allow();
        case RuleList::Ask:
          return PermissionDecision::ask(fmt::format("User rule requires approval for tool `{}`", request.tool_name),
                                         "configured:" + rule.tool);
      }
    }
    return PermissionDecision::abstain();
  }

 private:
  RuleList list_;
  std::vector<CompiledPermissionRule> rules_;
};

class ChildToolPolicyCheck final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 20; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    if (!request.child_session || !request.tool_policy) return PermissionDecision::abstain();
    if (const auto* allow = std::get_if<core::ToolPolicyAllow>(&*request.tool_policy)) {
      if (std::find(allow->tools.begin(), allow->tools.end(), request.tool_name) == allow->tools.end()) {
        return PermissionDecision::deny(
            fmt::format("Tool '{}' is not in the child session allow list", request.tool_name));
      }
      return PermissionDecision::abstain();
    }
    const auto& deny = std::get<core::ToolPolicyDeny>(*request.tool_policy);
    if (std::find(deny.tools.begin(), deny.tools.end(), request.tool_name) != deny.tools.end()) {
      return PermissionDecision::deny(fmt::format("Tool '{}' is denied for this child session", request.tool_name));
    }
    return PermissionDecision::abstain();
  }
};

class YoloAllow final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 50; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    return request.yolo ? PermissionDecision::allow() : PermissionDecision::abstain();
  }
};

class ApprovalMemoryCheck final : public PermissionPolicy {
 public:
  explicit ApprovalMemoryCheck(std::shared_ptr<ApprovalMemory> memory) : memory_(std::move(memory)) {}
  std::uint32_t priority() const override { return 55; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    if (!memory_) return PermissionDecision::abstain();
    auto found = memory_->lookup_first(memory_keys(request.tool_name));
    if (!found) return PermissionDecision::abstain();
    if (found->first) return PermissionDecision::allow();
    return PermissionDecision::deny(fmt::format("Denied by session approval memory ({})", found->second));
  }

 private:
  std::shared_ptr<ApprovalMemory> memory_;
};

class SensitiveFileAsk final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 90; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    if (request.yolo) return PermissionDecision::abstain();
    const auto& globs = sensitive_file_globs();
    for (const auto& path : request.paths) {
      // A relative path names a file below the working directory: judge it by where it
      // lands there ("./.env" and ".env" are one file), and a ".env" file at any depth.
      const fs::path resolved = support::normalize_path(joined_path(path, request.working_dir));
      const std::string normalized =
          with_slashes(strip_root(resolved, support::normalize_path(request.working_dir)).value_or(path));
      const std::string written = with_slashes(path);
      const std::string name = fs::path(written).filename().string();
      if (globs.matches(normalized) || globs.matches(written) || (!name.empty() && globs.matches(name))) {
        return PermissionDecision::ask(fmt::format("Access sensitive path `{}`?", path), "sensitive:" + normalized);
      }
    }
    return PermissionDecision::abstain();
  }
};

class GitMetadataAsk final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 100; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    if (request.yolo) return PermissionDecision::abstain();
    for (const auto& path : request.paths) {
      const std::string normalized = normalize_permission_path(path, request.working_dir);
      if (normalized.find(".git/") != std::string::npos || normalized.starts_with(".git")) {
        return PermissionDecision::ask(fmt::format("Access git metadata at `{}`?", path), "git-path");
      }
    }
    return PermissionDecision::abstain();
  }
};

class ShellCommandAsk final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 110; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    if (request.yolo || !is_shell_tool(request.tool_name)) return PermissionDecision::abstain();
    return PermissionDecision::ask("Run shell command?\n" + shell_command_text(request.arguments),
                                   "shell:" + request.tool_name);
  }
};

bool is_write_tool(std::string_view tool) { return is_one_of(tool, {"edit", "write", "patch"}); }

bool all_paths_inside(const PermissionRequest& request) {
  for (const auto& path : request.paths) {
    if (!support::path_is_within(joined_path(path, request.working_dir), request.working_dir)) return false;
  }
  return true;
}

class OutsideWorkdirAsk final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 120; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    if (request.yolo) return PermissionDecision::abstain();
    const bool exclusive = std::any_of(request.accesses.begin(), request.accesses.end(),
                                       [](const tools::ResourceAccess& a) { return a.exclusive; });
    // A write that lands outside the working directory is put to the user as well.
    const bool writes_outside = is_write_tool(request.tool_name) && !all_paths_inside(request);
    if (exclusive || writes_outside) {
      return PermissionDecision::ask(
          fmt::format("Tool `{}` may access paths outside the working directory", request.tool_name), "cwd-outside");
    }
    return PermissionDecision::abstain();
  }
};

class ReadOnlyToolAllow final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 130; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    return is_one_of(request.tool_name, {"read", "grep", "glob"}) ? PermissionDecision::allow()
                                                                  : PermissionDecision::abstain();
  }
};

class WorkdirWriteAllow final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 140; }
  PermissionDecision evaluate(const PermissionRequest& request) const override {
    if (!is_write_tool(request.tool_name) || request.paths.empty()) return PermissionDecision::abstain();
    return all_paths_inside(request) ? PermissionDecision::allow() : PermissionDecision::abstain();
  }
};

class DefaultAllow final : public PermissionPolicy {
 public:
  std::uint32_t priority() const override { return 999; }
  PermissionDecision evaluate(const PermissionRequest&) const override { return PermissionDecision::allow(); }
};

/// Policies below this priority only refuse; they also judge calls a hook sends to the user.
constexpr std::uint32_t kRefusingPoliciesEnd = 50;

}  // namespace

std::vector<std::string> argument_paths(const nlohmann::json& arguments) {
  std::vector<std::string> paths;
  collect_paths(arguments, paths);
  sort_paths(paths);
  return paths;
}

std::vector<std::string> request_paths(std::string_view tool_name, const nlohmann::json& arguments,
                                       const std::vector<tools::ResourceAccess>& accesses) {
  std::vector<std::string> paths;
  collect_paths(arguments, paths);
  if (tool_name == "patch") {
    // A patch names its files in its headers, not in argument keys.
    for (const auto& access : accesses) {
      if (!access.exclusive && !access.key.empty()) paths.push_back(access.key);
    }
  }
  sort_paths(paths);
  return paths;
}

std::string normalize_permission_path(std::string_view path, const fs::path& working_dir) {
  const std::string text(path);
  if (!text.starts_with('/')) return with_slashes(text);
  return with_slashes(strip_root(fs::path(text), working_dir).value_or(text));
}

PermissionRequest make_permission_request(std::string tool_name, fs::path working_dir,
                                          std::vector<tools::ResourceAccess> accesses,
                                          std::optional<core::ChildToolPolicy> tool_policy, nlohmann::json arguments,
                                          bool yolo, bool child_session) {
  PermissionRequest request{std::move(tool_name), std::move(working_dir), std::move(accesses), std::move(tool_policy),
                            std::move(arguments), yolo, child_session, {}};
  request.paths = request_paths(request.tool_name, request.arguments, request.accesses);
  return request;
}

std::vector<CompiledPermissionRule> compile_rules(const std::vector<core::config::PermissionRule>& rules) {
  std::vector<CompiledPermissionRule> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    CompiledPermissionRule compiled{rule.tool, rule.pattern, std::nullopt, false};
    if (rule.path) {
      auto glob = PermissionGlob::compile(*rule.path);
      if (glob) {
        compiled.path = std::move(*glob);
      } else {
        compiled.invalid_path = true;
      }
    }
    out.push_back(std::move(compiled));
  }
  return out;
}

const PermissionGlobSet& sensitive_file_globs() {
  static const PermissionGlobSet set = [] {
    std::vector<PermissionGlob> globs;
    for (std::string_view pattern : {".env", ".env.*", "**/.ssh/**", "**/credentials*", "**/secret*", "**/*.pem",
                                     "**/*.key", "**/id_rsa*", "**/id_ed25519*"}) {
      globs.push_back(*PermissionGlob::compile(pattern));
    }
    return PermissionGlobSet(std::move(globs));
  }();
  return set;
}

std::shared_ptr<const PermissionPolicies> build_permission_policies(const core::config::PermissionsSection& rules,
                                                                    std::shared_ptr<ApprovalMemory> memory) {
  PermissionPolicies policies{
      std::make_shared<UserRules>(RuleList::Deny, compile_rules(rules.deny)),
      std::make_shared<ChildToolPolicyCheck>(),
      std::make_shared<YoloAllow>(),
      std::make_shared<ApprovalMemoryCheck>(std::move(memory)),
      std::make_shared<UserRules>(RuleList::Allow, compile_rules(rules.allow)),
      std::make_shared<UserRules>(RuleList::Ask, compile_rules(rules.ask)),
      std::make_shared<SensitiveFileAsk>(),
      std::make_shared<GitMetadataAsk>(),
      std::make_shared<ShellCommandAsk>(),
      std::make_shared<OutsideWorkdirAsk>(),
      std::make_shared<ReadOnlyToolAllow>(),
      std::make_shared<WorkdirWriteAllow>(),
      std::make_shared<DefaultAllow>(),
  };
  std::stable_sort(policies.begin(), policies.end(),
                   [](const auto& a, const auto& b) { return a->priority() < b->priority(); });
  return std::make_shared<const PermissionPolicies>(std::move(policies));
}

PermissionDecision check_permission(const PermissionPolicies& policies, const PermissionRequest& request) {
  for (const auto& policy : policies) {
    auto decision = policy->evaluate(request);
    if (decision.kind != Kind::Abstain) return decision;
  }
  return PermissionDecision::deny("no permission policy matched");
}

PermissionDecision check_deny_rules(const PermissionPolicies& policies, const PermissionRequest& request) {
  for (const auto& policy : policies) {
    if (policy->priority() >= kRefusingPoliciesEnd) break;
    auto decision = policy->evaluate(request);
    if (decision.kind == Kind::Deny) return decision;
  }
  return PermissionDecision::abstain();
}

std::vector<std::string> memory_keys(std::string_view tool_name) {
  const std::string name(tool_name);
  return {"shell:" + name, "configured:" + name, "tool:" + name};
}

}  // namespace quorvane::session::pipeline
