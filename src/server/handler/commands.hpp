// The command actor's vocabulary: the fourteen command kinds (`ActorCommand`) in
// discriminant order, each but `TurnCleanup` with its one-shot reply sender first, and the
// replies they carry. Front ends and the core's own tasks build these and send them through
// an `ActorHandle` (actor.hpp).
#pragma once

#include "server/api/requests.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/payload_turn.hpp"
#include "server/errors.hpp"
#include "server/api/turn_outcome.hpp"
#include "support/async/oneshot.hpp"

namespace quorvane::server::handler {

/// A command's reply sender: the reply's value or the handler's failure.
template <class T>
using Reply = support::OneshotSender<std::expected<T, HandlerError>>;
/// The receiving side of a reply.
template <class T>
using ReplyReceiver = support::OneshotReceiver<std::expected<T, HandlerError>>;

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

/// The command kinds, in discriminant order.
namespace command {

struct Request {
  Reply<void> reply;
  ClientRequest request;
};
struct CreateSession {
  Reply<std::string> reply;
  std::string working_dir;
};
struct SubmitPrompt {
  Reply<SlashCommandOutcome> reply;
  std::string session_id;
  std::string text;
  std::vector<core::MessageAttachment> attachments;
  WhileBusy while_busy = WhileBusy::Queue;
};
struct InjectInput {
  Reply<SlashCommandOutcome> reply;
  std::string session_id;
  std::string text;
};
struct Compact {
  Reply<CompactOutcome> reply;
  std::string session_id;
  CompactOptions options;
};
struct AbortTurn {
  Reply<void> reply;
  std::string session_id;
};
struct ListCommands {
  Reply<std::vector<SlashCommandEntry>> reply;
  std::string session_id;
};
/// Posted by the turn completion watcher; answered by nobody.
struct TurnCleanup {
  std::string session_id;
  std::string turn_id;
  TurnOutcome completion;
};
struct StartTurn {
  Reply<StartedTurn> reply;
  std::string session_id;
  std::string text;
  std::vector<core::MessageAttachment> attachments;
};
struct RepairStaleTurn {
  Reply<void> reply;
  std::string session_id;
};
struct ForkSession {
  Reply<std::string> reply;
  std::string source_session_id;
  std::optional<std::string> cursor;
};
struct DeleteProject {
  Reply<std::size_t> reply;
  std::string working_dir;
};
/// Every front end's answers to waiting tool calls take this one road.
struct AnswerToolCall {
  Reply<ToolAnswerOutcome> reply;
  ToolAnswer answer;
};
/// The actor answers, then stops.
struct Shutdown {
  Reply<void> reply;
};

}  // namespace command

/// One command for the actor.
struct ActorCommand {
  using Variant = std::variant<command::Request, command::CreateSession, command::SubmitPrompt, command::InjectInput,
                               command::Compact, command::AbortTurn, command::ListCommands, command::TurnCleanup,
                               command::StartTurn, command::RepairStaleTurn, command::ForkSession,
                               command::DeleteProject, command::AnswerToolCall, command::Shutdown>;
  Variant value;
};

}  // namespace quorvane::server::handler
