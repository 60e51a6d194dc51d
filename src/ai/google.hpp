// The Google Generative Language provider: conversation to a `streamGenerateContent` body
// (contents with user and model turns, function responses grouped into user turns, the
// system instruction, function declarations), the endpoint and key header, and the parser
// of its streamed response chunks.
#pragma once

#include "ai/http_provider.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ai/event_sink.hpp"
#include "ai/request_body_cache.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::ai {

/// The request body.
nlohmann::json build_google_body(std::uint32_t max_tokens, const std::vector<core::llm::LlmMessage>& messages,
                                 const std::vector<core::ToolDefinition>& tools);
/// How `streamGenerateContent` bodies are laid out around their contents: a run per entry,
/// the last one open (the results of tool messages that follow join it).
class GoogleBodyLayout final : public BodyLayout {
 public:
  explicit GoogleBodyLayout(std::uint32_t max_tokens) : max_tokens_(max_tokens) {}
  std::string_view conversation_key() const override { return "contents"; }
  std::string frame_key(const std::vector<core::llm::LlmMessage>& messages) const override;
  nlohmann::json frame(const std::vector<core::llm::LlmMessage>& messages,
                       const std::vector<core::ToolDefinition>& tools) const override;
  void segments(std::span<const core::llm::LlmMessage> messages, std::vector<BodySegment>& out) const override;
  bool last_segment_open() const override { return true; }
  nlohmann::json body(const std::vector<core::llm::LlmMessage>& messages,
                      const std::vector<core::ToolDefinition>& tools) const override;

 private:
  std::uint32_t max_tokens_;
};

/// The endpoint for `base_url` and `model_id`.
std::string google_request_url(std::string_view base_url, std::string_view model_id);

/// The parser state of one request, kept across its attempts.
struct GoogleStreamState {
  std::uint64_t tool_call_counter = 0;
  bool stop_sent = false;
  /// Call ids used so far, so that a generated id never repeats one the service gave.
  std::set<std::string> call_ids;
};

/// Parses one chunk; false when the receiver is gone.
bool parse_google_chunk(GoogleStreamState& state, const nlohmann::json& data, EventSink& sink);

/// The provider for the Google Generative Language API.
class GoogleGenAiProvider final : public HttpProvider {
 public:
  using HttpProvider::HttpProvider;
  LlmHttpRequest build_request(const std::vector<core::llm::LlmMessage>& messages,
                               const SharedToolList& tools) const override;

 private:
  ReplyReaderFactory reply_reader() const override;
  std::shared_ptr<RequestBodyCache> bodies_ = std::make_shared<RequestBodyCache>();
};

}  // namespace quorvane::ai
