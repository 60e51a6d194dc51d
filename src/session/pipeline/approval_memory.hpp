// The remembered answers of a session's approval questions. An `allow_always` or
// `deny_always` answer is filed under the question's rule key ("shell:shell",
// "sensitive:.env", "cwd-outside", ...) so the same question is not asked again; the two sets
// are kept in `approval-history.json` under the session's directory, reloaded at every turn
// submission and rewritten (through a temporary sibling and a rename) after every always
// answer. File problems are silent: the memory then lives in memory only.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/payload_tool.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::session::pipeline {

/// The two sets of remembered rule keys, in byte order.
struct ApprovalSets {
  std::set<std::string> allowed;
  std::set<std::string> denied;
  bool operator==(const ApprovalSets&) const = default;
};

/// One session's approval memory; shared by the live session, each turn's policies, the
/// preparation of calls and the approval step. Every operation takes the one mutex briefly.
class ApprovalMemory {
 public:
  /// Whether `key` is remembered as allowed.
  bool is_allowed(const std::string& key) const;
  /// Whether `key` is remembered as denied.
  bool is_denied(const std::string& key) const;
  /// The first of `keys` remembered as allowed (any), else the first remembered as denied.
  /// Returns (true, key) for allowed, (false, key) for denied, none when neither.
  std::optional<std::pair<bool, std::string>> lookup_first(const std::vector<std::string>& keys) const;
  /// Replaces both sets.
  void replace(ApprovalSets sets);
  /// A copy of both sets.
  ApprovalSets snapshot() const;
  /// Files an always answer: `allow_always` moves the key into allowed, `deny_always` into
  /// denied; other decisions and an empty key change nothing.
  void record(const std::string& key, core::ApprovalDecision decision);

 private:
  mutable std::mutex mutex_;
  ApprovalSets sets_;
};

/// `<storage dir>/extension_data/quorvane-session/approval-history.json`.
std::filesystem::path approval_history_path(const std::filesystem::path& storage_dir);

/// The file text: pretty JSON, `allowedAlways` then `deniedAlways`, no final line break.
std::string approval_history_text(const ApprovalSets& sets);

/// Reads a file text (the object form, or an array of at most two arrays); none when invalid.
std::optional<ApprovalSets> parse_approval_history(std::string_view text);

/// Files an always answer under `rule_key` when the key is present and not empty.
void record_always_answer(ApprovalMemory& memory, const std::optional<std::string>& rule_key,
                          core::ApprovalDecision decision);

/// Loads the file into `memory` (blocking): no directory or no file leaves the memory as it
/// is; an unreadable or invalid file empties it.
void reload_approval_memory_now(ApprovalMemory& memory, const std::optional<std::filesystem::path>& storage_dir);

/// Writes both sets to the file (blocking), creating its directories; errors are ignored.
void save_approval_history_now(const ApprovalMemory& memory, const std::optional<std::filesystem::path>& storage_dir);

/// `reload_approval_memory_now` on the blocking pool.
support::Awaitable<void> reload_approval_memory(std::shared_ptr<ApprovalMemory> memory,
                                                std::optional<std::filesystem::path> storage_dir);

/// `save_approval_history_now` on the blocking pool.
support::Awaitable<void> save_approval_history(std::shared_ptr<ApprovalMemory> memory,
                                               std::optional<std::filesystem::path> storage_dir);

}  // namespace quorvane::session::pipeline
