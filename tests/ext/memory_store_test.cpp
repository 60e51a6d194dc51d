// The memory file layer: stores and `MEMORY.md`, the index files, search, and the atomic,
// locked writes that two processes share.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ext/memory/index.hpp"
#include "ext/memory/search.hpp"
#include "ext/memory/store.hpp"
#include "ext/memory/text.hpp"
#include "testing/fifo_probe.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::ext::memory {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::read_file;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

// Members are built in the order they are declared: the initialiser of env reads home.path(), so
// home has to come before it. Both accessors go through the same cache, which is what lets a test
// call them repeatedly and keep getting the same store.
class MemoryStoreTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"QUORVANE_TEST_HOME", home.path().string()};
  TempDir project;
  MemoryStoreCache cache;

  // The resolved pair holds the user's store first and the project's second.
  std::shared_ptr<MemoryStore> project_store() { return resolve_memory_stores(cache, project.path().string())->second; }
  std::shared_ptr<MemoryStore> user_store() { return resolve_memory_stores(cache, project.path().string())->first; }
};

// Lists only the direct children of the directory, so leftovers in a subdirectory such as contexts
// are not seen. The comparison is on the last extension, so a hidden name like
// ".MEMORY.md.1.0123.tmp" counts too. A missing directory makes the iterator throw.
std::vector<std::string> tmp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

