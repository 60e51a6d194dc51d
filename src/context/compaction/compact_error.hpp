// The errors of a compaction: why a conversation cannot be compacted, and what went wrong in
// one model attempt. A header of its own so that the callers that only report these errors
// (the server's error records) need neither the assembly nor the model client.
#pragma once

#include "core/error.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace quorvane::context::compaction {

/// Why a conversation cannot be compacted.
enum class CompactSkipReason { Empty, NothingToCompact };

/// The debug text of a skip reason ("Empty", "NothingToCompact").
std::string_view skip_reason_name(CompactSkipReason reason);

/// The error of one model attempt.
struct CompactError {
  struct Llm {
    core::LlmError error;
  };
  struct Skipped {
    CompactSkipReason reason;
  };
  struct Parse {
    std::string message;
  };
  std::variant<Llm, Skipped, Parse> value;

  /// "compact llm error: {}", "compact skipped: {}" or "compact parse error: {}".
  std::string to_string() const;
};

}  // namespace quorvane::context::compaction
