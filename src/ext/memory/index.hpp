// The JSON index files of a memory store: `memory_index.json` (every memory as a record),
// `entities_index.json` (entity key to record ids) and, for the extraction pipeline,
// `processed_sessions.json`. All operations are synchronous and take no lock unless they
// say so; a caller that changes a store holds its `StoreWriteLock` across the whole change.
#pragma once

#include "ext/memory/store.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::ext::memory {

inline constexpr std::string_view kIndexFile = "memory_index.json";
inline constexpr std::string_view kEntitiesFile = "entities_index.json";
inline constexpr std::string_view kProcessedFile = "processed_sessions.json";

enum class MemorySource { Pipeline, Manual };
std::string_view source_name(MemorySource source);

struct MemoryRecord {
  std::string id;
  std::string content;
  std::string category;
  std::string source;
  std::optional<std::string> session_id;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::vector<std::string> entities;
  bool operator==(const MemoryRecord&) const = default;
};

struct MemoryIndexFile {
  std::uint32_t version = 0;
  std::vector<MemoryRecord> records;
};

struct EntitiesIndexFile {
  std::map<std::string, std::vector<std::string>> links;
};

/// What `add_memory_record` did.
struct RecordWriteOutcome {
  struct Added {
    MemoryRecord record;
  };
  struct Updated {
    MemoryRecord record;
    std::string previous_content;
  };
  struct Unchanged {};
  std::variant<Added, Updated, Unchanged> value;
};

/// Whether `text` (trimmed) is exactly the record's id or its trimmed content.
bool names_record(const MemoryRecord& record, std::string_view text);

/// The current UTC time in the stores' RFC 3339 form ("+00:00").
std::string memory_now();

IoResult<MemoryIndexFile> load_memory_index(const std::filesystem::path& dir);
IoResult<void> save_memory_index(const std::filesystem::path& dir, const MemoryIndexFile& index);
IoResult<EntitiesIndexFile> load_entities_index(const std::filesystem::path& dir);
IoResult<void> save_entities_index(const std::filesystem::path& dir, const EntitiesIndexFile& index);

/// Serialised forms (pretty, two spaces, no final line feed).
std::string serialize_memory_index(const MemoryIndexFile& index);
std::string serialize_entities_index(const EntitiesIndexFile& index);
IoResult<MemoryIndexFile> parse_memory_index(std::string_view text);
IoResult<EntitiesIndexFile> parse_entities_index(std::string_view text);

/// Adds a record, or updates the one it replaces or duplicates (see the .cpp). For source
/// "pipeline" a replace match reaches a record of another source only by naming it exactly
/// (`names_record`), and an updated manual record keeps its source and session.
IoResult<RecordWriteOutcome> add_memory_record(const std::filesystem::path& dir, std::string_view content,
                                               std::string_view category, MemorySource source,
                                               const std::optional<std::string>& session_id,
                                               const std::vector<std::string>& entities,
                                               const std::optional<std::string>& replace_match);

/// Removes every record whose content contains `match` (case-insensitively) and their entity
/// links; one "[category] - content" line per removed record.
IoResult<std::vector<std::string>> delete_memory_records(const std::filesystem::path& dir, std::string_view match);

/// Removes the records of source "pipeline" that `target` names exactly (`names_record`),
/// with their entity links; the removed records. Records of any other source stay.
IoResult<std::vector<MemoryRecord>> delete_pipeline_records(const std::filesystem::path& dir,
                                                            std::string_view target);

/// Links `id` under each entity's lower-cased key (keys of at least 2 bytes).
IoResult<void> link_record_entities(const std::filesystem::path& dir, const std::string& id,
                                    const std::vector<std::string>& entities);

/// Drops `ids` from every entity list and removes the lists that become empty.
IoResult<void> unlink_record_entities(const std::filesystem::path& dir, const std::vector<std::string>& ids);

/// Writes context files (`contexts/<name>`) and merges session stamps into
/// `processed_sessions.json` (a damaged file is replaced). Takes the store's write lock.
IoResult<void> save_extraction_state(MemoryStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& sessions,
                                     const std::vector<std::pair<std::string, std::string>>& context_files);

/// Reads the text of `processed_sessions.json`: one object of texts (later duplicates win).
IoResult<std::map<std::string, std::string>> parse_processed_sessions(std::string_view text);

/// Removes the oldest records of source "pipeline" until at most `limit` of them remain
/// (manual records stay and do not count), with their entity links. Takes the store's
/// write lock; the number removed.
IoResult<std::size_t> prune_memory_index(MemoryStore& store, std::size_t limit);

}  // namespace quorvane::ext::memory
