// The conversation stream: opening from a cursor, the replay, the catch-up of what arrived
// meanwhile, the live phase through the projector, keep-alives and the backlog cap.
//
// One coroutine serves a stream: the writer. The fan-out hands every item to the stream's
// inbox as it is published (so that a backlog is seen to grow while the writer is stuck in a
// write to a client that does not read), and the writer sends. An idle stream holds only
// that coroutine, parked on one timer that the keep-alive's time, an item, the fan-out's end,
// an overflow, the shutdown or the client's leaving ends; the writer always looks at the
// inbox before it waits, so no wake-up is lost. Only a write under way is raced against the
// stream's stop.
#include "http/conversation/stream.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/payload.hpp"
#include "log/log.hpp"
#include "http/conversation/kept_views.hpp"
#include "http/conversation/sse.hpp"
#include "server/api/session_access.hpp"
#include "server/server_event_bus.hpp"
#include "storage/read_model.hpp"
#include "support/async/cancel.hpp"
#include "support/async/waiter.hpp"
#include "support/async/runtime.hpp"
#include "support/heap.hpp"

namespace quorvane::http::conversation {

namespace p = core::payload;

// What the fan-out hands the stream as it publishes (under the subscription's lock, on the
// publisher's thread) and what the writer takes from it; the writer's one wait is woken from
// here, by a token that fires and by a write that is past its grace.
struct ConversationStream::Inbox final : support::QueueSink<core::ServerMessage>,
                                         std::enable_shared_from_this<ConversationStream::Inbox> {
  Inbox(const StreamOptions& options, support::Executor executor) : options(options), executor(std::move(executor)) {}

  const StreamOptions options;
  support::Executor executor;
  std::mutex mutex;
  support::Fifo<core::ServerMessage> items;
  /// `queued_bytes_of` over `items`, each capped at half the bound.
  std::size_t bytes = 0;
  /// The fan-out is gone: nothing more will arrive.
  bool closed = false;
  /// The backlog passed the cap; the items were dropped and the subscription closed.
  bool overflowed = false;
  /// The largest `bytes` seen.
  std::size_t most_bytes = 0;
  /// When the write under way began; none while the writer is not waiting on the client.
  std::optional<std::chrono::steady_clock::time_point> writing_since;
  /// The stream's session, for the log (the stream outlives every use of it).
  const std::string* session_id = nullptr;
  /// Something came for the writer since it last looked (an item, the end, an overflow, the
  /// stop); a wait that starts after it ends at once.
  bool woken = false;
  /// What the writer waits on, made while it waits (so that none outlives the runtime's
  /// timers) and cancelled to wake it; guarded by `mutex`, as it is touched from the
  /// publisher's thread.
  std::optional<boost::asio::steady_timer> wake_timer;
  /// The stream is to end: set by the shutdown, the client's leaving, the end of the
  /// overflow grace and the end of the run.
  std::atomic<bool> stopped{false};
  /// What the stop cancels: the write under way and the overflow grace, made only for them
  /// (under `mutex`), so that a stream that waits holds no token of its own.
  std::optional<support::CancellationToken> write_cut;
  std::optional<support::CancellationToken> grace_cut;

  // Caller holds the mutex.
  void wake_writer() {
    woken = true;
    if (wake_timer) wake_timer->cancel();
  }

  void stop_now() {
    std::lock_guard lock(mutex);
    stopped = true;
    if (write_cut) write_cut->cancel();
    if (grace_cut) grace_cut->cancel();
    wake_writer();
  }

  bool take(core::ServerMessage& item) override {
    std::lock_guard lock(mutex);
    // One item counts at most half the bound: a message larger than the bound still
    // reaches a client that reads, while a backlog of them does not.
    bytes += std::min(queued_bytes_of(item), options.max_queued_bytes / 2);
    items.push_back(std::move(item));
    most_bytes = std::max(most_bytes, bytes);
    const bool too_many = items.size() > options.max_queued_items;
    // The client is behind when a write has waited on it for a while; a backlog that
    // grows while every write goes through is the writer's own, up to a larger bound.
    const bool stalled =
        writing_since && std::chrono::steady_clock::now() - *writing_since >= options.stalled_write;
    const bool too_large = bytes > options.max_queued_bytes * (stalled ? 1 : kBusyWriterBoundFactor);
    wake_writer();
    if (!too_many && !too_large) return true;
    overflowed = true;
    items.clear();
    bytes = 0;
    start_grace();
    return false;
  }

  void ended() override {
    std::lock_guard lock(mutex);
    closed = true;
    wake_writer();
  }

  // The writer may be stuck in a write to a client that does not read, holding what it
  // writes: past the grace the stream ends without it, which cancels that write.
  void start_grace();
};

namespace {

// Ends the stream when its client leaves or the server shuts down: a waiter that nobody
// parks on, enlisted on both tokens (the second wake finds it ended).
class StreamStopper final : public support::detail::Waiter {
 public:
  explicit StreamStopper(std::weak_ptr<ConversationStream::Inbox> inbox) : inbox_(std::move(inbox)) {}

