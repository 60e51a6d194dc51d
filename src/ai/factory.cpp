// The provider factory: a resolved model selection to the provider of its kind, each with
// an HTTP client of its own.
#include "ai/anthropic.hpp"
#include "ai/google.hpp"
#include "ai/openai.hpp"

namespace quorvane::ai {

std::expected<std::shared_ptr<LlmProvider>, LlmError> build_llm_provider(const ProviderSettings& settings) {
  auto client = HttpClient::create(settings.connect_timeout_secs, settings.read_timeout_secs);
  if (!client) return std::unexpected(client.error());
  if (settings.provider_kind == "anthropic") return std::make_shared<AnthropicProvider>(settings, std::move(*client));
  if (settings.provider_kind == "google_genai" || settings.provider_kind == "gemini")
    return std::make_shared<GoogleGenAiProvider>(settings, std::move(*client));
  return std::make_shared<OpenAiProvider>(settings, std::move(*client));
}

std::expected<std::shared_ptr<LlmProvider>, LlmError> DefaultLlmProviderFactory::build(const ProviderSettings& settings) const {
  return build_llm_provider(settings);
}

}  // namespace quorvane::ai
