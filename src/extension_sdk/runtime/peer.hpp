// The s5r peer: one per extension process, the same code on either side of the pipe.
//
// Outbound: `invoke` sends one "invoke" under a fresh id ("req-1", "req-2", ...), keeps the
// call pending until the matching "result" arrives, bounds the wait by a time-out (after which
// it tells the other side with a "cancel") and forwards a caller's cancellation token as a
// "cancel" (task "peer_external_cancel_watch").
//
// Inbound: the read loop (task "peer_read_loop") reads frames, skips those that are not
// messages, completes pending calls with results, applies cancels to the invocations the
// other side sent, and answers each "initialize" and "invoke" in a task of its own
// ("peer_dispatch_inbound") through the installed handlers. Outbound and inbound ids are
// separate spaces: the other side numbers its calls the same way.
//
// When the input ends (or `close` is called) the peer is closed for good: every pending call
// fails with "peer closed" and nothing more is written.
//
//   auto peer = S5rPeer::create(std::make_shared<S5rTransport>(executor, to_child, from_child));
//   peer->set_invoke_handler([](InvokeMsg msg, InvokeCancelState) -> Awaitable<InvokeResult> {
//     co_return InvokeOutput::value(msg.input);
//   });
//   peer->spawn_read_loop();
//   auto out = co_await peer->invoke("handler.invoke", input, "my-ext", std::chrono::seconds(120));
#pragma once

#include "extension_sdk/s5r/wire.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "extension_sdk/runtime/transport.hpp"
#include "support/async/budget.hpp"
#include "support/async/cancel.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/semaphore.hpp"
#include "support/async/task.hpp"

namespace quorvane::extension_sdk {

/// What a successful initialize answers: the answering side's identity, its protocol
/// version, the capabilities it grants and free metadata.
struct InitializeOutput {
  PeerInfo peer;
  std::optional<std::string> protocol_version;
  std::vector<CapabilityDescriptor> capabilities;
  nlohmann::json metadata;
  bool operator==(const InitializeOutput&) const = default;
};

/// What an invoke handler answers: one value (sent as a successful result), or a list of
/// events that stand for the result (sent in order, no result).
struct InvokeOutput {
  std::variant<nlohmann::json, std::vector<EventMsg>> body;
  /// Kept by the peer until the answer is written (or given up): a handler that limits the
  /// calls it runs at once counts a call until its answer has left, so that answers the
  /// other side does not read pile up only as far as that limit.
  std::shared_ptr<void> held_until_written;

  static InvokeOutput value(nlohmann::json v) { return {std::move(v), nullptr}; }
  static InvokeOutput events(std::vector<EventMsg> list) { return {std::move(list), nullptr}; }
};

/// Whether the other side cancelled one inbound invocation, and why. Copies share the state;
/// the reason is set before the flag, so a handler that sees the flag also finds the reason.
class InvokeCancelState {
 public:
  InvokeCancelState();
  /// Whether the other side cancelled the invocation.
  bool cancelled() const;
  /// "host_cancel" once cancelled, else none.
  std::optional<std::string> reason() const;
  /// A token cancelled once the flag is set (for handlers that race a wait against it).
  support::CancellationToken token() const;
  /// Records the cancel: stores `reason`, then sets the flag and the token.
  void cancel(std::string reason) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using InitializeResult = std::expected<InitializeOutput, ErrorPayload>;
using InvokeResult = std::expected<InvokeOutput, ErrorPayload>;

/// Answers an inbound initialize; may be called again, also while an earlier call runs.
using InitializeHandler = std::function<support::Awaitable<InitializeResult>(InitializeMsg)>;
/// Answers an inbound invoke; calls run concurrently, one per inbound invoke.
using InvokeHandler = std::function<support::Awaitable<InvokeResult>(InvokeMsg, InvokeCancelState)>;

/// The id of the outbound call in flight, as a caller keeps it to cancel the call later
/// (shutdown). Locked only to copy or replace the value.
class ActiveRequestSlot {
 public:
  void set(std::string id);
  void clear();
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

/// The memory one peer's traffic may hold before the peer stops reading the other side:
/// the frames of the inbound calls being handled and the frames waiting to be written. Room
/// for a few of the largest frames (8 MiB), while an extension that floods calls and leaves
/// their results unread holds no more than this, and the answers of the calls already
/// running (at most 8 on the host, `kMaxReentrancy`), of the host's memory.
inline constexpr std::size_t kMaxPeerHeldBytes = 32 * 1024 * 1024;

/// Limits of one peer; the defaults serve production.
struct PeerOptions {
  /// Inbound initialize/invoke tasks alive at once; the read loop waits for one to end
  /// before it takes the next of them (the other side then waits on the pipe).
  std::size_t max_inbound_tasks = 256;
  /// Cancels remembered for ids whose invoke has not arrived yet (oldest forgotten first).
  std::size_t max_early_cancels = 256;
  /// Bytes held for the other side (see `kMaxPeerHeldBytes`); the read loop takes no frame
  /// while they are spent.
  std::size_t max_held_bytes = kMaxPeerHeldBytes;
};

/// The reason sent with the cancel of an outbound call that timed out.
inline constexpr std::string_view kTimeoutCancelReason = "request_timed_out";

/// One peer of an s5r conversation; held as a shared handle by its owner and its tasks.
class S5rPeer : public std::enable_shared_from_this<S5rPeer> {
 public:
  /// A new peer over `transport`, open and not initialized; nothing is read until
  /// `spawn_read_loop`.
  static std::shared_ptr<S5rPeer> create(std::shared_ptr<S5rTransport> transport, PeerOptions options = {});

