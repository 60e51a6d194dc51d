// The memory prompt block and the per-turn recall of project memories.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "core/json/nlohmann.hpp"
#include "ext/memory/index.hpp"
#include "ext/memory/shared.hpp"
#include "ext/memory/text.hpp"
#include "extensions/extension.hpp"
#include "extensions/queued_hook.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::ext::memory {

using extensions::ExtResult;

namespace {

core::ExtensionError internal_hooks_error(std::string text) { return core::ExtensionError::internal(std::move(text)); }

using ModTime = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The result has two levels: an error means that stat failed for some other reason, while a
// success holding no value means that the file does not exist. The second case is a normal state,
// which the preference cache can store and compare like any time.
IoResult<ModTime> modification_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ModTime{};
    return std::unexpected(base::os_error_text(errno));
  }
  // Nanoseconds are kept beside the seconds so that two writes within the same second can still be
  // told apart where the file system records them.
  return ModTime{{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)}};
}

}  // namespace

// Without preferences the heading is left out and the closing tag directly follows the last
// sentence. Otherwise each preference gets its own line.
std::string memory_prompt_block(const std::vector<std::string>& preferences) {
  std::string block = fmt::format(
      "<memory>\nTools: `{}` view/search, `{}` store, `{}` remove.\nUser preferences below are fixed for this "
      "session. Project facts are recalled after each turn and appear at the start of the next turn.\nAuto-sync on "
      "session start; use `{}` to capture immediately.",
      kListTool, kSaveTool, kDeleteTool, kSaveTool);
  if (!preferences.empty()) {
    block += "\n\nUser preferences:\n";
    for (const auto& line : preferences) block += line + "\n";
  }
  block += "</memory>";
  return block;
}

// Looks in two caches before reading the document: the session's own lines first, then the user
// store's lines, which hold as long as the file's modification time is unchanged. The prompt mutex
// is held throughout, so parallel callers wait for one load instead of repeating it.
IoResult<std::vector<std::string>> lookup_preferences(MemoryShared& shared, const std::string& session_id,
                                                      const std::string& working_dir) {
  std::lock_guard prompt_lock(shared.prompt_mutex);
  // A matching session id is enough and the file is not checked, which keeps the preferences
  // steady while a session runs. There is a single slot, so a lookup for another session replaces
  // it.
  if (shared.prompt_cache && shared.prompt_cache->first == session_id) return shared.prompt_cache->second;
  auto stores = resolve_memory_stores(shared.stores, working_dir);
  if (!stores) return std::unexpected(stores.error());
  MemoryStore& user = *stores->first;
  // The time is read before the document. If a write falls between the two, newer lines are stored
  // under the older time, and the next check reloads them; the other order could keep old lines
  // under the new time.
  auto modified = modification_time(user.dir / "MEMORY.md");
  if (!modified) return std::unexpected(modified.error());
  std::optional<std::vector<std::string>> lines;
  {
    // Taken while the prompt mutex is already held, so code needing both must lock in this order.
    // It is released again before the document is loaded.
    std::lock_guard lock(user.preference_mutex);
    if (user.preference_cache && user.preference_cache->modified == *modified) lines = user.preference_cache->lines;
  }
  if (!lines) {
    auto doc = load_memory_document(user);
    if (!doc) return std::unexpected(doc.error());
    lines.emplace();
    for (const auto& section : doc->sections)
      if (section.category == "user_pref") lines->insert(lines->end(), section.entries.begin(), section.entries.end());
    std::lock_guard lock(user.preference_mutex);
    user.preference_cache = MemoryStore::PreferenceCache{*lines, *modified};
  }
  shared.prompt_cache = std::make_pair(session_id, *lines);
  return std::move(*lines);
}

