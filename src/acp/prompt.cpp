// Prompt conversion, turn following and the stop-reason table.
#include "acp/prompt.hpp"

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "acp/connection.hpp"
#include "core/event.hpp"
#include "core/json/json.hpp"
#include "core/server_message.hpp"
#include "support/async/cancel.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace quorvane::acp {
namespace {

// The content blocks of a prompt, by their `type`; other keys of a block are skipped.
struct TextBlock {
  std::string text;
};
// The three empty blocks are parsed without fields so that BlockPart can refuse them by kind,
// instead of the reader failing on an unknown type.
struct ImageBlock {};
struct AudioBlock {};
struct ResourceLinkBlock {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
struct EmbeddedResourceBlock {};
using ContentBlock = std::variant<TextBlock, ImageBlock, AudioBlock, ResourceLinkBlock, EmbeddedResourceBlock>;

}  // namespace
}  // namespace quorvane::acp

namespace quorvane::core::json {

// These specializations tell the JSON reader which key fills which member. They must be declared
// before prompt_text_from_blocks makes the reader use them, and in this namespace, which is why
// the file leaves and reopens its own.
template <>
struct Record<acp::TextBlock> {
  static constexpr std::string_view name = "TextContent";
  static constexpr auto fields = std::make_tuple(field("text", &acp::TextBlock::text));
};
template <>
struct Record<acp::ImageBlock> {
  static constexpr std::string_view name = "ImageContent";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<acp::AudioBlock> {
  static constexpr std::string_view name = "AudioContent";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<acp::ResourceLinkBlock> {
  using L = acp::ResourceLinkBlock;
  static constexpr std::string_view name = "ResourceLink";
  static constexpr auto fields =
      std::make_tuple(field("uri", &L::uri), field("name", &L::name), field("title", &L::title),
                      field("description", &L::description), field("mimeType", &L::mime_type));
};
template <>
struct Record<acp::EmbeddedResourceBlock> {
  static constexpr std::string_view name = "EmbeddedResource";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Union<acp::ContentBlock> {
  static constexpr std::string_view name = "ContentBlock";
  static constexpr std::string_view tag_key = "type";
  // The tags stand in the order of the variant's alternatives, "resource_link" fourth like
  // ResourceLinkBlock. A new block kind needs its tag at the same position as its type.
  static constexpr std::array<std::string_view, 5> tags{"text", "image", "audio", "resource_link", "resource"};
};

}  // namespace quorvane::core::json

namespace quorvane::acp {

using nlohmann::json;

namespace {

// The part a block adds to the prompt text (none for an empty text), or the refusal of a
// kind the agent does not take.
struct BlockPart {
  // An empty text is no error in itself: it gives no part, and the caller fails only when no block
  // gave one.
  std::expected<std::optional<std::string>, RpcError> operator()(const TextBlock& block) const {
    if (block.text.empty()) return std::nullopt;
    return block.text;
  }
  // The title is preferred to the name, and each optional detail adds one line. A link titled
  // "Notes" with MIME type "text/plain" gives three lines: "[Resource: Notes]", the URI line and
  // "MIME: text/plain".
  std::expected<std::optional<std::string>, RpcError> operator()(const ResourceLinkBlock& link) const {
    std::string part = fmt::format("[Resource: {}]\nURI: {}", link.title.value_or(link.name), link.uri);
    if (link.description) part += "\nDescription: " + *link.description;
    if (link.mime_type) part += "\nMIME: " + *link.mime_type;
    return part;
  }
  std::expected<std::optional<std::string>, RpcError> operator()(const ImageBlock&) const { return refused("image"); }
  std::expected<std::optional<std::string>, RpcError> operator()(const AudioBlock&) const { return refused("audio"); }
  std::expected<std::optional<std::string>, RpcError> operator()(const EmbeddedResourceBlock&) const {
    return refused("embedded resource");
  }
  static std::unexpected<RpcError> refused(std::string_view kind) {
    return std::unexpected(RpcError::invalid_params(fmt::format("ACP prompt {} blocks are not supported", kind)));
  }
};

}  // namespace

std::expected<std::string, RpcError> prompt_text_from_blocks(const json& blocks) {
  auto read = core::json::from_value<std::vector<ContentBlock>>(blocks);
  if (!read) {
    std::string text = read.error().to_string();
    if (!read.error().path.empty()) text += fmt::format(" at `prompt{}`", read.error().path);
    return std::unexpected(RpcError::invalid_params(std::move(text)));
  }
  std::vector<std::string> parts;
  for (const ContentBlock& block : *read) {
    auto part = std::visit(BlockPart{}, block);
    // The first refused block fails the whole prompt; parts already collected are dropped.
    if (!part) return std::unexpected(std::move(part.error()));
    // The first dereference opens the expected, the second the optional text within it.
    if (*part) parts.push_back(std::move(**part));
  }
  if (parts.empty()) return std::unexpected(RpcError::invalid_params("prompt must contain text or resource links"));
  std::string joined;
  // Empty texts never reached the list, so they leave no doubled separator: "a", "" and "b" join
  // to "a", one blank line and "b".
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += parts[i];
  }
  return joined;
}

// A reason not listed here counts as a normal end. prompt_answer also runs stored reasons through
// this table to recognise a stopped turn, so a new spelling of "cancelled" belongs here.
std::string stop_reason_for_finish(const std::string& finish_reason) {
  if (finish_reason == "length" || finish_reason == "max_tokens") return "max_tokens";
  if (finish_reason == "refusal") return "refusal";
  if (finish_reason == "aborted" || finish_reason == "cancelled" || finish_reason == "interrupted") return "cancelled";
  return "end_turn";
}

// Without an outcome the stored reason decides, unless the subscription ended, which gives
// "end_turn" before the stored reason is looked at. With an outcome, cancel_requested matters only
// for a failure: a turn that completed keeps its own reason even if a cancel was asked for. A
// failed turn stored as "aborted" is answered "cancelled"; one stored as "length" with no cancel
// requested becomes an error.
std::expected<std::string, RpcError> prompt_answer(const FollowedTurn& followed, bool cancel_requested) {
  if (!followed.outcome) {
    if (followed.subscription_ended || !followed.stored_finish_reason) return std::string("end_turn");
    return stop_reason_for_finish(*followed.stored_finish_reason);
  }
  const auto& value = followed.outcome->value;
  if (const auto* completed = std::get_if<server::TurnOutcome::Completed>(&value))
    return stop_reason_for_finish(completed->finish_reason);
  if (const auto* failed = std::get_if<server::TurnOutcome::Failed>(&value)) {
    bool stored_as_stopped =
        followed.stored_finish_reason && stop_reason_for_finish(*followed.stored_finish_reason) == "cancelled";
    if (cancel_requested || stored_as_stopped) return std::string("cancelled");
    return std::unexpected(RpcError::internal(failed->error));
  }
  // Reached by an outcome that is neither completed nor failed.
  return std::string("cancelled");
}

TurnTracker::TurnTracker(std::string session_id, std::string turn_id) : turn_id_(std::move(turn_id)) {
  sessions_.insert(std::move(session_id));
}

// Events must be offered in their order of arrival, because a boundary has to be admitted before
// events of the session it continues in are recognised. An event without a turn id is admitted on
// its session alone; one naming another turn is rejected and teaches the tracker nothing.
bool TurnTracker::admit(const core::Event& event) {
  if (!sessions_.contains(event.session_id)) return false;
  if (event.turn_id && *event.turn_id != turn_id_) return false;
  if (const auto* boundary = std::get_if<core::payload::CompactBoundaryCreated>(&event.payload))
    sessions_.insert(boundary->continued_session_id);
  if (const auto* spawned = std::get_if<core::payload::AgentSessionSpawned>(&event.payload))
    children_.insert(spawned->child_session_id);
  return true;
}

// Meant for events that admit turned down. An event of the prompt's session but of another turn
// fails here too, so it is forwarded nowhere.
bool TurnTracker::admit_child(const core::Event& event) {
  if (!children_.contains(event.session_id)) return false;
  // A sub-agent runs turns of its own: every turn of its session is the prompt's concern.
  if (const auto* boundary = std::get_if<core::payload::CompactBoundaryCreated>(&event.payload))
    children_.insert(boundary->continued_session_id);
  if (const auto* spawned = std::get_if<core::payload::AgentSessionSpawned>(&event.payload))
    children_.insert(spawned->child_session_id);
  return true;
}

// Compares the turn id but not the session, so it relies on admit having checked that. An event
// without a turn id never ends the turn.
std::optional<std::string> TurnTracker::own_turn_end(const core::Event& event) const {
  const auto* completed = std::get_if<core::payload::TurnCompleted>(&event.payload);
  if (!completed || !event.turn_id || *event.turn_id != turn_id_) return std::nullopt;
  return completed->finish_reason;
}

namespace {

// What the follower waits on, merged into one queue so that no wait is ever raced against
// another (a raced receive could lose the item it had already taken).
struct OutcomeArrived {
  std::optional<server::TurnOutcome> outcome;
};
struct SubscriptionEnded {};
struct GraceElapsed {};
using Signal = std::variant<core::ServerMessage, OutcomeArrived, SubscriptionEnded, GraceElapsed>;

// Ends silently when cancelled or when the queue takes no more, but reports the end of the
// subscription. That signal is queued behind the messages read before it, so those are handled
// first.
support::Awaitable<void> pump_messages(support::Receiver<core::ServerMessage> subscription,
                                       support::UnboundedSender<Signal> out, support::CancellationToken stop) {
  for (;;) {
    auto receiving = subscription.recv();
    auto next = co_await support::with_cancellation(stop, std::move(receiving));
    if (!next) co_return;
    if (!*next) {
      (void)out.send(Signal{SubscriptionEnded{}});
      co_return;
    }
    if (!out.send(Signal{std::move(**next)})) co_return;
  }
}

support::Awaitable<void> pump_outcome(support::OneshotReceiver<server::TurnOutcome> done, support::UnboundedSender<Signal> out,
                                      support::CancellationToken stop) {
  auto receiving = done.recv();
  auto received = co_await support::with_cancellation(stop, std::move(receiving));
  if (!received) co_return;
  // A completion handle that closes without a value still sends an arrival with an empty outcome;
  // without it the follower would not learn that no outcome is coming.
  OutcomeArrived arrived;
  if (*received) arrived.outcome = std::move(**received);
  (void)out.send(Signal{std::move(arrived)});
}

// Signals only if the whole time passed; a cancelled sleep sends nothing.
support::Awaitable<void> pump_grace(std::chrono::steady_clock::duration grace, support::UnboundedSender<Signal> out,
                                    support::CancellationToken stop) {
  auto sleeping = support::sleep_for(grace);
  auto slept = co_await support::with_cancellation(stop, std::move(sleeping));
  if (slept) (void)out.send(Signal{GraceElapsed{}});
}

}  // namespace

// Starts one pump task for each source, all feeding one queue, and handles the signals in a single
// loop, so forward and forward_child are never called concurrently by this turn. The loop ends
// when both the outcome and turn_completed were seen, when the grace time runs out, or when the
// subscription ends; then the pumps are stopped and the queue is emptied.
support::Awaitable<FollowedTurn> follow_turn(support::Receiver<core::ServerMessage> subscription,
                                             support::OneshotReceiver<server::TurnOutcome> done, std::string session_id,
                                             std::string turn_id, std::function<void(const core::Event&)> forward,
                                             std::chrono::steady_clock::duration grace,
                                             std::function<void(const core::Event&)> forward_child) {
  auto [signals, inbox] = support::unbounded_queue<Signal>();
  support::CancellationToken stop;
  std::vector<support::TaskHandle<void>> pumps;
  pumps.push_back(support::spawn_named("acp_prompt_events", pump_messages(std::move(subscription), signals, stop)));
  pumps.push_back(support::spawn_named("acp_prompt_completion", pump_outcome(std::move(done), signals, stop)));

  TurnTracker tracker(std::move(session_id), std::move(turn_id));
  FollowedTurn followed;
  // Kept apart from followed.outcome, which stays empty when the handle closed without a value.
  bool outcome_seen = false;
  bool grace_started = false;
  auto handle_message = [&](const core::ServerMessage& message) {
    const auto* event = std::get_if<core::Event>(&message.value);
    if (!event) return;
    if (!tracker.admit(*event)) {
      // admit_child runs first even when no forward_child was given, so it goes on learning
      // sub-agent sessions.
      if (tracker.admit_child(*event) && forward_child) forward_child(*event);
      return;
    }
    forward(*event);
    if (auto finish = tracker.own_turn_end(*event)) followed.stored_finish_reason = std::move(*finish);
  };
  // Only the first call starts the timer, so the grace time counts from whichever end is seen
  // first. With a grace of 2 s and the outcome at 0 s, a turn_completed at 0.5 s ends the loop at
  // once; if none comes, the timer ends it at about 2 s.
  auto start_grace = [&] {
    if (grace_started) return;
    grace_started = true;
    pumps.push_back(support::spawn_named("acp_turn_end_grace", pump_grace(grace, signals, stop)));
  };

  for (;;) {
    if (outcome_seen && followed.stored_finish_reason) break;
    auto receiving = inbox.recv();
    auto next = co_await std::move(receiving);
    if (!next) break;
    if (auto* message = std::get_if<core::ServerMessage>(&*next)) {
      handle_message(*message);
      if (followed.stored_finish_reason) start_grace();
    } else if (auto* arrived = std::get_if<OutcomeArrived>(&*next)) {
      followed.outcome = std::move(arrived->outcome);
      outcome_seen = true;
      start_grace();
    } else if (std::holds_alternative<SubscriptionEnded>(*next)) {
      // Once the outcome has been seen the turn is already over, so the loss of the subscription
      // is not reported.
      followed.subscription_ended = !outcome_seen;
      break;
    } else {
      break;  // the grace time after the turn's end has passed
    }
  }

  // Cancel, join, then drain, in this order: with the pumps finished, nothing can be queued after
  // the drain below has found the queue empty.
  stop.cancel();
  for (auto& pump : pumps) {
    auto joining = pump.join();
    (void)co_await std::move(joining);
  }
  // Whatever was already queued is still the turn's and goes out before the reply.
  for (;;) {
    auto item = inbox.try_recv();
    if (!item) break;
    // Only messages count here; other signals left in the queue are passed over. A turn_completed
    // found now still sets the stored finish reason.
    if (auto* message = std::get_if<core::ServerMessage>(&*item)) handle_message(*message);
  }
  co_return followed;
}

}  // namespace quorvane::acp
