// The sending end of one request as the decoders see it: it queues model events, counts
// what reached the consumer and remembers whether the stream has already ended with a
// `Stop` or an `Error`.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "ai/provider.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::ai {

/// A request's event sender with its bookkeeping; used by the request's task only.
class EventSink {
 public:
  explicit EventSink(LlmEventSender sender) : sender_(std::in_place, std::move(sender)) {}
  /// Queues `event`; false (logged at debug level, event dropped) when the receiver is gone.
  bool emit(LlmEvent event);
  /// Whether the receiver is gone.
  bool receiver_gone() const { return !sender_ || sender_->is_closed(); }
  /// Completes once the receiver is gone (at once when the sender was released).
  support::Awaitable<void> closed() const;
  /// Events queued so far.
  std::uint64_t emitted() const { return emitted_; }
  /// Whether a `Stop` or an `Error` has been queued.
  bool ended() const { return ended_; }
  /// Whether a `Stop` has been queued.
  bool stop_sent() const { return stop_sent_; }
  /// Drops the sending end (the receiver then sees the end once drained).
  void release() { sender_.reset(); }

 private:
  std::optional<LlmEventSender> sender_;
  std::uint64_t emitted_ = 0;
  bool ended_ = false;
  bool stop_sent_ = false;
};

/// Queues `event` through `sink`; false when the receiver is gone.
bool emit_llm_event(EventSink& sink, LlmEvent event);

}  // namespace quorvane::ai
