// Cleaning of a conversation before it goes to a model provider: blank messages are dropped,
// an assistant message holding tool calls is folded into the assistant message before it,
// and every tool-call exchange that does not pair up (a call without its result, a result
// without its call) is removed whole, so the provider only ever sees complete exchanges.
// Messages around a broken exchange are kept.
#pragma once

#include <concepts>
#include <iterator>
#include <type_traits>
#include <vector>

#include "core/llm/message.hpp"

namespace quorvane::core::llm {

/// Cleans `messages` (taken by value) and returns the cleaned list. Never fails.
std::vector<LlmMessage> normalize_messages(std::vector<LlmMessage> messages);

namespace detail {
/// A list entry's message: the entry itself, or its `message` member.
inline const LlmMessage& message_of(const LlmMessage& m) { return m; }
/// The `message` member of a sequenced entry.
template <class Entry>
  requires requires(const Entry& e) {
    { e.message } -> std::convertible_to<const LlmMessage&>;
  }
const LlmMessage& message_of(const Entry& e) {
  return e.message;
}
}  // namespace detail

/// Copies the messages of `context_messages` followed by those of `messages` and cleans the
/// joined list. The entries are either `LlmMessage`s or records with a `message` member
/// (the read model's sequenced messages); neither list is changed.
template <class ContextList, class MessageList>
std::vector<LlmMessage> prepare_messages(const ContextList& context_messages, const MessageList& messages) {
  std::vector<LlmMessage> joined;
  joined.reserve(std::size(context_messages) + std::size(messages));
  for (const auto& entry : context_messages) joined.push_back(detail::message_of(entry));
  for (const auto& entry : messages) joined.push_back(detail::message_of(entry));
  return normalize_messages(std::move(joined));
}

/// `prepare_messages` over a read model's `context_messages` and `messages` lists.
template <class ReadModel>
  requires requires(const ReadModel& m) {
    m.context_messages;
    m.messages;
  }
std::vector<LlmMessage> prepare_messages(const ReadModel& read_model) {
  return prepare_messages(read_model.context_messages, read_model.messages);
}

}  // namespace quorvane::core::llm
