// The index files of a memory store.
#include "ext/memory/index.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/uuid.hpp"
#include "core/json/json.hpp"
#include "ext/memory/text.hpp"
#include "storage/layout.hpp"

// The two index files' records, in the order their keys are written.
namespace quorvane::core::json {

// `entities` is the one field marked defaulted, so a record written without it still loads, with
// an empty list.
template <>
struct Record<ext::memory::MemoryRecord> {
  using R = ext::memory::MemoryRecord;
  static constexpr std::string_view name = "MemoryRecord";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("content", &R::content), field("category", &R::category),
                      field("source", &R::source), field("session_id", &R::session_id),
                      field("created_at", &R::created_at), field("updated_at", &R::updated_at),
                      field("entities", &R::entities, defaulted));
};

template <>
struct Record<ext::memory::MemoryIndexFile> {
  using F = ext::memory::MemoryIndexFile;
  static constexpr std::string_view name = "MemoryIndexFile";
  static constexpr auto fields =
      std::make_tuple(field("version", &F::version, defaulted), field("records", &F::records, defaulted));
  // A file without `version` is of version 1.
  static F initial() { return F{1, {}}; }
};

template <>
struct Record<ext::memory::EntitiesIndexFile> {
  static constexpr std::string_view name = "EntitiesIndexFile";
  static constexpr auto fields =
      std::make_tuple(field("links", &ext::memory::EntitiesIndexFile::links, defaulted));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::memory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Any status error counts as absent, a missing file among them. The error code form keeps the
// check from throwing.
bool present(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// The engine's reading of `text` as a T, its message on failure.
template <class T>
IoResult<T> read_file_text(std::string_view text) {
  auto read = core::json::read<T>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

// The pretty text of a T (two-space indentation, no final line feed).
template <class T>
std::string pretty_text(const T& value) {
  std::string out;
  core::json::write_pretty(out, value);
  return out;
}

}  // namespace

// Matches the whole id or the whole content, with case respected and outer white space ignored.
// Blank text names nothing, so an empty answer cannot hit a record whose content is blank.
bool names_record(const MemoryRecord& record, std::string_view text) {
  std::string_view wanted = trim(text);
  return !wanted.empty() && (wanted == record.id || wanted == trim(record.content));
}

// These strings are stored in the index file and compared again after loading, and
// prune_memory_index spells out "pipeline" itself. Changing one here would detach the records
// already on disk from the code that looks for them.
std::string_view source_name(MemorySource source) { return source == MemorySource::Pipeline ? "pipeline" : "manual"; }

std::string memory_now() { return storage::format_store_time(storage::store_now()); }

std::string serialize_memory_index(const MemoryIndexFile& index) { return pretty_text(index); }

std::string serialize_entities_index(const EntitiesIndexFile& index) { return pretty_text(index); }

IoResult<MemoryIndexFile> parse_memory_index(std::string_view text) { return read_file_text<MemoryIndexFile>(text); }

IoResult<EntitiesIndexFile> parse_entities_index(std::string_view text) {
  return read_file_text<EntitiesIndexFile>(text);
}

// An absent file is an empty index, so the first write to a store needs no setup. A file that
// cannot be read or parsed is an error, and the functions that change the index return on it
// before saving, so a damaged file is not replaced by a nearly empty one.
IoResult<MemoryIndexFile> load_memory_index(const fs::path& dir) {
  fs::path path = dir / kIndexFile;
  if (!present(path)) return MemoryIndexFile{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(file_error(path, text.error()));
  auto index = parse_memory_index(*text);
  if (!index) return std::unexpected(file_error(path, index.error()));
  return index;
}

IoResult<void> save_memory_index(const fs::path& dir, const MemoryIndexFile& index) {
  return write_file_atomic(dir / kIndexFile, serialize_memory_index(index));
}

IoResult<EntitiesIndexFile> load_entities_index(const fs::path& dir) {
  fs::path path = dir / kEntitiesFile;
  if (!present(path)) return EntitiesIndexFile{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(file_error(path, text.error()));
  auto index = parse_entities_index(*text);
  if (!index) return std::unexpected(file_error(path, index.error()));
  return index;
}

IoResult<void> save_entities_index(const fs::path& dir, const EntitiesIndexFile& index) {
  return write_file_atomic(dir / kEntitiesFile, serialize_entities_index(index));
}

// Picks a record to update, first by `replace_match` and then by similarity, and appends a new one
// if neither finds any. It loads, changes and saves without taking the store lock itself, so the
// caller must keep other writers out for the whole call.
IoResult<RecordWriteOutcome> add_memory_record(const fs::path& dir, std::string_view content,
                                               std::string_view category, MemorySource source,
                                               const std::optional<std::string>& session_id,
                                               const std::vector<std::string>& entities,
                                               const std::optional<std::string>& replace_match) {
  std::string trimmed(trim(content));
  if (trimmed.empty()) return RecordWriteOutcome{RecordWriteOutcome::Unchanged{}};
  auto index = load_memory_index(dir);
  if (!index) return std::unexpected(index.error());
  std::string now = memory_now();
  const bool from_pipeline = source == MemorySource::Pipeline;
  std::optional<std::size_t> target;
  // A blank `replace_match` counts as not given. One that hits no record is no error either: the
  // similarity search below still gets its turn.
  if (replace_match && !is_blank(*replace_match)) {
    std::string m = lower(*replace_match);
    std::string m_norm = normalize_memory_text(*replace_match);
    // The loop ends at the first hit, so of several records containing the fragment the one
    // earliest in the file is replaced.
    for (std::size_t i = 0; i < index->records.size() && !target; ++i) {
      const MemoryRecord& record = index->records[i];
      // The small model writes what it read in transcripts nobody vouches for: a fragment of
      // its choosing reaches only its own records, one the user saved only when named exactly.
      if (from_pipeline && record.source != source_name(MemorySource::Pipeline)) {
        if (names_record(record, *replace_match)) target = i;
        continue;
      }
      const auto& c = record.content;
      if (contains(lower(c), m) || contains(normalize_memory_text(c), m_norm)) target = i;
    }
  }
  std::string n = normalize_memory_text(trimmed);
  // A normalized text under 8 bytes is too short to compare by likeness, so without a
  // `replace_match` hit it becomes a new record.
  if (!target && n.size() >= 8) {
    double best = -1.0;
    for (std::size_t i = 0; i < index->records.size(); ++i) {
      std::string r = normalize_memory_text(index->records[i].content);
      // Equal text ends the search at once and overrides any better-looking candidate found before
      // it.
      if (r == n) {
        target = i;
        break;
      }
      // A stored text of at least 12 bytes that contains the new one, or lies within it, gets a
      // flat 0.8 without measuring similarity. Shorter stored texts must earn their score, since a
      // few letters are easily contained by chance.
      double score = (r.size() >= 12 && (contains(n, r) || contains(r, n))) ? 0.8 : memory_text_similarity(n, r);
      if (score < 0.55) continue;
      // Strictly greater, so the earlier record wins a tie: scores of 0.50, 0.60, 0.80 and 0.80
      // skip the first, pass over the second and settle on the third.
      if (score > best) {
        best = score;
        target = i;
      }
    }
  }
  if (target) {
    MemoryRecord& record = index->records[*target];
    // Text that is equal after normalizing is no change. Nothing is written, and a different
    // category or entity list given with it is not applied.
    if (normalize_memory_text(record.content) == n) return RecordWriteOutcome{RecordWriteOutcome::Unchanged{}};
    // Copied before the content is overwritten, because the Updated outcome reports the old text
    // too.
    std::string previous = record.content;
    // A record the user saved stays the user's when the pipeline finds the fact again, so
    // that pruning, which drops only the pipeline's own records, never takes it.
    const bool keeps_manual = from_pipeline && record.source == source_name(MemorySource::Manual);
    record.content = trimmed;
    record.category = std::string(category);
    if (!keeps_manual) record.source = std::string(source_name(source));
    // An empty list means that no entities were given, so the record keeps those it had.
    if (!entities.empty()) record.entities = entities;
    if (session_id && !keeps_manual) record.session_id = session_id;
    record.updated_at = now;
    MemoryRecord copy = record;
    // The index is saved before the entity links, so an error from linking means that the record
    // itself is already on disk.
    if (auto saved = save_memory_index(dir, *index); !saved) return std::unexpected(saved.error());
    if (auto linked = link_record_entities(dir, copy.id, entities); !linked) return std::unexpected(linked.error());
    return RecordWriteOutcome{RecordWriteOutcome::Updated{std::move(copy), std::move(previous)}};
  }
  // `updated_at` stays unset until the first update. Appending at the end keeps the file in order
  // of creation, which prune_memory_index relies on to find the oldest records.
  MemoryRecord record;
  record.id = "mem_" + base::new_uuid_v4();
  record.content = trimmed;
  record.category = std::string(category);
  record.source = std::string(source_name(source));
  record.session_id = session_id;
  record.created_at = now;
  record.entities = entities;
  index->records.push_back(record);
  if (auto saved = save_memory_index(dir, *index); !saved) return std::unexpected(saved.error());
  if (auto linked = link_record_entities(dir, record.id, entities); !linked) return std::unexpected(linked.error());
  return RecordWriteOutcome{RecordWriteOutcome::Added{std::move(record)}};
}

// Removes every record whose content contains the text, ignoring case and whatever its source, and
// returns one display line for each, such as "[decision] - use tabs".
IoResult<std::vector<std::string>> delete_memory_records(const fs::path& dir, std::string_view match) {
  std::string m = lower(match);
  auto index = load_memory_index(dir);
  if (!index) return std::unexpected(index.error());
  std::vector<std::string> lines;
  std::vector<std::string> ids;
  std::vector<MemoryRecord> kept;
  for (auto& record : index->records) {
    if (contains(lower(record.content), m)) {
      lines.push_back(fmt::format("[{}] - {}", record.category, record.content));
      ids.push_back(record.id);
    } else {
      kept.push_back(std::move(record));
    }
  }
  // Without a hit both files stay untouched. The same holds for delete_pipeline_records.
  if (lines.empty()) return lines;
  index->records = std::move(kept);
  if (auto saved = save_memory_index(dir, *index); !saved) return std::unexpected(saved.error());
  if (auto unlinked = unlink_record_entities(dir, ids); !unlinked) return std::unexpected(unlinked.error());
  return lines;
}

// Narrower than delete_memory_records: the record must come from the pipeline and be named in
// full, by id or content. Several pipeline records with the same content are all removed. Whole
// records are returned, not display lines.
IoResult<std::vector<MemoryRecord>> delete_pipeline_records(const fs::path& dir, std::string_view target) {
  auto index = load_memory_index(dir);
  if (!index) return std::unexpected(index.error());
  std::vector<MemoryRecord> removed;
  std::vector<MemoryRecord> kept;
  for (auto& record : index->records) {
    if (record.source == source_name(MemorySource::Pipeline) && names_record(record, target)) {
      removed.push_back(std::move(record));
    } else {
      kept.push_back(std::move(record));
    }
  }
  if (removed.empty()) return removed;
  index->records = std::move(kept);
  if (auto saved = save_memory_index(dir, *index); !saved) return std::unexpected(saved.error());
  // The ids are read from `removed` because the records were moved there and their old places in
  // the index no longer hold them.
  std::vector<std::string> ids;
  for (const auto& record : removed) ids.push_back(record.id);
  if (auto unlinked = unlink_record_entities(dir, ids); !unlinked) return std::unexpected(unlinked.error());
  return removed;
}

// Takes the ids out of every entity's list and drops entities left with none. With "redis" linked
// to a and b, and "kafka" to a, unlinking a leaves just "redis" with b.
IoResult<void> unlink_record_entities(const fs::path& dir, const std::vector<std::string>& ids) {
  auto entities = load_entities_index(dir);
  if (!entities) return std::unexpected(entities.error());
  std::set<std::string> gone(ids.begin(), ids.end());
  for (auto it = entities->links.begin(); it != entities->links.end();) {
    std::erase_if(it->second, [&](const std::string& id) { return gone.count(id) > 0; });
    // Erasing returns the next entry, so the iterator is advanced by hand only when the entry
    // stays; stepping on from an erased one would be undefined.
    it = it->second.empty() ? entities->links.erase(it) : std::next(it);
  }
  return save_entities_index(dir, *entities);
}

IoResult<void> link_record_entities(const fs::path& dir, const std::string& id,
                                    const std::vector<std::string>& entities) {
  if (entities.empty()) return {};
  auto index = load_entities_index(dir);
  if (!index) return std::unexpected(index.error());
  for (const auto& entity : entities) {
    // Lower case makes "Redis" and "redis" one key and matches the lowered query that
    // recall_project_memories searches.
    std::string key = lower(entity);
    // Recall looks for keys as substrings, so a key of one byte would turn up in almost any query.
    if (key.size() < 2) continue;
    auto& list = index->links[key];
    // The check keeps an id from being listed twice when a record is updated with the same entity
    // or the entity is given in two spellings.
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
  return save_entities_index(dir, *index);
}

IoResult<std::map<std::string, std::string>> parse_processed_sessions(std::string_view text) {
  // A session named twice keeps its later stamp.
  return read_file_text<std::map<std::string, std::string>>(text);
}

// Writes the context files first and the session stamps last. If a context file fails, the
// function returns before its session is marked as processed.
IoResult<void> save_extraction_state(MemoryStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& sessions,
                                     const std::vector<std::pair<std::string, std::string>>& context_files) {
  // Held until the function returns, because the stamps are read, merged and written back, and
  // another writer in between would lose its own.
  StoreWriteLock lock(store);
  if (!context_files.empty()) {
    fs::path dir = store.dir / kContextsDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(base::os_error_text(ec));
    for (const auto& [name, text] : context_files)
      if (auto w = write_file_atomic(dir / name, text); !w) return std::unexpected(w.error());
  }
  std::map<std::string, std::string> map;
  // A processed file that is missing or cannot be read or parsed counts as empty and is no error,
  // so the new stamps are saved either way.
  if (auto text = read_text_file(store.dir / kProcessedFile)) {
    if (auto parsed = parse_processed_sessions(*text)) map = std::move(*parsed);
  }
  // A stamp given now replaces the one stored for the same session; sessions not named keep
  // theirs.
  for (const auto& [id, stamp] : sessions) map[id] = stamp;
  return write_file_atomic(store.dir / kProcessedFile, pretty_text(map));
}

// The limit counts pipeline records alone. With 7 of them, 3 manual ones and a limit of 5, two are
// dropped and 8 remain. At or under the limit it returns 0 and writes nothing.
IoResult<std::size_t> prune_memory_index(MemoryStore& store, std::size_t limit) {
  StoreWriteLock lock(store);
  auto index = load_memory_index(store.dir);
  if (!index) return std::unexpected(index.error());
  std::size_t pipeline = std::count_if(index->records.begin(), index->records.end(),
                                       [](const MemoryRecord& r) { return r.source == "pipeline"; });
  if (pipeline <= limit) return 0;
  std::size_t drop = pipeline - limit;
  std::vector<std::string> ids;
  std::vector<MemoryRecord> kept;
  for (auto& record : index->records) {
    // The collected ids serve as the counter, so the first pipeline records in the file go. These
    // are the earliest added, since new records are appended and an update leaves a record in its
    // place, even a recent one.
    if (ids.size() < drop && record.source == "pipeline") {
      ids.push_back(record.id);
    } else {
      kept.push_back(std::move(record));
    }
  }
  index->records = std::move(kept);
  if (auto saved = save_memory_index(store.dir, *index); !saved) return std::unexpected(saved.error());
  if (auto unlinked = unlink_record_entities(store.dir, ids); !unlinked) return std::unexpected(unlinked.error());
  return ids.size();
}

}  // namespace quorvane::ext::memory