// Scores the project store's records against the query and returns formatted lines, best first,
// within a line limit and a byte limit. A query that is too short or has no usable words gives an
// empty list and not an error, before any index is read.
IoResult<std::vector<std::string>> recall_project_memories(MemoryStoreCache& stores, const std::string& working_dir,
                                                           std::string_view query, std::uint64_t max_lines,
                                                           double min_score, std::uint64_t max_bytes) {
  auto resolved = resolve_memory_stores(stores, working_dir);
  if (!resolved) return std::unexpected(resolved.error());
  const auto& dir = resolved->second->dir;
  std::string_view t = trim(query);
  // This length is in bytes after trimming: "fix" has 3 and recalls nothing, while two characters
  // of two bytes each pass.
  if (t.size() < 4) return std::vector<std::string>{};
  std::vector<std::string> words;
  // Pieces of a single character are dropped, since they would occur in nearly every record.
  // Repeats are kept, so a word said twice in the query counts twice in the score.
  for (std::string_view piece : split_white_space(t))
    if (base::utf8_count(piece) >= 2) words.push_back(lower(piece));
  if (words.empty()) return std::vector<std::string>{};
  auto index = load_memory_index(dir);
  if (!index) return std::unexpected(index.error());
  auto entities = load_entities_index(dir);
  if (!entities) return std::unexpected(entities.error());
  std::string q = lower(t);
  std::set<std::string> hits;
  // Keys are matched as substrings of the lowered query, which works because link_record_entities
  // stores them in lower case. An id found through several entities still counts once.
  for (const auto& [key, ids] : entities->links)
    if (contains(q, key)) hits.insert(ids.begin(), ids.end());
  std::string n = normalize_memory_text(t);
  struct Candidate {
    double score;
    std::string line;
  };
  std::vector<Candidate> candidates;
  for (const auto& record : index->records) {
    // Preferences already reach the model through the prompt block, so recalling them here would
    // send them twice.
    if (record.category == "user_pref") continue;
    // The bonuses add to the similarity and are not capped. A similarity of 0.30 with two matching
    // words and a linked entity gives 0.30 + 0.24 + 0.25 = 0.79. Words match as substrings, so
    // "fix" also counts in "prefix".
    double score = memory_text_similarity(n, normalize_memory_text(record.content));
    std::string content = lower(record.content);
    for (const auto& word : words)
      if (contains(content, word)) score += 0.12;
    if (hits.count(record.id)) score += 0.25;
    if (score >= min_score) candidates.push_back({score, fmt::format("[{}] {}", record.category, record.content)});
  }
  // A stable sort keeps records of equal score in index order, so the same query over the same
  // index gives the same lines.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (candidates.size() > max_lines) candidates.resize(max_lines);
  std::vector<std::string> taken;
  if (max_bytes == 0) return taken;
  std::uint64_t total = 0;
  for (auto& c : candidates) {
    // The extra byte is the line feed that project_memory_message puts between lines. With a limit
    // of 25 and lines of 10, 12 and 5 bytes, the total goes 10, then 23; the third would make 29,
    // so two are taken.
    std::uint64_t add = c.line.size() + (taken.empty() ? 0 : 1);
    // Stops at the first line that does not fit and tries no shorter one after it, so a
    // lower-scored memory cannot take the place of a better one. A first line over the limit
    // leaves the result empty.
    if (total + add > max_bytes) break;
    total += add;
    taken.push_back(std::move(c.line));
  }
  return taken;
}

// The byte limit of the recall covers the joined lines; the tags and the warning around them come
// on top.
std::string project_memory_message(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += "\n";
    joined += line;
  }
  return fmt::format(
      "<project-memory>\nAuto-recalled project memories from the previous turn. They may NOT match the current task "
      "or repository; use only if clearly relevant.\n\n{}\n</project-memory>",
      joined);
}

namespace {

class PromptHook final : public extensions::HookHandler {
 public:
  explicit PromptHook(std::shared_ptr<MemoryShared> shared) : shared_(std::move(shared)) {}

  support::Awaitable<ExtResult<extensions::PromptContributions>> call_prompt_build(
      extensions::PromptBuildInput input) override {
    // The lambda holds its own reference to the state and copies of both strings, so the blocking
    // work does not depend on the hook object staying alive.
    auto shared = shared_;
    auto running = support::run_blocking([shared, session_id = input.context.session_id,
                                          working_dir = input.context.working_dir] {
      return lookup_preferences(*shared, session_id, working_dir);
    });
    auto ran = co_await std::move(running);
    // A failure of the blocking run itself is returned as an error. A failed lookup, one level
    // further in, is treated as having no preferences, so an unreadable memory file does not stop
    // the prompt from being built.
    if (!ran) co_return std::unexpected(internal_hooks_error(ran.error().message()));
    std::vector<std::string> preferences = *ran ? std::move(**ran) : std::vector<std::string>{};
    extensions::PromptContributions out;
    out.additional_instructions.push_back(memory_prompt_block(preferences));
    co_return out;
  }

