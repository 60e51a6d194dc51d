// The records of the extension protocol that host capability calls answer with: the error
// record (`ErrorPayload`), the descriptor the host announces per capability, and the
// stream event of a streaming call, each with its JSON form.
#pragma once

#include <optional>
#include <string>

#include "core/json/nlohmann.hpp"

namespace quorvane::extension_sdk {

/// An error answer: a code, a message, and optional hint and details.
struct ErrorPayload {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  std::optional<nlohmann::json> details;
  bool retryable = false;

  /// A JSON object with "code", "message", "retryable", and "hint" and "details" when set.
  nlohmann::json to_json() const;
  bool operator==(const ErrorPayload&) const = default;
};

/// A host capability as the handshake announces it.
struct CapabilityDescriptor {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  nlohmann::json output_schema;
  bool supports_stream = false;
  bool cancelable = false;

  nlohmann::json to_json() const;
  bool operator==(const CapabilityDescriptor&) const = default;
};

/// The phase of one stream event.
enum class StreamPhase { Started, Delta, Completed, Failed };

/// "started", "delta", "completed" or "failed".
std::string_view stream_phase_name(StreamPhase phase);

/// One event of a streaming call.
struct StreamEvent {
  /// The id of the invoke it answers.
  std::string id;
  StreamPhase phase = StreamPhase::Started;
  nlohmann::json data;
  nlohmann::json output;
  std::optional<ErrorPayload> error;

  /// A JSON object with "type" "event", "id", "phase", "data", "output" and "error" when set.
  nlohmann::json to_json() const;
  bool operator==(const StreamEvent&) const = default;
};

}  // namespace quorvane::extension_sdk
