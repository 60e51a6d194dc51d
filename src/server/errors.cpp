// Display texts, causes and debug forms of the server core's errors, one table per type.
#include "server/errors.hpp"

#include <type_traits>

namespace quorvane::server {

namespace {

// Turns the server core's tagged-union errors into text by visiting the variant each one holds.
// The conversions pass std::visit one lambda per kind, merged into a single callable by Overload,
// so a kind added to a variant without a lambda here fails to compile. Text is gathered from the
// inside out: a scheduler error asks the session manager error it wraps, which asks the session,
// storage or extension error inside it. Display text, cause and debug form are separate walks over
// the same unchanged value, while HandlerError::from consumes its argument and moves the payload
// into the new error.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduces Fs from the lambdas in the braces, because closure types have no name that a caller
// could write as a template argument.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// The cause a storage error reports: the operating-system or JSON error it carries.
std::optional<std::string> storage_cause(const core::StorageError& e) {
  // For the other kinds the result is nullopt, not an empty string, so a caller can tell "no
  // cause" from a cause whose text happens to be empty.
  if (e.kind == core::StorageError::Kind::Io || e.kind == core::StorageError::Kind::Serialization) return e.detail;
  return std::nullopt;
}

// A session error reports the wrapped storage or extension error itself as its cause.
std::optional<std::string> session_error_cause(const session::SessionError& e) {
  // get_if gives null when the variant holds another kind, so an InvalidCursor, which wraps no
  // error, falls through to nullopt. The cause here is the wrapped error's whole display text;
  // storage_cause() is not consulted, so an Io storage error inside a session error shows its
  // to_string(), not its bare detail.
  if (auto* s = std::get_if<session::SessionError::Storage>(&e.value)) return s->error.to_string();
  if (auto* x = std::get_if<session::SessionError::Extension>(&e.value)) return x->error.to_string();
  return std::nullopt;
}

// Puts text in double quotes for the debug forms, with a backslash before each quote or backslash
// inside it, so the closing quote can be told from one in the text. The three characters a"b
// become the six characters "a\"b". Other characters, newlines included, pass unchanged, and an
// empty text gives just the two quotes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Testing single bytes is enough for UTF-8 text: the bytes of a multi-byte character are 0x80
    // or higher and so cannot match either ASCII character.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Shared by the two debug_string() methods whose errors can carry a session error. A cursor text
// ab gives InvalidCursor("ab"), which a session manager error then wraps as
// Session(InvalidCursor("ab")).
std::string session_error_debug(const session::SessionError& e) {
  return std::visit(Overload{
                        [](const session::SessionError::Storage& s) { return "Storage(" + s.error.debug_string() + ")"; },
                        [](const session::SessionError::Extension& x) {
                          return "Extension(" + x.error.debug_string() + ")";
                        },
                        [](const session::SessionError::InvalidCursor& c) { return "InvalidCursor(" + quoted(c.text) + ")"; },
                    },
                    e.value);
}

}  // namespace

// std::visit needs the same return type from each lambda, which is why the bare literal is wrapped
// in std::string while the concatenation already is one.
std::string SessionManagerError::to_string() const {
  return std::visit(Overload{
                        [](const Session& s) { return s.error.to_string(); },
                        [](const Storage& s) { return s.error.to_string(); },
                        [](const Extension& x) { return x.error.to_string(); },
                        [](const MissingStartEvent&) { return std::string("session created but no events found"); },
                        [](const InvalidCursor& c) { return "invalid fork cursor: " + c.text; },
                    },
                    value);
}

// Looks one level below to_string(): the wrapped error's text is already on display, so the cause
// is what lies inside that error. The kinds without a cause return std::optional<std::string>()
// because a plain std::nullopt would give their lambdas a different return type and std::visit
// would not compile.
std::optional<std::string> SessionManagerError::cause() const {
  return std::visit(Overload{
                        [](const Session& s) { return session_error_cause(s.error); },
                        [](const Storage& s) { return storage_cause(s.error); },
                        [](const Extension&) { return std::optional<std::string>(); },
                        [](const MissingStartEvent&) { return std::optional<std::string>(); },
                        [](const InvalidCursor&) { return std::optional<std::string>(); },
                    },
                    value);
}

// Unlike to_string(), this keeps the layer visible, so a storage error held directly reads
// Storage(...) and one inside a session error reads Session(Storage(...)).
std::string SessionManagerError::debug_string() const {
  return std::visit(Overload{
                        [](const Session& s) { return "Session(" + session_error_debug(s.error) + ")"; },
                        [](const Storage& s) { return "Storage(" + s.error.debug_string() + ")"; },
                        [](const Extension& x) { return "Extension(" + x.error.debug_string() + ")"; },
                        [](const MissingStartEvent&) { return std::string("MissingStartEvent"); },
                        [](const InvalidCursor& c) { return "InvalidCursor(" + quoted(c.text) + ")"; },
                    },
                    value);
}

// SessionManager, Session and Turn add nothing to the wrapped text, so two of them can display the
// same words; debug_string() is what tells the layers apart.
std::string TurnSchedulerError::to_string() const {
  return std::visit(Overload{
                        [](const TurnAlreadyRunning&) { return std::string("A turn is already running"); },
                        [](const NoActiveTurn&) { return std::string("No active turn"); },
                        [](const SessionNotFound& s) { return "Session not found: " + s.text; },
                        [](const SessionManager& m) { return m.error.to_string(); },
                        [](const Session& s) { return s.error.to_string(); },
                        [](const Turn& t) { return t.error.to_string(); },
                        [](const EventEmit&) { return std::string("event emit failed"); },
                    },
                    value);
}

// Session goes one level into its error because to_string() already shows the error itself.
// EventEmit displays only a fixed text, so there the session error's own text is the cause.
std::optional<std::string> TurnSchedulerError::cause() const {
  return std::visit(Overload{
                        [](const TurnAlreadyRunning&) { return std::optional<std::string>(); },
                        [](const NoActiveTurn&) { return std::optional<std::string>(); },
                        [](const SessionNotFound&) { return std::optional<std::string>(); },
                        [](const SessionManager& m) { return m.error.cause(); },
                        [](const Session& s) { return session_error_cause(s.error); },
                        [](const Turn& t) -> std::optional<std::string> {
                          // The explicit return type lets this lambda return both an optional and
                          // std::nullopt. Of the turn errors, only one that wraps a session error
                          // reports a cause.
                          if (auto* s = std::get_if<session::TurnError::Session>(&t.error.value)) {
                            return session_error_cause(s->error);
                          }
                          return std::nullopt;
                        },
                        [](const EventEmit& e) { return std::optional<std::string>(e.error.to_string()); },
                    },
                    value);
}

// Turn quotes the turn error's display text, where the other wrapped errors contribute their
// nested debug forms.
std::string TurnSchedulerError::debug_string() const {
  return std::visit(Overload{
                        [](const TurnAlreadyRunning&) { return std::string("TurnAlreadyRunning"); },
                        [](const NoActiveTurn&) { return std::string("NoActiveTurn"); },
                        [](const SessionNotFound& s) { return "SessionNotFound(" + quoted(s.text) + ")"; },
                        [](const SessionManager& m) { return "SessionManager(" + m.error.debug_string() + ")"; },
                        [](const Session& s) { return "Session(" + session_error_debug(s.error) + ")"; },
                        [](const Turn& t) { return "Turn(" + quoted(t.error.to_string()) + ")"; },
                        [](const EventEmit& e) { return "EventEmit(" + session_error_debug(e.error) + ")"; },
                    },
                    value);
}

// The error is taken by value and visited as an lvalue, so the lambdas get non-const references
// and can move the payloads out. EventEmit changes kind and becomes Session, which also changes
// the display text from the fixed one to the session error's.
HandlerError HandlerError::from(TurnSchedulerError error) {
  return std::visit(Overload{
                        [](TurnSchedulerError::TurnAlreadyRunning&) { return HandlerError{TurnAlreadyRunning{}}; },
                        [](TurnSchedulerError::NoActiveTurn&) { return HandlerError{NoActiveTurn{}}; },
                        [](TurnSchedulerError::SessionNotFound& s) {
                          return HandlerError{SessionNotFound{std::move(s.text)}};
                        },
                        [](TurnSchedulerError::SessionManager& m) {
                          return HandlerError{SessionManager{std::move(m.error)}};
                        },
                        [](TurnSchedulerError::Session& s) { return HandlerError{Session{std::move(s.error)}}; },
                        [](TurnSchedulerError::Turn& t) { return HandlerError{Turn{std::move(t.error)}}; },
                        [](TurnSchedulerError::EventEmit& e) { return HandlerError{Session{std::move(e.error)}}; },
                    },
                    error.value);
}

// The kinds shared with TurnSchedulerError use the same words there, so from() does not alter what
// a client reads for them, EventEmit aside. UnknownCommand adds the slash itself: the name foo
// gives "Unknown command: /foo".
std::string HandlerError::to_string() const {
  return std::visit(Overload{
                        [](const TurnAlreadyRunning&) { return std::string("A turn is already running"); },
                        [](const NoActiveTurn&) { return std::string("No active turn"); },
                        [](const NoActiveSession&) { return std::string("No active session"); },
                        [](const SessionNotFound& s) { return "Session not found: " + s.text; },
                        [](const UnknownCommand& c) { return "Unknown command: /" + c.name; },
                        [](const CompactWhileRunning&) { return std::string("Cannot compact while a turn is running"); },
                        [](const CompactionSkipped& s) { return "Compaction skipped: " + s.text; },
                        [](const SessionManager& m) { return m.error.to_string(); },
                        [](const Session& s) { return s.error.to_string(); },
                        [](const Turn& t) { return t.error.to_string(); },
                        [](const Compact& c) { return c.error.to_string(); },
                        [](const Llm& l) { return "LLM error: " + l.error.to_string(); },
                        [](const Extension& x) { return x.error.to_string(); },
                        [](const ActorUnavailable&) { return std::string("Command actor is unavailable"); },
                        [](const InvalidRequest& r) { return "Invalid request: " + r.text; },
                    },
                    value);
}

// Both kinds are prefixed, so the text tells which part of start-up failed.
std::string BootstrapError::to_string() const {
  return std::visit(Overload{
                        [](const Config& c) { return "Config: " + c.error.to_string(); },
                        [](const LlmProvider& l) { return "LLM provider: " + l.error.to_string(); },
                    },
                    value);
}

std::string SessionApiInternalMessage::debug_string() const { return "SessionApiInternalMessage(" + quoted(text) + ")"; }

}  // namespace quorvane::server
