// The request vocabulary of the in-process front ends (`exec` and the terminal front end):
// `ClientRequest` and its seventeen kinds, the answers a front end gives to a user-input
// request, the outcome of a prompt (`SlashCommandOutcome`) and one row of the slash-command
// catalogue (`SlashCommandEntry`). The in-process transport wraps a `ClientRequest` in the
// command actor's `Request` command; the order of the kinds is the contract between the two
// and no serialised form exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/payload_tool.hpp"
#include "core/payload_turn.hpp"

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

/// The kinds of `ClientRequest`, in discriminant order.
namespace request {

/// Creates a session in `working_dir` and makes it the active one.
struct CreateSession {
  std::string working_dir;
};
/// Loads a stored session and makes it the active one.
struct ResumeSession {
  std::string session_id;
};
/// Forks a session, whole or up to an event cursor, into a new active session.
struct ForkSession {
  std::string session_id;
  std::optional<std::string> cursor;
};
/// Deletes a stored session.
struct DeleteSession {
  std::string session_id;
};
/// Publishes the list of stored sessions.
struct ListSessions {};
/// Handled exactly as `ResumeSession`.
struct LoadSession {
  std::string session_id;
};
/// A prompt for the active session (created on demand).
struct Prompt {
  std::string text;
  std::vector<core::MessageAttachment> attachments;
};
/// Text for the running turn of the active session.
struct Inject {
  std::string text;
};
/// A recap of the active session.
struct Recap {};
/// Stops the running turn of the active session.
struct Abort {};
/// Selects the main model from a "profile/model" text.
struct SelectModel {
  std::string selection;
};
/// Compacts the active session, keeping the given number of recent turns.
struct Compact {
  std::optional<std::uint64_t> keep_recent_turns;
};
/// Publishes the active session's snapshot again.
struct ReloadSession {};
/// Publishes the slash-command catalogue.
struct ListCommands {};
/// Runs a catalogue command for the active session.
struct ExecuteCommand {
  std::string name;
  std::string arguments;
};
/// Answers a `ui_request` of the interactive model selection.
struct UiResponse {
  std::string request_id;
  UiAnswer answer;
};
/// Answers a pending tool approval of the active session.
struct ToolApproval {
  std::string tool_call_id;
  core::ApprovalDecision decision = core::ApprovalDecision::deny_once;
};

}  // namespace request

/// One request of an in-process front end.
struct ClientRequest {
  using Variant =
      std::variant<request::CreateSession, request::ResumeSession, request::ForkSession, request::DeleteSession,
                   request::ListSessions, request::LoadSession, request::Prompt, request::Inject, request::Recap,
                   request::Abort, request::SelectModel, request::Compact, request::ReloadSession,
                   request::ListCommands, request::ExecuteCommand, request::UiResponse, request::ToolApproval>;
  Variant value;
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

}  // namespace quorvane::server::handler
