// Memory stores, the atomic write and `MEMORY.md`.
#include "ext/memory/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "core/keys.hpp"
#include "ext/memory/index.hpp"
#include "ext/memory/text.hpp"
#include "support/fs.hpp"
#include "support/home.hpp"

namespace quorvane::ext::memory {

namespace fs = std::filesystem;

namespace {

// Keeps each memory store's MEMORY.md in step with its record index and hands out one shared store
// object per directory. A change to MEMORY.md is a full cycle: load and parse it into sections by
// category, edit the sections in memory, render them and replace the file. That cycle takes no
// lock of its own, so callers hold a StoreWriteLock around it, as apply_extracted_memories does
// for a whole batch. The scope decides which categories, headings and section order apply.
// resolve_memory_stores creates the directory and first file when they are absent.
const std::vector<CategoryHeading> kUserCategories = {{"user_pref", "## User Preferences"}};
// The order of this list is also the order of the sections in the file, and the headings must
// match a trimmed line exactly to be recognised.
const std::vector<CategoryHeading> kProjectCategories = {
    {"project_ctx", "## Project Context"}, {"decision", "## Decisions"}, {"general", "## General"}};

std::size_t category_rank(std::string_view category, MemoryScope scope) {
  const auto& list = scope_categories(scope);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].category == category) return i;
  // A category foreign to the scope ranks after all known ones, so its section sorts to the end.
  return list.size();
}

std::string_view heading_of(std::string_view category, MemoryScope scope) {
  for (const auto& entry : scope_categories(scope))
    if (entry.category == category) return entry.heading;
  // A foreign category is written under the scope's fallback heading, so its entries are still
  // rendered.
  return scope == MemoryScope::User ? "## User Preferences" : "## General";
}

IoResult<void> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  return {};
}

}  // namespace

const std::vector<CategoryHeading>& scope_categories(MemoryScope scope) {
  return scope == MemoryScope::User ? kUserCategories : kProjectCategories;
}

// Matching is exact, so "Decision" or an empty string becomes "general".
std::string normalize_memory_category(std::string_view category) {
  if (category == "user_pref" || category == "project_ctx" || category == "decision" || category == "general")
    return std::string(category);
  return "general";
}

// Takes two locks: the store object's own, for threads sharing that object, and the lock file in
// its directory. The first protects only if everyone in the process uses the same object, which
// resolve_memory_stores arranges through its cache.
StoreWriteLock::StoreWriteLock(MemoryStore& store) : guard_(store.write_lock), shared_(store.dir / kLockFileName) {}

// Takes the lock file alone, for code that runs before a store object exists.
DirWriteLock::DirWriteLock(const fs::path& dir) : shared_(dir / kLockFileName) {}

std::string file_error(const fs::path& path, std::string_view error) {
  return fmt::format("{}: {}", path.string(), error);
}

void remove_stale_temporaries(const fs::path& dir) {
  // Every save holds this lock from its temporary's creation to the rename, so while it is
  // held a temporary of this process is left over, not in progress.
  DirWriteLock lock(dir);
  // Without the lock a temporary may belong to a save in progress, so the cleanup is left for
  // another time. Errors further down are ignored for the same reason: leftovers do no harm to a
  // store being opened.
  if (!lock.held()) return;
  for (const fs::path& folder : {dir, dir / kContextsDir}) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!support::is_stale_temporary(it->path().filename().native(), true)) continue;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  }
}

fs::path user_store_dir() { return support::resolve_home_dir() / ".quorvane" / "memory"; }

fs::path project_store_dir(const std::string& working_dir) {
  return support::resolve_home_dir() / ".quorvane" / "projects" / core::project_key(working_dir) / "extension_data" /
         "quorvane.memory";
}

