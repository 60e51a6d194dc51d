// The display texts of the server core's errors and how scheduler errors reach front ends.
#include <gtest/gtest.h>

#include "server/errors.hpp"

namespace quorvane::server {
namespace {

// On its own this reads "Storage error: IO error: disk full". One test checks that the wrapping
// error does not show that text, the other that it is still kept as the cause.
session::SessionError disk_full() {
  return session::SessionError::storage(core::StorageError::io(core::IoErrorKind::other, "disk full"));
}

TEST(ServerErrors, DisplayTextsOfEveryWrappingRule) {
  // The errors are of different types, so the table holds their rendered texts and not the errors
  // themselves.
  struct Case {
    std::string shown;
    std::string expected;
  };
  // Three rules are covered: a prefix put before the inner text, the inner text passed on
  // unchanged, and, for event_emit, the inner text left out. The cursor "x9" appears twice because
  // a session cursor and a fork cursor are worded differently.
  const std::vector<Case> cases = {
      {TurnSchedulerError::turn_already_running().to_string(), "A turn is already running"},
      {TurnSchedulerError::no_active_turn().to_string(), "No active turn"},
      {TurnSchedulerError::session_not_found("s1: Session not found: s1").to_string(),
       "Session not found: s1: Session not found: s1"},
      {TurnSchedulerError::event_emit(disk_full()).to_string(), "event emit failed"},
      {TurnSchedulerError::session_manager(SessionManagerError::missing_start_event()).to_string(),
       "session created but no events found"},
      {SessionManagerError::session(session::SessionError::invalid_cursor("x9")).to_string(),
       "invalid session cursor (expected u64 event seq): x9"},
      {SessionManagerError::invalid_cursor("x9").to_string(), "invalid fork cursor: x9"},
      {HandlerError{HandlerError::UnknownCommand{"frobnicate"}}.to_string(), "Unknown command: /frobnicate"},
      {HandlerError{HandlerError::CompactionSkipped{"nothing"}}.to_string(), "Compaction skipped: nothing"},
      {HandlerError{HandlerError::Compact{context::compaction::CompactError{
                        context::compaction::CompactError::Parse{"bad"}}}}
           .to_string(),
       "compact parse error: bad"},
      {HandlerError{HandlerError::Llm{core::LlmError::interrupted()}}.to_string(), "LLM error: Request interrupted"},
      {HandlerError{HandlerError::ActorUnavailable{}}.to_string(), "Command actor is unavailable"},
      {HandlerError{HandlerError::InvalidRequest{"no text"}}.to_string(), "Invalid request: no text"},
      {BootstrapError{BootstrapError::LlmProvider{core::LlmError::interrupted()}}.to_string(),
       "LLM provider: Request interrupted"},
      {BootstrapError{BootstrapError::Config{core::config::ConfigError::invalid_config("x")}}.to_string(),
       "Config: Invalid config: x"},
  };
  // EXPECT lets the loop go on, so one wrong text does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(ServerErrors, EventEmitKeepsTheStorageTextAsCauseAndHandsItToFrontEnds) {
  auto error = TurnSchedulerError::event_emit(disk_full());
  EXPECT_EQ(error.cause(), "Storage error: IO error: disk full");
  EXPECT_EQ(HandlerError::from(error).to_string(), "Storage error: IO error: disk full");
  // An error that already shows its inner text has no separate cause; otherwise the same words
  // could be told twice.
  EXPECT_FALSE(TurnSchedulerError::session_manager(SessionManagerError::missing_start_event()).cause());
  EXPECT_EQ(HandlerError::from(TurnSchedulerError::session_not_found("a: b")).to_string(), "Session not found: a: b");
  // The debug form names the kind and quotes the raw text, without the display prefix.
  EXPECT_EQ(TurnSchedulerError::session_not_found("s").debug_string(), "SessionNotFound(\"s\")");
}

}  // namespace
}  // namespace quorvane::server
