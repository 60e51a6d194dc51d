// The fixed texts of the system prompt and the tool summary's short descriptions.
#pragma once

#include <optional>
#include <string_view>

namespace quorvane::context::prompt_engine::texts {

extern const std::string_view kDefaultIdentity;
extern const std::string_view kSystem;
extern const std::string_view kCommunication;
extern const std::string_view kTaskGuidelines;
/// The two-line introduction of the "Tool Summary" block.
extern const std::string_view kToolSummaryIntro;
/// The note line under "Agent Collaboration Tools".
extern const std::string_view kAgentGroupNote;

/// The one-line description of a well-known tool in the tool summary.
std::optional<std::string_view> short_description(std::string_view name);

}  // namespace quorvane::context::prompt_engine::texts