IoResult<std::pair<std::shared_ptr<MemoryStore>, std::shared_ptr<MemoryStore>>> resolve_memory_stores(
    MemoryStoreCache& cache, const std::string& working_dir) {
  auto create = [](const fs::path& dir, MemoryScope scope) -> IoResult<std::shared_ptr<MemoryStore>> {
    // The directory has to exist first, because the cleanup opens its lock file inside it.
    if (auto made = ensure_dir(dir); !made) return std::unexpected(made.error());
    remove_stale_temporaries(dir);
    auto store = std::make_shared<MemoryStore>(dir, scope);
    std::error_code ec;
    (void)fs::status(dir / "MEMORY.md", ec);
    // The starting file is written only when no status can be read, so an existing MEMORY.md keeps
    // its content.
    if (ec) {
      if (auto written = write_initial_memory_file(*store); !written) return std::unexpected(written.error());
    }
    return store;
  };
  std::shared_ptr<MemoryStore> user;
  {
    // The mutex stays held while the store is created, so two threads asking at once cannot each
    // build one. A failed creation adds nothing to the cache, and the next call tries again.
    std::lock_guard lock(cache.mutex);
    auto found = cache.stores.find(std::string(kUserStoreKey));
    if (found == cache.stores.end()) {
      auto made = create(user_store_dir(), MemoryScope::User);
      if (!made) return std::unexpected(made.error());
      found = cache.stores.emplace(std::string(kUserStoreKey), std::move(*made)).first;
    }
    user = found->second;
  }
  std::shared_ptr<MemoryStore> project;
  {
    std::lock_guard lock(cache.mutex);
    auto found = cache.stores.find(working_dir);
    if (found == cache.stores.end()) {
      fs::path dir = project_store_dir(working_dir);
      std::shared_ptr<MemoryStore> same;
      // Different working directories can map to the same store directory. They must then share
      // one object, since two objects would have separate in-process locks for the same files.
      for (const auto& [key, store] : cache.stores)
        if (key != kUserStoreKey && store->dir == dir) same = store;
      if (!same) {
        auto made = create(dir, MemoryScope::Project);
        if (!made) return std::unexpected(made.error());
        same = std::move(*made);
      }
      found = cache.stores.emplace(working_dir, std::move(same)).first;
    }
    project = found->second;
  }
  return std::make_pair(std::move(user), std::move(project));
}

IoResult<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  // Mode 0600 lets only the owner read or write the file.
  auto written = support::replace_file(path, bytes, {.mode = 0600, .follow_links = false});
  if (!written) return std::unexpected(base::os_error_text(written.error()));
  return {};
}

IoResult<std::string> read_text_file(const fs::path& path) {
  // The shared reader: a FIFO or device where a store file belongs is refused at once, so a
  // prompt never waits on it, and nothing past the reader's limit is taken into memory.
  auto text = support::read_file(path);
  if (!text) return std::unexpected(base::os_error_text(text.error()));
  return std::move(*text);
}

// Gives the same text that parsing and rendering it again would give. For the user scope that is
// "# Memory", a blank line and "## User Preferences".
std::string initial_memory_text(MemoryScope scope) {
  std::string text = "# Memory\n";
  for (const auto& entry : scope_categories(scope)) {
    text += "\n";
    text += entry.heading;
    text += "\n";
  }
  return text;
}

IoResult<void> write_initial_memory_file(const MemoryStore& store) {
  return write_file_atomic(store.dir / "MEMORY.md", initial_memory_text(store.scope));
}

MemoryDocument parse_memory_document(std::string_view text, MemoryScope scope) {
  MemoryDocument doc;
  doc.scope = scope;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Text ending in a newline yields no extra empty line, and a last line without one is still
  // taken.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::optional<MemorySection> current;
  for (std::string_view line : lines) {
    std::string_view t = trim(line);
    std::optional<std::string_view> heading_category;
    for (const auto& entry : scope_categories(scope))
      if (t == entry.heading) heading_category = entry.category;
    // A known heading closes the open section and starts a new one, so a repeated heading gives
    // two sections of the same category. Lines before the first known heading are kept as they
    // are. Inside a section, blank lines are dropped and everything else becomes a trimmed entry,
    // including headings the scope does not know, so "## Notes" survives a rewrite as an entry of
    // the section above it.
    if (heading_category) {
      if (current) doc.sections.push_back(std::move(*current));
      current = MemorySection{std::string(*heading_category), {}};
    } else if (!current) {
      doc.preamble.emplace_back(line);
    } else if (!t.empty()) {
      current->entries.emplace_back(t);
    }
  }
  if (current) doc.sections.push_back(std::move(*current));
  // Afterwards every category of the scope has a section, which append_store_entry relies on to
  // find a place for new text.
  for (const auto& entry : scope_categories(scope)) {
    bool present = std::any_of(doc.sections.begin(), doc.sections.end(),
                               [&](const MemorySection& s) { return s.category == entry.category; });
    if (!present) doc.sections.push_back(MemorySection{std::string(entry.category), {}});
  }
  sort_store_sections(doc.sections, scope);
  return doc;
}

