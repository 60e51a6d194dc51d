// The s5r peer: outbound calls with their pending table, deadlines and cancels; the read
// loop with its inline hand-over of results and cancels (which keeps their order with
// respect to the invokes they name) and one supervised task per inbound initialize or
// invoke, bounded in number.
#include "extension_sdk/runtime/peer.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "extension_sdk/runtime/task_utils.hpp"

namespace quorvane::core::json {

template <>
struct Record<extension_sdk::InitializeOutput> {
  using T = extension_sdk::InitializeOutput;
  static constexpr std::string_view name = "InitializeOutput";
  static constexpr auto fields =
      std::make_tuple(field("peer", &T::peer), field("protocol_version", &T::protocol_version),
                      field("capabilities", &T::capabilities, defaulted), field("metadata", &T::metadata, defaulted));
};

}  // namespace quorvane::core::json

namespace quorvane::extension_sdk {

// ---- small records ----------------------------------------------------------------------

struct InvokeCancelState::State {
  mutable std::mutex mutex;
  std::optional<std::string> reason;
  std::atomic<bool> cancelled{false};
  support::CancellationToken token;
};

InvokeCancelState::InvokeCancelState() : state_(std::make_shared<State>()) {}

bool InvokeCancelState::cancelled() const { return state_->cancelled.load(); }

std::optional<std::string> InvokeCancelState::reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->reason;
}

support::CancellationToken InvokeCancelState::token() const { return state_->token; }

void InvokeCancelState::cancel(std::string reason) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->reason = std::move(reason);
  }
  state_->cancelled.store(true);
  state_->token.cancel();
}

void ActiveRequestSlot::set(std::string id) {
  std::lock_guard lock(mutex_);
  id_ = std::move(id);
}

void ActiveRequestSlot::clear() {
  std::lock_guard lock(mutex_);
  id_.reset();
}

std::optional<std::string> ActiveRequestSlot::get() const {
  std::lock_guard lock(mutex_);
  return id_;
}

// ---- the implementation's tasks ---------------------------------------------------------

namespace {

ErrorPayload not_supported(std::string message) {
  return ErrorPayload{"not_supported", std::move(message), std::nullopt, std::nullopt, false};
}

}  // namespace

struct S5rPeer::Detail {
  // What an inbound task holds while it is alive: its permit, its place in the count and,
  // for an invoke, its registration for cancels. Released when the task ends however it
  // ends, also when it is aborted before it ran (the ticket is a parameter of its frame).
  class Ticket {
   public:
    Ticket(std::shared_ptr<S5rPeer> peer, support::SemaphorePermit permit, std::size_t frame_bytes)
        : peer_(std::move(peer)), permit_(std::move(permit)), frame_bytes_(frame_bytes) {
      peer_->inbound_tasks_.fetch_add(1);
      peer_->held_.charge(frame_bytes_);
    }
    Ticket(Ticket&& other) noexcept
        : peer_(std::move(other.peer_)),
          permit_(std::move(other.permit_)),
          id_(std::move(other.id_)),
          serial_(other.serial_),
          frame_bytes_(other.frame_bytes_) {
      other.peer_.reset();
      other.serial_ = 0;
    }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (!peer_) return;
      unregister();
      release_frame();
      peer_->inbound_tasks_.fetch_sub(1);
    }

    // The call's own frame is no longer held (its handler has answered; the answer's frame
    // is counted by the send).
    void release_frame() {
      if (peer_) peer_->held_.release(std::exchange(frame_bytes_, 0));
    }

    // Registers the invocation `id` for cancels; a cancel that came before it applies now.
    InvokeCancelState register_invoke(const std::string& id) {
      InvokeCancelState state;
      std::lock_guard lock(peer_->inbound_mutex_);
      serial_ = peer_->next_inbound_serial_++;
      id_ = id;
      // A second invoke under the same id replaces the first's registration.
      peer_->inbound_[id] = InboundEntry{serial_, state};
      auto& early = peer_->early_cancels_;
      if (auto it = std::find(early.begin(), early.end(), id); it != early.end()) {
        early.erase(it);
        peer_->inbound_.erase(id);
        serial_ = 0;
        state.cancel("host_cancel");
      }
      return state;
    }

