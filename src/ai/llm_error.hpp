// The model-call error: what a provider request reports when it gives up. Each variant has a
// fixed display text; the `Error` event of a stream carries that text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quorvane::ai {

/// A model-call failure; `to_string()` gives its display text.
struct LlmError {
  /// The provider refused the prompt as too long.
  struct PromptTooLong {
    std::string message;
    bool operator==(const PromptTooLong&) const = default;
  };
  /// An HTTP status below 500 that ended the request.
  struct ClientError {
    std::uint16_t status = 0;
    std::string message;
    bool operator==(const ClientError&) const = default;
  };
  /// An HTTP status of 500 or above that ended the request.
  struct ServerError {
    std::uint16_t status = 0;
    std::string message;
    bool operator==(const ServerError&) const = default;
  };
  /// A connection, TLS, time-out or body-read failure.
  struct Transport {
    std::string message;
    bool operator==(const Transport&) const = default;
  };
  /// The request was interrupted by its caller.
  struct Interrupted {
    bool operator==(const Interrupted&) const = default;
  };
  /// The reply could not be read as an event stream.
  struct StreamParse {
    std::string message;
    bool operator==(const StreamParse&) const = default;
  };

  std::variant<PromptTooLong, ClientError, ServerError, Transport, Interrupted, StreamParse> value;

  /// The display text ("Client error (400): ...", "Transport error: ...", ...).
  std::string to_string() const;
  /// A structural form naming the variant and its fields, for test failures and debugging.
  std::string debug_string() const;

  /// Builds a `Transport` error.
  static LlmError transport(std::string message) { return {Transport{std::move(message)}}; }
  /// Builds a `StreamParse` error.
  static LlmError stream_parse(std::string message) { return {StreamParse{std::move(message)}}; }
  /// Builds `ClientError` below 500 and `ServerError` from 500 on.
  static LlmError http_status(std::uint16_t status, std::string message);

  /// Whether this is the `Transport` variant.
  bool is_transport() const { return std::holds_alternative<Transport>(value); }

  bool operator==(const LlmError&) const = default;
};

}  // namespace quorvane::ai
