// The OpenAI-compatible provider's requests: endpoint, body of either protocol, the
// prompt-cache key and retention, and the request thread.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "ai/openai.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::ai {

using nlohmann::json;

namespace {

constexpr std::string_view kOpenAiApiHost = "api.openai.com";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view effort_text(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::low: return "low";
    case ThinkingLevel::medium: return "medium";
    case ThinkingLevel::high: return "high";
  }
  return "medium";
}

}  // namespace

std::string openai_request_url(std::string_view base_url, OpenAiApiMode mode) {
  std::string base(trim_trailing_slashes(base_url));
  std::string_view suffix = mode == OpenAiApiMode::responses ? "/responses" : "/chat/completions";
  if (std::string_view(base).ends_with(suffix)) return base;
  return base + std::string(suffix);
}

bool is_openai_api_host(std::string_view base_url) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed || !parsed->has_authority()) return false;
  auto host = parsed->encoded_host();
  if (host.empty()) return false;
  return iequals(std::string_view(host.data(), host.size()), kOpenAiApiHost);
}

std::string openai_prompt_cache_key(std::string_view model_id, std::string_view system_text, const json& tools) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  const std::string_view separator("\xFF", 1);
  feed(model_id);
  feed(separator);
  feed(system_text);
  feed(separator);
  feed(tools.dump(-1, ' ', false, json::error_handler_t::replace));
  feed(separator);
  return fmt::format("quorvane-{:016x}", hash);
}

json openai_request_body(const ProviderSettings& s, const std::vector<LlmMessage>& messages,
                         const std::vector<ToolDefinition>& tool_list) {
  json body = json::object();
  const bool responses = s.api_mode == OpenAiApiMode::responses;
  json tools = responses ? openai_responses_tools(tool_list) : openai_chat_tools(tool_list);
  body["model"] = s.model_id;
  body["stream"] = true;
  if (responses) {
    body["instructions"] = openai_system_text(messages);
    body["input"] = serialize_openai_messages(messages);
    body["max_output_tokens"] = s.max_tokens;
    if (!tool_list.empty()) {
      body["parallel_tool_calls"] = true;
      body["tools"] = tools;
    }
    if (s.thinking_level) body["reasoning"] = {{"effort", effort_text(*s.thinking_level)}};
  } else {
    body["messages"] = openai_chat_messages(messages);
    body["max_tokens"] = s.max_tokens;
    if (is_openai_api_host(s.base_url)) body["stream_options"] = {{"include_usage", true}};
    if (!tool_list.empty()) {
      body["tools"] = tools;
      body["tool_choice"] = "auto";
    }
  }
  if (s.supports_prompt_cache_key) {
    body["prompt_cache_key"] = openai_prompt_cache_key(s.model_id, openai_system_text(messages), tools);
    if (s.prompt_cache_retention) {
      bool day = *s.prompt_cache_retention == PromptCacheRetention::hours_24;
      body["prompt_cache_retention"] = day ? "24h" : responses ? "in-memory" : "in_memory";
    }
  }
  return body;
}

LlmHttpRequest OpenAiProvider::build_request(const std::vector<LlmMessage>& messages,
                                             const std::vector<ToolDefinition>& tools) const {
  return make_request(openai_request_url(settings().base_url, settings().api_mode),
                      {{"Authorization", "Bearer " + settings().api_key}}, openai_request_body(settings(), messages, tools));
}

ReplyReaderFactory OpenAiProvider::reply_reader() const { return openai_reply_reader(settings().api_mode); }

}  // namespace quorvane::ai
