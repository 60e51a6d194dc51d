// The thirteen permission policies, the rule matching they share, and the check itself.
#include "session/pipeline/permissions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "tools/files/frame.hpp"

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

/// Whether `command` is one simple command: no operator anywhere (";", "&", "|", a line
/// break, a backquote, "$(", "${", "<" or ">" of any redirection or process substitution),
/// no "#", "(" or ")" outside quotes, balanced quotes, and no leading variable assignment.
/// Anything else could run more than the words an allow rule names.
bool is_simple_command(std::string_view command) {
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // Refused anywhere, quoted or escaped alike.
    if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r' || c == '`' || c == '<' || c == '>') return false;
    if (c == '$' && i + 1 < command.size() && (command[i + 1] == '(' || command[i + 1] == '{')) return false;
    if (escaped) {
      escaped = false;
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      escaped = true;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' || c == '(' || c == ')') {
      return false;
    }
  }
  if (quote || escaped) return false;
  // A first word of the form NAME=... sets a variable for the command that follows it.
  std::size_t name_end = 0;
  while (name_end < command.size() &&
         (std::isalnum(static_cast<unsigned char>(command[name_end])) || command[name_end] == '_')) {
    ++name_end;
  }
  const bool assignment = name_end > 0 && !std::isdigit(static_cast<unsigned char>(command[0])) &&
                          name_end < command.size() && command[name_end] == '=';
  return !assignment;
}

/// Whether an allow rule's shell pattern covers `command`: the whole command line is one
/// simple command whose leading words are the pattern's.
bool shell_pattern_covers(std::string_view command, std::string_view pattern) {
  constexpr std::string_view kBlanks = " \t";
  auto trim = [&](std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::string_view{};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  };
  command = trim(command);
  pattern = trim(pattern);
  if (pattern.empty() || !is_simple_command(command) || !command.starts_with(pattern)) return false;
  return command.size() == pattern.size() || kBlanks.find(command[pattern.size()]) != std::string_view::npos;
}

/// Whether `form` (a path's text) names git metadata: ".git" itself, anything below a
/// ".git" directory, and names that begin with ".git" (.gitignore, .github).
bool names_git_metadata(const std::string& form) {
  return form.starts_with(".git") || form.find(".git/") != std::string::npos || form.ends_with("/.git");
}

bool is_git_path(const PermissionPath& path) {
  return names_git_metadata(path.key) || names_git_metadata(path.lexical_key);
}

/// Whether a user allow rule may cover `path`: it lies inside the working directory, outside
/// its git metadata, and no sensitive-file rule names it.
bool allow_may_cover(const PermissionPath& path) {
  return path.inside && !is_git_path(path) && !is_sensitive_path(path);
}

enum class RuleList { Deny, Ask, Allow };

bool rule_matches(const CompiledPermissionRule& rule, RuleList list, const PermissionRequest& request) {
  if (rule.tool != "*" && rule.tool != request.tool_name) return false;
  if (list == RuleList::Allow) {
    // An allow rule covers only what lies plainly inside the project: a path outside the
    // working directory, in git metadata or under a sensitive rule is still put to the user.
    if (!std::all_of(request.paths.begin(), request.paths.end(), allow_may_cover)) return false;
  }
  if (rule.pattern) {
    if (list == RuleList::Allow && is_shell_tool(request.tool_name)) {
      if (!shell_pattern_covers(shell_command_text(request.arguments), *rule.pattern)) return false;
    } else if (compact_arguments(request.arguments).find(*rule.pattern) == std::string::npos) {
      return false;
    }
  }
  if (rule.invalid_path) return list != RuleList::Allow;
  if (!rule.path) return true;
  if (list == RuleList::Allow) {
    // Every path the call reaches must be one the rule names.
    return !request.paths.empty() && std::all_of(request.paths.begin(), request.paths.end(), [&](const auto& path) {
      return rule.path->matches(path.key);
    });
  }
  return std::any_of(request.paths.begin(), request.paths.end(), [&](const PermissionPath& path) {
    return rule.path->matches(path.key) || rule.path->matches(path.lexical_key) ||
           rule.path->matches(with_slashes(path.written));
  });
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
    for (const auto& path : request.paths) {
      if (is_sensitive_path(path)) {
        return PermissionDecision::ask(fmt::format("Access sensitive path `{}`?", path.written),
                                       sensitive_rule_key(path));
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
      if (is_git_path(path)) {
        return PermissionDecision::ask(fmt::format("Access git metadata at `{}`?", path.written), "git-path");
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
  return std::all_of(request.paths.begin(), request.paths.end(), [](const PermissionPath& p) { return p.inside; });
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
    // A tool that claims everything but can say what the call reaches asks about that.
    if (exclusive && request.access_question) {
      return PermissionDecision::ask(request.access_question->prompt, request.access_question->rule_key);
    }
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
  if (is_one_of(tool_name, {"patch", "grep", "glob"})) {
    // A patch names its files in its headers, a search its root under keys of its own.
    for (const auto& access : accesses) {
      if (!access.exclusive && !access.key.empty()) paths.push_back(access.key);
    }
  }
  sort_paths(paths);
  return paths;
}

namespace {

/// `path` (absolute, normalised) relative to `root` when it lies there ("" for the root
/// itself), with back-slashes as slashes; else none.
std::optional<std::string> relative_to(std::string_view path, std::string_view root) {
  if (root == "/") return with_slashes(std::string(path.substr(1)));
  if (!path.starts_with(root)) return std::nullopt;
  if (path.size() == root.size()) return std::string();
  if (path[root.size()] != '/') return std::nullopt;
  return with_slashes(std::string(path.substr(root.size() + 1)));
}

/// Judges `path` against a working directory already made absolute: `lexical_root` as
/// given, `resolved_root` with its links resolved.
PermissionPath judge_against(std::string_view path, const std::string& lexical_root, const std::string& resolved_root) {
  PermissionPath judged;
  judged.written = std::string(path);
  const std::string lexical = tools::files::join_tool_path(lexical_root, path);
  judged.resolved = tools::files::resolve_links(lexical);
  auto inside = relative_to(judged.resolved, resolved_root);
  judged.inside = inside.has_value();
  judged.key = inside ? std::move(*inside) : with_slashes(judged.resolved);
  auto lexical_inside = relative_to(lexical, lexical_root);
  if (!lexical_inside) lexical_inside = relative_to(lexical, resolved_root);
  judged.lexical_key = lexical_inside ? std::move(*lexical_inside) : with_slashes(lexical);
  return judged;
}

/// The working directory absolute but with its links kept, for the lexical forms.
std::string lexical_working_dir(std::string_view working_dir) {
  if (working_dir.starts_with('/')) return tools::files::join_tool_path("/", working_dir);
  std::error_code ec;
  const auto here = fs::current_path(ec);
  return tools::files::join_tool_path(ec ? "/" : here.string(), working_dir);
}

/// Whether the sensitive globs name one form of a path: the form itself, its last component
/// (a `.env` at any depth), or the form as a directory whose contents they name.
bool names_sensitive(const std::string& form) {
  if (form.empty()) return false;
  const auto& globs = sensitive_file_globs();
  if (globs.matches(form) || globs.matches(form + "/")) return true;
  const auto slash = form.rfind('/');
  return slash != std::string::npos && slash + 1 < form.size() && globs.matches(std::string_view(form).substr(slash + 1));
}

}  // namespace

std::string absolute_working_dir(std::string_view working_dir) {
  return tools::files::resolve_links(lexical_working_dir(working_dir));
}

PermissionPath judge_path(std::string_view path, std::string_view working_dir) {
  return judge_against(path, lexical_working_dir(working_dir), absolute_working_dir(working_dir));
}

bool is_sensitive_path(const PermissionPath& path) {
  return names_sensitive(path.key) || names_sensitive(path.lexical_key) || names_sensitive(with_slashes(path.written));
}

std::string sensitive_rule_key(const PermissionPath& path) { return "sensitive:" + path.key; }

namespace {

/// Leaves the sensitive files a search reaches out of its results, unless the user approved
/// the file's key (or the key of a sensitive directory holding it, such as a searched
/// `.ssh`) for good. Reads the session's approval memory at each question, so an answer
/// given earlier in the turn counts.
class SensitiveSearchExclusion final : public tools::SearchExclusion {
 public:
  SensitiveSearchExclusion(std::shared_ptr<ApprovalMemory> memory, std::string_view working_dir)
      : memory_(std::move(memory)),
        lexical_root_(lexical_working_dir(working_dir)),
        resolved_root_(absolute_working_dir(working_dir)) {}

  bool excludes(const std::string& path) const override {
    PermissionPath judged;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      judged = judge_against(path, lexical_root_, resolved_root_);
    } else {
      // The walk never follows a link, and the search root is resolved: an entry that is not
      // a link itself is where its path says, so it is judged without another lookup.
      judged.written = path;
      judged.resolved = tools::files::join_tool_path("/", path);
      auto inside = relative_to(judged.resolved, resolved_root_);
      judged.inside = inside.has_value();
      judged.key = inside ? std::move(*inside) : with_slashes(judged.resolved);
      judged.lexical_key = judged.key;
    }
    if (!is_sensitive_path(judged)) return false;
    return !approved(judged.key);
  }

 private:
  bool approved(std::string_view key) const {
    if (!memory_) return false;
    // The file's own key, then each directory above it within the key.
    while (true) {
      if (memory_->is_allowed("sensitive:" + std::string(key))) return true;
      const auto slash = key.rfind('/');
      if (slash == std::string_view::npos || slash == 0) return false;
      key = key.substr(0, slash);
    }
  }

  std::shared_ptr<ApprovalMemory> memory_;
  std::string lexical_root_;
  std::string resolved_root_;
};

}  // namespace

std::shared_ptr<const tools::SearchExclusion> sensitive_search_exclusion(std::shared_ptr<ApprovalMemory> memory,
                                                                          std::string_view working_dir) {
  return std::make_shared<SensitiveSearchExclusion>(std::move(memory), working_dir);
}

PermissionRequest make_permission_request(std::string tool_name, fs::path working_dir,
                                          std::vector<tools::ResourceAccess> accesses,
                                          std::optional<core::ChildToolPolicy> tool_policy, nlohmann::json arguments,
                                          bool yolo, bool child_session) {
  PermissionRequest request{std::move(tool_name), std::move(working_dir), std::move(accesses), std::move(tool_policy),
                            std::move(arguments), yolo, child_session, {}};
  const std::string wd = request.working_dir.string();
  const std::string lexical_root = lexical_working_dir(wd);
  const std::string resolved_root = absolute_working_dir(wd);
  for (const auto& written : request_paths(request.tool_name, request.arguments, request.accesses)) {
    PermissionPath judged = judge_against(written, lexical_root, resolved_root);
    // Two spellings of one file are one path.
    const bool seen = std::any_of(request.paths.begin(), request.paths.end(),
                                  [&](const PermissionPath& p) { return p.resolved == judged.resolved; });
    if (!seen) request.paths.push_back(std::move(judged));
  }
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