    // Removes this invocation's registration (not a later one under the same id).
    void unregister() {
      if (serial_ == 0) return;
      std::lock_guard lock(peer_->inbound_mutex_);
      auto it = peer_->inbound_.find(id_);
      if (it != peer_->inbound_.end() && it->second.serial == serial_) peer_->inbound_.erase(it);
      serial_ = 0;
    }

   private:
    std::shared_ptr<S5rPeer> peer_;
    support::SemaphorePermit permit_;
    std::string id_;
    std::uint64_t serial_ = 0;
    std::size_t frame_bytes_ = 0;  // the call's frame, held while the call is served
  };

  static void complete(S5rPeer& peer, ResultMsg result) {
    std::optional<Completion> slot;
    {
      std::lock_guard lock(peer.pending_mutex_);
      auto it = peer.pending_.find(result.id);
      if (it == peer.pending_.end()) return;  // never issued, or the call already ended
      slot.emplace(std::move(it->second));
      peer.pending_.erase(it);
    }
    (void)slot->send(std::move(result));
  }

  static void apply_cancel(S5rPeer& peer, const std::string& id) {
    std::optional<InvokeCancelState> state;
    {
      std::lock_guard lock(peer.inbound_mutex_);
      auto it = peer.inbound_.find(id);
      if (it != peer.inbound_.end()) {
        state = it->second.state;
        peer.inbound_.erase(it);
      } else {
        // The other side may cancel before its invoke is on the wire: keep it for a while.
        auto& early = peer.early_cancels_;
        if (std::find(early.begin(), early.end(), id) == early.end()) {
          if (peer.options_.max_early_cancels == 0) return;
          if (early.size() >= peer.options_.max_early_cancels) early.erase(early.begin());
          early.push_back(id);
        }
      }
    }
    if (state) state->cancel("host_cancel");
  }

  // The deadline of the outbound call `id` has passed: its slot learns it, its entry goes.
  static void expire(S5rPeer& peer, const std::string& id) {
    std::optional<Completion> slot;
    {
      std::lock_guard lock(peer.pending_mutex_);
      auto it = peer.pending_.find(id);
      if (it == peer.pending_.end()) return;
      slot.emplace(std::move(it->second));
      peer.pending_.erase(it);
    }
    (void)slot->send(std::unexpected(PeerError::timed_out()));
  }

  static void fail_pending(S5rPeer& peer, std::string reason) {
    {
      std::lock_guard lock(peer.refusal_mutex_);
      if (peer.closed_reason_.empty()) peer.closed_reason_ = std::move(reason);
    }
    peer.closed_.store(true);
    peer.settled_.cancel();
    peer.closed_signal_.cancel();
    std::map<std::string, Completion> taken;
    {
      std::lock_guard lock(peer.pending_mutex_);
      taken.swap(peer.pending_);
    }
    for (auto& [id, slot] : taken) (void)slot.send(std::unexpected(PeerError::closed()));
  }

  static support::Awaitable<void> dispatch_initialize(std::shared_ptr<S5rPeer> peer, InitializeMsg msg, Ticket ticket) {
    InitializeHandler handler;
    {
      std::lock_guard lock(peer->handler_mutex_);
      handler = peer->initialize_handler_;
    }
    std::string id = msg.id;
    if (!handler) {
      auto reply = peer->send_result(id, ResultKind::InitializeResult, false, std::nullopt,
                                     not_supported("initialize handler not configured"));
      co_await std::move(reply);
      co_return;
    }
    auto answer = handler(std::move(msg));
    InitializeResult outcome = co_await std::move(answer);
    ticket.release_frame();
    if (!outcome) {
      {
        // Whoever waits for the handshake learns of the refusal now, with its reason.
        std::lock_guard lock(peer->refusal_mutex_);
        if (!peer->initialize_refusal_) peer->initialize_refusal_ = outcome.error().message;
      }
      peer->settled_.cancel();
      auto reply = peer->send_result(id, ResultKind::InitializeResult, false, std::nullopt, std::move(outcome.error()));
      co_await std::move(reply);
      co_return;
    }
    peer->initialized_.store(true);
    peer->settled_.cancel();
    nlohmann::json output = core::json::to_value(*outcome);
    auto reply = peer->send_result(id, ResultKind::InitializeResult, true, std::move(output), std::nullopt);
    co_await std::move(reply);
  }

  static support::Awaitable<void> dispatch_invoke(std::shared_ptr<S5rPeer> peer, InvokeMsg msg, InvokeCancelState state,
                                                  Ticket ticket) {
    InvokeHandler handler;
    {
      std::lock_guard lock(peer->handler_mutex_);
      handler = peer->invoke_handler_;
    }
    std::string id = msg.id;
    bool stream = msg.stream;
    if (!handler) {
      ticket.unregister();
      auto reply = peer->send_result(id, ResultKind::InvokeResult, false, std::nullopt,
                                     not_supported("invoke handler not configured"));
      co_await std::move(reply);
      co_return;
    }
    auto answer = handler(std::move(msg), state);
    InvokeResult outcome = co_await std::move(answer);
    ticket.unregister();
    ticket.release_frame();
    // Released when this task ends, once the answer below has been written.
    std::shared_ptr<void> held = outcome ? std::move(outcome->held_until_written) : nullptr;
    if (!outcome) {
      if (stream) {
        EventMsg failed{id, EventPhase::Failed, nullptr, nullptr, std::move(outcome.error())};
        auto send = peer->send(WireMessage(std::move(failed)));
        auto sent = co_await std::move(send);
        (void)sent;
      } else {
        auto reply = peer->send_result(id, ResultKind::InvokeResult, false, std::nullopt, std::move(outcome.error()));
        co_await std::move(reply);
      }
      co_return;
    }
    if (auto* value = std::get_if<nlohmann::json>(&outcome->body)) {
      auto reply = peer->send_result(id, ResultKind::InvokeResult, true, std::move(*value), std::nullopt);
      co_await std::move(reply);
      co_return;
    }
    for (auto& event : std::get<std::vector<EventMsg>>(outcome->body)) {
      auto send = peer->send(WireMessage(std::move(event)));
      auto sent = co_await std::move(send);
      (void)sent;  // one failed event does not hold back the others
    }
  }

  static support::Awaitable<void> read_loop(std::shared_ptr<S5rPeer> peer) {
    try {
      auto reading = read_frames(peer);
      co_await std::move(reading);
    } catch (const boost::system::system_error& e) {
      // Closing the peer stops the read where it waits: the owner's ordinary stop, not a
      // task that was lost. Any other end is reported as before.
      if (e.code() != boost::asio::error::operation_aborted || !peer->closed_.load()) throw;
    }
  }

  static support::Awaitable<void> read_frames(std::shared_ptr<S5rPeer> peer) {
    std::string ended;
    for (;;) {
      // While the other side's calls and unwritten frames hold the peer's share of memory,
      // nothing more is read from it: it waits on its own pipe until it reads again.
      auto waiting_room = peer->held_.room();
      co_await std::move(waiting_room);
      auto reading = peer->transport_->read_frame();
      auto frame = co_await std::move(reading);
      if (!frame) {
        ended = frame.error().to_string();
        break;
      }
      const std::size_t frame_bytes = frame->size();
      auto message = deserialize_wire_message(*frame);
      frame->clear();
      frame->shrink_to_fit();
      if (!message) continue;  // not a message: skipped, reading goes on
      switch (message->index()) {
        case 1: complete(*peer, std::move(std::get<ResultMsg>(*message))); break;
        case 3: break;  // no outbound call of this peer subscribes to events
        case 4: apply_cancel(*peer, std::get<CancelMsg>(*message).id); break;
        default: {
          support::SemaphorePermit permit = co_await peer->inbound_permits_.acquire();
          Ticket ticket(peer, std::move(permit), frame_bytes);
          if (auto* init = std::get_if<InitializeMsg>(&*message)) {
            spawn_named_task("peer_dispatch_inbound", dispatch_initialize(peer, std::move(*init), std::move(ticket)));
          } else {
            auto& invoke = std::get<InvokeMsg>(*message);
            InvokeCancelState state = ticket.register_invoke(invoke.id);
            spawn_named_task("peer_dispatch_inbound",
                             dispatch_invoke(peer, std::move(invoke), std::move(state), std::move(ticket)));
          }
          break;
        }
      }
    }
    fail_pending(*peer, std::move(ended));
  }

  static support::Awaitable<void> watch_external_cancel(std::shared_ptr<S5rPeer> peer, std::string id,
                                                        support::CancellationToken token) {
    co_await token.cancelled();
    auto send = peer->cancel(std::move(id), "caller_cancelled");
    co_await std::move(send);
  }

  // Ends one outbound call however it ends: its pending entry, the caller's active-request
  // slot and its cancel watch go with it.
  struct CallCleanup {
    std::shared_ptr<S5rPeer> peer;
    std::string id;
    std::shared_ptr<ActiveRequestSlot> active;
    std::optional<support::TaskHandle<void>> watch;
    std::shared_ptr<boost::asio::steady_timer> deadline;

    void remove_pending() {
      std::optional<Completion> dropped;
      std::lock_guard lock(peer->pending_mutex_);
      if (auto it = peer->pending_.find(id); it != peer->pending_.end()) {
        dropped.emplace(std::move(it->second));
        peer->pending_.erase(it);
      }
    }
    ~CallCleanup() {
      remove_pending();
      if (active) active->clear();
      if (watch) watch->abort();
      if (deadline) deadline->cancel();
    }
  };
};

