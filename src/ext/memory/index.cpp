// The index files of a memory store.
#include "ext/memory/index.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/uuid.hpp"
#include "ext/memory/json_read.hpp"
#include "ext/memory/text.hpp"
#include "storage/layout.hpp"

namespace quorvane::ext::memory {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

bool present(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

IoResult<std::string> required_text(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!found->is_string()) return std::unexpected(invalid_type(*found, "a string"));
  return found->get<std::string>();
}

IoResult<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return std::unexpected(invalid_type(*found, "a string"));
  return std::optional<std::string>(found->get<std::string>());
}

IoResult<MemoryRecord> read_record(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct MemoryRecord"));
  MemoryRecord r;
  auto id = required_text(value, "id");
  if (!id) return std::unexpected(id.error());
  auto content = required_text(value, "content");
  if (!content) return std::unexpected(content.error());
  auto category = required_text(value, "category");
  if (!category) return std::unexpected(category.error());
  auto source = required_text(value, "source");
  if (!source) return std::unexpected(source.error());
  auto session = optional_text(value, "session_id");
  if (!session) return std::unexpected(session.error());
  auto created = required_text(value, "created_at");
  if (!created) return std::unexpected(created.error());
  auto updated = optional_text(value, "updated_at");
  if (!updated) return std::unexpected(updated.error());
  r.id = std::move(*id);
  r.content = std::move(*content);
  r.category = std::move(*category);
  r.source = std::move(*source);
  r.session_id = std::move(*session);
  r.created_at = std::move(*created);
  r.updated_at = std::move(*updated);
  if (auto found = value.find("entities"); found != value.end()) {
    if (!found->is_array()) return std::unexpected(invalid_type(*found, "a sequence"));
    for (const auto& e : *found) {
      if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
      r.entities.push_back(e.get<std::string>());
    }
  }
  return r;
}

ordered_json record_json(const MemoryRecord& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.id;
  out["content"] = r.content;
  out["category"] = r.category;
  out["source"] = r.source;
  if (r.session_id) out["session_id"] = *r.session_id;
  out["created_at"] = r.created_at;
  if (r.updated_at) out["updated_at"] = *r.updated_at;
  out["entities"] = ordered_json::array();
  for (const auto& e : r.entities) out["entities"].push_back(e);
  return out;
}

}  // namespace

bool names_record(const MemoryRecord& record, std::string_view text) {
  std::string_view wanted = trim(text);
  return !wanted.empty() && (wanted == record.id || wanted == trim(record.content));
}

std::string_view source_name(MemorySource source) { return source == MemorySource::Pipeline ? "pipeline" : "manual"; }

std::string memory_now() { return storage::format_store_time(storage::store_now()); }

std::string serialize_memory_index(const MemoryIndexFile& index) {
  ordered_json out = ordered_json::object();
  out["version"] = index.version;
  out["records"] = ordered_json::array();
  for (const auto& r : index.records) out["records"].push_back(record_json(r));
  return pretty_json(out);
}

std::string serialize_entities_index(const EntitiesIndexFile& index) {
  ordered_json links = ordered_json::object();
  for (const auto& [key, ids] : index.links) {
    ordered_json list = ordered_json::array();
    for (const auto& id : ids) list.push_back(id);
    links[key] = std::move(list);
  }
  ordered_json out = ordered_json::object();
  out["links"] = std::move(links);
  return pretty_json(out);
}

IoResult<MemoryIndexFile> parse_memory_index(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(invalid_type(*parsed, "struct MemoryIndexFile"));
  MemoryIndexFile index;
  index.version = 1;
  if (auto v = parsed->find("version"); v != parsed->end()) {
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xffffffffULL)
      return std::unexpected(invalid_type(*v, "u32"));
    index.version = v->get<std::uint32_t>();
  }
  if (auto records = parsed->find("records"); records != parsed->end()) {
    if (!records->is_array()) return std::unexpected(invalid_type(*records, "a sequence"));
    for (const auto& value : *records) {
      auto record = read_record(value);
      if (!record) return std::unexpected(record.error());
      index.records.push_back(std::move(*record));
    }
  }
  return index;
}