IoResult<MemoryDocument> load_memory_document(const MemoryStore& store) {
  const fs::path path = store.dir / "MEMORY.md";
  auto text = read_text_file(path);
  if (!text) return std::unexpected(file_error(path, text.error()));
  if (!base::utf8_valid(*text)) return std::unexpected(file_error(path, "stream did not contain valid UTF-8"));
  return parse_memory_document(*text, store.scope);
}

std::string render_memory_document(const MemoryDocument& document) {
  // Each section below starts with its own blank line. Keeping the preamble's trailing blanks as
  // well would add one more blank line to the file on every load and save.
  std::size_t keep = document.preamble.size();
  while (keep > 0 && is_blank(document.preamble[keep - 1])) --keep;
  std::string out;
  for (std::size_t i = 0; i < keep; ++i) {
    out += document.preamble[i];
    out += "\n";
  }
  for (const auto& section : document.sections) {
    out += "\n";
    out += heading_of(section.category, document.scope);
    out += "\n";
    for (const auto& entry : section.entries) {
      out += entry;
      out += "\n";
    }
  }
  return out;
}

void append_store_entry(std::vector<MemorySection>& sections, std::string_view category, std::string_view content) {
  for (auto& section : sections) {
    if (section.category == category) {
      // The content is folded to one line because the parser reads each line as an entry of its
      // own; a line break would split one memory into several.
      section.entries.push_back("- " + to_single_line(content));
      return;
    }
  }
}

