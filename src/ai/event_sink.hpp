// The sending end of one request as the decoders see it: it queues model events, counts
// what reached the consumer, remembers whether the stream has already ended with a `Stop`
// or an `Error`, and holds one reply to a size: past kMaxReplyBytes of text, reasoning, tool
// names, ids and arguments (those a decoder still keeps for a later event among them), or
// past kMaxToolCallsPerReply started calls, the reply ends with an `Error` and reading stops.
// While a `Batch` is open (the reading of one body chunk), consecutive text pieces, and
// consecutive reasoning pieces, are joined into one event, and so is an empty argument piece
// with its neighbour of the same call: a chunk of many small pieces reaches the consumer as
// one piece and one wake-up, in order and no later than the chunk's end.
#pragma once

#include "ai/provider.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "support/async/runtime.hpp"

namespace quorvane::ai {

/// The most text, reasoning and tool-call bytes (names, ids, arguments) one reply may carry,
/// all together. A model step is held in memory whole (by the turn, its subscribers and the
/// stored message) and a real answer stays far below this; a peer that streams without end
/// is stopped here.
inline constexpr std::size_t kMaxReplyBytes = 64u * 1024u * 1024u;

/// The most tool calls one reply may start, or a decoder gather before their start. Each
/// costs an entry in the decoder and in the turn, however little it carries, and the turn
/// runs far fewer in one step; a peer that opens calls without end is stopped here.
inline constexpr std::size_t kMaxToolCallsPerReply = 1024;

/// The most bytes a batch joins into one text or reasoning piece: a reply read faster than
/// it is consumed still travels in pieces of a size every subscriber handles in one go.
inline constexpr std::size_t kMaxJoinedPieceBytes = 64u * 1024u;

/// The error text of a reply that went past kMaxReplyBytes.
std::string reply_too_large_text();

/// The error text of a reply that went past kMaxToolCallsPerReply.
std::string too_many_tool_calls_text();

/// A request's event sender with its bookkeeping; used by the request's task only.
class EventSink {
 public:
  explicit EventSink(LlmEventSender sender) : sender_(std::in_place, std::move(sender)) {}
  /// Queues `event`; false (logged at debug level, event dropped) when the receiver is gone.
  /// An event that takes the reply past kMaxReplyBytes, or a call start past
  /// kMaxToolCallsPerReply, is not queued: the reply ends with the limit's `Error` instead,
  /// and false stops the reading.
  bool emit(LlmEvent event);
  /// Counts `bytes` that the decoder keeps for an event it has not emitted yet (a call's id
  /// and arguments that come before its name) toward kMaxReplyBytes; false, with the size
  /// `Error` queued, when they take the reply past it.
  bool hold(std::size_t bytes);
  /// Gives back `bytes` counted by `hold` that the decoder no longer keeps.
  void unhold(std::size_t bytes);
  /// Whether a decoder that gathers calls before their start, `gathered` of them so far, may
  /// take one more; false, with the call limit's `Error` queued, past kMaxToolCallsPerReply.
  bool may_gather_tool_call(std::size_t gathered);
  /// The request's secrets (`request_secrets`): an `Error` queued from here on has each of
  /// them replaced by "<redacted>", whether the text came from this program or from the
  /// provider (an error body or event quoting the key it was sent).
  void set_secrets(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }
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
  /// Whether the reply went past one of its limits (and ended with that limit's `Error`).
  bool over_limit() const { return over_limit_; }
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
  // Ends the reply with the `Error` of a limit it went past.
  void refuse(std::string message);

  std::optional<LlmEventSender> sender_;
  // A text, reasoning or argument piece waiting for more of its kind while a batch is open.
  std::optional<LlmEvent> held_;
  std::vector<std::string> secrets_;
  int batching_ = 0;
  std::uint64_t emitted_ = 0;
  std::size_t reply_bytes_ = 0;
  std::size_t held_bytes_ = 0;
  std::size_t tool_calls_ = 0;
  bool over_limit_ = false;
  bool ended_ = false;
  bool stop_sent_ = false;
};

/// Queues `event` through `sink`; false when the receiver is gone.
bool emit_llm_event(EventSink& sink, LlmEvent event);

}  // namespace quorvane::ai
