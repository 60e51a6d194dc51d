// Request bodies written by extending the last one. The next request of a conversation
// mostly repeats the one before with a few messages more, so each provider keeps the
// serialised bodies of its last few conversations: the messages a request shares with a
// kept conversation keep their text, the rest is written, and the part around the
// conversation (model, system text, tools, options) is written again only when what it
// depends on changed. A protocol describes its body through a `BodyLayout`; the bytes equal
// the protocol's whole body dumped compactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"
#include "core/tool_result.hpp"

namespace quorvane::ai {

/// A request's tool definitions as the turn shares them between its requests: unchanged while
/// shared.
using SharedToolList = std::shared_ptr<const std::vector<core::ToolDefinition>>;

/// One run of consecutive messages and the items they give in the body's conversation array.
struct BodySegment {
  /// How many messages the run holds.
  std::size_t messages = 0;
  /// Its items as the array holds them, joined by commas (empty when it gives none).
  std::string items;
};

/// How one protocol writes a request body around its conversation array.
class BodyLayout {
 public:
  virtual ~BodyLayout() = default;
  /// The key of the conversation array in the body.
  virtual std::string_view conversation_key() const = 0;
  /// What the part around the conversation takes from the messages (the tools aside); that
  /// part is written again when this or the tools change.
  virtual std::string frame_key(const std::vector<core::llm::LlmMessage>& messages) const = 0;
  /// The body without its conversation: the conversation's key holds null.
  virtual nlohmann::json frame(const std::vector<core::llm::LlmMessage>& messages,
                               const std::vector<core::ToolDefinition>& tools) const = 0;
  /// Appends the runs of `messages`, the end of a conversation that starts where a run of it
  /// starts. A run's items depend on its own messages only; trailing messages that give no
  /// item may be left out of every run.
  virtual void segments(std::span<const core::llm::LlmMessage> messages, std::vector<BodySegment>& out) const = 0;
  /// Whether a run may still change with the messages that follow it (merged into, or marked
  /// as the last): the last run is then written with every request and never kept, and a
  /// kept run is taken again only while the message after it, which started the next run,
  /// is shared as well.
  virtual bool last_segment_open() const = 0;
  /// The whole body, written afresh.
  virtual nlohmann::json body(const std::vector<core::llm::LlmMessage>& messages,
                              const std::vector<core::ToolDefinition>& tools) const = 0;
};

/// The serialised bodies of a provider's last few conversations. Thread-safe.
class RequestBodyCache {
 public:
  /// The body of `messages` and `tools` as `layout` writes it, compact.
  std::string body_text(const BodyLayout& layout, const std::vector<core::llm::LlmMessage>& messages,
                        const std::vector<core::ToolDefinition>& tools);
  /// The same for a list shared unchanged between requests (never null): when the kept body
  /// was framed with this very list, it is not compared again.
  std::string body_text(const BodyLayout& layout, const std::vector<core::llm::LlmMessage>& messages,
                        const SharedToolList& tools);

 private:
  /// Conversations kept: a session's turn, its subagents and a compaction at once.
  static constexpr std::size_t kEntries = 4;
  /// A conversation larger than this is not kept twice: it is written afresh each time.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{8} << 20;
  struct Entry {
    std::vector<core::llm::LlmMessage> messages;  // the messages of `segments`, in order
    std::vector<BodySegment> segments;
    std::size_t bytes = 0;
    bool framed = false;
    std::string frame_key;
    // The tools of the frame: the shared list it was framed with, or else a copy.
    SharedToolList shared_tools;
    std::vector<core::ToolDefinition> tools;
    std::string before;
    std::string after;
    std::uint64_t used = 0;
  };
  std::string write(const BodyLayout& layout, const std::vector<core::llm::LlmMessage>& messages,
                    const std::vector<core::ToolDefinition>& tools, const SharedToolList* shared);

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

/// The body dumped as every provider sends it: compact, invalid UTF-8 replaced.
std::string dump_body_text(const nlohmann::json& value);

}  // namespace quorvane::ai
