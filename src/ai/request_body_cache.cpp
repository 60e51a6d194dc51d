// Request bodies written by extending the last one of a conversation.
#include "ai/request_body_cache.hpp"

#include <algorithm>

#include "ai/json_depth.hpp"
#include "core/json/json.hpp"

namespace quorvane::ai {

using core::llm::LlmContent;
using core::llm::LlmMessage;
using nlohmann::json;

namespace {

// Whether a message holds call arguments nested past the limit.
bool nests_too_deep(const LlmMessage& message) {
  for (const auto& part : message.content) {
    auto* call = part.get_if<LlmContent::ToolCall>();
    if (call && core::json::nests_deeper_than(call->arguments, kMaxJsonNesting)) return true;
  }
  return false;
}

}  // namespace

std::string dump_body_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string RequestBodyCache::body_text(const BodyLayout& layout, const std::vector<LlmMessage>& messages,
                                        const std::vector<core::ToolDefinition>& tools) {
  return write(layout, messages, tools, nullptr);
}

std::string RequestBodyCache::body_text(const BodyLayout& layout, const std::vector<LlmMessage>& messages,
                                        const SharedToolList& tools) {
  return write(layout, messages, *tools, &tools);
}

std::string RequestBodyCache::write(const BodyLayout& layout, const std::vector<LlmMessage>& messages,
                                    const std::vector<core::ToolDefinition>& tools, const SharedToolList* shared) {
  // A run that later messages may join holds only while the message that started the next
  // run is shared as well.
  const std::size_t reach = layout.last_segment_open() ? 1 : 0;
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
      const Entry& from = entries_[best];
      std::size_t covered = 0;
      for (const BodySegment& segment : from.segments) {
        if (covered + segment.messages + reach > best_shared) break;
        covered += segment.messages;
        fresh.segments.push_back(segment);
      }
      fresh.messages.assign(from.messages.begin(), from.messages.begin() + static_cast<std::ptrdiff_t>(covered));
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

  // The conversation: the runs within the shared messages keep their text, the rest is
  // written.
  std::size_t kept = 0;
  std::size_t covered = 0;
  while (kept < entry.segments.size() && covered + entry.segments[kept].messages + reach <= best_shared) {
    covered += entry.segments[kept].messages;
    ++kept;
  }
  for (std::size_t i = covered; i < messages.size(); ++i) {
    if (nests_too_deep(messages[i])) {
      // Kept and compared, such arguments would be walked by recursion: this body is written
      // afresh, and the conversation is not kept.
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(best));
      lock.unlock();
      return dump_body_text(layout.body(messages, tools));
    }
  }
  std::vector<BodySegment> tail;
  auto rest = std::span<const LlmMessage>(messages).subspan(covered);
  layout.segments(rest, tail);
  entry.segments.resize(kept);
  entry.messages.resize(covered);
  std::size_t keep_new = tail.size();
  if (layout.last_segment_open() && keep_new > 0) --keep_new;
  for (std::size_t i = 0; i < keep_new; ++i) {
    auto first = messages.begin() + static_cast<std::ptrdiff_t>(entry.messages.size());
    entry.messages.insert(entry.messages.end(), first, first + static_cast<std::ptrdiff_t>(tail[i].messages));
    entry.segments.push_back(tail[i]);
  }
  entry.bytes = 0;
  for (const BodySegment& segment : entry.segments) entry.bytes += segment.items.size();

  // The frame around it, written again only when what it depends on changed.
  std::string frame_key = layout.frame_key(messages);
  // A shared list is never changed, and the entry holds the one it was framed with: the same
  // list is the same tools without a look at them.
  const bool same_list = shared && entry.shared_tools == *shared;
  const bool same_tools = same_list || (entry.shared_tools ? *entry.shared_tools : entry.tools) == tools;
  if (same_tools && shared && !same_list) {
    entry.shared_tools = *shared;
    entry.tools.clear();
  }
  if (!entry.framed || entry.frame_key != frame_key || !same_tools) {
    json frame = layout.frame(messages, tools);
    const std::string_view key = layout.conversation_key();
    entry.before = "{";
    entry.after.clear();
    std::string* out = &entry.before;
    bool first = true;
    for (auto it = frame.begin(); it != frame.end(); ++it) {
      if (!first) *out += ',';
      first = false;
      *out += dump_body_text(json(it.key()));
      *out += ':';
      if (it.key() == key) {
        out = &entry.after;
        continue;
      }
      *out += dump_body_text(it.value());
    }
    *out += '}';
    entry.frame_key = std::move(frame_key);
    if (shared) {
      entry.shared_tools = *shared;
      entry.tools.clear();
    } else {
      entry.shared_tools.reset();
      entry.tools = tools;
    }
    entry.framed = true;
  }

  std::size_t size = entry.before.size() + entry.bytes + entry.segments.size() + entry.after.size() + 2;
  for (std::size_t i = keep_new; i < tail.size(); ++i) size += tail[i].items.size() + 1;
  std::string text;
  text.reserve(size);
  text += entry.before;
  text += '[';
  bool first = true;
  auto add = [&](const BodySegment& segment) {
    if (segment.items.empty()) return;
    if (!first) text += ',';
    first = false;
    text += segment.items;
  };
  for (const BodySegment& segment : entry.segments) add(segment);
  for (std::size_t i = keep_new; i < tail.size(); ++i) add(tail[i]);
  text += ']';
  text += entry.after;
  if (entry.bytes > kMaxKeptBytes) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(best));
  return text;
}

}  // namespace quorvane::ai
