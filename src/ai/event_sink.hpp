// The sending end of one request as the decoders see it: it queues model events, counts
// what reached the consumer, remembers whether the stream has already ended with a `Stop`
// or an `Error`, and holds one reply to a size: past kMaxReplyBytes of text, reasoning and
// tool arguments the reply ends with an `Error` and reading stops. While a `Batch` is open
// (the reading of one body chunk), consecutive text pieces, and consecutive reasoning pieces,
// are joined into one event: a chunk of many small pieces reaches the consumer as one piece
// and one wake-up, in order and no later than the chunk's end.
#pragma once

#include "ai/provider.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <utility>

#include "support/async/runtime.hpp"

namespace quorvane::ai {

/// The most text, reasoning and tool-argument bytes one reply may carry, all together. A
/// model step is held in memory whole (by the turn, its subscribers and the stored message)
/// and a real answer stays far below this; a peer that streams without end is stopped here.
inline constexpr std::size_t kMaxReplyBytes = 64u * 1024u * 1024u;

/// The most bytes a batch joins into one text or reasoning piece: a reply read faster than
/// it is consumed still travels in pieces of a size every subscriber handles in one go.
inline constexpr std::size_t kMaxJoinedPieceBytes = 64u * 1024u;

/// The error text of a reply that went past kMaxReplyBytes.
std::string reply_too_large_text();

/// A request's event sender with its bookkeeping; used by the request's task only.
class EventSink {
 public:
  explicit EventSink(LlmEventSender sender) : sender_(std::in_place, std::move(sender)) {}
  /// Queues `event`; false (logged at debug level, event dropped) when the receiver is gone.
  /// A text, reasoning or argument piece that takes the reply past kMaxReplyBytes is not
  /// queued: the reply ends with the size `Error` instead, and false stops the reading.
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
  /// Whether the reply went past kMaxReplyBytes (and ended with the size `Error`).
  bool over_limit() const { return too_large_; }
  /// Drops the sending end (the receiver then sees the end once drained); a held piece is
  /// queued first.
  void release() {
    (void)flush_held();
    sender_.reset();
  }

  /// Joins the text and reasoning pieces emitted while it is open; queues what it holds
  /// when it closes.
  class Batch {
   public:
    explicit Batch(EventSink& sink) : sink_(sink) { ++sink_.batching_; }
    ~Batch() {
      if (--sink_.batching_ == 0) (void)sink_.flush_held();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    EventSink& sink_;
  };

 private:
  // Queues the held piece, if any; false when the receiver is gone.
  bool flush_held();
  // Queues `event` now.
  bool send_now(LlmEvent event);

  std::optional<LlmEventSender> sender_;
  // A text or reasoning piece waiting for more of its kind while a batch is open.
  std::optional<LlmEvent> held_;
  int batching_ = 0;
  std::uint64_t emitted_ = 0;
  std::size_t reply_bytes_ = 0;
  bool too_large_ = false;
  bool ended_ = false;
  bool stop_sent_ = false;
};

/// Queues `event` through `sink`; false when the receiver is gone.
bool emit_llm_event(EventSink& sink, LlmEvent event);

}  // namespace quorvane::ai
