// The frame every HTTP adapter is built on: the settings and client it holds, the model
// limits it reports, and `stream`, which sends the adapter's request through the request
// driver and reads the reply with the adapter's reader. An adapter supplies only its
// request (endpoint, headers, body) and its reader. Also here: the small helpers the
// adapters share for the JSON they read and the conversation they convert.
#pragma once

#include "ai/request_driver.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/http_client.hpp"
#include "ai/provider.hpp"
#include "ai/request_body_cache.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::ai {

/// The retry policy every adapter derives from its settings.
RetryPolicy retry_policy_for(const ProviderSettings& settings);

/// A provider that streams one HTTP request per call.
class HttpProvider : public LlmProvider {
 public:
  HttpProvider(ProviderSettings settings, std::shared_ptr<HttpClient> client)
      : settings_(std::move(settings)), client_(std::move(client)) {}
  std::expected<LlmEventReceiver, LlmError> stream(std::vector<core::llm::LlmMessage> messages,
                                                   std::vector<core::ToolDefinition> tools) final;
  std::expected<LlmEventReceiver, LlmError> stream_shared(
      std::vector<core::llm::LlmMessage> messages,
      std::shared_ptr<const std::vector<core::ToolDefinition>> tools) final;
  ModelLimits model() const final { return {settings_.context_limit, settings_.max_tokens}; }
  /// The request that `stream` would send (`tools` is never null).
  virtual LlmHttpRequest build_request(const std::vector<core::llm::LlmMessage>& messages,
                                       const SharedToolList& tools) const = 0;
  const ProviderSettings& settings() const { return settings_; }

 protected:
  /// The reader of one call's reply (its decoder state is fresh per call).
  virtual ReplyReaderFactory reply_reader() const = 0;
  /// The request to `url` with `headers` and `body`, on this provider's client and retry policy.
  LlmHttpRequest make_request(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                              nlohmann::json body) const;

 private:
  ProviderSettings settings_;
  std::shared_ptr<HttpClient> client_;
};

/// The member `name` of `value` when `value` is an object holding it, else nullptr.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view name);
/// The string member `name` of `value`, else nullptr.
const std::string* json_string_member(const nlohmann::json& value, std::string_view name);

/// `url` without its trailing slashes.
std::string_view trim_trailing_slashes(std::string_view url);

/// The text parts of one message joined with "\n".
std::string joined_text_parts(const core::llm::LlmMessage& message);

}  // namespace quorvane::ai
