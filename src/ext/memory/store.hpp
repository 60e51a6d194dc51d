// The memory stores: one for the user (`<home>/.quorvane/memory`) and one per project
// (`<home>/.quorvane/projects/<key>/extension_data/quorvane.memory`), each a directory with a
// human-readable `MEMORY.md` and the JSON index files beside it (index.hpp).
//
// Every file is replaced whole through the shared atomic writer (`support::replace_file`: a
// private temporary sibling, created exclusively with mode 0600, flushed to disk and renamed
// over the target), so readers never see a partial file and need no lock. Writers hold the
// store's `StoreWriteLock` across a whole read-change-write: the store's mutex inside this
// process and an advisory `flock` on the store's lock file across processes, so a front end
// and a server sharing the user store never lose each other's updates.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fs.hpp"

namespace quorvane::ext::memory {

/// A failed file operation: the operating system's text (or the reader's message).
template <class T>
using IoResult = std::expected<T, std::string>;

enum class MemoryScope { User, Project };

/// The categories of a scope, in their ranking order, with their headings.
struct CategoryHeading {
  std::string_view category;
  std::string_view heading;
};
const std::vector<CategoryHeading>& scope_categories(MemoryScope scope);

/// The four category keys stay; any other text becomes "general".
std::string normalize_memory_category(std::string_view category);

/// The key of the user store in the cache.
inline constexpr std::string_view kUserStoreKey = "__user_memory__";
/// The folder of the pipeline's context files inside a store.
inline constexpr std::string_view kContextsDir = "contexts";
/// The lock file of a store, taken with `flock` by every writer.
inline constexpr std::string_view kLockFileName = ".memory.lock";

/// One scope's store; shared between the cache and its users.
struct MemoryStore {
  std::filesystem::path dir;
  MemoryScope scope = MemoryScope::Project;
  /// Serialises the writers of this process (see `StoreWriteLock`).
  std::mutex write_lock;
  /// The user preference lines of `MEMORY.md` with the file's modification time then.
  struct PreferenceCache {
    std::vector<std::string> lines;
    std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  };
  std::mutex preference_mutex;
  std::optional<PreferenceCache> preference_cache;

  MemoryStore(std::filesystem::path d, MemoryScope s) : dir(std::move(d)), scope(s) {}
};

/// Holds a store for writing: its mutex, then the `flock` of its lock file (released in the
/// reverse order). The lock file is created on first use; when it cannot be opened the
/// in-process mutex alone still serialises this process's writers.
class StoreWriteLock {
 public:
  explicit StoreWriteLock(MemoryStore& store);
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;

 private:
  std::unique_lock<std::mutex> guard_;
  support::CrossProcessLock shared_;
};

/// Holds only the cross-process lock of the directory `dir` (for callers without a store).
class DirWriteLock {
 public:
  explicit DirWriteLock(const std::filesystem::path& dir);
  /// Whether the lock file could be opened and locked.
  bool held() const { return shared_.held(); }
  DirWriteLock(const DirWriteLock&) = delete;
  DirWriteLock& operator=(const DirWriteLock&) = delete;

 private:
  support::CrossProcessLock shared_;
};

/// The process-wide map of scope keys to stores.
struct MemoryStoreCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<MemoryStore>> stores;
};

/// `<home>/.quorvane/memory`.
std::filesystem::path user_store_dir();
/// The project store directory of a working directory.
std::filesystem::path project_store_dir(const std::string& working_dir);

/// The user store and the project store of `working_dir`, created (directory and a new
/// `MEMORY.md`) on first use.
IoResult<std::pair<std::shared_ptr<MemoryStore>, std::shared_ptr<MemoryStore>>> resolve_memory_stores(
    MemoryStoreCache& cache, const std::string& working_dir);

/// "{path}: {error}": a failure to read or parse a store file, naming the file.
std::string file_error(const std::filesystem::path& path, std::string_view error);

/// Removes what saves killed midway left behind in the store directory `dir` and its
/// `contexts`: the writer's temporaries (`support::is_stale_temporary`) of a process that is
/// gone (or of this process, whose saves all hold the store's lock taken here). Best effort.
void remove_stale_temporaries(const std::filesystem::path& dir);

/// Replaces `path` with `bytes` through a private temporary sibling (see the file comment).
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
/// The whole file as text (the OS error's text on failure).
IoResult<std::string> read_text_file(const std::filesystem::path& path);

/// `MEMORY.md` parsed.
struct MemorySection {
  std::string category;
  std::vector<std::string> entries;
  bool operator==(const MemorySection&) const = default;
};
struct MemoryDocument {
  std::vector<std::string> preamble;
  std::vector<MemorySection> sections;
  MemoryScope scope = MemoryScope::Project;
};

/// The text of a new store's `MEMORY.md`.
std::string initial_memory_text(MemoryScope scope);
IoResult<void> write_initial_memory_file(const MemoryStore& store);
/// Parses a `MEMORY.md` text for `scope`.
MemoryDocument parse_memory_document(std::string_view text, MemoryScope scope);
IoResult<MemoryDocument> load_memory_document(const MemoryStore& store);
std::string render_memory_document(const MemoryDocument& document);

/// Appends "- " + the one-line content to the first section of `category` (exact key).
void append_store_entry(std::vector<MemorySection>& sections, std::string_view category, std::string_view content);
/// Removes every entry containing `match` (case-insensitively); "[category] entry" per removal.
std::vector<std::string> remove_store_entries(std::vector<MemorySection>& sections, std::string_view match);
/// Removes the first entry that is exactly "- " + the one-line `content` (white space around
/// it aside), looking in the sections of `category` first; whether one was removed.
bool remove_exact_store_entry(std::vector<MemorySection>& sections, std::string_view category,
                              std::string_view content);
/// Sorts sections stably by the rank of their category in `scope`'s list.
void sort_store_sections(std::vector<MemorySection>& sections, MemoryScope scope);
/// Replaces the first entry of `category` that matches `match`, or appends the content.
void replace_store_entry(std::vector<MemorySection>& sections, std::string_view category, std::string_view match,
                         std::string_view content);

/// Adds one entry under the normalised category and rewrites `MEMORY.md`. The caller holds
/// the store's write lock.
IoResult<void> append_memory_entry(const MemoryStore& store, std::string_view category, std::string_view content);

/// One memory of the small model's extraction reply.
struct MemoryEntry {
  std::string content;
  std::string category;
  std::string action;
  std::vector<std::string> entities;
  std::optional<std::string> replaces;
  bool operator==(const MemoryEntry&) const = default;
};

/// Applies extracted memories to one store (index and `MEMORY.md`); the number of changes.
/// Takes the store's write lock itself.
IoResult<std::size_t> apply_extracted_memories(MemoryStore& store, const std::vector<MemoryEntry>& entries,
                                               const std::optional<std::string>& session_id);

/// Both `MEMORY.md` texts for the extraction prompt, cut to 6000 bytes plus "…".
std::string existing_memories_snapshot(const MemoryStore& user, const MemoryStore& project);

}  // namespace quorvane::ext::memory
