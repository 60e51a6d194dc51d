// One model request of an agent step: `stream_model_response` starts the provider stream,
// turns its events into live turn events while they arrive (the assistant message's start,
// coalesced text and thinking deltas, tool-call starts and argument deltas, errors), collects
// the answer and ends with what the step loop acts on. It watches the turn's cancellation
// token and enforces the limits of 64 tool calls per answer and 4 MiB of arguments per call.
#pragma once

#include "session/tool_batch.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/shared_text.hpp"
#include "session/turn_error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::ai {
class LlmProvider;
}

namespace quorvane::core::llm {
struct LlmMessage;  // core/llm/message.hpp
}

namespace quorvane::support {
class CancellationToken;  // support/async/cancel.hpp
}

namespace quorvane::session {

class TurnPublisher;

/// The most tool calls one answer may hold.
inline constexpr std::size_t kMaxToolCallsPerResponse = 64;
/// The most bytes one call's arguments may hold (inclusive).
inline constexpr std::size_t kMaxToolArgumentBytes = 4194304;
/// The most text one published delta gathers from deltas already queued: a stream faster
/// than its reader is still published in pieces, and the reader still sees the turn's
/// cancellation between them.
inline constexpr std::size_t kMaxCoalescedDeltaBytes = 256 * 1024;

/// None when `bytes` is within the argument limit, else the stream-parse error.
std::optional<TurnError> check_argument_size(std::size_t bytes);

/// What one model response gave.
struct ResponseOutcome {
  /// The answer ends with tool calls (never empty), in the order their starts arrived.
  struct ToolCalls {
    std::vector<ToolCallEntry> calls;
  };
  /// The answer stopped without tool calls.
  struct Stop {
    std::string finish_reason;
  };
  std::variant<ToolCalls, Stop, TurnError> value;
  /// The assistant message's id (a new v4 UUID per response).
  std::string message_id;
  /// The answer's text; none when empty.
  std::optional<core::SharedText> text;
  /// The thinking text (possibly empty).
  std::string thinking;
  /// Whether `assistant_message_started` was published.
  bool started = false;

  const TurnError* error() const { return std::get_if<TurnError>(&value); }
};

/// Streams one response; see the file comment.
support::Awaitable<ResponseOutcome> stream_model_response(std::shared_ptr<ai::LlmProvider> provider,
                                                          std::vector<core::llm::LlmMessage> messages,
                                                          std::shared_ptr<const std::vector<core::ToolDefinition>> tools,
                                                          support::CancellationToken cancel,
                                                          std::shared_ptr<TurnPublisher> publisher);

}  // namespace quorvane::session
