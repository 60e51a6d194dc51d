// Memory search.
#include "ext/memory/search.hpp"

#include <algorithm>
#include <cmath>
#include <cwctype>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "ext/memory/index.hpp"
#include "ext/memory/text.hpp"

namespace quorvane::ext::memory {

namespace fs = std::filesystem;

namespace {

// Answers memory queries from one store directory: records by content, then records by linked
// entity, then MEMORY.md entries, then the Markdown files under contexts. search_memories tries
// them in that order and returns once the limit is filled, so the context files are read and
// ranked only when the earlier sources leave room. Every call loads its files again, and a failure
// to load the index or the document is returned in place of partial results. list_recent_memories
// reads the same index and document without a query.
constexpr std::size_t kSnippetBytes = 600;

// Compares whole lines byte for byte, label included. The result tells the caller whether the list
// grew, so a repeated line never ends a search early.
bool add_unique(std::vector<std::string>& out, std::string line) {
  if (std::find(out.begin(), out.end(), line) != out.end()) return false;
  out.push_back(std::move(line));
  return true;
}

// The match is case-sensitive and needs a name before the dot: "notes.md" and "a.b.md" pass, ".md"
// and "notes.MD" do not.
bool has_md_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "md";
}

// A character counts as upper case when lowering it changes it, which also covers letters outside
// ASCII. Invalid bytes are stepped over.
bool has_upper(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    base::Utf8Char ch = base::utf8_decode(text, pos);
    if (ch.valid && lower(text.substr(pos, ch.length)) != text.substr(pos, ch.length)) return true;
    pos += ch.length;
  }
  return false;
}

std::string snippet(const std::string& text) {
  if (text.size() <= kSnippetBytes) return text;
  // The cut falls between characters, and the ellipsis comes on top of the 600 bytes.
  return std::string(base::utf8_prefix(text, kSnippetBytes)) + "…";
}

}  // namespace

IoResult<std::vector<std::string>> search_memories(const MemoryStore& store, std::string_view query,
                                                   std::size_t limit) {
  std::vector<std::string> out;
  std::string q = lower(query);
  auto index = load_memory_index(store.dir);
  if (!index) return std::unexpected(index.error());
  for (const auto& r : index->records) {
    if (!contains(lower(r.content), q)) continue;
    out.push_back(fmt::format("[{}] {}", r.category, r.content));
    if (out.size() >= limit) return out;
  }
  auto entities = load_entities_index(store.dir);
  if (!entities) return std::unexpected(entities.error());
  std::set<std::string> hits;
  // Here the query must contain the key, the reverse of the content test above. A query "how does
  // parser work" therefore reaches the records linked to "parser" even if their text never
  // mentions it.
  for (const auto& [key, ids] : entities->links)
    if (contains(q, key)) hits.insert(ids.begin(), ids.end());
  if (!hits.empty()) {
    for (const auto& r : index->records) {
      if (!hits.count(r.id)) continue;
      if (add_unique(out, fmt::format("[{}] {}", r.category, r.content)) && out.size() >= limit) return out;
    }
  }
  auto doc = load_memory_document(store);
  if (!doc) return std::unexpected(doc.error());
  for (const auto& section : doc->sections) {
    for (const auto& entry : section.entries) {
      if (!contains(lower(entry), q)) continue;
      if (add_unique(out, fmt::format("[{}] {}", section.category, entry)) && out.size() >= limit) return out;
    }
  }
  // The passes above return on reaching the limit, so this subtraction cannot wrap below zero.
  auto snippets = search_context_files(store.dir, query, limit - out.size());
  if (!snippets) return std::unexpected(snippets.error());
  for (auto& s : *snippets) {
    if (add_unique(out, "[context] " + s) && out.size() >= limit) return out;
  }
  return out;
}