TEST_F(MemoryStoreTest, ResolutionCreatesBothStoresOnceAndSharesOneStorePerDirectory) {
  auto stores = resolve_memory_stores(cache, project.path().string());
  ASSERT_TRUE(stores) << stores.error();
  EXPECT_EQ(stores->first->dir, home / ".quorvane/memory");
  EXPECT_EQ(read_file(home / ".quorvane/memory/MEMORY.md"), "# Memory\n\n## User Preferences\n");
  EXPECT_EQ(read_file(stores->second->dir / "MEMORY.md"),
            "# Memory\n\n## Project Context\n\n## Decisions\n\n## General\n");
  EXPECT_EQ(stores->second->dir.filename(), "quorvane.memory");
  // The hand edit makes a second initialisation visible: if resolving again wrote the starting
  // layout, the last check of this test would find the headings instead of this line.
  write_file(stores->second->dir / "MEMORY.md", "edited by hand\n");
  // The trailing slash spells the same directory differently. It must still lead to the cached
  // stores, and the shared_ptr comparisons below check for the same objects, not for equal
  // contents.
  auto again = resolve_memory_stores(cache, project.path().string() + "/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, stores->first);
  EXPECT_EQ(again->second, stores->second);
  EXPECT_EQ(read_file(stores->second->dir / "MEMORY.md"), "edited by hand\n");
}

TEST(MemoryDocumentTest, ParsingAndRenderingNormaliseTheLayout) {
  struct Case {
    std::string in;
    MemoryScope scope;
    std::string out;
  };
  // The second case puts the sections into the fixed order of the scope and adds the absent
  // Decisions heading. In the third, CRLF and outer blanks go, while "##General" has no space
  // after the marks and so is kept as an entry. In the fourth, General is no section of the user
  // scope, so its heading stays as a plain line under User Preferences, and "notes" stays as text
  // before the first section. Empty input gets the section but no title.
  const std::vector<Case> cases = {
      {"# Memory\n\n## Project Context\n\n## Decisions\n\n## General\n", MemoryScope::Project,
       "# Memory\n\n## Project Context\n\n## Decisions\n\n## General\n"},
      {"# Memory\n\n## General\n- g\n\n## Project Context\n- c\n", MemoryScope::Project,
       "# Memory\n\n## Project Context\n- c\n\n## Decisions\n\n## General\n- g\n"},
      {"# Memory\r\n\r\n## General  \r\n  - a  \r\n   \r\n##General\r\n", MemoryScope::Project,
       "# Memory\n\n## Project Context\n\n## Decisions\n\n## General\n- a\n##General\n"},
      {"notes\n## User Preferences\n- tabs\n## General\n- x", MemoryScope::User,
       "notes\n\n## User Preferences\n- tabs\n## General\n- x\n"},
      {"", MemoryScope::User, "\n## User Preferences\n"},
  };
  for (const auto& c : cases) {
    auto doc = parse_memory_document(c.in, c.scope);
    EXPECT_EQ(render_memory_document(doc), c.out) << c.in;
    // Rendered text must be a fixed point: parsing and rendering it once more changes nothing, so
    // repeated saves don't make the file drift.
    EXPECT_EQ(render_memory_document(parse_memory_document(c.out, c.scope)), c.out);
  }
}

TEST(MemoryDocumentTest, ReplaceStoreEntryMatchesByContainmentOrNormalisedForm) {
  struct Case {
    std::string entry, match, expected;
  };
  // Containment works both ways and ignores case: the match may be part of the entry, or the entry
  // without its "- " part of the match. The third case is the limit: "a tab" contains "tab", yet
  // the entry stays and the new text is appended after it. The "|" in the expected text separates
  // entries, so a replacement and an append can't look alike.
  const std::vector<Case> cases = {
      {"- Uses tabs for indentation", "uses TABS", "- NEW"},
      {"- Uses tabs for indentation", "Uses tabs for indentation, always", "- NEW"},
      {"- tab", "a tab", "- tab|- NEW"},
  };
  for (const auto& c : cases) {
    std::vector<MemorySection> sections = {{"general", {c.entry}}};
    replace_store_entry(sections, "general", c.match, "NEW");
    std::string joined;
    for (const auto& e : sections[0].entries) joined += (joined.empty() ? "" : "|") + e;
    EXPECT_EQ(joined, c.expected) << c.match;
  }
  // One match can remove entries from several sections. The returned lines carry the category in
  // brackets and follow the order of the sections.
  std::vector<MemorySection> sections = {{"general", {"- a prefers tabs"}}, {"decision", {"- TABS win"}}};
  EXPECT_EQ(remove_store_entries(sections, "TABS"),
            (std::vector<std::string>{"[general] - a prefers tabs", "[decision] - TABS win"}));
  // A category that the scope doesn't know, here "custom", goes behind the known ones rather than
  // being dropped.
  std::vector<MemorySection> order = {{"general", {}}, {"custom", {}}, {"project_ctx", {}}, {"decision", {}}};
  sort_store_sections(order, MemoryScope::Project);
  EXPECT_EQ(order[0].category + order[1].category + order[2].category + order[3].category,
            "project_ctxdecisiongeneralcustom");
}

TEST(MemoryTextTest, NormalisingTokensAndSimilarity) {
  // Outer blanks and one leading "- " go, inner runs of spaces and tabs become one space, and
  // letters become lower case.
  EXPECT_EQ(normalize_memory_text("  - Use   Tabs\tdaily "), "use tabs daily");
  // Only a dash directly followed by a space is a list marker, so neither this text nor the next
  // one loses anything.
  EXPECT_EQ(normalize_memory_text("-- x"), "-- x");
  EXPECT_EQ(normalize_memory_text("-x"), "-x");
  // Lower-casing must reach beyond ASCII, or the same fact written with umlauts in another case
  // would be taken for a new one.
  EXPECT_EQ(normalize_memory_text("  ÄÖ Ü  "), "äö ü");
  // Tokens are dropped for being short, not for being common: "a", "an" and "on" go while "the"
  // stays, and it appears once because the result is a set.
  EXPECT_EQ(memory_text_tokens("a an the on the"), (std::unordered_set<std::string>{"the"}));
  // Length is counted in bytes: this single character takes three in UTF-8 and so is kept, just
  // like "the".
  EXPECT_EQ(memory_text_tokens("€"), (std::unordered_set<std::string>{"€"}));
  EXPECT_DOUBLE_EQ(memory_text_similarity("the cat", "the cat"), 1.0);
  // Even equal texts score zero when no token survives the length rule. Two empty token sets must
  // not count as a perfect match, or unrelated short texts would be merged.
  EXPECT_DOUBLE_EQ(memory_text_similarity("a b", "a b"), 0.0);
  // Similarity is shared tokens over distinct tokens: "one" and "two" are shared, out of one, two,
  // three and four, so 2 / 4 = 0.5.
  EXPECT_DOUBLE_EQ(memory_text_similarity("one two three", "one two four"), 0.5);
  EXPECT_EQ(to_single_line("a\r\nb\n"), "a b");
}

TEST_F(MemoryStoreTest, FirstRecordWritesTheIndexLayoutAndDuplicatesAreRecognised) {
  fs::path dir = project_store()->dir;
  auto added = add_memory_record(dir, "  Uses pnpm for installs ", "project_ctx", MemorySource::Manual, std::nullopt,
                                 {}, std::nullopt);
  ASSERT_TRUE(added) << added.error();
  auto* record = std::get_if<RecordWriteOutcome::Added>(&added->value);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->record.id.starts_with("mem_"));
  // The prefix takes 4 characters and the unique part 36.
  EXPECT_EQ(record->record.id.size(), 40u);
  // The exact text fixes the file format. Absent optional fields (session_id, updated_at) are left
  // out, while an empty entity list is written as []. The content is stored trimmed but with its
  // case kept, and there is no newline at the end.
  EXPECT_EQ(read_file(dir / "memory_index.json"),
            fmt::format("{{\n  \"version\": 0,\n  \"records\": [\n    {{\n      \"id\": \"{}\",\n      \"content\": \"Uses "
                        "pnpm for installs\",\n      \"category\": \"project_ctx\",\n      \"source\": \"manual\",\n     "
                        " \"created_at\": \"{}\",\n      \"entities\": []\n    }}\n  ]\n}}",
                        record->record.id, record->record.created_at));
  EXPECT_TRUE(record->record.created_at.ends_with("+00:00"));
  // A record without entities doesn't bring the entity index into being.
  EXPECT_FALSE(fs::exists(dir / "entities_index.json"));

  // The same normalised text (case, spaces, a leading "- ") changes nothing.
  auto same = add_memory_record(dir, "- USES  pnpm for installs", "general", MemorySource::Pipeline, std::nullopt,
                                {}, std::nullopt);
  // The differing category and source don't matter here: a text that is already stored leaves the
  // record as it was.
  EXPECT_TRUE(std::holds_alternative<RecordWriteOutcome::Unchanged>(same->value));
  // Short texts are never merged.
  add_memory_record(dir, "use tab", "general", MemorySource::Manual, std::nullopt, {}, std::nullopt);
  add_memory_record(dir, "use tab", "general", MemorySource::Manual, std::nullopt, {}, std::nullopt);
  // A text containing a stored one of 12 bytes or more updates it in place.
  auto longer = add_memory_record(dir, "Uses pnpm for installs in CI too", "decision", MemorySource::Pipeline,
                                  std::string("s9"), {}, std::nullopt);
  auto* updated = std::get_if<RecordWriteOutcome::Updated>(&longer->value);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->previous_content, "Uses pnpm for installs");
  auto index = load_memory_index(dir);
  // The three are the pnpm record, which was updated rather than joined by a second one, and both
  // copies of "use tab", whose 7 bytes are under the 12 needed for merging.
  ASSERT_EQ(index->records.size(), 3u);
  // An update keeps the identity of the record: its place, id and creation time stay, so entity
  // links that hold the id remain valid. The category follows the newer write.
  EXPECT_EQ(index->records[0].id, record->record.id);
  EXPECT_EQ(index->records[0].created_at, record->record.created_at);
  EXPECT_EQ(index->records[0].category, "decision");
  // The record was saved by hand: it stays the user's, with no session of the pipeline's.
  EXPECT_EQ(index->records[0].source, "manual");
  EXPECT_FALSE(index->records[0].session_id.has_value());
  EXPECT_TRUE(index->records[0].updated_at.has_value());
}

