// The one vocabulary of the command actor: every request a front end may make of it is one
// operation record (namespace `op`), and each record names its one reply type as `Reply`
// (`void`: success or a failure only). The handle (server/api/actor_handle.hpp) sends any of
// them with `call` and wraps the ones front ends use by name; the actor answers them by a
// visit over `Operation`, so a record added here fails to compile until it is handled.
//
// Two kinds of operation share the vocabulary. The in-process front ends (`exec`, the
// terminal UI) work on the actor's active session: those records name no session, their
// reply is only success or failure, and what they lead to is published to the clients. The
// HTTP routes and the ACP agent name a session in every call and get their data in the reply.
//
//   auto id = co_await actor.call(op::CreateSession{"."});            // -> std::string
//   auto ok = co_await actor.call(op::Prompt{"hello", {}});           // -> void
//
// Beside the records: their argument and reply records (a user-input answer, a prompt's
// outcome, a catalogue row, a manual compaction's options and outcome, a started turn, a
// user's answer to a waiting tool call and what became of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/payload_tool.hpp"
#include "core/payload_turn.hpp"
#include "server/api/turn_outcome.hpp"
#include "support/async/oneshot.hpp"

namespace quorvane::server::handler {

/// The answer a front end gives to a `ui_request`: a chosen option, a typed text, or none.
struct UiAnswer {
  /// One of the offered options was chosen.
  struct Selected {
    std::string text;
    bool operator==(const Selected&) const = default;
  };
  /// A free text was typed.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  /// The request was dismissed without an answer.
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  std::variant<Selected, Text, Nothing> value = Nothing{};
  bool operator==(const UiAnswer&) const = default;
};

/// What a prompt for a session whose turn runs does: wait for the next turn, or be refused
/// (a prompt that starts turns only). A slash command waits either way and runs as that
/// command when its turn comes.
enum class WhileBusy : std::uint8_t { Queue, Refuse };

/// What a prompt, an inject or a slash command led to.
struct SlashCommandOutcome {
  /// A turn was started.
  struct TurnStarted {
    std::string turn_id;
    bool operator==(const TurnStarted&) const = default;
  };
  /// A reply text for the caller.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  std::variant<TurnStarted, Message> value;
  bool operator==(const SlashCommandOutcome&) const = default;