// ---- S5rPeer ------------------------------------------------------------------------------

S5rPeer::S5rPeer(std::shared_ptr<S5rTransport> transport, PeerOptions options)
    : transport_(std::move(transport)),
      options_(options),
      inbound_permits_(std::max<std::size_t>(1, options.max_inbound_tasks)),
      held_(options.max_held_bytes) {}

S5rPeer::~S5rPeer() = default;

std::shared_ptr<S5rPeer> S5rPeer::create(std::shared_ptr<S5rTransport> transport, PeerOptions options) {
  return std::shared_ptr<S5rPeer>(new S5rPeer(std::move(transport), options));
}

support::Awaitable<std::expected<void, PeerError>> S5rPeer::send(WireMessage message) {
  if (closed_.load()) co_return std::unexpected(PeerError::closed());
  std::string payload;
  auto encoded = core::json::write_checked(payload, message);
  if (!encoded) co_return std::unexpected(PeerError::transport(fmt::format("encode s5r message: {}", encoded.error().message)));
  // The frame counts against the peer's memory until it is written (or given up).
  struct Held {
    support::ByteBudget budget;
    std::size_t bytes;
    ~Held() { budget.release(bytes); }
  } held{held_, payload.size()};
  held_.charge(held.bytes);
  auto write = transport_->write_frame(std::move(payload));
  auto written = co_await std::move(write);
  if (!written) {
    std::string text = fmt::format("write frame: {}", written.error().to_string());
    if (written.error().kind == TransportError::Kind::TimedOut) {
      // The other side has stopped reading: it is taken as gone, like one whose pipe closed.
      close_for(text);
    }
    co_return std::unexpected(PeerError::transport(std::move(text)));
  }
  co_return std::expected<void, PeerError>{};
}