// What the user saved by hand outlives everything the extraction pipeline does: finding the
// fact again, trimming its own records, and deletions or updates that name it vaguely. The
// pipeline deletes only its own records, named by their exact text or id.
TEST_F(MemoryStoreTest, WhatTheUserSavedOutlivesThePipeline) {
  auto store = project_store();
  const fs::path dir = store->dir;
  // Builds an extracted entry as the pipeline would hand it over. The target of a deletion or an
  // update goes into replaces, and a deletion may name it in the content instead.
  auto entry = [](std::string content, std::string action = "add", std::optional<std::string> replaces = {}) {
    return MemoryEntry{std::move(content), "project_ctx", std::move(action), {}, std::move(replaces)};
  };
  // The document line and the index record are separate writes, so the test makes both. The
  // pipeline has to respect the user's fact in each of the two places.
  ASSERT_TRUE(append_memory_entry(*store, "project_ctx", "Uses pnpm for installs"));
  ASSERT_TRUE(add_memory_record(dir, "Uses pnpm for installs", "project_ctx", MemorySource::Manual, std::nullopt, {},
                                std::nullopt));
  // Found again by the pipeline: updated in place, still the user's.
  ASSERT_EQ(*apply_extracted_memories(*store, {entry("Uses pnpm for installs in CI too")}, std::string("s1")), 1u);
  ASSERT_EQ(*apply_extracted_memories(
                *store, {entry("Deploys run from the main branch only"), entry("Releases are tagged by hand weekly")},
                std::string("s1")),
            2u);
  // Reads the index from disk on each call, so the lines show what was really saved and not a copy
  // from before the last change. The source comes first because who owns a record is the point of
  // this test.
  auto records = [&] {
    std::vector<std::string> out;
    auto index = load_memory_index(dir);
    for (const auto& r : index->records) out.push_back(r.source + ": " + r.content);
    return out;
  };
  ASSERT_EQ(records(), (std::vector<std::string>{"manual: Uses pnpm for installs in CI too",
                                                 "pipeline: Deploys run from the main branch only",
                                                 "pipeline: Releases are tagged by hand weekly"}));
  // Trimming the pipeline's records to one keeps the user's.
  ASSERT_EQ(*prune_memory_index(*store, 1), 1u);
  // Of the two pipeline records the older one, about deploys, goes. The user's record is older
  // still but doesn't count towards the limit of 1.
  ASSERT_EQ(records(), (std::vector<std::string>{"manual: Uses pnpm for installs in CI too",
                                                 "pipeline: Releases are tagged by hand weekly"}));
  const std::string index_before = read_file(dir / "memory_index.json");
  const std::string doc_before = read_file(dir / "MEMORY.md");
  // The pipeline's earlier rewording reached the document as well as the index; without this the
  // checks in the loop below would compare against a line that was never there.
  ASSERT_NE(doc_before.find("- Uses pnpm for installs in CI too\n"), std::string::npos) << doc_before;

  // Deletions that name nothing of the pipeline's exactly, and a vague update, change nothing.
  const std::vector<MemoryEntry> vague = {
      entry("", "delete", "e"),
      entry("e", "delete"),
      entry("", "delete", "Releases are tagged"),
      entry("", "delete", "Uses pnpm for installs in CI too"),
      entry("Uses yarn now, not anything else", "update", "pnpm"),
  };
  // In turn: a single letter as the target, the same letter given as content, only a part of a
  // pipeline record's text, the exact text of the user's record, and an update whose "pnpm" also
  // occurs in the user's record. Substring matching would let the first, second, third and fifth
  // through, and exact matching without a look at the source the fourth.
  for (const auto& e : vague) {
    SCOPED_TRACE(e.action + " " + e.replaces.value_or(e.content));
    auto changed = apply_extracted_memories(*store, {e}, std::string("s2"));
    ASSERT_TRUE(changed) << changed.error();
    // The update is left out of the zero check because it does store something: its text becomes a
    // new pipeline record, which is deleted further down.
    if (e.action == "delete") {
      EXPECT_EQ(*changed, 0u);
    }
    auto index = load_memory_index(dir);
    EXPECT_EQ(index->records[0].content, "Uses pnpm for installs in CI too");
    EXPECT_EQ(index->records[0].source, "manual");
    EXPECT_NE(read_file(dir / "MEMORY.md").find("- Uses pnpm for installs in CI too\n"), std::string::npos);
  }
  // The user's record named exactly is updated, and stays the user's.
  ASSERT_EQ(*apply_extracted_memories(*store, {entry("Uses pnpm 9 for installs", "update",
                                                     "Uses pnpm for installs in CI too")},
                                      std::string("s3")),
            1u);
  EXPECT_EQ(records()[0], "manual: Uses pnpm 9 for installs");

  // A pipeline record named by its exact text (the vague update filed one of its own), or by
  // its id, goes with its line in MEMORY.md.
  auto doomed = load_memory_index(dir)->records.back();
  // New records are appended, so back() is the latest one. The check confirms that before the
  // deletion relies on it.
  ASSERT_EQ(doomed.content, "Uses yarn now, not anything else");
  // Blanks around the text don't count against an exact match.
  ASSERT_EQ(*apply_extracted_memories(*store, {entry("", "delete", " " + doomed.content + " ")}, std::nullopt), 1u);
  // The record is copied out because the loaded index is a temporary that ends with this
  // statement; a reference into it would dangle.
  auto by_id = load_memory_index(dir)->records.back();
  ASSERT_EQ(by_id.content, "Releases are tagged by hand weekly");
  ASSERT_EQ(*apply_extracted_memories(*store, {entry("", "delete", by_id.id)}, std::nullopt), 1u);
  EXPECT_EQ(records(), std::vector<std::string>{"manual: Uses pnpm 9 for installs"});
  // The trimmed record's line stays: trimming keeps to the index.
  EXPECT_EQ(read_file(dir / "MEMORY.md"),
            "# Memory\n\n## Project Context\n- Uses pnpm 9 for installs\n- Deploys run from the main branch only\n"
            "\n## Decisions\n\n## General\n");
}

