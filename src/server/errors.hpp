// The server core's own errors: the turn scheduler's, the session manager's, the command
// handlers' and start-up's. Each is a tagged union of kinds in declaration order, with the
// display text of every kind in one table beside it (errors.cpp). Errors of the other
// components are carried unchanged: a "transparent" kind shows exactly the wrapped error's
// text, a "prefixed" kind puts a fixed text around it.
//
//   TurnSchedulerError e{TurnSchedulerError::EventEmit{session_error}};
//   e.to_string() == "event emit failed";  e.cause() == session_error.to_string()
//   HandlerError::from(e).to_string() == session_error.to_string()
#pragma once

#include "context/compaction/compact_error.hpp"

#include <optional>
#include <string>
#include <variant>

#include "core/config/config_error.hpp"
#include "core/error.hpp"
#include "session/session_error.hpp"
#include "session/turn_error.hpp"

namespace quorvane::server {

/// Failures of the live-session registry.
struct SessionManagerError {
  /// Transparent.
  struct Session {
    session::SessionError error;
  };
  /// Transparent.
  struct Storage {
    core::StorageError error;
  };
  /// Transparent.
  struct Extension {
    core::ExtensionError error;
  };
  /// "session created but no events found".
  struct MissingStartEvent {};
  /// "invalid fork cursor: {}".
  struct InvalidCursor {
    std::string text;
  };
  std::variant<Session, Storage, Extension, MissingStartEvent, InvalidCursor> value;

  static SessionManagerError session(session::SessionError e) { return {Session{std::move(e)}}; }
  static SessionManagerError storage(core::StorageError e) { return {Storage{std::move(e)}}; }
  static SessionManagerError extension(core::ExtensionError e) { return {Extension{std::move(e)}}; }
  static SessionManagerError missing_start_event() { return {MissingStartEvent{}}; }
  static SessionManagerError invalid_cursor(std::string text) { return {InvalidCursor{std::move(text)}}; }

  /// The display text.
  std::string to_string() const;
  /// The display text of the cause, when the kind reports one (the wrapped error's own cause).
  std::optional<std::string> cause() const;
  /// The variant name with the payload's debug form in parentheses.
  std::string debug_string() const;
};

/// Failures of the turn scheduler.
struct TurnSchedulerError {
  /// "A turn is already running".
  struct TurnAlreadyRunning {};
  /// "No active turn".
  struct NoActiveTurn {};
  /// "Session not found: {}"; the text is the session id, ": " and the reason.
  struct SessionNotFound {
    std::string text;
  };
  /// Transparent.
  struct SessionManager {
    SessionManagerError error;
  };
  /// Transparent.
  struct Session {
    session::SessionError error;
  };
  /// Transparent.
  struct Turn {
    session::TurnError error;
  };
  /// "event emit failed"; the session error is only the cause.
  struct EventEmit {
    session::SessionError error;
  };
  std::variant<TurnAlreadyRunning, NoActiveTurn, SessionNotFound, SessionManager, Session, Turn, EventEmit> value;

  static TurnSchedulerError turn_already_running() { return {TurnAlreadyRunning{}}; }
  static TurnSchedulerError no_active_turn() { return {NoActiveTurn{}}; }
  static TurnSchedulerError session_not_found(std::string text) { return {SessionNotFound{std::move(text)}}; }
  static TurnSchedulerError session_manager(SessionManagerError e) { return {SessionManager{std::move(e)}}; }
  static TurnSchedulerError session(session::SessionError e) { return {Session{std::move(e)}}; }
  static TurnSchedulerError turn(session::TurnError e) { return {Turn{std::move(e)}}; }
  static TurnSchedulerError event_emit(session::SessionError e) { return {EventEmit{std::move(e)}}; }

  /// The display text.
  std::string to_string() const;
  /// The display text of the cause, when the kind reports one.
  std::optional<std::string> cause() const;
  /// The variant name with the payload's debug form in parentheses.
  std::string debug_string() const;
};

/// The failure of a command handler and of the command actor's request path.
struct HandlerError {
  struct TurnAlreadyRunning {};   ///< "A turn is already running"
  struct NoActiveTurn {};         ///< "No active turn"
  struct NoActiveSession {};      ///< "No active session"
  struct SessionNotFound {        ///< "Session not found: {}"
    std::string text;
  };
  struct UnknownCommand {         ///< "Unknown command: /{}" (the name without its slash)
    std::string name;
  };
  struct CompactWhileRunning {};  ///< "Cannot compact while a turn is running"
  struct CompactionSkipped {      ///< "Compaction skipped: {}"
    std::string text;
  };
  struct SessionManager {         ///< transparent
    SessionManagerError error;
  };
  struct Session {                ///< transparent
    session::SessionError error;
  };
  struct Turn {                   ///< transparent
    session::TurnError error;
  };
  struct Compact {                ///< transparent
    context::compaction::CompactError error;
  };
  struct Llm {                    ///< "LLM error: {}"
    core::LlmError error;
  };
  struct Extension {              ///< transparent
    core::ExtensionError error;
  };
  struct ActorUnavailable {};     ///< "Command actor is unavailable"
  struct InvalidRequest {         ///< "Invalid request: {}"
    std::string text;
  };
  std::variant<TurnAlreadyRunning, NoActiveTurn, NoActiveSession, SessionNotFound, UnknownCommand,
               CompactWhileRunning, CompactionSkipped, SessionManager, Session, Turn, Compact, Llm, Extension,
               ActorUnavailable, InvalidRequest>
      value;

  /// The handler error a scheduler error becomes: same kind where both have it, and a failed
  /// event append as the session error itself (so front ends see the storage text).
  static HandlerError from(TurnSchedulerError error);

  /// The display text.
  std::string to_string() const;
};

/// The failure of server assembly.
struct BootstrapError {
  /// "Config: {}".
  struct Config {
    core::config::ConfigError error;
  };
  /// "LLM provider: {}".
  struct LlmProvider {
    core::LlmError error;
  };
  std::variant<Config, LlmProvider> value;

  /// The display text.
  std::string to_string() const;
};

/// A plain message used as an error by the session control service; displays its text.
struct SessionApiInternalMessage {
  std::string text;
  const std::string& to_string() const { return text; }
  /// `SessionApiInternalMessage("…")`.
  std::string debug_string() const;
};

}  // namespace quorvane::server