 private:
  void woken() override {
    if (auto inbox = inbox_.lock()) inbox->stop_now();
  }
  std::weak_ptr<ConversationStream::Inbox> inbox_;
};

support::Awaitable<void> overflow_grace(std::weak_ptr<ConversationStream::Inbox> weak, support::CancellationToken stop,
                                        std::chrono::steady_clock::duration grace, const std::string* session_id) {
  auto sleeping = support::with_cancellation(stop, support::sleep_for(grace));
  auto slept = co_await std::move(sleeping);
  if (!slept) co_return;
  auto inbox = weak.lock();
  if (!inbox) co_return;
  log::warn(kStreamLogTarget, "SSE client fell behind and did not take its last event, closing",
            {{"session_id", *session_id}});
  inbox->stop_now();
}

// A fixed share per item for its ids, cursor and envelope.
constexpr std::size_t kItemOverheadBytes = 256;

// A stream whose backlog once held this much hands the heap's free pages back when it ends:
// the pieces it held were small blocks, which the heap would otherwise keep.
constexpr std::size_t kReleaseAfterBacklogBytes = 1 << 20;

}  // namespace

std::size_t queued_bytes_of(const core::ServerMessage& message) {
  const auto* event = std::get_if<core::Event>(&message.value);
  if (!event) return kItemOverheadBytes;
  const std::size_t text = std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, p::AssistantTextDelta> || std::is_same_v<E, p::ThinkingDelta> ||
                      std::is_same_v<E, p::ToolCallArgumentsDelta> || std::is_same_v<E, p::ToolOutputDelta>) {
          return e.delta.size();
        } else if constexpr (std::is_same_v<E, p::AssistantMessageCompleted>) {
          return e.text.size() + (e.reasoning_content ? e.reasoning_content->size() : 0);
        } else if constexpr (std::is_same_v<E, p::UserMessage>) {
          std::size_t n = e.text.size();
          for (const auto& a : e.attachments) n += a.content.size();
          return n;
        } else if constexpr (std::is_same_v<E, p::ToolCallCompleted>) {
          return e.result.content.size() + e.arguments.size();
        } else if constexpr (std::is_same_v<E, p::ToolCallInteractionPending>) {
          return e.content.size();
        } else {
          return 0;
        }
      },
      event->payload);
  return kItemOverheadBytes + text;
}

StreamSources stream_sources(std::shared_ptr<const server::SessionAccess> sessions,
                             std::shared_ptr<server::ClientFanout> fanout) {
  StreamSources sources;
  sources.fanout = std::move(fanout);
  sources.events_after = [sessions](std::string id, std::string cursor) {
    return sessions->read_events_after(std::move(id), std::move(cursor));
  };
  sources.latest_cursor = [sessions](std::string id) { return sessions->latest_cursor(std::move(id)); };
  sources.read_model =
      [sessions](std::string id) -> support::Awaitable<std::expected<storage::SessionReadModel, std::string>> {
    auto reading = sessions->read_model(std::move(id));
    auto model = co_await std::move(reading);
    if (!model) co_return std::unexpected(model.error().to_string());
    co_return std::move(*model);
  };
  sources.peek_live = [sessions](const std::string& id) { return sessions->peek_live_message(id); };
  sources.stored_views = [sessions](std::string id) {
    return sessions->load_stored_views(std::move(id), std::string(kStreamSeedView));
  };
  sources.visit_open = [sessions](const std::string& id, const std::function<void(const storage::SessionReadModel&)>& visit) {
    return sessions->visit_open_read_model(id, visit);
  };
  return sources;
}

