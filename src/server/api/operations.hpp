// The records of the command actor's operations beside the in-process client's requests
// (server/api/requests.hpp) and their replies: a manual compaction's options and outcome, a
// started turn, a user's answer to a waiting tool call and what became of it. The handle
// (server/api/actor_handle.hpp) takes and returns these.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/payload_tool.hpp"
#include "core/payload_turn.hpp"
#include "server/api/turn_outcome.hpp"
#include "support/async/oneshot.hpp"

namespace quorvane::server::handler {

/// What a manual compaction did.
struct CompactOutcome {
  struct Completed {
    std::uint64_t messages_removed = 0;
    bool operator==(const Completed&) const = default;
  };
  struct Skipped {
    std::string reason;
    bool operator==(const Skipped&) const = default;
  };
  std::variant<Completed, Skipped> value;
  bool operator==(const CompactOutcome&) const = default;
};

/// Options of a manual compaction.
struct CompactOptions {
  /// The number of recent turns to keep; none: the configured count.
  std::optional<std::uint64_t> keep_recent_turns;
};

/// A turn started by `StartTurn`: its id and the notifier of its end.
struct StartedTurn {
  std::string turn_id;
  support::OneshotReceiver<TurnOutcome> done;
};

/// A user's answer to a tool call that waits in a session: an approval decision, or the
/// answers to the questions of the tool's own prompt.
struct ToolAnswer {
  std::string session_id;
  std::string call_id;
  std::variant<core::ApprovalDecision, std::map<std::string, std::string>> answer;
};

/// What became of a `ToolAnswer`.
struct ToolAnswerOutcome {
  enum class Kind : std::uint8_t {
    /// The waiting call took it.
    taken,
    /// Nothing took it (no such session or call, or the call is not waiting any more).
    refused,
    /// The core answers no tool calls (it has no session control service).
    unavailable,
  };
  Kind kind = Kind::refused;
  /// For `refused`: the session control's text.
  std::string refusal;
};

}  // namespace quorvane::server::handler
