// The texts of a compaction request: the prompt template, the incremental-mode block, the
// custom-instructions block, the contract-repair block and the request wrapper.
#include "context/compaction/texts.hpp"

#include <fmt/format.h>

namespace quorvane::context::compaction {

// The numbered headings under <summary> must match kRequiredSectionTitles character for character,
// because validate_summary_sections searches for those titles in the reply. Rewording a heading
// only here would make replies that follow the prompt fail the check. The tag names are tied to
// parse.cpp in the same way, which looks for "summary" and "analysis". The double braces mark
// placeholders and are not fmt escapes: passing this text as a format string would collapse them,
// so request_wrapper takes the filled text as an argument.
const std::string_view kCompactPromptTemplate =
    "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n"
    "\n"
    "- Do NOT use read, shell, grep, glob, edit, write, or any other tool.\n"
    "- You already have all the context you need in the conversation messages.\n"
    "- Tool calls will be rejected and will waste the compact turn.\n"
    "- Your entire response must be plain text: one <analysis> block followed by exactly one <summary> block.\n"
    "\n"
    "You are a context summarization assistant for a coding-agent session.\n"
    "Your summary will be placed at the start of a continuing session so another agent can continue seamlessly.\n"
    "\n"
    "## Critical Rules\n"
    "**Do NOT continue the conversation.** Only output the structured summary.\n"
    "**Do NOT wrap the answer in Markdown code fences.**\n"
    "**Before the final summary, write a private `<analysis>` scratchpad to organize your thoughts. This scratchpad will be stripped before the continued session sees the result.**\n"
    "**Even if context is incomplete, still return the complete `<summary>` block with all nine sections.**\n"
    "**The entire output must stay within {{COMPACT_OUTPUT_TOKEN_CAP}} tokens.**\n"
    "\n"
    "## Analysis Scratchpad\n"
    "Before providing your final summary, wrap your analysis in `<analysis>` tags to organize your thoughts and ensure you have covered all necessary points. In your analysis process:\n"
    "1. Chronologically analyze each message and section of the conversation.\n"
    "2. Identify the user's explicit requests, your approach, key decisions, technical concepts, files, code sections, edits, errors, fixes, and user feedback.\n"
    "3. Double-check the final summary for technical accuracy and completeness.\n"
    "\n"
    "## Compression Priorities\n"
    "1. Current task state and exact next step\n"
    "2. Errors, failures, and how they were resolved\n"
    "3. User constraints and corrections\n"
    "4. Code changes, exact file paths, and exact function/type names\n"
    "5. Important decisions and why they were made\n"
    "6. Discoveries about the codebase or environment that matter for continuation\n"
    "\n"
    "## Compression Rules\n"
    "**MUST KEEP:** Error messages, stack traces, working solutions, current task, exact file paths, function names, full code snippets when they are needed to continue work.\n"
    "**MERGE:** Similar discussions into single summary points.\n"
    "**REMOVE:** Redundant explanations, failed attempts except their lessons, boilerplate code, tool echoes, and repeated restatements.\n"
    "**CONDENSE:** Long code blocks to signatures plus key logic unless the exact snippet is necessary.\n"
    "\n"
    "{{INCREMENTAL_MODE}}\n"
    "\n"
    "{{CUSTOM_INSTRUCTIONS}}\n"
    "\n"
    "{{CONTRACT_REPAIR}}\n"
    "\n"
    "## Output Format\n"
    "Must return exactly these XML blocks in this order:\n"
    "\n"
    "<analysis>\n"
    "[Private scratchpad. It will not be shown to the continued session.]\n"
    "</analysis>\n"
    "\n"
    "<summary>\n"
    "1. Primary Request and Intent:\n"
    "   [Capture all of the user's explicit requests and intents in detail.]\n"
    "\n"
    "2. Key Technical Concepts:\n"
    "   - [List all important technical concepts, technologies, and frameworks discussed.]\n"
    "\n"
    "3. Files and Code Sections:\n"
    "   - [File name]\n"
    "      - [Why this file matters.]\n"
    "      - [Changes or findings.]\n"
    "      - [Full code snippet if it is necessary to continue work.]\n"
    "\n"
    "4. Errors and fixes:\n"
    "   - [Exact error or failure.]\n"
    "      - [Cause.]\n"
    "      - [Fix.]\n"
    "      - [User feedback on the error if any.]\n"
    "\n"
    "5. Problem Solving:\n"
    "   [Problems solved and any ongoing troubleshooting efforts.]\n"
    "\n"
    "6. All user messages:\n"
    "   - [List ALL non-tool-result user messages. For each, quote the original or paraphrase briefly, then add a 1–2 sentence annotation explaining the user's intent or what prompted it. Example: \"后台任务会导致agent得不到后台任务的结果你能看看吗\" — User reported that background tasks complete after the agent's turn ends, so the agent never sees their results.]\n"
    "\n"
    "7. Pending Tasks:\n"
    "   - [Pending task explicitly requested by the user, or \"(none)\".]\n"
    "\n"
    "8. Current Work:\n"
    "   [Precisely describe what was being worked on immediately before this summary request, including file names and code snippets where applicable.]\n"
    "\n"
    "9. Optional Next Step:\n"
    "   [Only list a next step directly aligned with the most recent explicit request and current work. Include direct quotes from the most recent conversation when there is a next step.]\n"
    "</summary>\n"
    "\n"
    "## Final Rules\n"
    "- Output only the <analysis> block followed by the <summary> block.\n"
    "- Preserve exact file paths, function names, error messages, and user corrections.\n"
    "- If a value is unknown, write a short best-effort placeholder instead of omitting the section.\n"
    "- If a section has no content, write \"(none)\" rather than omitting it.\n"
    "\n"
    "{{RUNTIME_CONTEXT}}\n";

// This block carries a placeholder of its own, so the previous summary has to be filled in as well
// as the block being put into the prompt. Asking for the merged summary rather than a delta
// matters because the reply must again hold all nine titles to pass validate_summary_sections. The
// <previous-summary> tag cannot be mistaken for the reply block, since the parser searches for
// "<summary" and "</summary" with the name directly after the bracket or slash.
const std::string_view kIncrementalModeBlock =
    "## Incremental Mode\n"
    "A prior compact summary already exists below. Do not rewrite from scratch.\n"
    "1. Read the previous summary carefully.\n"
    "2. Identify what is new since the last summary.\n"
    "3. Merge new information into the existing summary.\n"
    "4. Preserve important details from the previous summary unless they are clearly obsolete.\n"
    "5. Output the complete merged summary, not a delta.\n"
    "\n"
    "<previous-summary>\n"
    "{{PREVIOUS_SUMMARY}}\n"
    "</previous-summary>\n";

// Number, capitals and final colon are all part of the match: a reply with "4. Errors and Fixes:"
// is reported as missing "4. Errors and fixes:". The array order decides which title is reported
// when several are absent. Keep the count in step with the size in the header, because an entry
// left out would become an empty view, which find matches in any body, and the check would pass
// without it.
const std::array<std::string_view, 9> kRequiredSectionTitles = {
    "1. Primary Request and Intent:", "2. Key Technical Concepts:", "3. Files and Code Sections:",
    "4. Errors and fixes:",           "5. Problem Solving:",        "6. All user messages:",
    "7. Pending Tasks:",              "8. Current Work:",           "9. Optional Next Step:",
};

// An empty list still yields the heading line, so a caller that wants no block must not call this.
// The instructions "Keep SQL" and "Be brief" give the heading followed by "- Keep SQL" and "- Be
// brief", each ending in a newline.
std::string custom_instructions_block(const std::vector<std::string>& instructions) {
  std::string out = "## Custom Compact Instructions\n";
  // The text is appended as it stands: an instruction of several lines gets a dash on its first
  // line only.
  for (const auto& i : instructions) out.append("- ").append(i).append("\n");
  return out;
}

// Takes a message such as "compact summary missing required section title: 7. Pending Tasks:", as
// produced by validate_summary_sections, so that the model learns what to correct. The block
// starts with a newline and adds none after the violation, unlike custom_instructions_block.
std::string contract_repair_block(std::string_view violation) {
  // The violation is an argument, so braces inside it are printed literally. A literal brace added
  // to the format text itself would have to be doubled.
  return fmt::format(
      "\n## Contract Repair\n"
      "The previous compact response violated the required XML contract.\n"
      "Return one <analysis> scratchpad block followed by the <summary> block exactly as specified, and do not "
      "add any preamble, explanation, or Markdown fence.\n"
      "Violation details:\n"
      "{}",
      violation);
}

// The wording refers to "the conversation above", so this text only makes sense as a message
// placed after the conversation. Placeholders are not replaced here; one left in the input reaches
// the model as it is.
std::string request_wrapper(std::string_view filled_template) {
  // The tool ban and the reply format are stated before the template, which repeats them, so they
  // are the first thing in the request.
  return fmt::format(
      "You are compacting the conversation above for a continuing coding-agent session.\n"
      "Use only the conversation messages above and the previous compact summary if one is included in this "
      "request.\n"
      "Do not call tools, functions, external systems, or any provider tool-call interface. Tool calls are "
      "forbidden for this compact request.\n"
      "Return exactly one <analysis> scratchpad block followed by one <summary> block, with no markdown fences, "
      "preamble, or extra text. The <analysis> block is private drafting context and will be stripped before the "
      "continued session sees the result.\n"
      "\n"
      "{}",
      filled_template);
}

}  // namespace quorvane::context::compaction
