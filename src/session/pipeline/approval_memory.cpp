// The approval memory, its file form and the blocking load and save.
#include "session/pipeline/approval_memory.hpp"

#include <system_error>
#include <vector>

#include "core/json/json.hpp"
#include "support/async/blocking.hpp"
#include "support/fs.hpp"

namespace quorvane::session::pipeline {

namespace {

/// The stored record; the reader also takes the array form [[allowed...], [denied...]].
struct ApprovalHistoryFile {
  std::vector<std::string> allowed_always;
  std::vector<std::string> denied_always;
};

}  // namespace
}  // namespace quorvane::session::pipeline

// A template can be specialized only from a namespace that encloses it, so the pipeline namespace
// is closed before this and reopened after it. It must also stand ahead of the functions below
// that read and write the record.
template <>
struct quorvane::core::json::Record<quorvane::session::pipeline::ApprovalHistoryFile> {
  using T = quorvane::session::pipeline::ApprovalHistoryFile;
  static constexpr std::string_view name = "ApprovalHistoryFile";
  // These strings are the keys in the stored file; changing one changes which existing files can
  // still be read.
  static constexpr auto fields = std::make_tuple(field("allowedAlways", &T::allowed_always, defaulted),
                                                 field("deniedAlways", &T::denied_always, defaulted));
};

namespace quorvane::session::pipeline {

// False means only that no "always allow" is recorded; the key may be denied or unknown.
bool ApprovalMemory::is_allowed(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return sets_.allowed.contains(key);
}

// Calling this after `is_allowed` takes the lock twice, and the sets may change in between;
// `lookup_first` answers under one lock.
bool ApprovalMemory::is_denied(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return sets_.denied.contains(key);
}

// Searches all keys for an allowance before looking at denials, so an allowance wins even over a
// denial of an earlier key. With keys a, b, where a is denied and b allowed, the result is true
// with "b". No keys or no match gives none.
std::optional<std::pair<bool, std::string>> ApprovalMemory::lookup_first(const std::vector<std::string>& keys) const {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys) {
    if (sets_.allowed.contains(key)) return std::pair<bool, std::string>{true, key};
  }
  for (const auto& key : keys) {
    if (sets_.denied.contains(key)) return std::pair<bool, std::string>{false, key};
  }
  return std::nullopt;
}

// Swaps both sets under one lock, so no reader sees a mix of old and new. Answers recorded but not
// yet saved are lost.
void ApprovalMemory::replace(ApprovalSets sets) {
  std::lock_guard lock(mutex_);
  sets_ = std::move(sets);
}

// Returns a copy, so that the caller can format and write it without holding the lock.
ApprovalSets ApprovalMemory::snapshot() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

// Moves the key to the set of the latest answer, erasing it from the other, so a changed answer
// leaves no trace of the old one. Decisions other than the two "always" forms change nothing.
void ApprovalMemory::record(const std::string& key, core::ApprovalDecision decision) {
  if (key.empty()) return;
  std::lock_guard lock(mutex_);
  if (decision == core::ApprovalDecision::allow_always) {
    sets_.denied.erase(key);
    sets_.allowed.insert(key);
  } else if (decision == core::ApprovalDecision::deny_always) {
    sets_.allowed.erase(key);
    sets_.denied.insert(key);
  }
}

std::filesystem::path approval_history_path(const std::filesystem::path& storage_dir) {
  return storage_dir / "extension_data" / "quorvane-session" / "approval-history.json";
}

std::string approval_history_text(const ApprovalSets& sets) {
  // Filled by position, so allowed must stay first, as in the struct.
  ApprovalHistoryFile file{{sets.allowed.begin(), sets.allowed.end()}, {sets.denied.begin(), sets.denied.end()}};
  std::string text;
  core::json::write_pretty(text, file);
  return text;
}

// None means the text could not be read as a record, which differs from a valid record with two
// empty lists.
std::optional<ApprovalSets> parse_approval_history(std::string_view text) {
  auto file = core::json::read<ApprovalHistoryFile>(text);
  if (!file) return std::nullopt;
  ApprovalSets sets;
  sets.allowed.insert(file->allowed_always.begin(), file->allowed_always.end());
  sets.denied.insert(file->denied_always.begin(), file->denied_always.end());
  return sets;
}

void record_always_answer(ApprovalMemory& memory, const std::optional<std::string>& rule_key,
                          core::ApprovalDecision decision) {
  if (!rule_key || rule_key->empty()) return;
  memory.record(*rule_key, decision);
}

// Blocks on file access. A missing file keeps the memory as it is, a readable one replaces it, and
// one that exists but cannot be read or parsed empties it.
void reload_approval_memory_now(ApprovalMemory& memory, const std::optional<std::filesystem::path>& storage_dir) {
  if (!storage_dir) return;
  const auto path = approval_history_path(*storage_dir);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return;
  // The shared reader: a FIFO or device in the file's place is refused at once instead of
  // holding up the turn, and a file past the reader's limit is not read into memory.
  auto text = support::read_file(path);
  if (!text) {
    // Old answers are dropped rather than kept in force when their file can no longer be read.
    memory.replace({});
    return;
  }
  auto sets = parse_approval_history(*text);
  memory.replace(sets ? std::move(*sets) : ApprovalSets{});
}


void save_approval_history_now(const ApprovalMemory& memory, const std::optional<std::filesystem::path>& storage_dir) {
  if (!storage_dir) return;
  const auto path = approval_history_path(*storage_dir);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;
  // The memory's lock is held only while the snapshot is copied, not during the write.
  const std::string text = approval_history_text(memory.snapshot());
  // Through a temporary sibling and a rename: a crash leaves the old file or the new one.
  (void)support::replace_file(path, text);
}

support::Awaitable<void> reload_approval_memory(std::shared_ptr<ApprovalMemory> memory,
                                                std::optional<std::filesystem::path> storage_dir) {
  // The job holds its own reference and path copy, so both outlive the blocking work; `memory`
  // must not be null.
  auto job = [memory, storage_dir] { reload_approval_memory_now(*memory, storage_dir); };
  auto done = co_await support::run_blocking(std::move(job));
  (void)done;
}

support::Awaitable<void> save_approval_history(std::shared_ptr<ApprovalMemory> memory,
                                               std::optional<std::filesystem::path> storage_dir) {
  // The snapshot is taken when the job runs, so answers recorded between this call and that moment
  // are saved too.
  auto job = [memory, storage_dir] { save_approval_history_now(*memory, storage_dir); };
  auto done = co_await support::run_blocking(std::move(job));
  (void)done;
}

}  // namespace quorvane::session::pipeline
