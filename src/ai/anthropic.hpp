// The Anthropic Messages provider: conversation to the Messages API body (system blocks,
// content blocks, tool results merged into user turns, prompt-cache markers within the
// API's limit of four), the endpoint and headers, and the decoder of its event stream.
#pragma once

#include "ai/event_sink.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ai/http_provider.hpp"
#include "ai/request_body_cache.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::ai {

/// The most `cache_control` markers one request may carry.
inline constexpr std::size_t kAnthropicCacheMarkerLimit = 4;

/// The system blocks (empty when none) and the messages of a conversation.
struct AnthropicConversation {
  std::vector<nlohmann::json> system;
  std::vector<nlohmann::json> messages;
};

/// Converts the conversation (markers on the system blocks and the last message's last block).
AnthropicConversation convert_anthropic_messages(const std::vector<core::llm::LlmMessage>& messages);
/// The endpoint for `base_url`.
std::string anthropic_request_url(std::string_view base_url);
/// The request body, with at most four cache markers: the last tool's, the last message's,
/// then the system blocks' from the last.
nlohmann::json anthropic_request_body(const ProviderSettings& settings, const std::vector<core::llm::LlmMessage>& messages,
                                      const std::vector<core::ToolDefinition>& tools);

/// How Messages bodies are laid out around their messages: a run per item of the array,
/// the last one open (tool results may join it, and it carries the last marker).
class AnthropicBodyLayout final : public BodyLayout {
 public:
  explicit AnthropicBodyLayout(const ProviderSettings& settings) : settings_(settings) {}
  std::string_view conversation_key() const override { return "messages"; }
  std::string frame_key(const std::vector<core::llm::LlmMessage>& messages) const override;
  nlohmann::json frame(const std::vector<core::llm::LlmMessage>& messages,
                       const std::vector<core::ToolDefinition>& tools) const override;
  void segments(std::span<const core::llm::LlmMessage> messages, std::vector<BodySegment>& out) const override;
  bool last_segment_open() const override { return true; }
  nlohmann::json body(const std::vector<core::llm::LlmMessage>& messages,
                      const std::vector<core::ToolDefinition>& tools) const override;

 private:
  const ProviderSettings& settings_;
};

/// The decoder state of one request, kept across its attempts.
struct AnthropicStreamState {
  std::map<std::uint64_t, std::string> tool_call_ids;
  bool stop_sent = false;
};

/// Decodes one event; false when the receiver is gone.
bool decode_anthropic_event(AnthropicStreamState& state, std::string_view event_name, const nlohmann::json& data,
                            EventSink& sink);

/// The provider for the Anthropic Messages API.
class AnthropicProvider final : public HttpProvider {
 public:
  using HttpProvider::HttpProvider;
  LlmHttpRequest build_request(const std::vector<core::llm::LlmMessage>& messages,
                               const SharedToolList& tools) const override;

 private:
  ReplyReaderFactory reply_reader() const override;
  std::shared_ptr<RequestBodyCache> bodies_ = std::make_shared<RequestBodyCache>();
};

}  // namespace quorvane::ai