IoResult<std::vector<std::string>> search_context_files(const fs::path& dir, std::string_view query,
                                                        std::size_t maximum) {
  fs::path contexts = dir / "contexts";
  std::error_code ec;
  (void)fs::status(contexts, ec);
  if (ec) return std::vector<std::string>{};
  std::vector<std::string_view> tokens;
  // One-byte pieces are dropped because they would occur in nearly every file. A query made only
  // of them gives no context results.
  for (std::string_view piece : split_white_space(query))
    if (piece.size() >= 2) tokens.push_back(piece);
  if (tokens.empty()) return std::vector<std::string>{};
  fs::directory_iterator it(contexts, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  std::vector<std::string> docs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!has_md_extension(it->path().filename().string())) continue;
    auto text = read_text_file(it->path());
    // An unreadable or non-UTF-8 file is skipped without failing the search, and it does not count
    // in the document total used for the weights.
    if (!text || !base::utf8_valid(*text)) continue;
    docs.push_back(std::move(*text));
  }
  if (docs.empty()) return std::vector<std::string>{};
  std::vector<std::string> lowered;
  std::vector<std::string> headings;
  for (const auto& d : docs) {
    lowered.push_back(lower(d));
    std::string h;
    std::size_t start = 0;
    while (start <= d.size()) {
      std::size_t end = d.find('\n', start);
      std::string_view line = std::string_view(d).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("#")) {
        if (!h.empty()) h.push_back(' ');
        h.append(line);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    headings.push_back(lower(h));
  }
  const double n = static_cast<double>(docs.size());
  std::vector<std::string> lowered_tokens;
  std::vector<double> idf;
  std::vector<bool> shaped;
  for (std::string_view t : tokens) {
    std::string u = lower(t);
    double df = 0;
    for (const auto& l : lowered) df += contains(l, u) ? 1 : 0;
    // Rare tokens weigh more. With 10 files and a token in 1 of them, log(9.5 / 1.5) + 1 is about
    // 2.85. A token in half the files or more would give zero or a negative logarithm, so it is
    // held at 1 and still scores.
    idf.push_back(std::max(std::log((n - df + 0.5) / (df + 0.5)), 0.0) + 1.0);
    // Tested on the token as typed, since lowering would hide the capitals. Paths, file names and
    // mixed-case identifiers qualify.
    shaped.push_back(contains(t, "/") || contains(t, "\\") || contains(t, ".") || has_upper(t));
    lowered_tokens.push_back(std::move(u));
  }
  struct Candidate {
    double score;
    std::size_t doc;
  };
  std::vector<Candidate> candidates;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    double score = 0;
    for (std::size_t i = 0; i < lowered_tokens.size(); ++i) {
      std::size_t tf = count_occurrences(lowered[d], lowered_tokens[i]);
      // Capping at 10 keeps a long file from winning by repetition alone. For example, 12
      // occurrences at weight 1 give 10, a heading match makes it 15, and a shaped token 30.
      double w = static_cast<double>(std::min<std::size_t>(tf, 10)) * idf[i];
      if (contains(headings[d], lowered_tokens[i])) w *= 1.5;
      if (shaped[i]) w *= 2;
      score += w;
    }
    if (score > 0) candidates.push_back({score, d});
  }
  // Files with equal scores keep the order in which the directory listed them, which the platform
  // does not fix.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (out.size() >= maximum) break;
    out.push_back(snippet(docs[c.doc]));
  }
  return out;
}

IoResult<std::vector<std::string>> list_recent_memories(const MemoryStore& store, std::size_t limit) {
  auto index = load_memory_index(store.dir);
  if (!index) return std::unexpected(index.error());
  std::vector<std::string> out;
  // Walks backwards because the newest records stand last. The "- " is added here so that lines
  // look like MEMORY.md entries, which are stored with it.
  for (auto it = index->records.rbegin(); it != index->records.rend() && out.size() < limit; ++it)
    out.push_back(fmt::format("[{}] - {}", it->category, it->content));
  if (!out.empty()) return out;
  auto doc = load_memory_document(store);
  if (!doc) return std::unexpected(doc.error());
  for (const auto& section : doc->sections)
    for (const auto& entry : section.entries) {
      if (out.size() >= limit) return out;
      out.push_back(fmt::format("[{}] {}", section.category, entry));
    }
  return out;
}

void push_unique_scoped_line(std::set<std::string>& seen, std::vector<std::string>& output, std::string_view scope,
                             std::string_view line) {
  std::string key = normalize_memory_text(line);
  // The normalised form only decides what is a duplicate; the line is output as given. Passing the
  // same set to several calls removes repeats across scopes, and the first scope to offer a line
  // keeps it.
  if (key.empty() || !seen.insert(key).second) return;
  output.push_back(fmt::format("[{}] {}", scope, line));
}

}  // namespace quorvane::ext::memory
