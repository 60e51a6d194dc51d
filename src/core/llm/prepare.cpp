// The three passes of message cleaning: drop blank messages, fold assistant tool calls into
// the assistant message before them, keep only tool-call exchanges that pair up.
#include "core/llm/prepare.hpp"

#include <string>
#include <unordered_set>

#include "base/utf8.hpp"

namespace quorvane::core::llm {

namespace {

bool is_empty_message(const LlmMessage& m) {
  for (const auto& part : m.content) {
    const auto* text = part.get_if<LlmContent::Text>();
    if (!text || !base::is_blank(text->text)) return false;
  }
  return !m.reasoning_content || base::is_blank(*m.reasoning_content);
}

bool has_tool_call(const LlmMessage& m) {
  for (const auto& part : m.content) {
    if (part.is<LlmContent::ToolCall>()) return true;
  }
  return false;
}

std::vector<LlmMessage> drop_empty(std::vector<LlmMessage> messages) {
  std::vector<LlmMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    if (!is_empty_message(m)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<LlmMessage> fold_tool_calls(std::vector<LlmMessage> messages) {
  std::vector<LlmMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    if (m.role == LlmRole::Assistant && has_tool_call(m) && !out.empty() &&
        out.back().role == LlmRole::Assistant) {
      LlmMessage& last = out.back();
      for (auto& part : m.content) last.content.push_back(std::move(part));
      if (!last.reasoning_content) last.reasoning_content = std::move(m.reasoning_content);
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

/// Keeps system and user messages, and each assistant message with tool calls only together
/// with tool messages that answer every one of its calls exactly once. When an exchange
/// breaks (a foreign, repeated or missing answer, or another message before it is complete)
/// its calls and the answers given so far are dropped, while the rest of the assistant
/// message (its text, images, reasoning) stays when it is not blank. A tool message with
/// nothing to answer is dropped alone. Everything else carries on.
std::vector<LlmMessage> keep_paired_exchanges(std::vector<LlmMessage> messages) {
  std::vector<LlmMessage> out;
  out.reserve(messages.size());

  struct Exchange {
    std::vector<LlmMessage> held;  // the assistant message, then the tool messages so far
    std::unordered_set<std::string> awaited;
    std::unordered_set<std::string> answered;
  };
  std::optional<Exchange> pending;

  // Gives up the pending exchange: what the assistant said besides its calls is kept.
  auto abandon = [&] {
    if (!pending) return;
    LlmMessage& assistant = pending->held.front();
    std::erase_if(assistant.content, [](const LlmContent& part) { return part.is<LlmContent::ToolCall>(); });
    if (!is_empty_message(assistant)) out.push_back(std::move(assistant));
    pending.reset();
  };

  for (auto& m : messages) {
    if (m.role == LlmRole::Tool) {
      std::vector<const std::string*> ids;
      for (const auto& part : m.content) {
        if (const auto* r = part.get_if<LlmContent::ToolResult>()) ids.push_back(&r->tool_call_id);
      }
      if (ids.empty() || !pending) continue;  // nothing this message could answer
      bool broken = false;
      for (const auto* id : ids) {
        if (!pending->awaited.contains(*id) || !pending->answered.insert(*id).second) {
          broken = true;
          break;
        }
      }
      if (broken) {
        abandon();
        continue;
      }
      pending->held.push_back(std::move(m));
      if (pending->answered.size() == pending->awaited.size()) {
        for (auto& held : pending->held) out.push_back(std::move(held));
        pending.reset();
      }
      continue;
    }

    // Any other message before the exchange is complete leaves it unpaired.
    abandon();

    if (m.role == LlmRole::Assistant) {
      Exchange exchange;
      for (const auto& part : m.content) {
        if (const auto* call = part.get_if<LlmContent::ToolCall>()) exchange.awaited.insert(call->call_id);
      }
      if (!exchange.awaited.empty()) {
        exchange.held.push_back(std::move(m));
        pending = std::move(exchange);
        continue;
      }
    }
    out.push_back(std::move(m));
  }
  abandon();
  return out;
}

}  // namespace

std::vector<LlmMessage> normalize_messages(std::vector<LlmMessage> messages) {
  return keep_paired_exchanges(fold_tool_calls(drop_empty(std::move(messages))));
}

}  // namespace quorvane::core::llm
