// Compaction reply parsing: fences, tags, the section contract, id placeholders and the
// lenient summary extraction.
#include <gtest/gtest.h>

#include "context/compaction/parse.hpp"
#include "context/compaction/texts.hpp"

namespace quorvane::context::compaction {
namespace {

// Checks how a model's compaction reply is reduced to a summary: code fences are unwrapped, the
// tags are found, and the body is held to the required section titles. The strict path returns an
// error text when a step fails, while the lenient extraction yields some text for every input
// tried. The helper here puts a detail line under each required title, which makes a body the
// strict check accepts.
std::string full_summary() {
  std::string s;
  for (auto t : kRequiredSectionTitles) s.append(t).append("\n  detail\n");
  return s;
}

TEST(CompactTexts, TemplateShape) {
  // A change to the length or the newline count of the prompt texts fails here, so update these
  // numbers together with the texts.
  EXPECT_EQ(kCompactPromptTemplate.size(), 4458u);
  EXPECT_EQ(std::count(kCompactPromptTemplate.begin(), kCompactPromptTemplate.end(), '\n'), 92);
  EXPECT_EQ(kIncrementalModeBlock.size(), 438u);
  EXPECT_EQ(custom_instructions_block({"a", "b"}), "## Custom Compact Instructions\n- a\n- b\n");
  EXPECT_TRUE(contract_repair_block("x").starts_with("\n## Contract Repair\n"));
  EXPECT_TRUE(contract_repair_block("boom").ends_with("Violation details:\nboom"));
}

TEST(StripCodeFences, UnwrapsRepeatedly) {
  // One pass leaves "```\ninner\n```", so a second pass is needed to reach "inner".
  EXPECT_EQ(strip_code_fences("```xml\n```\ninner\n```\n```"), "inner");
  EXPECT_EQ(strip_code_fences("```markdown"), "");
  EXPECT_EQ(strip_code_fences("  plain  "), "plain");
}

TEST(TagSearch, CaseSpacingAndLookalikes) {
  auto open = find_open_tag("x <summary-note> <SUMMARY >", "summary");
  ASSERT_TRUE(open);
  // Offset 17 is the "<" of "<SUMMARY >": the search passes over "<summary-note>" at offset 2 and
  // accepts upper case and a space before ">".
  EXPECT_EQ(open->start, 17u);
  // The close-tag search ends at the lookalike instead of moving on, so extraction below reports a
  // missing closing tag.
  EXPECT_FALSE(find_close_tag("</summaryx> </summary>", "summary"));
  auto block = extract_tagged_block("<summary>a</summaryx></summary>", "summary");
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error(), "compact response missing closing </summary> tag");
}

TEST(ValidateSummary, ContractViolations) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // With two titles missing, the error names just the first in order, section 5.
  std::string missing_5_and_7;
  for (auto t : kRequiredSectionTitles)
    if (!t.starts_with("5.") && !t.starts_with("7.")) missing_5_and_7.append(t).append("\n");
  // The first reply is a bare opening fence, which strips to nothing and so has no block. The
  // lower-case title fails because titles are matched with their exact case.
  std::vector<Case> cases = {
      {"```text", "compact response missing <summary> block"},
      {"no tags at all", "compact response missing <summary> block"},
      {"<summary>\n  \n</summary>", "compact summary response was empty"},
      {"<summary>" + missing_5_and_7 + "</summary>", "compact summary missing required section title: 5. Problem Solving:"},
      {"<summary>1. primary request and intent:</summary>",
       "compact summary missing required section title: 1. Primary Request and Intent:"},
      {"<summary>" + full_summary(), "compact response missing closing </summary> tag"},
  };
  for (const auto& c : cases) {
    auto r = validate_summary_sections(c.reply);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.error) << c.reply;
  }
  auto ok = validate_summary_sections("```\n<analysis>think</analysis>\n<summary>\n" + full_summary() + "</summary>\n```");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->starts_with("1. Primary Request and Intent:"));
}

TEST(RedactRuntimeIds, OnlyGeneratedIdsArePlaceholders) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A session id needs the full UUID form, and an opening parenthesis before it blocks the
  // replacement where a backtick does not. The last case shows that blank-line runs and trailing
  // spaces are cleaned up too.
  std::vector<Case> cases = {
      {"session-3f2a9c1e-0b7d-4c55-9e1a-2b3c4d5e6f70,", "<session-id>,"},
      {"(session-3f2a9c1e-0b7d-4c55-9e1a-2b3c4d5e6f70)", "(session-3f2a9c1e-0b7d-4c55-9e1a-2b3c4d5e6f70)"},
      {"`agent-7b1c2d3e`", "`<agent-id>`"},
      {"root-agent:planner", "<agent-id>"},
      {"Agent-7b1c2d3e", "Agent-7b1c2d3e"},
      {"subrun-00a1b2c3", "<subrun-id>"},
      // Words and file names that merely begin like an id stay as they are.
      {"session-3f2a9c1e.jsonl", "session-3f2a9c1e.jsonl"},
      {"agent-tools", "agent-tools"},
      {"session-handling", "session-handling"},
      {"a\n\n\n\nb  ", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_runtime_ids(c.in), c.out) << c.in;
}

TEST(ExtractSummaryText, LenientForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A closed analysis block is removed but an unclosed one is kept, so no text is lost. A heading
  // line is replaced by the "Summary:" prefix, and text that already has the prefix gets no second
  // one.
  std::vector<Case> cases = {
      {"<summary>body</summary>", "Summary:\nbody"},
      {"<analysis>private</analysis>\nkept", "Summary:\nkept"},
      {"<analysis>never closed\nrest", "Summary:\n<analysis>never closed\nrest"},
      {"## Here's the Summary:\n\nline", "Summary:\nline"},
      {"Summary of work\nline", "Summary:\nSummary of work\nline"},
      {"SUMMARY: already", "SUMMARY: already"},
      {"", "Summary:\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_summary_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane::context::compaction