// Removes every entry containing the match, ignoring case, in all sections. The returned lines
// carry their category, so the caller can report what went.
std::vector<std::string> remove_store_entries(std::vector<MemorySection>& sections, std::string_view match) {
  std::string m = lower(match);
  std::vector<std::string> removed;
  for (auto& section : sections) {
    std::vector<std::string> kept;
    for (auto& entry : section.entries) {
      if (contains(lower(entry), m)) {
        removed.push_back(fmt::format("[{}] {}", section.category, entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    section.entries = std::move(kept);
  }
  return removed;
}

// Removes at most one line, and only on equality after trimming; content "Use tabs" takes out "-
// Use tabs" but not "- Use tabs in C". The record's own category is searched first, then the
// others, in case the line was moved by hand.
bool remove_exact_store_entry(std::vector<MemorySection>& sections, std::string_view category,
                              std::string_view content) {
  const std::string line = "- " + to_single_line(content);
  auto remove_in = [&](MemorySection& section) {
    auto found = std::find_if(section.entries.begin(), section.entries.end(),
                              [&](const std::string& entry) { return trim(entry) == trim(line); });
    if (found == section.entries.end()) return false;
    section.entries.erase(found);
    return true;
  };
  for (auto& section : sections)
    if (section.category == category && remove_in(section)) return true;
  for (auto& section : sections)
    if (section.category != category && remove_in(section)) return true;
  return false;
}

void sort_store_sections(std::vector<MemorySection>& sections, MemoryScope scope) {
  // The sort is stable, so sections of the same category keep their order from the file.
  std::stable_sort(sections.begin(), sections.end(), [scope](const MemorySection& a, const MemorySection& b) {
    return category_rank(a.category, scope) < category_rank(b.category, scope);
  });
}

void replace_store_entry(std::vector<MemorySection>& sections, std::string_view category, std::string_view match,
                         std::string_view content) {
  std::string m_norm = normalize_memory_text(match);
  std::string m_low = lower(match);
  for (auto& section : sections) {
    if (section.category != category) continue;
    for (auto& entry : section.entries) {
      std::string_view body = entry;
      if (body.size() > 1 && body.starts_with("- ")) body.remove_prefix(2);
      std::string body_norm = normalize_memory_text(body);
      // Three tests, loosest last: equal normalised text, the match found literally in the entry
      // ignoring case, or either normalised text containing the other. The last needs at least 8
      // bytes of normalised match, because shorter fragments would hit unrelated entries.
      bool matches = body_norm == m_norm || contains(lower(body), m_low) ||
                     (m_norm.size() >= 8 && (contains(body_norm, m_norm) || contains(m_norm, body_norm)));
      if (matches) {
        entry = "- " + to_single_line(content);
        return;
      }
    }
  }
  // No entry matched, for instance because the line was edited by hand, so the new text is added
  // instead of being lost.
  append_store_entry(sections, category, content);
}

// Reads, changes and rewrites the whole file, so a concurrent writer could be overwritten unless
// the caller already holds the store's write lock.
IoResult<void> append_memory_entry(const MemoryStore& store, std::string_view category, std::string_view content) {
  std::string key = normalize_memory_category(category);
  auto doc = load_memory_document(store);
  if (!doc) return std::unexpected(doc.error());
  append_store_entry(doc->sections, key, content);
  return write_file_atomic(store.dir / "MEMORY.md", render_memory_document(*doc));
}

IoResult<std::size_t> apply_extracted_memories(MemoryStore& store, const std::vector<MemoryEntry>& entries,
                                               const std::optional<std::string>& session_id) {
  // Held for the whole batch, as each entry touches both the index and MEMORY.md. An error ends
  // the batch at once, and what earlier entries wrote stays.
  StoreWriteLock lock(store);
  std::size_t count = 0;
  for (const auto& entry : entries) {
    if (entry.action == "delete") {
      // The reply comes from a model that read untrusted transcripts: it deletes only what
      // the pipeline itself filed, and only a record it names exactly (text or id), with that
      // record's own line in MEMORY.md. The user's records and lines are never touched here.
      std::string target = entry.replaces && !entry.replaces->empty() ? *entry.replaces : entry.content;
      if (is_blank(target)) continue;
      auto removed_records = delete_pipeline_records(store.dir, target);
      if (!removed_records) return std::unexpected(removed_records.error());
      // No record was deleted, so MEMORY.md is not opened, even if it has a line with that text.
      if (removed_records->empty()) continue;
      auto doc = load_memory_document(store);
      if (!doc) return std::unexpected(doc.error());
      bool changed = false;
      // The compound assignment calls the removal for every record. A short-circuiting || would
      // stop after the first success and leave the other lines in the file.
      for (const auto& record : *removed_records)
        changed |= remove_exact_store_entry(doc->sections, record.category, record.content);
      if (changed) {
        if (auto w = write_file_atomic(store.dir / "MEMORY.md", render_memory_document(*doc)); !w)
          return std::unexpected(w.error());
      }
      // Counts records, not lines, so a record whose line was already gone from MEMORY.md still
      // counts.
      count += removed_records->size();
      continue;
    }
    std::string category = normalize_memory_category(entry.category);
    auto outcome = add_memory_record(store.dir, entry.content, category, MemorySource::Pipeline, session_id,
                                     entry.entities, entry.replaces);
    if (!outcome) return std::unexpected(outcome.error());
    // The index decides first and MEMORY.md follows: a new record appends a line, and an updated
    // one rewrites the line found by its previous content. Other outcomes leave the file alone and
    // are not counted.
    if (std::holds_alternative<RecordWriteOutcome::Added>(outcome->value)) {
      if (auto w = append_memory_entry(store, category, entry.content); !w) return std::unexpected(w.error());
      ++count;
    } else if (auto* updated = std::get_if<RecordWriteOutcome::Updated>(&outcome->value)) {
      auto doc = load_memory_document(store);
      if (!doc) return std::unexpected(doc.error());
      replace_store_entry(doc->sections, category, updated->previous_content, entry.content);
      if (auto w = write_file_atomic(store.dir / "MEMORY.md", render_memory_document(*doc)); !w)
        return std::unexpected(w.error());
      ++count;
    }
  }
  return count;
}

// A file that cannot be read leaves its part empty and does not fail the snapshot.
std::string existing_memories_snapshot(const MemoryStore& user, const MemoryStore& project) {
  auto user_text = read_text_file(user.dir / "MEMORY.md");
  auto project_text = read_text_file(project.dir / "MEMORY.md");
  std::string text = fmt::format("### User memory\n{}\n\n### Project memory\n{}", user_text ? *user_text : "",
                                 project_text ? *project_text : "");
  // Text of exactly 6000 bytes stays whole. Longer text is cut at a character boundary at or below
  // 6000, and the ellipsis is added after that. Project memory stands last, so it is the first to
  // be shortened.
  if (text.size() >= 6001) {
    text.resize(base::utf8_floor(text, 6000));
    text += "…";
  }
  return text;
}

}  // namespace quorvane::ext::memory