TEST_F(MemoryStoreTest, SimilarityThresholdReplaceMatchAndBlankContent) {
  fs::path dir = project_store()->dir;
  // The two starting records have no token in common, so each write below can resemble only one of
  // them and the outcome doesn't hang on a tie.
  add_memory_record(dir, "alpha beta gamma delta", "general", MemorySource::Manual, std::nullopt, {}, std::nullopt);
  add_memory_record(dir, "zulu yankee xray whiskey", "general", MemorySource::Manual, std::nullopt, {}, std::nullopt);
  // 2 shared of 5 distinct tokens = 0.4: below the threshold, a new record.
  auto below = add_memory_record(dir, "alpha beta omega", "general", MemorySource::Manual, std::nullopt, {}, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RecordWriteOutcome::Added>(below->value));
  // 3 of 5 = 0.6 qualifies: the most similar record is updated.
  auto above = add_memory_record(dir, "zulu yankee xray victor", "general", MemorySource::Manual,
                                 std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<RecordWriteOutcome::Updated>(above->value));
  // The previous text shows which record was chosen. Of the distinct tokens zulu, yankee, xray,
  // whiskey and victor, the first three are shared.
  EXPECT_EQ(std::get<RecordWriteOutcome::Updated>(above->value).previous_content, "zulu yankee xray whiskey");
  // A replace match wins over similarity; a blank one counts as absent.
  auto replaced = add_memory_record(dir, "something else entirely", "general", MemorySource::Manual, std::nullopt,
                                    {}, std::string("ALPHA BETA GAMMA"));
  ASSERT_TRUE(std::holds_alternative<RecordWriteOutcome::Updated>(replaced->value));
  auto blank_match = add_memory_record(dir, "fresh fact about widgets", "general", MemorySource::Manual,
                                       std::nullopt, {}, std::string("  "));
  EXPECT_TRUE(std::holds_alternative<RecordWriteOutcome::Added>(blank_match->value));
  // Blank content counts as nothing to do rather than as an error, and the index must keep the
  // same bytes afterwards.
  auto before = read_file(dir / "memory_index.json");
  auto blank = add_memory_record(dir, " \n ", "general", MemorySource::Manual, std::nullopt, {}, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RecordWriteOutcome::Unchanged>(blank->value));
  EXPECT_EQ(read_file(dir / "memory_index.json"), before);
}

