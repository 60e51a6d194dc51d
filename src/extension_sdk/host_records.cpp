// JSON forms of the host capability records.
#include "extension_sdk/host_records.hpp"

namespace quorvane::extension_sdk {

// Optional members are left out rather than written as null, so a reader must test for the key.
// The three fixed keys are always there, even when the strings are empty.
nlohmann::json ErrorPayload::to_json() const {
  nlohmann::json out{{"code", code}, {"message", message}, {"retryable", retryable}};
  if (hint) out["hint"] = *hint;
  // Tests the optional, not the JSON inside: details set to a JSON null still yields "details":
  // null.
  if (details) out["details"] = *details;
  return out;
}

nlohmann::json CapabilityDescriptor::to_json() const {
  return nlohmann::json{{"name", name},
                        {"description", description},
                        {"input_schema", input_schema},
                        {"output_schema", output_schema},
                        {"supports_stream", supports_stream},
                        {"cancelable", cancelable}};
}

std::string_view stream_phase_name(StreamPhase phase) {
  switch (phase) {
    case StreamPhase::Started:
      return "started";
    case StreamPhase::Delta:
      return "delta";
    case StreamPhase::Completed:
      return "completed";
    case StreamPhase::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it reads as a
  // failure.
  return "failed";
}

nlohmann::json StreamEvent::to_json() const {
  // An event without data or output still carries both keys, as null; only "error" can be absent.
  nlohmann::json out{{"type", "event"}, {"id", id}, {"phase", stream_phase_name(phase)}, {"data", data}, {"output", output}};
  if (error) out["error"] = error->to_json();
  return out;
}

}  // namespace quorvane::extension_sdk
