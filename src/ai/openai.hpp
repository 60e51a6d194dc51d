// The OpenAI-compatible provider: Chat Completions and Responses requests (message and tool
// serialisation, URL rules, headers, reasoning effort, the prompt-cache key) and the decoder
// of both streaming protocols (text, reasoning, tool calls assembled from pieces, stop and
// in-stream errors). Every OpenAI-compatible service, the built-in default profile among
// them, is reached through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/event_sink.hpp"
#include "ai/http_provider.hpp"
#include "ai/request_body_cache.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::ai {

using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::ToolDefinition;

// ---- serialisation ----

/// The system texts of the conversation joined with "\n\n".
std::string openai_system_text(const std::vector<LlmMessage>& messages);
/// The Chat Completions `messages`; a tool message gives one tool message per result.
std::vector<nlohmann::json> openai_chat_messages(const std::vector<LlmMessage>& messages);
/// The Chat Completions messages of one message, appended to `out`.
void append_openai_chat_items(const LlmMessage& message, std::vector<nlohmann::json>& out);
/// The `content` of one Chat Completions message: a string, or an array when an image is present.
nlohmann::json openai_chat_content(const std::vector<LlmContent>& parts);
/// The `tool_calls` entries of an assistant message.
std::vector<nlohmann::json> openai_chat_tool_calls(const std::vector<LlmContent>& parts);
/// The Responses `input` items, in conversation order.
std::vector<nlohmann::json> serialize_openai_messages(const std::vector<LlmMessage>& messages);
/// The Responses input items of one message (none for a system message), appended to `out`.
void append_openai_responses_items(const LlmMessage& message, std::vector<nlohmann::json>& out);
/// The content array of one Responses message item.
nlohmann::json openai_responses_content(const std::vector<LlmContent>& parts, bool from_user);
/// The function call output items of one tool message (one per result).
std::vector<nlohmann::json> openai_responses_tool_outputs(const std::vector<LlmContent>& parts);
/// The Chat Completions `tools`.
nlohmann::json openai_chat_tools(const std::vector<ToolDefinition>& tools);
/// The Responses `tools`.
nlohmann::json openai_responses_tools(const std::vector<ToolDefinition>& tools);
/// Argument value as sent: an object as its compact text, a string as its JSON literal.
std::string openai_arguments_json_text(const nlohmann::json& arguments);

// ---- requests ----

/// The endpoint for `base_url` in `mode`.
std::string openai_request_url(std::string_view base_url, OpenAiApiMode mode);
/// Whether `base_url` names OpenAI's own API host (usage is then asked for).
bool is_openai_api_host(std::string_view base_url);
/// "quorvane-" and the 16 hex digits of the FNV-1a fingerprint of model, system text and tools.
std::string openai_prompt_cache_key(std::string_view model_id, std::string_view system_text, const nlohmann::json& tools);
/// The request body of the provider's protocol.
nlohmann::json openai_request_body(const ProviderSettings& settings, const std::vector<LlmMessage>& messages,
                                   const std::vector<ToolDefinition>& tools);

// ---- stream decoding ----

/// One Chat Completions tool call being assembled.
struct OpenAiChatToolCall {
  std::string pending_arguments;
  std::optional<std::string> id;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  bool started = false;
  /// The bytes of this entry counted toward the reply's size (EventSink::hold).
  std::size_t counted = 0;
};

/// One Responses function call being assembled.
struct OpenAiResponseToolCall {
  std::string pending_arguments;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  bool started = false;
  bool arguments_seen = false;
  /// The bytes of this entry and its key counted toward the reply's size (EventSink::hold).
  std::size_t counted = 0;
};

/// The decoder state of one response.
struct OpenAiStreamState {
  std::map<std::uint64_t, OpenAiChatToolCall> chat_tool_calls;
  std::map<std::string, OpenAiResponseToolCall> response_tool_calls;
  bool finished = false;
  bool usage_inspected = false;
  /// An event was refused (nested too deep): the stream ended with its error.
  bool failed = false;
};

/// Removes control characters other than white space.
std::string strip_control_characters(std::string_view text);
/// Argument text of a JSON value: none for missing or null, a string's content, else compact JSON.
std::optional<std::string> openai_arguments_text(const nlohmann::json* value);
/// Handles one line of the reply.
void handle_openai_sse_line(std::string_view line, OpenAiStreamState& state, OpenAiApiMode mode, EventSink& sink);
/// Decodes one parsed event.
void decode_openai_event(const nlohmann::json& event, OpenAiStreamState& state, OpenAiApiMode mode, EventSink& sink);
/// The reading step of this adapter: a fresh state per response.
ReplyReaderFactory openai_reply_reader(OpenAiApiMode mode);

// ---- the provider ----

/// How Chat Completions and Responses bodies are laid out around their conversation: one
/// run per message.
class OpenAiBodyLayout final : public BodyLayout {
 public:
  explicit OpenAiBodyLayout(const ProviderSettings& settings) : settings_(settings) {}
  std::string_view conversation_key() const override;
  std::string frame_key(const std::vector<LlmMessage>& messages) const override;
  nlohmann::json frame(const std::vector<LlmMessage>& messages, const std::vector<ToolDefinition>& tools) const override;
  void segments(std::span<const LlmMessage> messages, std::vector<BodySegment>& out) const override;
  bool last_segment_open() const override { return false; }
  nlohmann::json body(const std::vector<LlmMessage>& messages, const std::vector<ToolDefinition>& tools) const override;

 private:
  const ProviderSettings& settings_;
};

/// The provider for OpenAI and every OpenAI-compatible service.
class OpenAiProvider final : public HttpProvider {
 public:
  using HttpProvider::HttpProvider;
  LlmHttpRequest build_request(const std::vector<LlmMessage>& messages,
                               const SharedToolList& tools) const override;

 private:
  ReplyReaderFactory reply_reader() const override;
  std::shared_ptr<RequestBodyCache> bodies_ = std::make_shared<RequestBodyCache>();
};

}  // namespace quorvane::ai