TEST_F(MemoryStoreTest, EntityLinksFollowAddsAndDeletes) {
  fs::path dir = project_store()->dir;
  auto a = add_memory_record(dir, "first fact about the alpha service", "general", MemorySource::Manual,
                             std::nullopt, {"Alpha", "alpha", "x", "é"}, std::nullopt);
  auto b = add_memory_record(dir, "second fact about another thing", "general", MemorySource::Manual, std::nullopt,
                             {"alpha"}, std::nullopt);
  std::string id_a = std::get<RecordWriteOutcome::Added>(a->value).record.id;
  std::string id_b = std::get<RecordWriteOutcome::Added>(b->value).record.id;
  auto links = load_entities_index(dir)->links;
  // Four names give two keys. "Alpha" and "alpha" fold into one, "x" is too short with one byte,
  // and "é" is long enough because its single character takes two bytes in UTF-8. The size is
  // checked first because operator[] on a map would add a missing key.
  EXPECT_EQ(links.size(), 2u);
  // The ids stand in the order the records were added, and the first appears once although its
  // record named the entity twice.
  EXPECT_EQ(links["alpha"], (std::vector<std::string>{id_a, id_b}));
  EXPECT_EQ(links["é"], (std::vector<std::string>{id_a}));

  // A match that finds nothing is a success with an empty list, so a caller can tell it from a
  // failed read or write.
  EXPECT_TRUE(delete_memory_records(dir, "NOTHING LIKE IT")->empty());
  auto removed = delete_memory_records(dir, "FIRST FACT");
  EXPECT_EQ(*removed, (std::vector<std::string>{"[general] - first fact about the alpha service"}));
  links = load_entities_index(dir)->links;
  // Only the deleted record was linked to "é", so the key goes along with its last id instead of
  // staying behind with an empty list.
  EXPECT_EQ(links.size(), 1u);
  EXPECT_EQ(links["alpha"], (std::vector<std::string>{id_b}));
}

TEST_F(MemoryStoreTest, IndexReadingRules) {
  fs::path dir = project_store()->dir;
  write_file(dir / "memory_index.json",
             R"({"records":[{"id":"m1","content":"c","category":"general","source":"manual","session_id":null,)"
             R"("created_at":"t","extra":1}]})");
  auto index = load_memory_index(dir);
  ASSERT_TRUE(index) << index.error();
  // An index that lacks the version field is read as version 1, unlike a newly created one, which
  // is written with 0.
  EXPECT_EQ(index->version, 1u);
  EXPECT_FALSE(index->records[0].session_id.has_value());
  // A null session is read as absent and then left out on writing, not written back as null.
  // Unknown fields such as "extra" are accepted but are lost with the next save.
  EXPECT_EQ(serialize_memory_index(*index).find("session_id"), std::string::npos);
  EXPECT_EQ(serialize_memory_index(*index).find("extra"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"records":[{"id":"m1","content":"c","category":"g","source":"s","created_at":"t","entities":null}]})",
       "invalid type: null"},
      {R"({"records":[{"content":"c","category":"g","source":"s","created_at":"t"}]})", "missing field `id`"},
      {R"({"version":1,"version":2})", "duplicate field `version`"},
      {R"({"records":[{"id":"m1","content":"c","category":"g","source":"s","created_at":"t"},)"
       R"({"id":"m2","id":"m3","content":"c","category":"g","source":"s","created_at":"t"}]})",
       "duplicate field `id`"},
      {R"({"records":[)", "EOF while parsing a list"},
      {"1", "struct MemoryIndexFile"},
  };
  // A null entity list is refused although a null session_id is accepted. Repeated fields are
  // refused at the top level and inside a record, even when the record before it was sound. A
  // truncated list and a bare number fail as well. Only a part of each message is compared.
  for (const auto& [text, message] : bad) {
    write_file(dir / "memory_index.json", text);
    auto failed = load_memory_index(dir);
    ASSERT_FALSE(failed) << text;
    EXPECT_NE(failed.error().find(message), std::string::npos) << failed.error();
    // The error names the damaged file: it is the store's, not the caller's mistake.
    EXPECT_EQ(failed.error().rfind((dir / "memory_index.json").string() + ": ", 0), 0u) << failed.error();
    // A damaged index is never overwritten.
    EXPECT_FALSE(add_memory_record(dir, "some new fact here", "general", MemorySource::Manual, std::nullopt, {},
                                   std::nullopt));
    EXPECT_EQ(read_file(dir / "memory_index.json"), text);
  }
}