support::Awaitable<void> S5rPeer::send_result(std::string id, ResultKind kind, bool success,
                                              std::optional<nlohmann::json> output, std::optional<ErrorPayload> error) {
  ResultMsg result{std::move(id), kind, success, std::move(output), std::move(error)};
  auto send_op = send(WireMessage(std::move(result)));
  auto sent = co_await std::move(send_op);
  (void)sent;
}

support::Awaitable<std::expected<nlohmann::json, PeerError>> S5rPeer::invoke(
    std::string capability, nlohmann::json input, std::optional<std::string> caller_extension_id,
    std::chrono::steady_clock::duration timeout, std::optional<support::CancellationToken> cancel,
    std::shared_ptr<ActiveRequestSlot> active) {
  auto self = shared_from_this();
  std::string id = fmt::format("req-{}", next_request_id_.fetch_add(1));
  Detail::CallCleanup cleanup{self, id, active, std::nullopt};
  if (active) active->set(id);
  if (cancel) cleanup.watch.emplace(spawn_named_task("peer_external_cancel_watch", Detail::watch_external_cancel(self, id, *cancel)));

  auto [completion, receiver] = support::oneshot<std::expected<ResultMsg, PeerError>>();
  {
    std::lock_guard lock(pending_mutex_);
    pending_.insert_or_assign(id, std::move(completion));
  }
  InvokeMsg msg{id, std::move(capability), std::move(input), false, std::move(caller_extension_id)};
  auto send_op = send(WireMessage(std::move(msg)));
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // The deadline completes the call's own slot with "request timed out": one timer with a
  // plain completion, cheaper than a race of two awaits (which runs the receive as a task of
  // its own; measured in bench/extension_sdk_bench.cpp).
  auto executor = co_await boost::asio::this_coro::executor;
  cleanup.deadline = std::make_shared<boost::asio::steady_timer>(executor, timeout);
  cleanup.deadline->async_wait([weak = std::weak_ptr<S5rPeer>(self), id](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto peer = weak.lock()) Detail::expire(*peer, id);
  });
  auto receive = receiver.recv();
  auto arrived = co_await std::move(receive);
  if (!arrived) co_return std::unexpected(PeerError::closed());  // the slot went away without a value
  auto& delivered = *arrived;
  if (!delivered && delivered.error().kind == PeerError::Kind::TimedOut) {
    // The other side learns that nobody waits any more; a late result is dropped.
    auto tell = this->cancel(id, std::string(kTimeoutCancelReason));
    co_await std::move(tell);
    co_return std::unexpected(PeerError::timed_out());
  }
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  ResultMsg& result = *delivered;
  if (result.success) co_return result.output ? std::move(*result.output) : nlohmann::json(nullptr);
  co_return std::unexpected(PeerError::payload(result.error ? result.error->message : std::string("invoke failed")));
}

