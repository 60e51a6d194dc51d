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

namespace {

std::string dump_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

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
  body[std::string(conversation_key(s))] = nullptr;
  if (responses) {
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
    body["prompt_cache_key"] = openai_prompt_cache_key(s.model_id, system_text, tools);
    if (s.prompt_cache_retention) {
      bool day = *s.prompt_cache_retention == PromptCacheRetention::hours_24;
      body["prompt_cache_retention"] = day ? "24h" : responses ? "in-memory" : "in_memory";
    }
  }
  return body;
}

// One message's items as they stand in the conversation array, joined by commas (empty for
// a message with no items).
std::string message_piece(const ProviderSettings& s, const LlmMessage& message) {
  std::vector<json> items;
  if (s.api_mode == OpenAiApiMode::responses) {
    append_openai_responses_items(message, items);
  } else {
    append_openai_chat_items(message, items);
  }
  std::string piece;
  for (const json& item : items) {
    if (!piece.empty()) piece += ',';
    piece += dump_text(item);
  }
  return piece;
}

// Whether a message holds call arguments nested past the limit (they go out as an empty
// object).
bool nests_too_deep(const LlmMessage& message) {
  for (const auto& part : message.content) {
    auto* call = part.get_if<LlmContent::ToolCall>();
    if (call && core::json::nests_deeper_than(call->arguments, kMaxJsonNesting)) return true;
  }
  return false;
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

std::string OpenAiBodyCache::body_text(const ProviderSettings& s, const std::vector<LlmMessage>& messages,
                                       const std::vector<ToolDefinition>& tools) {
  std::unique_lock lock(mutex_);
  // The kept conversation that shares the most leading messages with this one.
  std::size_t best = entries_.size();
  std::size_t best_shared = 0;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    const Entry& entry = entries_[e];
    std::size_t shared = 0;
    while (shared < entry.messages.size() && shared < messages.size() && entry.messages[shared] == messages[shared]) {
      ++shared;
    }
    if (best == entries_.size() || shared > best_shared) {
      best = e;
      best_shared = shared;
    }
  }
  // A conversation that goes another way than the kept one (another session with the same
  // system prompt, a compacted or changed history) gets an entry of its own while there is
  // room, starting from what the two share; else the least recently used one is taken.
  bool diverges = best == entries_.size() || best_shared < entries_[best].messages.size();
  if (diverges && entries_.size() < kEntries) {
    Entry fresh;
    if (best != entries_.size()) {
      fresh.messages.assign(entries_[best].messages.begin(), entries_[best].messages.begin() + best_shared);
      fresh.pieces.assign(entries_[best].pieces.begin(), entries_[best].pieces.begin() + best_shared);
    }
    entries_.push_back(std::move(fresh));
    best = entries_.size() - 1;
  } else if (diverges && best_shared == 0) {
    best = static_cast<std::size_t>(std::min_element(entries_.begin(), entries_.end(),
                                                     [](const Entry& a, const Entry& b) { return a.used < b.used; }) -
                                    entries_.begin());
  }
  Entry& entry = entries_[best];
  entry.used = ++clock_;

  // The conversation: the shared messages keep their text, the others are written.
  entry.messages.resize(best_shared);
  entry.pieces.resize(best_shared);
  entry.bytes = 0;
  for (const std::string& piece : entry.pieces) entry.bytes += piece.size();
  for (std::size_t i = best_shared; i < messages.size(); ++i) {
    if (nests_too_deep(messages[i])) {
      // Kept and compared, such arguments would be walked by recursion: this body is written
      // afresh, and the conversation is not kept.
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(best));
      lock.unlock();
      return dump_text(openai_request_body(s, messages, tools));
    }
    entry.messages.push_back(messages[i]);
    entry.pieces.push_back(message_piece(s, messages[i]));
    entry.bytes += entry.pieces.back().size();
  }

  // The frame around it, written again only when the system text or the tools changed.
  std::string system_text = openai_system_text(messages);
  if (!entry.framed || entry.system_text != system_text || entry.tools != tools) {
    json frame = openai_request_frame(s, system_text, tools);
    const std::string_view key = conversation_key(s);
    entry.before = "{";
    entry.after.clear();
    std::string* out = &entry.before;
    bool first = true;
    for (auto it = frame.begin(); it != frame.end(); ++it) {
      if (!first) *out += ',';
      first = false;
      *out += dump_text(json(it.key()));
      *out += ':';
      if (it.key() == key) {
        out = &entry.after;
        continue;
      }
      *out += dump_text(it.value());
    }
    *out += '}';
    entry.system_text = std::move(system_text);
    entry.tools = tools;
    entry.framed = true;
  }

  std::string text;
  text.reserve(entry.before.size() + entry.bytes + entry.pieces.size() + entry.after.size() + 2);
  text += entry.before;
  text += '[';
  bool first = true;
  for (const std::string& piece : entry.pieces) {
    if (piece.empty()) continue;
    if (!first) text += ',';
    first = false;
    text += piece;
  }
  text += ']';
  text += entry.after;
  // A conversation too large to keep twice is written afresh each time.
  if (entry.bytes > kMaxKeptBytes) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(best));
  return text;
}

LlmHttpRequest OpenAiProvider::build_request(const std::vector<LlmMessage>& messages,
                                             const std::vector<ToolDefinition>& tools) const {
  LlmHttpRequest request = make_request(openai_request_url(settings().base_url, settings().api_mode),
                                        {{"Authorization", "Bearer " + settings().api_key}}, json());
  request.body_text = bodies_->body_text(settings(), messages, tools);
  return request;
}

ReplyReaderFactory OpenAiProvider::reply_reader() const { return openai_reply_reader(settings().api_mode); }

}  // namespace quorvane::ai