// A FIFO in the place of a store file is refused at once: the prompt that reads the store
// must not wait for a writer that never comes.
TEST_F(MemoryStoreTest, AFifoInPlaceOfAStoreFileIsRefusedWithoutWaiting) {
  fs::path dir = project_store()->dir;
  for (const char* name : {"MEMORY.md", "memory_index.json"}) {
    // mkfifo fails if the name is already taken, so the old file has to go first. For the index
    // there may be nothing to remove, which fs::remove takes without an error. Mode 0600 lets the
    // owner open the pipe, so a refusal comes from the kind of file and not from its permissions.
    fs::remove(dir / name);
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
  }
  // Starts out as a success, so that the failure checked below can come only from the read itself.
  // The flag loaded starts as true for the same reason.
  IoResult<std::string> text = std::string();
  EXPECT_TRUE(quorvane::testing::returns_without_peer(dir / "MEMORY.md", [&] { text = read_text_file(dir / "MEMORY.md"); }));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "not a regular file");
  bool loaded = true;
  EXPECT_TRUE(quorvane::testing::returns_without_peer(dir / "memory_index.json",
                                                      [&] { loaded = load_memory_index(dir).has_value(); }));
  EXPECT_FALSE(loaded);
}

// Every read-change-write of a store reads its whole index, so reading must stay linear in
// the number of records: eight times the records may take about eight times as long, never
// sixty-four.
TEST(MemoryIndexTest, ReadingAnIndexTakesTimeInProportionToItsRecords) {
  // Ids and contents all differ and each record has the same fields, so the length of the text
  // grows nearly in step with the number of records.
  auto text_of = [](std::size_t n) {
    MemoryIndexFile index;
    index.version = 1;
    for (std::size_t i = 0; i < n; ++i)
      index.records.push_back({fmt::format("id-{}", i), fmt::format("fact number {}", i), "general", "manual",
                               std::nullopt, "2026-01-01T00:00:00+00:00", std::nullopt, {}});
    return serialize_memory_index(index);
  };
  // The shortest of three rounds is the one least disturbed by other work on the machine, which an
  // average would mix in. The clock is a steady one, so a change of the system time can't distort
  // a round.
  auto best_of_three = [](const std::string& text, std::size_t n) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto index = parse_memory_index(text);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // Checked after the time is taken, so it adds nothing to the measurement. Without it, a
      // parser that gave up early would pass as a fast one.
      EXPECT_TRUE(index && index->records.size() == n);
    }
    return best;
  };
  std::string small = text_of(2000), large = text_of(16000);
  // Linear reading gives about 8 times, quadratic 64: the bound sits between them with room
  // for a loaded machine.
  double t_small = best_of_three(small, 2000), t_large = best_of_three(large, 16000);
  // If the small index takes 1 ms, the large one may take up to 24 ms: three times what linear
  // reading needs, and well under the 64 ms of quadratic reading.
  EXPECT_LT(t_large, 24 * t_small) << t_small << "s for 2,000 records, " << t_large << "s for 16,000";
}

TEST_F(MemoryStoreTest, ExtractionStateMergesStampsAndReplacesADamagedFile) {
  auto store = project_store();
  // Saving with no stamps at all still creates the file, as an empty object.
  ASSERT_TRUE(save_extraction_state(*store, {}, {}));
  EXPECT_EQ(read_file(store->dir / "processed_sessions.json"), "{}");
  // A damaged stamp file is replaced by the next save, whereas a damaged memory index is refused
  // and left as it is.
  write_file(store->dir / "processed_sessions.json", "{not json");
  ASSERT_TRUE(save_extraction_state(*store, {{"s2", "t2"}, {"s1", "t1"}}, {{"s1.md", "# Session s1"}}));
  // The keys are written in sorted order although s2 was passed first, so the same stamps give the
  // same text.
  EXPECT_EQ(read_file(store->dir / "processed_sessions.json"), "{\n  \"s1\": \"t1\",\n  \"s2\": \"t2\"\n}");
  EXPECT_EQ(read_file(store->dir / "contexts/s1.md"), "# Session s1");
  // New stamps are merged into the file: s1 takes the newer value, and s2, which isn't passed this
  // time, must survive.
  ASSERT_TRUE(save_extraction_state(*store, {{"s1", "t3"}}, {}));
  EXPECT_EQ(*parse_processed_sessions(read_file(store->dir / "processed_sessions.json")),
            (std::map<std::string, std::string>{{"s1", "t3"}, {"s2", "t2"}}));
  // For a repeated key the last value counts, while the memory index treats a repeated field as an
  // error. A value that isn't a string fails the whole parse, as the next check shows.
  EXPECT_EQ(parse_processed_sessions(R"({"a":"1","a":"2"})")->at("a"), "2");
  EXPECT_FALSE(parse_processed_sessions(R"({"a":1})"));
  EXPECT_TRUE(tmp_files(store->dir).empty());
}

