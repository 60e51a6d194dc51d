// The one-line summary a tool-call block shows beside the tool's name: the file a call
// reads, the command it runs, the pattern it searches. The stream and the snapshot both use
// it, so one call gets the same line everywhere. Lengths are counted in characters (code
// points), never in bytes, so a cut never splits a character.
#pragma once

#include <string>
#include <string_view>

#include "core/json/nlohmann.hpp"

namespace quorvane::http::conversation {

/// How many characters a summary line keeps before "…".
inline constexpr std::size_t kSummaryMaxChars = 140;
/// How many characters one member value keeps in the generic summary before "…".
inline constexpr std::size_t kSummaryValueMaxChars = 48;

/// The summary line of a call of `tool_name` with `arguments` (possibly empty); pure.
std::string tool_call_summary(std::string_view tool_name, const nlohmann::json& arguments);

}  // namespace quorvane::http::conversation