  static SlashCommandOutcome turn_started(std::string turn_id) { return {TurnStarted{std::move(turn_id)}}; }
  static SlashCommandOutcome message(std::string text) { return {Message{std::move(text)}}; }
};

/// One row of the slash-command catalogue.
struct SlashCommandEntry {
  /// Without the leading "/".
  std::string name;
  std::string description;
  /// True when the extension declared an argument description; false for the built-ins.
  bool needs_argument = false;
  /// "builtin", "extension" or "skill".
  std::string source;
  bool operator==(const SlashCommandEntry&) const = default;
};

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

/// A turn started by `op::StartTurn`: its id and the notifier of its end.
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

/// The operations, in the order of `Operation`.
namespace op {

// ---- sessions ----

/// Creates a session in `working_dir` and makes it the active one; its id.
struct CreateSession {
  using Reply = std::string;
  std::string working_dir;
};
/// Loads a stored session and makes it the active one; publishes `session_resumed`.
struct ResumeSession {
  using Reply = void;
  std::string session_id;
};
/// Forks a session, whole or up to an event cursor, into a new active session; its id.
struct ForkSession {
  using Reply = std::string;
  std::string source_session_id;
  std::optional<std::string> cursor;
};
/// Deletes a stored session; a failure is published (40401), the reply is success.
struct DeleteSession {
  using Reply = void;
  std::string session_id;
};
/// Deletes every stored session of a working directory; how many were deleted.
struct DeleteProject {
  using Reply = std::size_t;
  std::string working_dir;
};
/// Publishes the list of stored sessions.
struct ListSessions {
  using Reply = void;
};
/// Handled exactly as `ResumeSession`.
struct LoadSession {
  using Reply = void;
  std::string session_id;
};
/// Publishes the active session's snapshot again.
struct ReloadSession {
  using Reply = void;
};

// ---- the active session of the in-process front ends ----

/// A prompt for the active session (created on demand).
struct Prompt {
  using Reply = void;
  std::string text;
  std::vector<core::MessageAttachment> attachments;
};
/// Text for the running turn of the active session.
struct Inject {
  using Reply = void;
  std::string text;
};
/// A recap of the active session.
struct Recap {
  using Reply = void;
};
/// Stops the running turn of the active session.
struct Abort {
  using Reply = void;
};
/// Selects the main model from a "profile/model" text.
struct SelectModel {
  using Reply = void;
  std::string selection;
};
/// Compacts the active session, keeping the given number of recent turns.
struct Compact {
  using Reply = void;
  std::optional<std::uint64_t> keep_recent_turns;
};
/// Publishes the slash-command catalogue.
struct ListCommands {
  using Reply = void;
};
/// Runs a catalogue command for the active session.
struct ExecuteCommand {
  using Reply = void;
  std::string name;
  std::string arguments;
};
/// Answers a `ui_request` of the interactive model selection.
struct UiResponse {
  using Reply = void;
  std::string request_id;
  UiAnswer answer;
};
/// Answers a pending tool approval of the active session.
struct ToolApproval {
  using Reply = void;
  std::string tool_call_id;
  core::ApprovalDecision decision = core::ApprovalDecision::deny_once;
};

// ---- a named session ----

/// A prompt for a session: a started turn, or a message (queued, injected).
struct SubmitPrompt {
  using Reply = SlashCommandOutcome;
  std::string session_id;
  std::string text;
  std::vector<core::MessageAttachment> attachments;
  WhileBusy while_busy = WhileBusy::Queue;
};
/// Text for a session's running turn.
struct InjectInput {
  using Reply = SlashCommandOutcome;
  std::string session_id;
  std::string text;
};
/// A manual compaction of a session.
struct CompactSession {
  using Reply = CompactOutcome;
  std::string session_id;
  CompactOptions options;
};
/// Stops a session's running turn.
struct AbortTurn {
  using Reply = void;
  std::string session_id;
};
/// The slash-command catalogue for a session's working directory.
struct SessionCommands {
  using Reply = std::vector<SlashCommandEntry>;
  std::string session_id;
};
/// Starts a turn of a session; its id and the notifier of its end.
struct StartTurn {
  using Reply = StartedTurn;
  std::string session_id;
  std::string text;
  std::vector<core::MessageAttachment> attachments;
};
/// Stores the end of a turn a stopped process left open in a session's log.
struct RepairStaleTurn {
  using Reply = void;
  std::string session_id;
};
/// Hands a user's answer to the tool call waiting for it; every front end's answers to tool
/// calls take this one road.
struct AnswerToolCall {
  using Reply = ToolAnswerOutcome;
  ToolAnswer answer;
};

// ---- the core ----

/// The actor stops the running turns, joins its work within its budget, answers and ends.
struct Shutdown {
  using Reply = void;
};

}  // namespace op

/// Any one operation.
struct Operation {
  using Variant =
      std::variant<op::CreateSession, op::ResumeSession, op::ForkSession, op::DeleteSession, op::DeleteProject,
                   op::ListSessions, op::LoadSession, op::ReloadSession, op::Prompt, op::Inject, op::Recap, op::Abort,
                   op::SelectModel, op::Compact, op::ListCommands, op::ExecuteCommand, op::UiResponse,
                   op::ToolApproval, op::SubmitPrompt, op::InjectInput, op::CompactSession, op::AbortTurn,
                   op::SessionCommands, op::StartTurn, op::RepairStaleTurn, op::AnswerToolCall, op::Shutdown>;
  Variant value;
};

/// The reply type an operation declares.
template <class Op>
using ReplyOf = typename Op::Reply;

}  // namespace quorvane::server::handler