TEST_F(MemoryStoreTest, PruningDropsOnlyTheOldestPipelineRecordsWithTheirLinks) {
  auto store = project_store();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    // Even numbers are the user's and odd ones the pipeline's, so the two kinds alternate and
    // pruning can't succeed by simply cutting off the front of the list.
    MemorySource source = i % 2 == 0 ? MemorySource::Manual : MemorySource::Pipeline;
    // The numbers make every word differ between the records, so none is similar enough to be
    // merged into another. A merge would give Updated, and the std::get below would throw.
    auto added = add_memory_record(store->dir, fmt::format("fact{} unique{} words{}", i, i * 7, i * 13), "general",
                                   source, std::nullopt, {fmt::format("ent{}", i)}, std::nullopt);
    ids.push_back(std::get<RecordWriteOutcome::Added>(added->value).record.id);
  }
  // Pipeline records are 1, 3, 5; with a limit of 1 the two oldest of them go.
  auto removed = prune_memory_index(*store, 1);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  auto index = load_memory_index(store->dir);
  std::vector<std::string> left;
  for (const auto& r : index->records) left.push_back(r.id);
  // Three user records remain beside a limit of 1, because the limit applies to pipeline records
  // alone. The order of those left is unchanged.
  EXPECT_EQ(left, (std::vector<std::string>{ids[0], ids[2], ids[4], ids[5]}));
  auto links = load_entities_index(store->dir)->links;
  EXPECT_FALSE(links.contains("ent1"));
  EXPECT_FALSE(links.contains("ent3"));
  EXPECT_TRUE(links.contains("ent0"));
  // Pruning again with the same limit finds a single pipeline record and has nothing left to
  // remove.
  EXPECT_EQ(*prune_memory_index(*store, 1), 0u);
}

TEST_F(MemoryStoreTest, AtomicWritesArePrivateAndLeaveNoTemporaryFile) {
  fs::path dir = project_store()->dir;
  ASSERT_TRUE(write_file_atomic(dir / "MEMORY.md", "x\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "MEMORY.md").c_str(), &st), 0);
  // The mask cuts off the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A rename over a non-empty directory fails; the temporary file goes with the failure.
  write_file(dir / "blocked.json/inner", "x");
  auto failed = write_file_atomic(dir / "blocked.json", "{}");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("os error"), std::string::npos);
  EXPECT_TRUE(tmp_files(dir).empty());
  // A missing parent directory is an error; the write doesn't create it.
  EXPECT_FALSE(write_file_atomic(dir / "missing/dir/file.json", "{}"));
}

TEST_F(MemoryStoreTest, OpeningAStoreRemovesTheTemporariesOfKilledSaves) {
  // Only the path is asked for here. Calling project_store() would resolve the store before the
  // leftovers exist, and the test is about what the first opening finds.
  fs::path dir = project_store_dir(project.path().string());
  // Produces the id of a process that has certainly ended. The wait matters: until it is reaped,
  // an ended child still occupies its id and could pass for a running process. The child uses
  // _exit so that it runs none of the parent's cleanup.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // Temporary names consist of a dot, the target name, the process id, 16 hex digits and ".tmp".
  // The stale list also covers a file in the contexts directory and one with the id of this very
  // process, and both must go.
  const std::string hex = "0123456789abcdef";
  const std::vector<std::string> stale = {
      fmt::format(".MEMORY.md.{}.{}.tmp", gone, hex),
      fmt::format(".memory_index.json.{}.{}.tmp", gone, hex),
      fmt::format("contexts/.s1.md.{}.{}.tmp", gone, hex),
      fmt::format(".entities_index.json.{}.{}.tmp", ::getpid(), hex),
  };
  const std::vector<std::string> kept = {
      fmt::format(".MEMORY.md.{}.{}.tmp", 1, hex),  // a live process may be saving
      "notes.tmp",
      fmt::format(".MEMORY.md.{}.0123.tmp", gone),
      fmt::format(".MEMORY.md.{}.{}.md", gone, hex),
  };
  // The kept names each miss one condition: process 1 is running, "notes.tmp" lacks the whole
  // pattern, one has 4 hex digits instead of 16, and one ends in ".md". A looser match would
  // delete files that don't belong to a dead save.
  for (const auto& name : stale) write_file(dir / name, "half");
  for (const auto& name : kept) write_file(dir / name, "keep");
  auto stores = resolve_memory_stores(cache, project.path().string());
  ASSERT_TRUE(stores) << stores.error();
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "MEMORY.md"));
}

