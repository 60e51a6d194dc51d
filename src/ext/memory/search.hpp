// Searching and listing one memory store for `memory_list`: record contents, entity links,
// `MEMORY.md` entries and the ranked context files, and the newest records. Readers only;
// they take no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ext/memory/store.hpp"

namespace quorvane::ext::memory {

/// At most `limit` lines of the store matching `query` (case-insensitive substring).
IoResult<std::vector<std::string>> search_memories(const MemoryStore& store, std::string_view query, std::size_t limit);

/// The snippets of the best-ranked context files of `dir/contexts`, best first.
IoResult<std::vector<std::string>> search_context_files(const std::filesystem::path& dir, std::string_view query,
                                                        std::size_t maximum);

/// The newest `limit` records ("[category] - content"), or `MEMORY.md` entries without any.
IoResult<std::vector<std::string>> list_recent_memories(const MemoryStore& store, std::size_t limit);

/// Appends "[scope] line" unless the line's normalised form is empty or already seen.
void push_unique_scoped_line(std::set<std::string>& seen, std::vector<std::string>& output, std::string_view scope,
                             std::string_view line);

}  // namespace quorvane::ext::memory