IoResult<EntitiesIndexFile> parse_entities_index(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(invalid_type(*parsed, "struct EntitiesIndexFile"));
  EntitiesIndexFile index;
  if (auto links = parsed->find("links"); links != parsed->end()) {
    if (!links->is_object()) return std::unexpected(invalid_type(*links, "a map"));
    for (const auto& [key, ids] : links->items()) {
      if (!ids.is_array()) return std::unexpected(invalid_type(ids, "a sequence"));
      std::vector<std::string> list;
      for (const auto& id : ids) {
        if (!id.is_string()) return std::unexpected(invalid_type(id, "a string"));
        list.push_back(id.get<std::string>());
      }
      index.links[key] = std::move(list);
    }
  }
  return index;
}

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
  if (replace_match && !is_blank(*replace_match)) {
    std::string m = lower(*replace_match);
    std::string m_norm = normalize_memory_text(*replace_match);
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
  if (!target && n.size() >= 8) {
    double best = -1.0;
    for (std::size_t i = 0; i < index->records.size(); ++i) {
      std::string r = normalize_memory_text(index->records[i].content);
      if (r == n) {
        target = i;
        break;
      }
      double score = (r.size() >= 12 && (contains(n, r) || contains(r, n))) ? 0.8 : memory_text_similarity(n, r);
      if (score < 0.55) continue;
      if (score > best) {
        best = score;
        target = i;
      }
    }
  }
  if (target) {
    MemoryRecord& record = index->records[*target];
    if (normalize_memory_text(record.content) == n) return RecordWriteOutcome{RecordWriteOutcome::Unchanged{}};
    std::string previous = record.content;
    // A record the user saved stays the user's when the pipeline finds the fact again, so
    // that pruning, which drops only the pipeline's own records, never takes it.
    const bool keeps_manual = from_pipeline && record.source == source_name(MemorySource::Manual);
    record.content = trimmed;
    record.category = std::string(category);
    if (!keeps_manual) record.source = std::string(source_name(source));
    if (!entities.empty()) record.entities = entities;
    if (session_id && !keeps_manual) record.session_id = session_id;
    record.updated_at = now;
    MemoryRecord copy = record;
    if (auto saved = save_memory_index(dir, *index); !saved) return std::unexpected(saved.error());
    if (auto linked = link_record_entities(dir, copy.id, entities); !linked) return std::unexpected(linked.error());
    return RecordWriteOutcome{RecordWriteOutcome::Updated{std::move(copy), std::move(previous)}};
  }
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
  if (lines.empty()) return lines;
  index->records = std::move(kept);
  if (auto saved = save_memory_index(dir, *index); !saved) return std::unexpected(saved.error());
  if (auto unlinked = unlink_record_entities(dir, ids); !unlinked) return std::unexpected(unlinked.error());
  return lines;
}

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
  std::vector<std::string> ids;
  for (const auto& record : removed) ids.push_back(record.id);
  if (auto unlinked = unlink_record_entities(dir, ids); !unlinked) return std::unexpected(unlinked.error());
  return removed;
}

IoResult<void> unlink_record_entities(const fs::path& dir, const std::vector<std::string>& ids) {
  auto entities = load_entities_index(dir);
  if (!entities) return std::unexpected(entities.error());
  std::set<std::string> gone(ids.begin(), ids.end());
  for (auto it = entities->links.begin(); it != entities->links.end();) {
    std::erase_if(it->second, [&](const std::string& id) { return gone.count(id) > 0; });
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
    std::string key = lower(entity);
    if (key.size() < 2) continue;
    auto& list = index->links[key];
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
  return save_entities_index(dir, *index);
}

IoResult<std::map<std::string, std::string>> parse_processed_sessions(std::string_view text) {
  // Later duplicates win here, so the plain reader (not the strict one) is used.
  json parsed;
  try {
    parsed = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!parsed.is_object()) return std::unexpected(invalid_type(parsed, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    out[key] = value.get<std::string>();
  }
  return out;
}

IoResult<void> save_extraction_state(MemoryStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& sessions,
                                     const std::vector<std::pair<std::string, std::string>>& context_files) {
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
  if (auto text = read_text_file(store.dir / kProcessedFile)) {
    if (auto parsed = parse_processed_sessions(*text)) map = std::move(*parsed);
  }
  for (const auto& [id, stamp] : sessions) map[id] = stamp;
  ordered_json out = ordered_json::object();
  for (const auto& [id, stamp] : map) out[id] = stamp;
  return write_file_atomic(store.dir / kProcessedFile, pretty_json(out));
}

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