TEST_F(MemoryStoreTest, TwoProcessesSavingIntoOneStoreLoseNothing) {
  // The store is created before the fork, so both children open an existing one and compete only
  // over the saving.
  auto store = project_store();
  ASSERT_TRUE(store);
  std::string working_dir = project.path().string();
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to end in _exit. If it returned from here, it would carry on with the parent's
    // test and run the fixture's destructors as a second process.
    if (pid == 0) {
      // With a cache of its own, each child opens the store anew instead of using the object
      // copied by the fork, so the two meet only through the directory.
      MemoryStoreCache own;
      auto stores = resolve_memory_stores(own, working_dir);
      // Failures are counted and passed on as the exit status, because a test assertion failing in
      // the child would not be recorded in the parent.
      int failures = stores ? 0 : 1;
      for (int i = 0; i < 100 && stores; ++i) {
        // Two texts have at most one word in common, the process or the item: 1 shared of 5
        // distinct is 0.2, too little to be merged. A merge would make the total fall short of 200
        // without any write being lost.
        std::string content = fmt::format("process{} item{:03} marker{}x{}", p, i, p * 1000 + i, i * 31 + p);
        // Held across both writes, so the line in the document and the record in the index go in
        // together. It is released at the end of each round, which lets the other process in
        // between.
        StoreWriteLock lock(*stores->second);
        if (!append_memory_entry(*stores->second, "general", content)) ++failures;
        if (!add_memory_record(stores->second->dir, content, "general", MemorySource::Manual, std::nullopt, {},
                               std::nullopt))
          ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because the exit status has a meaning only for a child that ended
    // normally and wasn't killed by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto index = load_memory_index(store->dir);
  ASSERT_TRUE(index) << index.error();
  // Two processes with 100 items each. If one had written back an index read before the other's
  // save, records would be missing here.
  EXPECT_EQ(index->records.size(), 200u);
  auto doc = load_memory_document(*store);
  ASSERT_TRUE(doc);
  // Index 2 is General, the third section of the project layout after Project Context and
  // Decisions.
  EXPECT_EQ(doc->sections[2].entries.size(), 200u);
  EXPECT_TRUE(tmp_files(store->dir).empty());
}

TEST_F(MemoryStoreTest, SearchGoesThroughRecordsEntitiesEntriesAndContexts) {
  auto store = project_store();
  add_memory_record(store->dir, "pnpm install runs first", "project_ctx", MemorySource::Manual, std::nullopt, {},
                    std::nullopt);
  add_memory_record(store->dir, "deploys go through the staging cluster", "decision", MemorySource::Manual,
                    std::nullopt, {"go"}, std::nullopt);
  // Puts the first fact into the document as well, while the second exists only in the index. This
  // lets the results show which of the two sources a line came from.
  write_file(store->dir / "MEMORY.md",
             "# Memory\n\n## Project Context\n- pnpm install runs first\n\n## Decisions\n\n## General\n");
  auto found = search_memories(*store, "PNPM", 10);
  // The same fact is returned twice: the index record without a dash, then the document entry with
  // its "- ". The search itself ignores case.
  EXPECT_EQ(*found, (std::vector<std::string>{"[project_ctx] pnpm install runs first",
                                              "[project_ctx] - pnpm install runs first"}));
  // The query isn't trimmed: the stored text ends in "first", so the extra blank at the end
  // prevents a match.
  EXPECT_TRUE(search_memories(*store, "runs first ", 10)->empty());
  // No text contains "google". The record is found through its entity "go", which is contained in
  // the query, so entities also match when they are the shorter side.
  EXPECT_EQ(*search_memories(*store, "google", 10),
            (std::vector<std::string>{"[decision] deploys go through the staging cluster"}));
  // An empty query matches everything, and the limit is then what bounds the result.
  EXPECT_EQ(search_memories(*store, "", 1)->size(), 1u);

  // The latest record comes first, and here the line has the "- " that search results from the
  // index lack.
  EXPECT_EQ(*list_recent_memories(*store, 1),
            (std::vector<std::string>{"[decision] - deploys go through the staging cluster"}));

  write_file(store->dir / "contexts/a.md", "# Session a\n\n## Build with pnpm\nuse pnpm pnpm");
  write_file(store->dir / "contexts/b.md", "# Session b\nonce pnpm and config.json");
  write_file(store->dir / "contexts/c.MD", "pnpm pnpm pnpm");
  write_file(store->dir / "contexts/notes.txt", "pnpm");
  // The first 599 bytes are followed by a two-byte character, so that a cut made purely by bytes
  // could split it. The words to be found lie behind that point.
  write_file(store->dir / "contexts/d.md", std::string(599, 'x') + "é pnpm pnpm");
  auto ranked = search_context_files(store->dir, "pnpm", 10);
  // Three of the five files qualify. "c.MD" is passed over despite its three hits because the
  // extension is compared with its case, and "notes.txt" has the wrong one.
  ASSERT_EQ(ranked->size(), 3u);
  // The order follows the number of hits: three in a.md, its heading included, two in d.md and one
  // in b.md.
  EXPECT_EQ((*ranked)[0], "# Session a\n\n## Build with pnpm\nuse pnpm pnpm");
  // The excerpt stops before the "é" instead of inside it. Hits are counted over the whole text,
  // since d.md ranks above b.md for words that its excerpt no longer shows.
  EXPECT_EQ((*ranked)[1], std::string(599, 'x') + "…");
  EXPECT_EQ((*ranked)[2], "# Session b\nonce pnpm and config.json");
  EXPECT_EQ(*search_context_files(store->dir, "config.json", 5),
            (std::vector<std::string>{"# Session b\nonce pnpm and config.json"}));
  // Words of one letter are too short to search for. With none left the result is empty, not a
  // list of all files.
  EXPECT_TRUE(search_context_files(store->dir, "a b c", 5)->empty());

  std::set<std::string> seen;
  std::vector<std::string> out;
  // The scope isn't part of the comparison: the second line differs only in scope, case and
  // spacing and is dropped, so the scope pushed first wins. A blank line adds nothing.
  push_unique_scoped_line(seen, out, "user", "[general] use pnpm");
  push_unique_scoped_line(seen, out, "project", "[general]   Use  PNPM ");
  push_unique_scoped_line(seen, out, "project", "  ");
  EXPECT_EQ(out, (std::vector<std::string>{"[user] [general] use pnpm"}));
}

}  // namespace
}  // namespace quorvane::ext::memory
