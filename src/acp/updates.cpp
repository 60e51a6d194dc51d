// Session events to `session/update` notifications, one kind at a time.
#include "acp/updates.hpp"

#include <variant>

#include "acp/connection.hpp"
#include "core/event.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::acp {
namespace {

namespace payload = core::payload;
using nlohmann::json;

// Maps one session event at a time to the JSON of an editor notification, keeping no state between
// events. session_update_for picks the update by the payload's type, session_update_params wraps
// it with the prompt's session id, and send_acp_session_update hands the result to the outbox. An
// event with no update passes through all three as an empty optional and nothing is sent. The
// updates of one tool call are tied together by its call id alone.
json text_block(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

// Whatever is not the stderr stream is named "stdout".
std::string stream_name(core::ToolOutputStream stream) {
  return stream == core::ToolOutputStream::stderr_stream ? "stderr" : "stdout";
}

// The five keys are present in each result: a missing error or duration is written as null, and
// metadata starts as an object so that an empty one gives {} and not null.
json completed_raw_output(const core::ToolResult& result) {
  json metadata = json::object();
  for (const auto& [key, value] : result.metadata) metadata[key] = value;
  return json{{"content", result.content},
              {"is_error", result.is_error},
              {"error", result.error ? json(*result.error) : json(nullptr)},
              {"metadata", std::move(metadata)},
              {"duration_ms", result.duration_ms ? json(*result.duration_ms) : json(nullptr)}};
}

}  // namespace

std::optional<json> session_update_for(const core::Event& event) {
  const auto& p = event.payload;
  if (const auto* e = std::get_if<payload::AssistantTextDelta>(&p)) {
    return json{{"sessionUpdate", "agent_message_chunk"}, {"content", text_block(e->delta.to_string())}};
  }
  if (const auto* e = std::get_if<payload::ThinkingDelta>(&p)) {
    return json{{"sessionUpdate", "agent_thought_chunk"}, {"content", text_block(e->delta)}};
  }
  // An error goes out as ordinary assistant text, told apart only by its prefix: "disk full"
  // becomes "[Error] disk full".
  if (const auto* e = std::get_if<payload::ErrorOccurred>(&p)) {
    return json{{"sessionUpdate", "agent_message_chunk"}, {"content", text_block("[Error] " + e->message)}};
  }
  if (const auto* e = std::get_if<payload::ToolCallStarted>(&p)) {
    return json{{"sessionUpdate", "tool_call"},
                {"toolCallId", e->call_id},
                {"title", e->tool_name},
                {"kind", "other"},
                {"status", "pending"}};
  }
  // The arguments are first sent here, since the started event carries only the name. No status is
  // given.
  if (const auto* e = std::get_if<payload::ToolCallRequested>(&p)) {
    return json{{"sessionUpdate", "tool_call_update"},
                {"toolCallId", e->call_id},
                {"title", e->tool_name},
                {"rawInput", e->arguments}};
  }
  // The same delta goes out twice, as labelled text and as raw fields: "oops" on stderr gives the
  // text "stderr: oops" and a rawOutput with stream "stderr" and delta "oops".
  if (const auto* e = std::get_if<payload::ToolOutputDelta>(&p)) {
    std::string stream = stream_name(e->stream);
    json content = json::array({json{{"type", "content"}, {"content", text_block(stream + ": " + e->delta)}}});
    return json{{"sessionUpdate", "tool_call_update"},
                {"toolCallId", e->call_id},
                {"status", "in_progress"},
                {"content", std::move(content)},
                {"rawOutput", json{{"stream", stream}, {"delta", e->delta}}}};
  }
  // The status follows is_error alone; an error text in the result does not make the call failed.
  if (const auto* e = std::get_if<payload::ToolCallCompleted>(&p)) {
    return json{{"sessionUpdate", "tool_call_update"},
                {"toolCallId", e->call_id},
                {"status", e->result.is_error ? "failed" : "completed"},
                {"rawOutput", completed_raw_output(e->result)}};
  }
  // Reached by payload kinds not handled above, approval requests among them, which PermissionAsks
  // handles.
  return std::nullopt;
}

std::optional<json> session_update_params(const core::Event& event, const std::string& prompt_session_id) {
  auto update = session_update_for(event);
  if (!update) return std::nullopt;
  return json{{"sessionId", prompt_session_id}, {"update", std::move(*update)}};
}

void send_acp_session_update(const core::Event& event, const std::string& prompt_session_id, const Outbox& outbox) {
  auto params = session_update_params(event, prompt_session_id);
  if (params) (void)outbox.notify(kSessionUpdateMethod, std::move(*params));
}

}  // namespace quorvane::acp
