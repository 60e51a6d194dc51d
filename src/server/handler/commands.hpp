// The command actor's queue vocabulary: the fourteen command kinds (`ActorCommand`) in
// discriminant order, each but `TurnCleanup` with its one-shot reply sender first. The
// records they carry and reply with are server/api/operations.hpp and requests.hpp; front
// ends reach them only through the `ActorHandle` (server/api/actor_handle.hpp), which builds
// the commands, and the core's own tasks post theirs on the actor's queue (actor.hpp).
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
#include "server/api/operations.hpp"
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
