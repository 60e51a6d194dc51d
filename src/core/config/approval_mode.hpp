// The approval mode: whether tool calls that the permission rules put to the user are asked
// (`manual`) or let through (`yolo`). One type from the command line (`--yolo`, `--manual`)
// and the configuration's `approvalMode` text to the permission judgement; a header of its
// own so that the layers that only carry the mode need none of the configuration records.
#pragma once

#include <optional>
#include <string_view>

namespace quorvane::core::config {

/// Whether tool calls that the permission rules put to the user are asked.
enum class ApprovalMode { manual, yolo };

/// The configuration text of a mode: "manual" or "yolo".
std::string_view to_string(ApprovalMode v);

/// Parses an approval-mode text: trimmed, ASCII case folded, "manual" or "yolo".
std::optional<ApprovalMode> parse_approval_mode(std::string_view text);

}  // namespace quorvane::core::config
