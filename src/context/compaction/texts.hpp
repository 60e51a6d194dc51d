// The fixed texts of a compaction request and the nine required summary section titles.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::context::compaction {

/// The compact prompt template with its five {{...}} placeholders (92 lines, ends with "\n").
extern const std::string_view kCompactPromptTemplate;
/// The incremental-mode block with its {{PREVIOUS_SUMMARY}} placeholder.
extern const std::string_view kIncrementalModeBlock;
/// The nine section titles every summary must hold, in order.
extern const std::array<std::string_view, 9> kRequiredSectionTitles;

/// "## Custom Compact Instructions" and one "- " line per instruction.
std::string custom_instructions_block(const std::vector<std::string>& instructions);
/// The contract-repair block quoting the violation of the previous reply.
std::string contract_repair_block(std::string_view violation);
/// The request text sent after the conversation, wrapping the filled template.
std::string request_wrapper(std::string_view filled_template);

}  // namespace quorvane::context::compaction