support::Awaitable<void> S5rPeer::cancel(std::string id, std::string reason) {
  CancelMsg msg{std::move(id), std::move(reason)};
  auto send_op = send(WireMessage(std::move(msg)));
  auto sent = co_await std::move(send_op);
  (void)sent;
}

void S5rPeer::set_initialize_handler(InitializeHandler handler) {
  InitializeHandler previous;
  std::lock_guard lock(handler_mutex_);
  previous = std::exchange(initialize_handler_, std::move(handler));
}

void S5rPeer::set_invoke_handler(InvokeHandler handler) {
  InvokeHandler previous;
  std::lock_guard lock(handler_mutex_);
  previous = std::exchange(invoke_handler_, std::move(handler));
}

void S5rPeer::spawn_read_loop() {
  auto task = spawn_named_task("peer_read_loop", Detail::read_loop(shared_from_this()));
  std::lock_guard lock(task_mutex_);
  read_loop_task_ = std::move(task);  // an earlier handle is released without abort
}

void S5rPeer::close() { close_for("closed"); }

void S5rPeer::close_for(std::string reason) {
  std::optional<support::TaskHandle<void>> task;
  {
    std::lock_guard lock(task_mutex_);
    task.swap(read_loop_task_);
  }
  closed_.store(true);
  if (task) task->abort();
  Detail::fail_pending(*this, std::move(reason));
}

support::Awaitable<void> S5rPeer::closed() const {
  support::CancellationToken signal = closed_signal_;
  auto closing = signal.cancelled();
  co_await std::move(closing);
}

std::string S5rPeer::closed_reason() const {
  std::lock_guard lock(refusal_mutex_);
  return closed_reason_;
}

support::Awaitable<bool> S5rPeer::initialized_or_closed() const {
  auto settled = settled_.cancelled();
  co_await std::move(settled);
  co_return initialized_.load();
}

std::optional<std::string> S5rPeer::initialize_refusal() const {
  std::lock_guard lock(refusal_mutex_);
  return initialize_refusal_;
}

std::size_t S5rPeer::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::size_t S5rPeer::inbound_count() const {
  std::lock_guard lock(inbound_mutex_);
  return inbound_.size();
}

}  // namespace quorvane::extension_sdk