  ~S5rPeer();
  S5rPeer(const S5rPeer&) = delete;
  S5rPeer& operator=(const S5rPeer&) = delete;

  // ---- outbound ------------------------------------------------------------------------

  /// Invokes `capability` of the other side with `input` and waits at most `timeout` for its
  /// result: the result's output (null when it has none), or "payload error: {}" with the
  /// error's message ("invoke failed" without one), "request timed out" (a cancel is sent),
  /// "peer closed", or the send's text. With `cancel`, its cancellation is forwarded as a
  /// cancel with reason "caller_cancelled" (the call still waits for its result). With
  /// `active`, the slot holds the call's id while it runs.
  support::Awaitable<std::expected<nlohmann::json, PeerError>> invoke(
      std::string capability, nlohmann::json input, std::optional<std::string> caller_extension_id,
      std::chrono::steady_clock::duration timeout, std::optional<support::CancellationToken> cancel = std::nullopt,
      std::shared_ptr<ActiveRequestSlot> active = nullptr);

  /// Sends a cancel of the outbound call `id`; a failed write is ignored. It never touches
  /// the invocations the other side sent, whatever their ids.
  support::Awaitable<void> cancel(std::string id, std::string reason);

  /// Writes one message; "peer closed" once closed, "encode s5r message: {}" or
  /// "write frame: {}" when it cannot be written.
  support::Awaitable<std::expected<void, PeerError>> send(WireMessage message);

  /// Writes one result; a failed write is dropped.
  support::Awaitable<void> send_result(std::string id, ResultKind kind, bool success,
                                       std::optional<nlohmann::json> output, std::optional<ErrorPayload> error);

  // ---- inbound -------------------------------------------------------------------------

  /// Installs the initialize handler (replacing the previous one). Call before spawn_read_loop.
  void set_initialize_handler(InitializeHandler handler);
  /// Installs the invoke handler (replacing the previous one). Call before spawn_read_loop.
  void set_invoke_handler(InvokeHandler handler);

  /// Starts the read loop ("peer_read_loop"); must run on the runtime or with one alive.
  void spawn_read_loop();

  /// Closes the peer for good: stops the read loop, fails every pending call with "peer
  /// closed" and refuses every later write. Inbound invocations still running go on.
  void close();

  /// Whether the peer is closed (input ended or close called).
  bool is_closed() const { return closed_.load(); }
  /// Whether an inbound initialize was answered successfully.
  bool is_initialized() const { return initialized_.load(); }
  /// Completes once the peer is initialized, closed or has refused an initialize, at once
  /// when it already is: true when it is initialized (also if it closed afterwards), false
  /// when it closed or refused first.
  support::Awaitable<bool> initialized_or_closed() const;
  /// The message of the first inbound initialize this peer refused, if it refused one.
  std::optional<std::string> initialize_refusal() const;
  /// Completes once the peer is closed (at once when it already is).
  support::Awaitable<void> closed() const;
  /// Why the peer closed: the read failure that ended its input ("unexpected end of file"
  /// when the other side closed it), the write that was not taken in time, or "closed" for
  /// `close`; empty while it is open.
  std::string closed_reason() const;

  /// Outbound calls waiting for their result.
  std::size_t pending_count() const;
  /// Inbound invocations registered for cancellation.
  std::size_t inbound_count() const;
  /// Inbound initialize/invoke tasks alive now.
  std::size_t inbound_tasks_alive() const { return inbound_tasks_.load(); }
  /// Bytes held now for inbound calls and unwritten frames.
  std::size_t held_bytes() const { return held_.held(); }

  /// For the implementation's tasks.
  struct Detail;

 private:
  S5rPeer(std::shared_ptr<S5rTransport> transport, PeerOptions options);
  // `close` with the reason `closed_reason` reports.
  void close_for(std::string reason);

  using Completion = support::OneshotSender<std::expected<ResultMsg, PeerError>>;

  std::shared_ptr<S5rTransport> transport_;
  PeerOptions options_;
  support::AsyncSemaphore inbound_permits_;
  support::ByteBudget held_;

  mutable std::mutex pending_mutex_;
  std::map<std::string, Completion> pending_;

  mutable std::mutex inbound_mutex_;
  struct InboundEntry {
    std::uint64_t serial = 0;
    InvokeCancelState state;
  };
  std::map<std::string, InboundEntry> inbound_;
  std::vector<std::string> early_cancels_;  // guarded by inbound_mutex_
  std::uint64_t next_inbound_serial_ = 1;   // guarded by inbound_mutex_

  mutable std::mutex handler_mutex_;
  InitializeHandler initialize_handler_;
  InvokeHandler invoke_handler_;

  mutable std::mutex task_mutex_;
  std::optional<support::TaskHandle<void>> read_loop_task_;

  std::atomic<std::uint64_t> next_request_id_{1};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> closed_{false};
  support::CancellationToken settled_;  // fired once initialized_, closed_ or the refusal is set
  mutable std::mutex refusal_mutex_;
  std::optional<std::string> initialize_refusal_;  // guarded by refusal_mutex_
  std::string closed_reason_;                      // guarded by refusal_mutex_; the first one stays
  support::CancellationToken closed_signal_;       // fired once closed_ is set
  std::atomic<std::size_t> inbound_tasks_{0};
};

}  // namespace quorvane::extension_sdk
