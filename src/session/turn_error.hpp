// The error a turn ends with. Every operation of the turn engine and of the tool pipeline
// reports its failure to the step loop as a `TurnError`; the turn task stores its display
// text as the turn's `error_occurred` and maps it onto the turn's finish reason.
#pragma once

#include <string>
#include <variant>

#include "core/error.hpp"
#include "session/session_error.hpp"

namespace quorvane::session {

/// Why a turn ended early.
struct TurnError {
  /// The model call failed ("{}": the model error's own text).
  struct Llm {
    core::LlmError error;
    bool operator==(const Llm&) const = default;
  };
  /// A tool failed in a way that ends the turn ("Tool error: {}").
  struct Tool {
    core::ToolError error;
    bool operator==(const Tool&) const = default;
  };
  /// A blocking hook failed ("Extension error: {}").
  struct Extension {
    core::ExtensionError error;
    bool operator==(const Extension&) const = default;
  };
  /// A session operation failed (the session error's own text).
  struct Session {
    SessionError error;
    bool operator==(const Session&) const = default;
  };
  /// "prompt is still too long after reactive compaction".
  struct CompactExhausted {
    bool operator==(const CompactExhausted&) const = default;
  };
  /// "LLM stream ended unexpectedly".
  struct StreamEndedUnexpectedly {
    bool operator==(const StreamEndedUnexpectedly&) const = default;
  };
  /// "turn aborted".
  struct Aborted {
    bool operator==(const Aborted&) const = default;
  };
  /// "provider blocked request: {}".
  struct ProviderBlocked {
    std::string reason;
    bool operator==(const ProviderBlocked&) const = default;
  };
  /// "tool task join failed: {}".
  struct TaskJoin {
    std::string detail;
    bool operator==(const TaskJoin&) const = default;
  };
  /// "turn model cache not populated".
  struct ModelCacheEmpty {
    bool operator==(const ModelCacheEmpty&) const = default;
  };

  std::variant<Llm, Tool, Extension, Session, CompactExhausted, StreamEndedUnexpectedly, Aborted, ProviderBlocked,
               TaskJoin, ModelCacheEmpty>
      value;

  static TurnError llm(core::LlmError e) { return {Llm{std::move(e)}}; }
  static TurnError tool(core::ToolError e) { return {Tool{std::move(e)}}; }
  static TurnError extension(core::ExtensionError e) { return {Extension{std::move(e)}}; }
  static TurnError session(SessionError e) { return {Session{std::move(e)}}; }
  static TurnError storage(core::StorageError e) { return {Session{SessionError::storage(std::move(e))}}; }
  static TurnError compact_exhausted() { return {CompactExhausted{}}; }
  static TurnError stream_ended_unexpectedly() { return {StreamEndedUnexpectedly{}}; }
  static TurnError aborted() { return {Aborted{}}; }
  static TurnError provider_blocked(std::string reason) { return {ProviderBlocked{std::move(reason)}}; }
  static TurnError task_join(std::string detail) { return {TaskJoin{std::move(detail)}}; }
  static TurnError model_cache_empty() { return {ModelCacheEmpty{}}; }

  /// Whether the turn was cancelled.
  bool is_aborted() const { return std::holds_alternative<Aborted>(value); }
  /// Whether this is a model error of kind PromptTooLong.
  bool is_prompt_too_long() const;

  /// The display text.
  std::string to_string() const;
  bool operator==(const TurnError&) const = default;
};

}  // namespace quorvane::session
