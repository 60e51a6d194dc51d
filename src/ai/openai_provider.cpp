// The OpenAI-compatible provider's requests: endpoint, body of either protocol, the
// prompt-cache key and retention, and the request thread.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "ai/json_depth.hpp"
#include "ai/openai.hpp"
#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::ai {

using nlohmann::json;

namespace {

// Builds the HTTP request for either OpenAI protocol, with `api_mode` in the settings choosing the
// shape throughout. `build_request` picks the endpoint and the bearer header, then lets the body
// cache produce the text through `OpenAiBodyLayout`. That layout splits a body into a frame, which
// holds null under the conversation's key, and one run of serialised items per message.
// `openai_request_body` builds the whole body at once from the same frame function, so a field
// added to `openai_request_frame` reaches both paths.
constexpr std::string_view kOpenAiApiHost = "api.openai.com";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // `std::tolower` is undefined for negative values, so each byte is widened through `unsigned
  // char` first.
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
  // A base ending in "/v1/" gives "/v1/chat/completions", while one that already ends in the
  // suffix of this mode comes back without a second one.
  if (std::string_view(base).ends_with(suffix)) return base;
  return base + std::string(suffix);
}

// A URL without a scheme does not parse as absolute and gives false. The host is compared whole,
// so a longer name that merely contains it does not match.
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
      // FNV-1a takes the XOR before the multiplication; swapping the two would change every key.
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  // The byte 0xFF does not occur in valid UTF-8, so it marks the field borders: "ab" with "c" and
  // "a" with "bc" feed different bytes.
  const std::string_view separator("\xFF", 1);
  feed(model_id);
  feed(separator);
  feed(system_text);
  feed(separator);
  feed(tools.dump(-1, ' ', false, json::error_handler_t::replace));
  feed(separator);
  return fmt::format("quorvane-{:016x}", hash);
}

namespace {

// The key of the conversation in a body of the protocol.
std::string_view conversation_key(const ProviderSettings& s) {
  return s.api_mode == OpenAiApiMode::responses ? "input" : "messages";
}

// The body without its conversation: the conversation's key holds null.
json openai_request_frame(const ProviderSettings& s, const std::string& system_text,
                          const std::vector<ToolDefinition>& tool_list) {
  json body = json::object();
  const bool responses = s.api_mode == OpenAiApiMode::responses;
  json tools = responses ? openai_responses_tools(tool_list) : openai_chat_tools(tool_list);
  body["model"] = s.model_id;
  body["stream"] = true;
  // Claims the key now; `openai_request_body` overwrites the null with the serialised
  // conversation.
  body[std::string(conversation_key(s))] = nullptr;
  if (responses) {
    // The system text has to travel here, because the Responses input items leave system messages
    // out.
    body["instructions"] = system_text;
    body["max_output_tokens"] = s.max_tokens;
    if (!tool_list.empty()) {
      body["parallel_tool_calls"] = true;
      body["tools"] = tools;
    }
    if (s.thinking_level) body["reasoning"] = {{"effort", effort_text(*s.thinking_level)}};
  } else {
    body["max_tokens"] = s.max_tokens;
    if (is_openai_api_host(s.base_url)) body["stream_options"] = {{"include_usage", true}};
    if (!tool_list.empty()) {
      body["tools"] = tools;
      body["tool_choice"] = "auto";
    }
  }
  if (s.supports_prompt_cache_key) {
    // The tools are hashed in the shape of this protocol, and as "[]" when there are none,
    // although no `tools` member is sent then.
    body["prompt_cache_key"] = openai_prompt_cache_key(s.model_id, system_text, tools);
    if (s.prompt_cache_retention) {
      bool day = *s.prompt_cache_retention == PromptCacheRetention::hours_24;
      body["prompt_cache_retention"] = day ? "24h" : responses ? "in-memory" : "in_memory";
    }
  }
  return body;
}

}  // namespace

json openai_request_body(const ProviderSettings& s, const std::vector<LlmMessage>& messages,
                         const std::vector<ToolDefinition>& tool_list) {
  json body = openai_request_frame(s, openai_system_text(messages), tool_list);
  if (s.api_mode == OpenAiApiMode::responses) {
    body["input"] = serialize_openai_messages(messages);
  } else {
    body["messages"] = openai_chat_messages(messages);
  }
  return body;
}

std::string_view OpenAiBodyLayout::conversation_key() const { return ai::conversation_key(settings_); }

// The system text is the one thing the frame takes from the messages; the rest of it comes from
// the settings and the tools.
std::string OpenAiBodyLayout::frame_key(const std::vector<LlmMessage>& messages) const {
  return openai_system_text(messages);
}

json OpenAiBodyLayout::frame(const std::vector<LlmMessage>& messages, const std::vector<ToolDefinition>& tools) const {
  return openai_request_frame(settings_, openai_system_text(messages), tools);
}

// Each message gives one segment, even when it has no items, as a system message in Responses
// mode. A message with two tool results gives both in one segment, joined by a comma.
void OpenAiBodyLayout::segments(std::span<const LlmMessage> messages, std::vector<BodySegment>& out) const {
  std::vector<json> items;
  for (const LlmMessage& message : messages) {
    items.clear();
    if (settings_.api_mode == OpenAiApiMode::responses) {
      append_openai_responses_items(message, items);
    } else {
      append_openai_chat_items(message, items);
    }
    BodySegment segment{1, {}};
    for (const json& item : items) {
      if (!segment.items.empty()) segment.items += ',';
      segment.items += dump_body_text(item);
    }
    out.push_back(std::move(segment));
  }
}

json OpenAiBodyLayout::body(const std::vector<LlmMessage>& messages, const std::vector<ToolDefinition>& tools) const {
  return openai_request_body(settings_, messages, tools);
}

LlmHttpRequest OpenAiProvider::build_request(const std::vector<LlmMessage>& messages,
                                             const SharedToolList& tools) const {
  LlmHttpRequest request = make_request(openai_request_url(settings().base_url, settings().api_mode),
                                        {{"Authorization", "Bearer " + settings().api_key}}, json());
  // The body is set as ready text, which is why `make_request` above gets an empty JSON value.
  request.body_text = bodies_->body_text(OpenAiBodyLayout(settings()), messages, tools);
  return request;
}

ReplyReaderFactory OpenAiProvider::reply_reader() const { return openai_reply_reader(settings().api_mode); }

}  // namespace quorvane::ai
