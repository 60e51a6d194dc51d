// The model chat capabilities: a one-off conversation without tools with the main or the
// small model, collected whole (and, for the streaming form, as chunks), bounded by a
// fixed deadline and the call's cancellation token.
#include <fmt/format.h>

#include <chrono>

#include "ai/provider.hpp"
#include "extensions/host_router.hpp"

namespace quorvane::extensions {

namespace {

using core::llm::LlmMessage;
using core::llm::LlmRole;

// Entries that are not objects or lack a string role are skipped without an error, so one bad
// entry does not fail the call; run_chat refuses the request only when no message is left.
std::vector<LlmMessage> chat_messages_from_json(const nlohmann::json& input) {
  std::vector<LlmMessage> messages;
  auto list = input.find("messages");
  if (list == input.end() || !list->is_array()) return messages;
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    auto role = element.find("role");
    if (role == element.end() || !role->is_string()) continue;
    const std::string& name = role->get_ref<const std::string&>();
    // A role other than system and assistant counts as user: "tool", for example, becomes a user
    // message.
    LlmRole kind = name == "system" ? LlmRole::System : name == "assistant" ? LlmRole::Assistant : LlmRole::User;
    auto content = element.find("content");
    // Missing or non-string content becomes an empty text, and the message still stays in the
    // list.
    std::string text = content != element.end() && content->is_string() ? content->get<std::string>() : "";
    messages.push_back(LlmMessage::text(kind, std::move(text)));
  }
  return messages;
}

// The arguments are taken by value, so the coroutine frame owns them, the provider included,
// across every suspension.
support::Awaitable<HostResult> collect_chat(std::shared_ptr<ai::LlmProvider> provider, std::vector<LlmMessage> messages,
                                            std::string backend, std::optional<support::CancellationToken> cancel,
                                            bool streaming, std::chrono::milliseconds timeout) {
  // One deadline covers the whole chat, not each event: with a budget of 10 s, a first event that
  // takes 4 s leaves at most 6 s for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto stream = provider->stream(std::move(messages), {});
  if (!stream) co_return std::unexpected(host_error("llm_error", stream.error().to_string()));
  std::string content;
  nlohmann::json chunks = nlohmann::json::array();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Checked before each wait, so a stream whose events are always ready still stops at the
    // deadline, and the time left below is positive.
    if (now >= deadline) co_return std::unexpected(host_error("timeout", fmt::format("{}.chat timed out", backend)));
    auto left = deadline - now;
    std::optional<ai::LlmEvent> event;
    if (cancel) {
      auto next = stream->recv();
      auto bounded = support::with_timeout(left, std::move(next));
      // The result has three layers: an empty outer one means cancelled, an empty one inside it
      // means timed out, and an empty event inside both means the stream ended.
      auto raced = co_await support::with_cancellation(*cancel, std::move(bounded));
      if (!raced) co_return std::unexpected(host_error("cancelled", "invoke cancelled"));
      if (!*raced) co_return std::unexpected(host_error("timeout", fmt::format("{}.chat timed out", backend)));
      event = std::move(**raced);
    } else {
      auto next = stream->recv();
      auto bounded = co_await support::with_timeout(left, std::move(next));
      if (!bounded) co_return std::unexpected(host_error("timeout", fmt::format("{}.chat timed out", backend)));
      event = std::move(*bounded);
    }
    if (!event) break;  // the stream ended
    if (const auto* delta = event->get_if<ai::LlmEvent::TextDelta>()) {
      content += delta->text;
      if (streaming) chunks.push_back(nlohmann::json{{"delta", delta->text}});
    } else if (event->is<ai::LlmEvent::Stop>()) {
      // A stop event ends the chat just as the end of the stream does: the text so far is the
      // answer.
      break;
    } else if (const auto* failure = event->get_if<ai::LlmEvent::Error>()) {
      // Text collected before the failure is dropped, so the caller gets a finished answer or an
      // error, not a part of one.
      co_return std::unexpected(host_error("llm_error", failure->message));
    }
  }
  // The model field carries the label main_llm or small_llm, not the name of a provider's model.
  nlohmann::json answer{{"content", std::move(content)}, {"model", backend}};
  if (streaming) answer["chunks"] = std::move(chunks);
  co_return answer;
}

}  // namespace

HostResult run_chat(const HostRouter& router, bool small, const nlohmann::json& input, bool streaming,
                    const HostInvocationContext& context) {
  const std::shared_ptr<ai::LlmProvider>& provider = small ? router.small_provider : router.main_provider;
  std::string backend = small ? "small_llm" : "main_llm";
  if (!provider) return std::unexpected(host_error("backend_unavailable", backend + " not configured"));
  std::vector<LlmMessage> messages = chat_messages_from_json(input);
  if (messages.empty()) return std::unexpected(host_error("invalid_input", "messages array is empty or missing"));
  return run_blocking(
      collect_chat(provider, std::move(messages), std::move(backend), context.cancel, streaming, router.chat_timeout));
}

}  // namespace quorvane::extensions
