// The three memory tools: their file work and their handler objects.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "ext/memory/index.hpp"
#include "ext/memory/search.hpp"
#include "ext/memory/shared.hpp"
#include "ext/memory/text.hpp"
#include "extensions/emitter.hpp"
#include "extensions/extension.hpp"
#include "extensions/tool_arguments.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::ext::memory {
namespace {

// The arguments of the three tools. Keys a record does not name are ignored; `null` stands
// for absent only where the field is optional.
struct ListArgs {
  std::optional<std::string> query;
  // Used when the call leaves the limit out; `list_memories` brings whatever arrives into 1 to 50.
  std::uint64_t limit = 20;
};
struct DeleteArgs {
  std::string match;
};
struct SaveArgs {
  std::string content;
  std::string category = "general";
  std::optional<std::string> replace_match;
};

}  // namespace
}  // namespace quorvane::ext::memory

namespace quorvane::core::json {

template <>
struct Record<ext::memory::ListArgs> {
  using A = ext::memory::ListArgs;
  static constexpr std::string_view name = "ListArgs";
  // `defaulted` is what lets `limit` be missing and keep its initial value; `query` needs no such
  // mark because it is an optional.
  static constexpr auto fields = std::make_tuple(field("query", &A::query), field("limit", &A::limit, defaulted));
};

template <>
struct Record<ext::memory::DeleteArgs> {
  static constexpr std::string_view name = "DeleteArgs";
  static constexpr auto fields = std::make_tuple(field("match", &ext::memory::DeleteArgs::match));
};

template <>
struct Record<ext::memory::SaveArgs> {
  using A = ext::memory::SaveArgs;
  static constexpr std::string_view name = "SaveArgs";
  // Only `content` must be present. A missing `category` stays "general", which sends the memory
  // to the project store.
  static constexpr auto fields = std::make_tuple(field("content", &A::content),
                                                 field("category", &A::category, defaulted),
                                                 field("replace_match", &A::replace_match));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::memory {

using extensions::ExtResult;
using nlohmann::json;

namespace {

core::ExtensionError internal_tool_error(std::string text) { return core::ExtensionError::internal(std::move(text)); }

// The call's arguments as `T`, or the reader's message as the call's failure.
template <class T>
ExtResult<T> read_args(const json& arguments, const extensions::ToolCallContext& context) {
  // A call that cannot be read fails as a whole, unlike `reply(..., true)`, which finishes the
  // call with an error result.
  auto read = extensions::read_tool_arguments<T>(arguments, context);
  if (!read) return std::unexpected(internal_tool_error(read.error().to_string()));
  return std::move(*read);
}

core::ToolResult reply(std::string text, bool is_error = false) {
  return core::ToolResult::create(std::move(text), is_error);
}

// Both arguments must already be normalised, or case and spacing would count as differences. The
// tests run from cheapest to dearest: equality, containment, then token overlap. "prefers dark
// mode in editor" and "prefers dark mode in terminal" have 4 tokens each ("in" is too short) and
// share 3, so 3/5 = 0.6 makes them similar.
bool similar_records(const std::string& norm, const std::string& rnorm) {
  if (rnorm == norm) return true;
  // The minimum applies to the stored record: a very short one such as "git" would otherwise be
  // found inside many unrelated memories. Records below it can still match by equality or by
  // tokens.
  if (rnorm.size() >= 12 && (contains(norm, rnorm) || contains(rnorm, norm))) return true;
  return memory_text_similarity(norm, rnorm) >= 0.55;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

}  // namespace

IoResult<SaveReply> save_memory(MemoryStore& user, MemoryStore& project, std::string_view content,
                                std::string_view category, const std::optional<std::string>& replace_match) {
  // A blank memory would only add an empty "- " line to MEMORY.md; it is refused outright.
  if (is_blank(content)) return SaveReply{"content must not be empty", true, false};
  // The choice of store looks at the category as given, and only the exact text "user_pref"
  // selects the user store. Everything else, unknown categories included, goes to the project.
  MemoryStore& store = category == "user_pref" ? user : project;
  std::string mapped = normalize_memory_category(category);
  // Held until the function returns, so the search for similar memories, the index change and the
  // `MEMORY.md` change form one step for other writers. `append_memory_entry` relies on the caller
  // holding it.
  StoreWriteLock lock(store);
  // A blank `replace_match` counts as absent, so such a call goes through the similarity check
  // like an ordinary save.
  if (replace_match && !is_blank(*replace_match)) {
    // The index is changed first because its outcome decides what has to happen to `MEMORY.md`:
    // nothing, a replaced line or a new one.
    auto outcome = add_memory_record(store.dir, content, mapped, MemorySource::Manual, std::nullopt, {}, replace_match);
    if (!outcome) return std::unexpected(outcome.error());
    if (std::holds_alternative<RecordWriteOutcome::Unchanged>(outcome->value))
      return SaveReply{"Memory unchanged (content identical).", false, false};
    auto doc = load_memory_document(store);
    if (!doc) return std::unexpected(doc.error());
    // The line is looked up by the record's previous content and not by `replace_match`, which may
    // be just a fragment. This way the line replaced belongs to the record that was changed.
    if (auto* updated = std::get_if<RecordWriteOutcome::Updated>(&outcome->value)) {
      replace_store_entry(doc->sections, mapped, updated->previous_content, content);
    } else {
      append_store_entry(doc->sections, mapped, content);
    }
    if (auto w = write_file_atomic(store.dir / "MEMORY.md", render_memory_document(*doc)); !w)
      return std::unexpected(w.error());
    // The last field stays false although something was written; it is true only for a newly added
    // memory, and `SaveHandler` queues the pipeline on it.
    return SaveReply{"Memory updated.", false, false};
  }
  std::string norm = normalize_memory_text(content);
  // Below 8 bytes the comparison is skipped: "use vim" normalises to 7 bytes and is saved without
  // looking at the index.
  if (norm.size() >= 8) {
    auto index = load_memory_index(store.dir);
    if (!index) return std::unexpected(index.error());
    std::vector<std::string> similar;
    // The comparison uses normalised text, but the list shows each record's own wording so that
    // the caller can quote it in `replace_match`.
    for (const auto& record : index->records)
      if (similar_records(norm, normalize_memory_text(record.content))) similar.push_back("- " + record.content);
    // Nothing has been written at this point. The reply is not an error; it asks for a second
    // call, which takes the `replace_match` branch above and so does not meet this check again.
    if (!similar.empty())
      return SaveReply{
          fmt::format("Similar memories exist:\n{}\n\nRetry with replace_match to update in place.", join_lines(similar)),
          false, false};
  }
  if (auto w = append_memory_entry(store, category, content); !w) return std::unexpected(w.error());
  auto added = add_memory_record(store.dir, content, category, MemorySource::Manual, std::nullopt, {}, std::nullopt);
  if (!added) return std::unexpected(added.error());
  return SaveReply{"Memory saved.", false, true};
}

// Clears matches from both forms of the store, `MEMORY.md` and the index, under one lock, and
// returns a line for each distinct removal.
IoResult<std::vector<std::string>> delete_from_store(MemoryStore& store, std::string_view match) {
  StoreWriteLock lock(store);
  auto doc = load_memory_document(store);
  if (!doc) return std::unexpected(doc.error());
  auto entry_lines = remove_store_entries(doc->sections, match);
  // With no matching entry the file is left alone, so its modification time does not change.
  if (!entry_lines.empty()) {
    if (auto w = write_file_atomic(store.dir / "MEMORY.md", render_memory_document(*doc)); !w)
      return std::unexpected(w.error());
  }
  // Runs even when `MEMORY.md` had no match, since the index may hold a record that has no line
  // there.
  auto record_lines = delete_memory_records(store.dir, match);
  if (!record_lines) return std::unexpected(record_lines.error());
  std::vector<std::string> lines;
  // A memory kept in both places yields the same line twice and should count once. Index lines
  // come first, and an entry line is added only if its text differs from those already listed.
  for (auto* list : {&*record_lines, &entry_lines})
    for (auto& line : *list)
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  return lines;
}

IoResult<std::string> list_memories(const MemoryStore& user, const MemoryStore& project,
                                    const std::optional<std::string>& query, std::uint64_t limit) {
  // 0 becomes 1 and 200 becomes 50, so the quota below is at least 1.
  limit = std::clamp<std::uint64_t>(limit, 1, 50);
  // Half the limit, rounded up: 20 gives 10 and 5 gives 3. The quota is the same for both stores,
  // so a share the user store does not fill is not passed on to the project store.
  std::uint64_t quota = limit - limit / 2;
  std::vector<std::string> lines;
  bool searching = query && !is_blank(*query);
  // Declared outside the loop so that a search result already listed from the user store is known
  // when the project store is read.
  std::set<std::string> seen;
  for (auto [store, scope] : {std::pair{&user, "user"}, std::pair{&project, "project"}}) {
    if (lines.size() >= limit) break;
    auto found = searching ? search_memories(*store, *query, quota) : list_recent_memories(*store, quota);
    if (!found) return std::unexpected(found.error());
    for (const auto& line : *found) {
      // Needed because of the rounding: with a limit of 5, three user lines leave room for two of
      // the project's three.
      if (lines.size() >= limit) break;
      if (searching) {
        push_unique_scoped_line(seen, lines, scope, line);
      } else {
        lines.push_back(fmt::format("[{}] {}", scope, line));
      }
    }
  }
  if (lines.empty()) return std::string("No memories found.");
  return fmt::format("{} entries:\n{}", lines.size(), join_lines(lines));
}

namespace {

class SaveHandler final : public extensions::ToolHandler {
 public:
  explicit SaveHandler(std::shared_ptr<MemoryShared> shared) : shared_(std::move(shared)) {}

  support::Awaitable<ExtResult<core::ToolResult>> call(std::string, json arguments, std::string working_dir,
                                                       extensions::ToolCallContext context) override {
    // Arguments are read before any file work, so a malformed call leaves the stores untouched.
    auto args = read_args<SaveArgs>(arguments, context);
    if (!args) co_return std::unexpected(args.error());
    auto shared = shared_;
    // File access and waiting for the store lock happen inside this blocking job. The lambda owns
    // its strings and its own reference to the shared state, so it depends on nothing in the
    // coroutine's frame.
    auto running = support::run_blocking([shared, working_dir, content = std::move(args->content),
                                          category = std::move(args->category),
                                          replace = std::move(args->replace_match)]() -> IoResult<SaveReply> {
      auto stores = resolve_memory_stores(shared->stores, working_dir);
      if (!stores) return std::unexpected(stores.error());
      return save_memory(*stores->first, *stores->second, content, category, replace);
    });
    auto ran = co_await std::move(running);
    // Two layers can fail: `ran` is the running of the job, `*ran` the result the job returned.
    // The outer one must be checked before the inner one is touched.
    if (!ran) co_return std::unexpected(internal_tool_error(ran.error().message()));
    if (!*ran) co_return std::unexpected(internal_tool_error(std::move(ran->error())));
    SaveReply saved = std::move(**ran);
    if (saved.saved && shared_->settings().auto_extract_after_save) {
      // `started` is tested and used under its mutex, so it cannot change between the check and
      // the queueing by code that takes the same mutex.
      std::lock_guard lock(shared_->started_mutex);
      if (shared_->started) queue_memory_pipeline(shared_, *shared_->started, context.session_id, working_dir);
    }
    co_return reply(std::move(saved.text), saved.is_error);
  }

 private:
  std::shared_ptr<MemoryShared> shared_;
};

class DeleteHandler final : public extensions::ToolHandler {
 public:
  explicit DeleteHandler(std::shared_ptr<MemoryShared> shared) : shared_(std::move(shared)) {}

  support::Awaitable<ExtResult<core::ToolResult>> call(std::string, json arguments, std::string working_dir,
                                                       extensions::ToolCallContext context) override {
    auto args = read_args<DeleteArgs>(arguments, context);
    if (!args) co_return std::unexpected(args.error());
    std::string match = std::move(args->match);
    // An empty text is contained in every text, so a blank pattern is turned away here before a
    // store is opened.
    if (is_blank(match)) co_return reply("No pattern provided. Nothing deleted.");
    auto shared = shared_;
    // `match` is copied into the job, not moved, because the event payload below still needs it.
    auto running = support::run_blocking([shared, working_dir, match]() -> IoResult<std::vector<std::string>> {
      auto stores = resolve_memory_stores(shared->stores, working_dir);
      if (!stores) return std::unexpected(stores.error());
      // Each store is locked inside its own call and released before the next, so the two locks
      // are never held together here.
      auto user = delete_from_store(*stores->first, match);
      if (!user) return std::unexpected(user.error());
      auto project = delete_from_store(*stores->second, match);
      if (!project) return std::unexpected(project.error());
      // No duplicates are dropped between the stores: the same line in both means two deletions
      // and is counted as two.
      user->insert(user->end(), project->begin(), project->end());
      return std::move(*user);
    });
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(internal_tool_error(ran.error().message()));
    if (!*ran) co_return std::unexpected(internal_tool_error(std::move(ran->error())));
    const auto& lines = **ran;
    if (lines.empty()) co_return reply("No matching memories found to delete.");
    // Reached only when something was deleted. The emitter is optional, and the result of the emit
    // is discarded, so a failed event does not turn a finished deletion into a failed call.
    if (context.event_emitter) {
      json payload = {{"deleted_count", lines.size()}, {"match", match}};
      auto emitting = context.event_emitter->emit("memory.deleted", std::move(payload), 1);
      (void)co_await std::move(emitting);
    }
    co_return reply(fmt::format("Deleted {} entries:\n{}", lines.size(), join_lines(lines)));
  }

 private:
  std::shared_ptr<MemoryShared> shared_;
};

class ListHandler final : public extensions::ToolHandler {
 public:
  explicit ListHandler(std::shared_ptr<MemoryShared> shared) : shared_(std::move(shared)) {}

  support::Awaitable<ExtResult<core::ToolResult>> call(std::string, json arguments, std::string working_dir,
                                                       extensions::ToolCallContext context) override {
    auto args = read_args<ListArgs>(arguments, context);
    if (!args) co_return std::unexpected(args.error());
    auto shared = shared_;
    auto running = support::run_blocking([shared, working_dir, query = std::move(args->query),
                                          limit = args->limit]() -> IoResult<std::string> {
      auto stores = resolve_memory_stores(shared->stores, working_dir);
      if (!stores) return std::unexpected(stores.error());
      return list_memories(*stores->first, *stores->second, query, limit);
    });
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(internal_tool_error(ran.error().message()));
    if (!*ran) co_return std::unexpected(internal_tool_error(std::move(ran->error())));
    co_return reply(std::move(**ran));
  }

 private:
  std::shared_ptr<MemoryShared> shared_;
};

}  // namespace

// The handler classes are local to this file; callers get them only through these factories, as
// the `ToolHandler` interface.
std::shared_ptr<extensions::ToolHandler> make_save_handler(std::shared_ptr<MemoryShared> shared) {
  return std::make_shared<SaveHandler>(std::move(shared));
}
std::shared_ptr<extensions::ToolHandler> make_delete_handler(std::shared_ptr<MemoryShared> shared) {
  return std::make_shared<DeleteHandler>(std::move(shared));
}
std::shared_ptr<extensions::ToolHandler> make_list_handler(std::shared_ptr<MemoryShared> shared) {
  return std::make_shared<ListHandler>(std::move(shared));
}

}  // namespace quorvane::ext::memory