support::Awaitable<std::string> latest_cursor_or_zero(
    std::function<storage::StorageResult<std::optional<std::string>>(std::string)> latest_cursor,
    std::string session_id) {
  if (!latest_cursor) co_return std::string("0");
  auto reading = latest_cursor(session_id);
  auto latest = co_await std::move(reading);
  if (!latest) {
    log::warn(kStreamLogTarget, "failed to read latest cursor from storage, falling back to 0",
              {{"session_id", session_id}, {"error", latest.error().to_string()}});
    co_return std::string("0");
  }
  if (!*latest) co_return std::string("0");
  co_return std::move(**latest);
}

namespace {

// The value of a cursor that `is_valid_stream_cursor` accepts; none for any other.
std::optional<std::uint64_t> parse_stream_cursor(std::string_view cursor) {
  if (!cursor.empty() && cursor.front() == '+') cursor.remove_prefix(1);
  if (cursor.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : cursor) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool is_valid_stream_cursor(std::string_view cursor) {
  if (!cursor.empty() && cursor.front() == '+') cursor.remove_prefix(1);
  if (cursor.empty()) return false;
  std::uint64_t value = 0;
  for (char c : cursor) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::vector<ConversationDelta> replay_deltas_for_event(const core::Event& event, bool conversation_has_content,
                                                       const std::optional<server::LiveMessageView>& live) {
  std::vector<ConversationDelta> out;
  const auto& payload = event.payload;
  if (std::holds_alternative<p::SessionContinuedFromCompaction>(payload) ||
      std::holds_alternative<p::SessionForked>(payload)) {
    out.push_back(delta::RehydrateRequired{});
    return out;
  }
  if (std::holds_alternative<p::CompactBoundaryCreated>(payload)) return deltas_for_event(event, conversation_has_content);
  if (auto block = block_for_event(event)) {
    out.push_back(delta::AppendBlock{std::move(*block)});
    return out;
  }
  if (std::holds_alternative<p::TurnCompleted>(payload)) {
    ControlState control;
    control.phase = SessionPhase::Idle;
    control.can_submit_prompt = true;
    control.can_request_compact = conversation_has_content;
    out.push_back(delta::UpdateControlState{control});
    return out;
  }
  if (const auto* started = std::get_if<p::AssistantMessageStarted>(&payload)) {
    out.push_back(delta::AppendBlock{block::Assistant{started->message_id, "", std::nullopt, BlockStatus::Streaming}});
    if (live && live->message_id == started->message_id) {
      if (!live->text.empty()) out.push_back(delta::PatchBlock{started->message_id, live->text});
      if (live->thinking && !live->thinking->empty()) {
        out.push_back(delta::ThinkingDelta{started->message_id, *live->thinking});
      }
    }
    return out;
  }
  if (const auto* requested = std::get_if<p::ToolCallRequested>(&payload)) {
    out.push_back(delta::AppendBlock{requested_tool_block(requested->call_id, requested->tool_name, requested->arguments)});
    return out;
  }
  // The same as live: what waits for the user (a question, an approval and its end) and an
  // interrupted turn's reload.
  if (std::holds_alternative<p::ToolCallInteractionPending>(payload) ||
      std::holds_alternative<p::ToolApprovalRequested>(payload) ||
      std::holds_alternative<p::ToolApprovalResolved>(payload) || std::holds_alternative<p::TurnAbortedContext>(payload)) {
    return deltas_for_event(event, conversation_has_content);
  }
  return out;
}

ConversationStream::ConversationStream(StreamSources sources, ProjectorSeed seed, std::vector<std::string> initial,
                                       std::vector<core::Event> replay,
                                       support::Receiver<core::ServerMessage> subscription, StreamOptions options,
                                       std::weak_ptr<server::ClientFanout> fanout)
    : sources_(std::move(sources)),
      initial_(std::move(initial)),
      replay_(std::move(replay)),
      subscription_(std::move(subscription)),
      projector_(std::move(seed),
                 [this]() -> support::Awaitable<std::string> {
                   return latest_cursor_or_zero(sources_.latest_cursor, projector_.session_id());
                 }),
      options_(options),
      fanout_(std::move(fanout)) {}

ConversationStream::~ConversationStream() {
  subscription_ = support::Receiver<core::ServerMessage>();
  if (auto fanout = fanout_.lock()) fanout->drop_closed();
  ready_.clear();
  if (held_large_backlog_) support::release_free_heap();
}

bool ConversationStream::passes_catch_up(const core::ServerMessage& message) const {
  if (const auto* event = std::get_if<core::Event>(&message.value)) {
    if (event->session_id == projector_.session_id()) {
      return event->seq && projector_.last_replayed_seq() && *event->seq > *projector_.last_replayed_seq();
    }
    const auto& owner = projector_.tracking().owner;
    if (owner.count(event->session_id) > 0) return true;
    const auto* continued = std::get_if<p::SessionContinuedFromCompaction>(&event->payload);
    return continued && owner.count(continued->parent_session_id) > 0;
  }
  return std::holds_alternative<core::ExtensionCommandResultPayload>(message.value) ||
         std::holds_alternative<core::StatusItemUpdatePayload>(message.value) ||
         std::holds_alternative<core::ExtensionRegistryChanged>(message.value);
}

support::Awaitable<void> ConversationStream::queue_replayed(core::Event event) {
  auto live = sources_.peek_live ? sources_.peek_live(projector_.session_id()) : std::nullopt;
  auto deltas = replay_deltas_for_event(event, projector_.conversation_has_content(), live);
  if (deltas.empty()) co_return;
  std::string cursor;
  if (event.seq) {
    cursor = cursor_text(*event.seq);
  } else {
    auto reading = latest_cursor_or_zero(sources_.latest_cursor, projector_.session_id());
    cursor = co_await std::move(reading);
  }
  for (auto& delta : deltas) {
    ready_.push_back(sse_envelope_event(ConversationEnvelope{projector_.session_id(), Cursor{cursor}, std::move(delta)}));
  }
}

void ConversationStream::Inbox::start_grace() {
  // Caller holds the mutex.
  if (grace_cut || stopped) return;
  grace_cut.emplace();
  boost::asio::co_spawn(executor, overflow_grace(weak_from_this(), *grace_cut, options.overflow_grace, session_id),
                        boost::asio::detached);
}

support::Awaitable<bool> ConversationStream::write(Inbox& inbox, const Sink& sink, std::string chunk) {
  support::CancellationToken cut;
  {
    std::lock_guard lock(inbox.mutex);
    if (inbox.stopped) co_return false;
    inbox.writing_since = std::chrono::steady_clock::now();
    inbox.write_cut = cut;
  }
  auto sending = support::with_cancellation(cut, sink(std::move(chunk)));
  auto sent = co_await std::move(sending);
  {
    std::lock_guard lock(inbox.mutex);
    inbox.writing_since.reset();
    inbox.write_cut.reset();
  }
  co_return sent && *sent;
}

support::Awaitable<void> ConversationStream::run(Sink sink, support::CancellationToken shutdown,
                                                 support::CancellationToken client_gone) {
  using Clock = std::chrono::steady_clock;
  auto executor = co_await boost::asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(options_, executor);
  inbox->session_id = &projector_.session_id();
  auto stopper = std::make_shared<StreamStopper>(inbox);
  shutdown.wake_on_cancel(stopper);
  client_gone.wake_on_cancel(stopper);
  // Items go to the inbox as they are published, also while a write waits on the client,
  // so that a backlog is seen to grow however long that write takes.
  subscription_.forward_to(inbox);
  struct Ending {
    ConversationStream& stream;
    Inbox& inbox;
    StreamStopper& stopper;
    ~Ending() {
      stopper.retire();
      inbox.stop_now();
      std::lock_guard lock(inbox.mutex);
      stream.held_large_backlog_ = inbox.most_bytes >= kReleaseAfterBacklogBytes;
    }
  } ending{*this, *inbox, *stopper};
  auto deadline = Clock::now() + options_.keep_alive;
  for (;;) {
    if (inbox->stopped) co_return;
    bool behind = false;
    {
      std::lock_guard lock(inbox->mutex);
      inbox->woken = false;
      behind = inbox->overflowed;
    }
    if (behind) {
      // Leave the fan-out at once. What was made but not sent is dropped with the rest: the
      // client reloads anyway.
      subscription_.close();
      if (auto fanout = fanout_.lock()) fanout->drop_closed();
      log::warn(kStreamLogTarget, "SSE client fell behind, asking it to reload",
                {{"session_id", projector_.session_id()},
                 {"limit", options_.max_queued_items},
                 {"byte_limit", options_.max_queued_bytes}});
      ready_.clear();
      auto sending = write(*inbox, sink, sse_envelope_event(ConversationEnvelope{projector_.session_id(), Cursor{"0"},
                                                                               delta::RehydrateRequired{}}));
      co_await std::move(sending);
      co_return;
    }
    if (!ready_.empty()) {
      std::string chunk = std::move(ready_.front());
      ready_.pop_front();
      auto sending = write(*inbox, sink, std::move(chunk));
      bool sent = co_await std::move(sending);
      if (!sent) co_return;
      deadline = Clock::now() + options_.keep_alive;
      continue;
    }
    if (initial_next_ < initial_.size()) {
      ready_.push_back(initial_[initial_next_++]);
      continue;
    }
    if (replay_next_ < replay_.size()) {
      auto queueing = queue_replayed(std::move(replay_[replay_next_++]));
      co_await std::move(queueing);
      if (replay_next_ == replay_.size()) replay_ = {};
      continue;
    }

    support::Fifo<core::ServerMessage> batch;
    bool closed = false;
    {
      std::lock_guard lock(inbox->mutex);
      if (inbox->overflowed) continue;
      batch.swap(inbox->items);
      inbox->bytes = 0;
      closed = inbox->closed;
    }
    bool catching_up = !live_started_ && projector_.last_replayed_seq().has_value();
    live_started_ = true;
    if (!batch.empty()) {
      for (auto& message : batch) {
        if (catching_up && !passes_catch_up(message)) continue;
        auto projecting = projector_.project(std::move(message));
        auto events = co_await std::move(projecting);
        for (auto& event : events) ready_.push_back(std::move(event));
      }
      continue;
    }
    if (closed) co_return;

    if (Clock::now() >= deadline) {
      auto sending = write(*inbox, sink, std::string(kKeepAliveComment));
      bool sent = co_await std::move(sending);
      if (!sent) co_return;
      deadline = Clock::now() + options_.keep_alive;
      continue;
    }
    // One wait for whatever comes first: an item, the fan-out's end, an overflow, the
    // stream's stop or the keep-alive's time.
    {
      // Parked right here, on the inbox's timer: the wait costs no frame and no waiter of its
      // own. The timer goes however this wait ends, also with a frame that the runtime
      // destroys unresumed.
      struct Unpark {
        Inbox& inbox;
        ~Unpark() {
          std::lock_guard lock(inbox.mutex);
          inbox.wake_timer.reset();
        }
      } unpark{*inbox};
      auto park = [&inbox = *inbox, &executor, deadline](auto handler) {
        std::lock_guard lock(inbox.mutex);
        inbox.wake_timer.emplace(executor, deadline);
        inbox.wake_timer->async_wait(std::move(handler));
        if (inbox.woken || inbox.stopped) inbox.wake_timer->cancel();
      };
      auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
      auto [error] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          std::move(park), token);
      bool woken = false;
      {
        std::lock_guard lock(inbox->mutex);
        woken = inbox->woken;
      }
      // Aborted with nothing to wake it: the stream's own coroutine was cancelled.
      if (error && !woken && !inbox->stopped) throw boost::system::system_error(error);
    }
  }
}

support::Awaitable<std::expected<std::unique_ptr<ConversationStream>, StreamOpenError>> open_conversation_stream(
    StreamSources sources, std::string session_id, std::optional<std::string> cursor, StreamOptions options) {
  using Result = std::expected<std::unique_ptr<ConversationStream>, StreamOpenError>;
  std::vector<log::Field> connected{{"session_id", session_id}};
  if (cursor) connected.emplace_back("cursor", *cursor);
  log::info(kStreamLogTarget, "SSE stream connected", std::move(connected));

  ProjectorSeed seed;
  seed.session_id = session_id;
  auto seed_from = [&seed](const storage::SessionReadModel& model) { apply_stream_seed(stream_seed_state(model), seed); };
  // A session open in memory is looked at in place; one that is not starts from the views
  // stored beside its unchanged log, and only without them from its whole model.
  const bool in_memory = sources.visit_open && sources.visit_open(session_id, seed_from);
  // Subscribe before anything stored is read, so that nothing stored after the read is
  // missed; the duplicates this allows are dropped by sequence number.
  auto subscription = sources.fanout->subscribe();
  // The stream holds only its subscription: when the server drops the fan-out, the stream ends.
  std::weak_ptr<server::ClientFanout> fanout = sources.fanout;
  sources.fanout.reset();

  // The latest stored cursor, when the stored views gave it (read after subscribing).
  std::optional<std::uint64_t> stored_latest;
  if (!in_memory) {
    bool seeded = false;
    if (sources.stored_views) {
      auto loading = sources.stored_views(session_id);
      auto stored = co_await std::move(loading);
      const std::string* text = stored && *stored ? (*stored)->text(kStreamSeedView) : nullptr;
      auto state = text ? read_stream_seed_json(*text) : std::nullopt;
      if (state && (*stored)->cursor) {
        apply_stream_seed(*state, seed);
        stored_latest = (*stored)->cursor;
        seeded = true;
      }
    }
    if (!seeded) {
      auto loading = sources.read_model(session_id);
      auto model = co_await std::move(loading);
      if (!model) {
        subscription = support::Receiver<core::ServerMessage>();
        if (auto still = fanout.lock()) still->drop_closed();
        co_return Result(std::unexpected(StreamOpenError::SessionNotFound));
      }
      seed_from(*model);
    }
  }

  std::vector<core::Event> replay;
  bool usable = true;
  if (cursor) {
    if (is_valid_stream_cursor(*cursor)) {
      // A cursor at or past the latest stored event has nothing to replay: what is stored
      // from now on comes through the subscription made above.
      std::optional<std::uint64_t> latest = stored_latest;
      bool known = latest.has_value() ||
                   (sources.visit_open && sources.visit_open(session_id, [&latest](const storage::SessionReadModel& model) {
                     latest = model.latest_seq;
                   }));
      const auto at = parse_stream_cursor(*cursor);
      if (!(known && latest && at && *at >= *latest)) {
        auto reading = sources.events_after(session_id, *cursor);
        auto events = co_await std::move(reading);
        if (events) {
          replay = std::move(*events);
        } else {
          usable = false;
          log::warn(kStreamLogTarget, "failed to replay SSE cursor: " + events.error().to_string(),
                    {{"session_id", session_id}, {"cursor", *cursor}});
        }
      }
    } else {
      usable = false;
    }
  }
  std::vector<std::string> initial;
  if (!usable) {
    initial.push_back(sse_envelope_event(ConversationEnvelope{session_id, Cursor{"0"}, delta::RehydrateRequired{}}));
  }
  for (const auto& event : replay) {
    if (event.seq && (!seed.last_replayed_seq || *event.seq > *seed.last_replayed_seq)) seed.last_replayed_seq = event.seq;
  }
  // The stream reads only the latest cursor and the live message from here on.
  sources.events_after = nullptr;
  sources.read_model = nullptr;
  sources.stored_views = nullptr;
  sources.visit_open = nullptr;
  auto stream = std::make_unique<ConversationStream>(std::move(sources), std::move(seed), std::move(initial),
                                                     std::move(replay), std::move(subscription), options,
                                                     std::move(fanout));
  co_return Result(std::move(stream));
}

}  // namespace quorvane::http::conversation
