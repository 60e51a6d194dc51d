// The HTTP adapters' shared frame and helpers.
#include "ai/http_provider.hpp"

namespace quorvane::ai {

// Both stream forms make an event queue, have the adapter build its request from the conversation,
// pass the sending end and a new reply reader to the request driver, and return the receiving end.
// `make_request` joins an adapter's URL, headers and body with the client and the retry policy
// from the settings. The free functions read JSON and message parts without changing them.
RetryPolicy retry_policy_for(const ProviderSettings& s) {
  return RetryPolicy{s.retry_base_delay_ms, 30000, s.max_retries, s.max_retries};
}

std::expected<LlmEventReceiver, LlmError> HttpProvider::stream(std::vector<core::llm::LlmMessage> messages,
                                                               std::vector<core::ToolDefinition> tools) {
  auto [sender, receiver] = make_event_queue();
  auto shared = std::make_shared<const std::vector<core::ToolDefinition>>(std::move(tools));
  spawn_request_task(build_request(messages, shared), std::move(sender), reply_reader());
  return std::move(receiver);
}

std::expected<LlmEventReceiver, LlmError> HttpProvider::stream_shared(
    std::vector<core::llm::LlmMessage> messages, std::shared_ptr<const std::vector<core::ToolDefinition>> tools) {
  // Keeps the promise that `build_request` never sees a null list: no tools becomes an empty list.
  if (!tools) tools = std::make_shared<const std::vector<core::ToolDefinition>>();
  auto [sender, receiver] = make_event_queue();
  spawn_request_task(build_request(messages, tools), std::move(sender), reply_reader());
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

LlmHttpRequest HttpProvider::make_request(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                          nlohmann::json body) const {
  return LlmHttpRequest{std::move(url), std::move(headers), std::move(body), client_, retry_policy_for(settings_)};
}

// The pointer aims into `value` and lives no longer than it. A member holding JSON null still
// gives a non-null pointer.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const std::string* json_string_member(const nlohmann::json& value, std::string_view name) {
  auto* m = json_member(value, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string joined_text_parts(const core::llm::LlmMessage& message) {
  std::string joined;
  bool first = true;
  for (const auto& p : message.content) {
    if (auto* t = p.get_if<core::llm::LlmContent::Text>()) {
      // A flag rather than a test for empty `joined`, so an empty first part still counts: "" and
      // "a" give "\na".
      if (!first) joined += "\n";
      joined += t->text;
      first = false;
    }
  }
  return joined;
}

}  // namespace quorvane::ai
