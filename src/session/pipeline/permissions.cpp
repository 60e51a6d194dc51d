// The thirteen permission policies, the rule matching they share, and the check itself.
#include "session/pipeline/permissions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "session/pipeline/command_judge.hpp"
#include "support/paths.hpp"
#include "tools/files/frame.hpp"

namespace quorvane::session::pipeline {

namespace fs = std::filesystem;

namespace {

using Kind = PermissionDecision::Kind;

// The session runs without approvals: the ask rules and the user's questions stand aside.
bool skips_approvals(const PermissionRequest& request) {
  return request.approval_mode == core::config::ApprovalMode::yolo;
}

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

/// The directory text a `shell` or `terminal` call runs its command in: "cwd", or its place
/// in the array form of the arguments; empty when the command runs in the working directory.
std::string process_cwd_text(std::string_view tool, const nlohmann::json& arguments) {
  const nlohmann::json* value = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("cwd");
    if (it != arguments.end()) value = &*it;
  } else if (arguments.is_array()) {
    const std::size_t at = tool == "shell" ? 2 : 4;
    if (arguments.size() > at) value = &arguments[at];
  }
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

/// Whether a `shell` call feeds its command text on standard input ("stdin").
bool has_stdin_text(const nlohmann::json& arguments) {
  const nlohmann::json* value = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("stdin");
    if (it != arguments.end()) value = &*it;
  } else if (arguments.is_array() && arguments.size() > 4) {
    value = &arguments[4];
  }
  return value != nullptr && value->is_string();
}

/// The words a `terminal` call starts: its program and arguments, exactly as given (no shell
/// reads them); none when there is no program or an argument is no text.
std::optional<std::vector<CommandWord>> terminal_words(const nlohmann::json& arguments) {
  const nlohmann::json* program = nullptr;
  const nlohmann::json* args = nullptr;
  if (arguments.is_object()) {
    if (auto it = arguments.find("command"); it != arguments.end()) program = &*it;
    if (auto it = arguments.find("args"); it != arguments.end()) args = &*it;
  } else if (arguments.is_array()) {
    if (arguments.size() > 2) program = &arguments[2];
    if (arguments.size() > 3) args = &arguments[3];
  }
  if (program == nullptr || !program->is_string() || program->get_ref<const std::string&>().empty()) return std::nullopt;
  std::vector<CommandWord> words{{program->get<std::string>(), {}}};
  if (args != nullptr && !args->is_null()) {
    if (!args->is_array()) return std::nullopt;
    for (const auto& arg : *args) {
      if (!arg.is_string()) return std::nullopt;
      words.push_back({arg.get<std::string>(), {}});
    }
  }
  return words;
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

/// Whether an allow rule's shell pattern covers the call's command: the command is one
/// simple command whose leading words are the pattern's, the pattern names the program that
/// finally runs (not only a wrapper around it), no option makes that program run others or
/// write files, and every file its arguments name may be covered by an allow rule.
bool shell_rule_covers(const PermissionRequest& request, std::string_view pattern) {
  if (!request.command) return false;
  const JudgedCommand& command = *request.command;
  auto rule_words = split_command_words(pattern);
  if (!rule_words || rule_words->empty() || rule_words->size() > command.words.size()) return false;
  for (std::size_t i = 0; i < rule_words->size(); ++i) {
    if ((*rule_words)[i].text != command.words[i]) return false;
  }
  if (!command.program || *command.program >= rule_words->size()) return false;
  if (command.runs_or_writes || !command.paths_known || command.reads_listed_files || command.reads_sensitive) {
    return false;
  }
  return std::all_of(command.paths.begin(), command.paths.end(), allow_may_cover);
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
      if (!shell_rule_covers(request, *rule.pattern)) return false;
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
    if (list_ == RuleList::Ask && skips_approvals(request)) return PermissionDecision::abstain();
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
    return skips_approvals(request) ? PermissionDecision::allow() : PermissionDecision::abstain();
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
    // A shell command's question is its own (below): an answer about a path must never let
    // a command run unseen.
    if (skips_approvals(request) || is_shell_tool(request.tool_name)) return PermissionDecision::abstain();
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
    if (skips_approvals(request) || is_shell_tool(request.tool_name)) return PermissionDecision::abstain();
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
    if (skips_approvals(request) || !is_shell_tool(request.tool_name)) return PermissionDecision::abstain();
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
    if (skips_approvals(request)) return PermissionDecision::abstain();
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
  if (is_shell_tool(tool_name)) {
    auto cwd = process_cwd_text(tool_name, arguments);
    if (!cwd.empty()) paths.push_back(std::move(cwd));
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
/// given, `resolved_root` with its links resolved; `homes` as `sensitive_homes` gives them.
PermissionPath judge_against(std::string_view path, const std::string& lexical_root, const std::string& resolved_root,
                             const std::vector<std::string>& homes) {
  PermissionPath judged;
  judged.written = std::string(path);
  judged.lexical = tools::files::join_tool_path(lexical_root, path);
  judged.resolved = support::resolve_links(judged.lexical);
  auto inside = relative_to(judged.resolved, resolved_root);
  judged.inside = inside.has_value();
  judged.key = inside ? std::move(*inside) : with_slashes(judged.resolved);
  auto lexical_inside = relative_to(judged.lexical, lexical_root);
  if (!lexical_inside) lexical_inside = relative_to(judged.lexical, resolved_root);
  judged.lexical_key = lexical_inside ? std::move(*lexical_inside) : with_slashes(judged.lexical);
  judged.sensitive_store =
      is_sensitive_location(judged.resolved, homes) || is_sensitive_location(judged.lexical, homes);
  return judged;
}

/// The sensitive files by identity, found the first time a request needs them.
class SensitiveIdsOnce {
 public:
  SensitiveIdsOnce(const std::string& resolved_root, const std::vector<std::string>& homes)
      : resolved_root_(resolved_root), homes_(homes) {}
  /// Whether the file `id` is one of the sensitive files, or may be.
  bool names(FileId id) {
    if (!found_) found_ = find_sensitive_file_ids(resolved_root_, homes_);
    return !found_->complete || found_->ids.contains(id);
  }

 private:
  const std::string& resolved_root_;
  const std::vector<std::string>& homes_;
  std::optional<SensitiveFileIds> found_;
};

/// What a file's hard links tell of `path`: one that is a sensitive file under another name
/// is sensitive, and one with a name outside the working directory does not lie inside it.
void judge_hard_links(PermissionPath& path, const std::string& resolved_root, SensitiveIdsOnce& sensitive_ids) {
  struct stat st{};
  if (::stat(path.resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return;
  const FileId id{st.st_dev, st.st_ino};
  if (sensitive_ids.names(id)) path.sensitive_store = true;
  if (path.inside) {
    const auto names = count_names_below(resolved_root, id);
    if (!names || *names < st.st_nlink) path.inside = false;
  }
}

/// The working directory absolute but with its links kept, for the lexical forms.
std::string lexical_working_dir(std::string_view working_dir) {
  if (working_dir.starts_with('/')) return tools::files::join_tool_path("/", working_dir);
  std::error_code ec;
  const auto here = fs::current_path(ec);
  return tools::files::join_tool_path(ec ? "/" : here.string(), working_dir);
}

}  // namespace

std::string absolute_working_dir(std::string_view working_dir) {
  return support::resolve_links(lexical_working_dir(working_dir));
}

PermissionPath judge_path(std::string_view path, std::string_view working_dir) {
  return judge_against(path, lexical_working_dir(working_dir), absolute_working_dir(working_dir), sensitive_homes());
}

bool is_sensitive_path(const PermissionPath& path) {
  return path.sensitive_store || names_sensitive(path.key) || names_sensitive(path.lexical_key) ||
         names_sensitive(with_slashes(path.written));
}

std::string sensitive_rule_key(const PermissionPath& path) { return "sensitive:" + path.key; }

namespace {

/// `text` with every character a glob gives a meaning to escaped by a back-slash.
std::string escape_glob(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

/// The command line of a `shell` or `terminal` call as the policies judge it; none when it
/// is not one simple command with words known before it runs.
std::optional<JudgedCommand> judge_command(const PermissionRequest& request, const std::string& lexical_root,
                                           const std::string& resolved_root, const std::vector<std::string>& homes) {
  auto words = request.tool_name == "shell" ? split_command_words(shell_command_text(request.arguments))
                                            : terminal_words(request.arguments);
  if (!words || words->empty()) return std::nullopt;
  JudgedCommand judged;
  for (const auto& word : *words) judged.words.push_back(word.text);
  judged.program = program_word(judged.words);
  if (judged.program) {
    judged.runs_or_writes = runs_or_writes(judged.words, *judged.program) ||
                            (is_shell(judged.words[*judged.program]) && has_stdin_text(request.arguments));
  }
  // Relative words name files in the directory the command runs in.
  std::string base = resolved_root;
  if (auto cwd = process_cwd_text(request.tool_name, request.arguments); !cwd.empty()) {
    base = judge_against(cwd, lexical_root, resolved_root, homes).resolved;
  }
  const char* home_variable = std::getenv("HOME");
  const std::string home = home_variable != nullptr && home_variable[0] == '/' ? home_variable : "";
  auto judge = [&](const std::string& text) {
    judged.paths.push_back(judge_against(tools::files::join_tool_path(base, text), lexical_root, resolved_root, homes));
  };
  for (const auto& word : path_texts(*words)) {
    const bool tilde = word.text == "~" || word.text.starts_with("~/");
    if (tilde && home.empty()) {
      judged.paths_known = false;
      break;
    }
    if (word.pattern.empty()) {
      judge(word.text);
      // The shell gives "~" as the home directory; some programs read it so themselves.
      if (tilde) judge(home + word.text.substr(1));
      continue;
    }
    const std::string pattern = tilde ? escape_glob(home) + word.pattern.substr(1) : word.pattern;
    auto expanded = expand_glob_word(pattern, base);
    if (!expanded) {
      judged.paths_known = false;
      break;
    }
    for (const auto& path : *expanded) judge(path);
  }
  // A recursive reader reads the files below the directories it is given, not only them.
  const auto reads = judged.program ? unnamed_reads(judged.words, *judged.program) : UnnamedReads::none;
  judged.reads_listed_files = reads == UnnamedReads::listed;
  if (reads == UnnamedReads::below_named || reads == UnnamedReads::below_named_and_here) {
    auto add_tree = [&](const PermissionPath& path) {
      struct stat st{};
      if (path.inside && ::stat(path.resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        judged.read_trees.push_back(path.resolved);
      }
    };
    for (const auto& path : judged.paths) add_tree(path);
    if (reads == UnnamedReads::below_named_and_here) add_tree(judge_against(base, lexical_root, resolved_root, homes));
  }
  return judged;
}

/// Leaves the sensitive files a search reaches out of its results, unless the user approved
/// the file's key (or the key of a sensitive directory holding it, such as a searched
/// `.ssh`) for good. Reads the session's approval memory at each question, so an answer
/// given earlier in the turn counts.
class SensitiveSearchExclusion final : public tools::SearchExclusion {
 public:
  SensitiveSearchExclusion(std::shared_ptr<ApprovalMemory> memory, std::string_view working_dir)
      : memory_(std::move(memory)),
        lexical_root_(lexical_working_dir(working_dir)),
        resolved_root_(absolute_working_dir(working_dir)),
        homes_(sensitive_homes()) {}

  bool excludes(const std::string& path) const override {
    PermissionPath judged;
    struct stat st{};
    const bool found = ::lstat(path.c_str(), &st) == 0;
    if (found && S_ISLNK(st.st_mode)) {
      judged = judge_against(path, lexical_root_, resolved_root_, homes_);
      if (::stat(judged.resolved.c_str(), &st) != 0) st = {};
    } else {
      // The walk never follows a link, and the search root is resolved: an entry that is not
      // a link itself is where its path says, so it is judged without another lookup.
      judged.written = path;
      judged.resolved = tools::files::join_tool_path("/", path);
      judged.lexical = judged.resolved;
      auto inside = relative_to(judged.resolved, resolved_root_);
      judged.inside = inside.has_value();
      judged.key = inside ? std::move(*inside) : with_slashes(judged.resolved);
      judged.lexical_key = judged.key;
      judged.sensitive_store = is_sensitive_location(judged.resolved, homes_);
      if (!found) st = {};
    }
    // A file with several names is judged by what it is.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1 && hard_link_of_sensitive(FileId{st.st_dev, st.st_ino})) {
      judged.sensitive_store = true;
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

  // The sensitive files by identity, found once per search step, from whichever thread
  // meets the first file with several links.
  bool hard_link_of_sensitive(FileId id) const {
    std::call_once(ids_once_, [this] { ids_ = find_sensitive_file_ids(resolved_root_, homes_); });
    return !ids_.complete || ids_.ids.contains(id);
  }

  std::shared_ptr<ApprovalMemory> memory_;
  std::string lexical_root_;
  std::string resolved_root_;
  std::vector<std::string> homes_;
  mutable std::once_flag ids_once_;
  mutable SensitiveFileIds ids_;
};

}  // namespace

std::shared_ptr<const tools::SearchExclusion> sensitive_search_exclusion(std::shared_ptr<ApprovalMemory> memory,
                                                                          std::string_view working_dir) {
  return std::make_shared<SensitiveSearchExclusion>(std::move(memory), working_dir);
}

PermissionRequest make_permission_request(std::string tool_name, fs::path working_dir,
                                          std::vector<tools::ResourceAccess> accesses,
                                          std::optional<core::ChildToolPolicy> tool_policy, nlohmann::json arguments,
                                          core::config::ApprovalMode approval_mode, bool child_session,
                                          std::optional<std::string> resolved_working_dir) {
  PermissionRequest request{std::move(tool_name), std::move(working_dir), std::move(accesses), std::move(tool_policy),
                            std::move(arguments), approval_mode, child_session, {}};
  const std::string wd = request.working_dir.string();
  const std::string lexical_root = lexical_working_dir(wd);
  const std::string resolved_root = resolved_working_dir ? std::move(*resolved_working_dir) : absolute_working_dir(wd);
  const std::vector<std::string> homes = sensitive_homes();
  SensitiveIdsOnce sensitive_ids(resolved_root, homes);
  // Two spellings of one file are one path. Looked up by hash: a patch may name tens of
  // thousands of files.
  std::unordered_set<std::string> seen;
  for (const auto& written : request_paths(request.tool_name, request.arguments, request.accesses)) {
    PermissionPath judged = judge_against(written, lexical_root, resolved_root, homes);
    if (!seen.insert(judged.resolved).second) continue;
    // Under yolo only the deny rules and the child policy judge, by the paths' forms alone.
    if (!skips_approvals(request)) judge_hard_links(judged, resolved_root, sensitive_ids);
    request.paths.push_back(std::move(judged));
  }
  if (is_shell_tool(request.tool_name) && !skips_approvals(request)) {
    request.command = judge_command(request, lexical_root, resolved_root, homes);
    if (request.command) {
      for (auto& path : request.command->paths) judge_hard_links(path, resolved_root, sensitive_ids);
      auto& command = *request.command;
      const auto sensitive_id = [&](FileId id) { return sensitive_ids.names(id); };
      command.reads_sensitive =
          std::any_of(command.read_trees.begin(), command.read_trees.end(), [&](const std::string& tree) {
            return holds_sensitive_file(tree, resolved_root, homes, sensitive_id);
          });
    }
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
