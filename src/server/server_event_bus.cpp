// The bus task of each session and the live message record it keeps.
#include "server/server_event_bus.hpp"

#include <type_traits>

#include "core/payload.hpp"
#include "server/task_utils.hpp"
#include "session/live_session.hpp"
#include "session/streaming_text.hpp"

namespace quorvane::server {

namespace {

// The size of the pieces a live text is kept in: appends fill the last piece, so small deltas
// cost no more than their bytes, and a piece once full is never moved again.
constexpr std::size_t kLivePieceBytes = 64 * 1024;

// Puts a delta into the last piece, or into a new one when the sum would pass 64 KiB. With 65,000
// bytes in the last piece, a delta of 600 would make 65,600, above 65,536, so it opens a new piece
// and the old one stays at 65,000.
void append_piece(std::vector<std::string>& pieces, std::string_view delta) {
  if (delta.empty()) return;
  if (pieces.empty() || pieces.back().size() + delta.size() > kLivePieceBytes) {
    // A delta of 64 KiB or more becomes a piece of its own. Whatever comes next cannot fit behind
    // it, so that piece is never grown.
    if (delta.size() >= kLivePieceBytes) {
      pieces.emplace_back(delta);
      return;
    }
    // The full size is reserved at once, and the check above bounds every later sum by it, so
    // appending never reallocates the piece.
    pieces.emplace_back().reserve(kLivePieceBytes);
  }
  pieces.back() += delta;
}

// Adds up the sizes first, so the result is allocated once however many pieces there are.
std::string joined(const std::vector<std::string>& pieces) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto& piece : pieces) out += piece;
  return out;
}

// Republishes every stored event of one session into the client fan-out, in arrival order,
// updating the live record first. Ends when the session's fan-out (and with it the sender)
// is gone.
support::Awaitable<void> event_bus_fanout(support::Receiver<core::Event> events, std::shared_ptr<LiveMessageSlot> slot,
                                          std::shared_ptr<ClientFanout> client) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) break;
    // Must come before the publish: the next line moves the event away, and a client that has
    // received a delta can then already find it in the record.
    slot->apply(*next);
    client->publish(core::ServerMessage{core::ServerMessage::Variant(std::in_place_index<0>, std::move(*next))});
  }
}

}  // namespace

void LiveMessageSlot::apply(const core::Event& event) {
  std::lock_guard lock(mutex);
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, core::payload::AssistantMessageStarted>) {
          message = LiveMessage{payload.message_id, {}, {}};
        } else if constexpr (std::is_same_v<P, core::payload::AssistantTextDelta>) {
          // Without a recorded start there is no message to add to, so the delta leaves the record
          // as it is.
          if (!message) return;
          // The shared count may grow only while no piece exists, because the view puts the shared
          // prefix before the pieces. Once one delta has gone into a piece, all later ones of that
          // message must follow it there, or the text would come out in the wrong order.
          if (message->text.empty() && streaming &&
              streaming->holds(message->message_id, message->shared_text, payload.delta)) {
            message->shared_text += payload.delta.size();
          } else {
            append_piece(message->text, payload.delta);
          }
        } else if constexpr (std::is_same_v<P, core::payload::ThinkingDelta>) {
          if (message) append_piece(message->thinking, payload.delta);
        } else if constexpr (std::is_same_v<P, core::payload::AssistantMessageCompleted> ||
                             std::is_same_v<P, core::payload::TurnAbortedContext> ||
                             std::is_same_v<P, core::payload::TurnCompleted>) {
          // An interrupted turn's message ends unfinished with the abort: nothing streams on.
          message.reset();
        }
      },
      event.payload);
}

ServerEventBus::ServerEventBus(std::shared_ptr<ClientFanout> client_fanout)
    : client_fanout_(client_fanout ? std::move(client_fanout) : std::make_shared<ClientFanout>()) {}

void ServerEventBus::spawn(const session::Session& session) {
  std::string id = session.id();
  {
    std::lock_guard lock(running_mutex_);
    // The insertion is both test and claim: of two concurrent calls for one id, only one goes on
    // to start a task.
    if (!running_.insert(id).second) return;
  }
  auto receiver = session.live()->events.subscribe();
  std::shared_ptr<LiveMessageSlot> slot;
  {
    std::lock_guard lock(live_mutex_);
    auto& entry = live_messages_[id];
    if (!entry) entry = std::make_shared<LiveMessageSlot>();
    slot = entry;
  }
  {
    // The slot may already be known to a reader, so this pointer is set under the mutex that apply
    // and peek_live_message read it with, and before the task can apply its first event.
    std::lock_guard slot_lock(slot->mutex);
    slot->streaming = session.live()->streaming_text;
  }
  task_utils::spawn_logged("server_event_bus_fanout", event_bus_fanout(std::move(receiver), slot, client_fanout_));
}

std::optional<LiveMessageView> ServerEventBus::peek_live_message(const std::string& session_id) const {
  std::lock_guard lock(live_mutex_);
  auto found = live_messages_.find(session_id);
  if (found == live_messages_.end()) return std::nullopt;
  std::lock_guard slot_lock(found->second->mutex);
  const auto& message = found->second->message;
  if (!message) return std::nullopt;
  LiveMessageView view{message->message_id, joined(message->text), std::nullopt};
  // The shared prefix comes first, then the pieces: 12 shared bytes and one piece of 3 give a text
  // of 15 bytes.
  if (message->shared_text > 0) {
    auto streamed = found->second->streaming
                        ? found->second->streaming->prefix(message->message_id, message->shared_text)
                        : std::nullopt;
    if (streamed) view.text = std::move(*streamed) + view.text;
  }
  if (!message->thinking.empty()) view.thinking = joined(message->thinking);
  return view;
}

void ServerEventBus::forget(const std::string& session_id) {
  {
    std::lock_guard lock(running_mutex_);
    running_.erase(session_id);
  }
  // Declared outside the lock, so that a slot whose last holder this is gets freed after
  // live_mutex_ is released. A bus task still running keeps its own reference.
  std::shared_ptr<LiveMessageSlot> dropped;
  {
    std::lock_guard lock(live_mutex_);
    auto found = live_messages_.find(session_id);
    if (found != live_messages_.end()) {
      dropped = std::move(found->second);
      live_messages_.erase(found);
    }
  }
}

bool ServerEventBus::is_running(const std::string& session_id) const {
  std::lock_guard lock(running_mutex_);
  return running_.count(session_id) > 0;
}

}  // namespace quorvane::server