 private:
  std::shared_ptr<MemoryShared> shared_;
};

// Before every model request: hands over the memories the last turn's end recalled, from
// memory, so the dispatcher awaits it in place.
class ProjectMemoryHook final : public extensions::HookHandler,
                                public extensions::DirectCallHook,
                                public extensions::MessagesUnreadHook {
 public:
  explicit ProjectMemoryHook(std::shared_ptr<MemoryShared> shared) : shared_(std::move(shared)) {}

  support::Awaitable<ExtResult<extensions::ProviderHookOutcome>> call_provider(
      extensions::ProviderHookPhase, extensions::ProviderHookInput input) override {
    using Outcome = extensions::ProviderHookOutcome;
    if (!shared_->settings().inject_project_memories_per_turn) co_return Outcome{Outcome::Continue{}};
    std::vector<std::string> lines;
    {
      // Lines are moved out and erased under one lock, so each recall is handed over once. A
      // second request in the same turn finds no entry and continues unchanged unless a new recall
      // has been stored.
      std::lock_guard lock(shared_->recall_mutex);
      auto found = shared_->recall_cache.find(input.context.session_id);
      if (found != shared_->recall_cache.end()) {
        lines = std::move(found->second);
        shared_->recall_cache.erase(found);
      }
    }
    if (lines.empty()) co_return Outcome{Outcome::Continue{}};
    std::vector<core::llm::LlmMessage> messages;
    messages.push_back(core::llm::LlmMessage::text(core::llm::LlmRole::User, project_memory_message(lines)));
    co_return Outcome{Outcome::AppendMessages{std::move(messages)}};
  }

 private:
  std::shared_ptr<MemoryShared> shared_;
};

// Fills the recall cache that ProjectMemoryHook empties, with the session id as key. It runs
// without blocking, so if a request comes before the recall is done, that request goes without and
// the lines wait for a later one.
class TurnRecallHook final : public extensions::HookHandler {
 public:
  explicit TurnRecallHook(std::shared_ptr<MemoryShared> shared) : shared_(std::move(shared)) {}

  support::Awaitable<ExtResult<void>> call_lifecycle(extensions::HookEvent, extensions::HookContext input) override {
    // One copy of the settings serves both the checks and the blocking task, so a configure call
    // in between cannot mix old and new limits.
    MemoryConfig config = shared_->settings();
    // A turn that ended with an error carries no turn texts.
    if (!config.inject_project_memories_per_turn || (input.turn_input.empty() && input.turn_output.empty()))
      co_return ExtResult<void>{};
    std::string_view user = trim(input.turn_input);
    std::string_view assistant = trim(input.turn_output);
    std::string query = assistant.empty() ? std::string(user) : fmt::format("{}\n\n{}", user, assistant);
    // Counts characters and not bytes, including the two line feeds between the texts: 5 + 2 + 10
    // gives 17. Leaving here keeps any recall already waiting for the session.
    if (base::utf8_count(query) < config.min_recall_query_chars) co_return ExtResult<void>{};
    auto shared = shared_;
    auto running = support::run_blocking([shared, working_dir = input.working_dir, query, config] {
      return recall_project_memories(shared->stores, working_dir, query, config.max_injected_project_memories,
                                     config.min_project_memory_score, config.max_injected_memory_chars);
    });
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(internal_hooks_error(ran.error().message()));
    if (!*ran) co_return std::unexpected(internal_hooks_error(std::move(ran->error())));
    // Locked after the await, so the mutex is not held while the coroutine is suspended.
    std::lock_guard lock(shared_->recall_mutex);
    if ((*ran)->empty()) {
      // An empty result also removes an older recall that no request has taken, so memories chosen
      // for an earlier query are not handed over now.
      shared_->recall_cache.erase(input.session_id);
    } else {
      shared_->recall_cache[input.session_id] = std::move(**ran);
    }
    co_return ExtResult<void>{};
  }

 private:
  std::shared_ptr<MemoryShared> shared_;
};

}  // namespace

// The hook classes are local to this file, so these three functions are how register_into obtains
// them, through the common handler type.
std::shared_ptr<extensions::HookHandler> make_prompt_hook(std::shared_ptr<MemoryShared> shared) {
  return std::make_shared<PromptHook>(std::move(shared));
}
std::shared_ptr<extensions::HookHandler> make_project_memory_hook(std::shared_ptr<MemoryShared> shared) {
  return std::make_shared<ProjectMemoryHook>(std::move(shared));
}
std::shared_ptr<extensions::HookHandler> make_turn_recall_hook(std::shared_ptr<MemoryShared> shared) {
  return std::make_shared<TurnRecallHook>(std::move(shared));
}

}  // namespace quorvane::ext::memory
