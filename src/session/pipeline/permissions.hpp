// The permission check of a tool call: thirteen policies, consulted in priority order, the
// first with an opinion deciding. They combine the user's deny, allow and ask rules, a child
// session's tool policy, the approval mode, remembered answers and built-in rules for
// sensitive files, git metadata, shell commands, writes outside the working directory and
// tools that cannot name what they touch. The list is built once per turn from the
// configuration of that moment and shared by every call of the turn.
#pragma once

#include "session/pipeline/approval_memory.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/json/nlohmann.hpp"
#include "core/payload_session.hpp"
#include "session/pipeline/glob_set.hpp"
#include "session/pipeline/sensitive_files.hpp"
#include "tools/tool.hpp"

namespace quorvane::session::pipeline {

/// What a policy says about a call.
struct PermissionDecision {
  enum class Kind : std::uint8_t { Allow, Deny, Ask, Abstain };
  Kind kind = Kind::Abstain;
  /// `Deny`: the reason; `Ask`: the prompt.
  std::string text;
  /// `Ask`: the rule key remembered answers are filed under.
  std::string rule_key;

  static PermissionDecision allow() { return {Kind::Allow, {}, {}}; }
  static PermissionDecision deny(std::string reason) { return {Kind::Deny, std::move(reason), {}}; }
  static PermissionDecision ask(std::string prompt, std::string key) { return {Kind::Ask, std::move(prompt), std::move(key)}; }
  static PermissionDecision abstain() { return {}; }
  bool operator==(const PermissionDecision&) const = default;
};

/// One path a call names, in the forms the policies judge it by. Every form is made from the
/// path the call reaches: joined onto the working directory, normalised (".", "..", repeated
/// "/") and, for `resolved` and `key`, with its links resolved, as the file tools open it.
struct PermissionPath {
  /// As the call wrote it (named in prompts).
  std::string written;
  /// Absolute, normalised, links resolved.
  std::string resolved;
  /// `resolved` relative to the working directory when it lies there ("" for the directory
  /// itself), else `resolved`; sensitive-path rule keys are made from it.
  std::string key;
  /// The same form of the path before its links are resolved.
  std::string lexical_key;
  /// Whether `resolved` lies inside the working directory; for a regular file with several
  /// hard links, whether every one of its names does (as far as a bounded count can tell).
  bool inside = false;
  /// Absolute and normalised, links kept.
  std::string lexical;
  /// Whether judging found it sensitive whatever its name: it lies in a credential store of
  /// a home or is one of the system's secret files (`is_sensitive_location`), or it is a
  /// regular file with several hard links that is one of the sensitive files under another
  /// name, or may be (a bounded scan could not tell).
  bool sensitive_store = false;
};

/// What the policies know of the command line of a `shell` or `terminal` call that is one
/// simple command with words known before it runs.
struct JudgedCommand {
  /// Its words, as the program receives them.
  std::vector<std::string> words;
  /// The word naming the program that finally runs (`program_word`); none when not known.
  std::optional<std::size_t> program;
  /// Whether an option or a script makes that program run others or write files, or the
  /// program is a shell fed a script through the call's input.
  bool runs_or_writes = false;
  /// The files its arguments may name, judged against the command's directory.
  std::vector<PermissionPath> paths;
  /// False when a glob word could not be expanded within bounds.
  bool paths_known = true;
  /// The directories (resolved, inside the working directory) below which the program reads
  /// every file: those its words name, and the one it runs in, for a recursive reader
  /// (`unnamed_reads`).
  std::vector<std::string> read_trees;
  /// Whether it reads files whose names come from a file or its input.
  bool reads_listed_files = false;
  /// Whether a sensitive file lies below one of `read_trees`, or may.
  bool reads_sensitive = false;
};

/// What a policy sees of one call.
struct PermissionRequest {
  std::string tool_name;
  /// The session's working directory.
  std::filesystem::path working_dir;
  /// The call's resources (one exclusive access when they could not be computed).
  std::vector<tools::ResourceAccess> accesses;
  /// The session's child tool policy, when it has one.
  std::optional<core::ChildToolPolicy> tool_policy;
  /// The call's arguments.
  nlohmann::json arguments;
  /// The session's approval mode.
  core::config::ApprovalMode approval_mode = core::config::ApprovalMode::manual;
  bool child_session = false;
  /// The paths the call names, in path order without repeats (see `request_paths`).
  std::vector<PermissionPath> paths;
  /// What the call reaches, as its tool words the question (tools that claim everything).
  std::optional<tools::AccessQuestion> access_question;
  /// For `shell` and `terminal`: the command line, when it can be judged.
  std::optional<JudgedCommand> command;
};

/// Builds a request and fills its `paths`. `resolved_working_dir`, when given, is what
/// `absolute_working_dir` gives for `working_dir` (resolved once by a caller that needs it too).
PermissionRequest make_permission_request(std::string tool_name, std::filesystem::path working_dir,
                                          std::vector<tools::ResourceAccess> accesses,
                                          std::optional<core::ChildToolPolicy> tool_policy, nlohmann::json arguments,
                                          core::config::ApprovalMode approval_mode, bool child_session,
                                          std::optional<std::string> resolved_working_dir = std::nullopt);

/// The path texts the arguments name ("dir", "path", "file", "target", "filePath",
/// "directory", and the elements of "paths" and "files", at any depth), sorted component by
/// component, repeats removed.
std::vector<std::string> argument_paths(const nlohmann::json& arguments);

/// The paths a request is judged by: the argument paths, for `patch`, `grep` and `glob` the
/// paths their resource accesses name (a patch's headers, a search's path or root), and for
/// `shell` and `terminal` the directory the command runs in (`cwd`), sorted and without
/// repeats.
std::vector<std::string> request_paths(std::string_view tool_name, const nlohmann::json& arguments,
                                       const std::vector<tools::ResourceAccess>& accesses);

/// The working directory as the policies and the tools' resource keys see it: absolute (a
/// relative one, as older sessions stored it, is taken against the process's directory),
/// normalised, links resolved.
std::string absolute_working_dir(std::string_view working_dir);

/// `path` (any spelling) in the forms the policies judge, against `working_dir` as
/// `absolute_working_dir` gives it.
PermissionPath judge_path(std::string_view path, std::string_view working_dir);

/// Whether the sensitive-file rules name `path` (in any of its forms, or as a directory
/// whose contents they name, such as `.ssh`), a credential store of `sensitive_homes()` or
/// the system holds it, or it is a hard link of one of them.
bool is_sensitive_path(const PermissionPath& path);

/// The rule key a question about the sensitive `path` is filed under: "sensitive:{}".
std::string sensitive_rule_key(const PermissionPath& path);

/// What a search of the session leaves out: the entries the sensitive-file rules name, unless
/// `memory` holds their key (or a sensitive directory's above them) as allowed for good.
std::shared_ptr<const tools::SearchExclusion> sensitive_search_exclusion(std::shared_ptr<ApprovalMemory> memory,
                                                                          std::string_view working_dir);

/// One policy.
class PermissionPolicy {
 public:
  virtual ~PermissionPolicy() = default;
  /// Lower values are consulted first.
  virtual std::uint32_t priority() const = 0;
  /// The policy's opinion of `request`.
  virtual PermissionDecision evaluate(const PermissionRequest& request) const = 0;
};

/// The policies of one turn, sorted by priority (stable).
using PermissionPolicies = std::vector<std::shared_ptr<const PermissionPolicy>>;

/// A configured rule, compiled at turn submission.
struct CompiledPermissionRule {
  std::string tool;
  std::optional<std::string> pattern;
  /// The rule's path condition; none when the rule has no `path`.
  std::optional<PermissionGlob> path;
  /// True when `path` was given but does not compile.
  bool invalid_path = false;
};

/// Compiles one rule list.
std::vector<CompiledPermissionRule> compile_rules(const std::vector<core::config::PermissionRule>& rules);

/// The thirteen policies for a turn, sorted by priority.
std::shared_ptr<const PermissionPolicies> build_permission_policies(const core::config::PermissionsSection& rules,
                                                                    std::shared_ptr<ApprovalMemory> memory);

/// The first decision of `policies` that is not `Abstain`; `Deny` "no permission policy
/// matched" when every policy abstains or there is none.
PermissionDecision check_permission(const PermissionPolicies& policies, const PermissionRequest& request);

/// The verdict of the refusing policies alone (the user's deny rules and the child tool
/// policy): `Deny` or `Abstain`. Applied also to calls a hook sends to the user.
PermissionDecision check_deny_rules(const PermissionPolicies& policies, const PermissionRequest& request);

/// The memory keys of a tool: "shell:{}", "configured:{}", "tool:{}".
std::vector<std::string> memory_keys(std::string_view tool_name);

}  // namespace quorvane::session::pipeline
