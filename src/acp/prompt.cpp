// Prompt conversion, turn following and the stop-reason table.
#include "acp/prompt.hpp"

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "acp/connection.hpp"
#include "core/event.hpp"
#include "core/json/nlohmann.hpp"
#include "core/server_message.hpp"
#include "support/async/cancel.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace quorvane::acp {

using nlohmann::json;

namespace {

std::optional<std::string> optional_text(const json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::string, RpcError> required_text(const json& block, const char* key, std::string_view kind) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_string())
    return std::unexpected(RpcError::invalid_params(fmt::format("{} block needs a text `{}`", kind, key)));
  return it->get<std::string>();
}

}  // namespace

std::expected<std::string, RpcError> prompt_text_from_blocks(const json& blocks) {
  if (!blocks.is_array()) return std::unexpected(RpcError::invalid_params("prompt must be a list of content blocks"));
  std::vector<std::string> parts;
  for (const auto& block : blocks) {
    if (!block.is_object() || !block.contains("type") || !block["type"].is_string())
      return std::unexpected(RpcError::invalid_params("content block needs a text `type`"));
    const std::string type = block["type"].get<std::string>();
    if (type == "text") {
      auto text = required_text(block, "text", "text");
      if (!text) return std::unexpected(std::move(text.error()));
      if (!text->empty()) parts.push_back(std::move(*text));
    } else if (type == "resource_link") {
      auto uri = required_text(block, "uri", "resource_link");
      if (!uri) return std::unexpected(std::move(uri.error()));
      auto name = required_text(block, "name", "resource_link");
      if (!name) return std::unexpected(std::move(name.error()));
      std::string part = fmt::format("[Resource: {}]\nURI: {}", optional_text(block, "title").value_or(*name), *uri);
      if (auto description = optional_text(block, "description")) part += "\nDescription: " + *description;
      if (auto mime = optional_text(block, "mimeType")) part += "\nMIME: " + *mime;
      parts.push_back(std::move(part));
    } else if (type == "image" || type == "audio" || type == "resource") {
      std::string_view kind = type == "resource" ? "embedded resource" : std::string_view(type);
      return std::unexpected(RpcError::invalid_params(fmt::format("ACP prompt {} blocks are not supported", kind)));
    } else {
      return std::unexpected(RpcError::invalid_params(fmt::format("unknown content block type: {}", type)));
    }
  }
  if (parts.empty()) return std::unexpected(RpcError::invalid_params("prompt must contain text or resource links"));
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += parts[i];
  }
  return joined;
}

std::string stop_reason_for_finish(const std::string& finish_reason) {
  if (finish_reason == "length" || finish_reason == "max_tokens") return "max_tokens";
  if (finish_reason == "refusal") return "refusal";
  if (finish_reason == "aborted" || finish_reason == "cancelled" || finish_reason == "interrupted") return "cancelled";
  return "end_turn";
}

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
  return std::string("cancelled");
}

TurnTracker::TurnTracker(std::string session_id, std::string turn_id) : turn_id_(std::move(turn_id)) {
  sessions_.insert(std::move(session_id));
}

bool TurnTracker::admit(const core::Event& event) {
  if (!sessions_.contains(event.session_id)) return false;
  if (event.turn_id && *event.turn_id != turn_id_) return false;
  if (const auto* boundary = std::get_if<core::payload::CompactBoundaryCreated>(&event.payload))
    sessions_.insert(boundary->continued_session_id);
  if (const auto* spawned = std::get_if<core::payload::AgentSessionSpawned>(&event.payload))
    children_.insert(spawned->child_session_id);
  return true;
}

bool TurnTracker::admit_child(const core::Event& event) {
  if (!children_.contains(event.session_id)) return false;
  // A sub-agent runs turns of its own: every turn of its session is the prompt's concern.
  if (const auto* boundary = std::get_if<core::payload::CompactBoundaryCreated>(&event.payload))
    children_.insert(boundary->continued_session_id);
  if (const auto* spawned = std::get_if<core::payload::AgentSessionSpawned>(&event.payload))
    children_.insert(spawned->child_session_id);
  return true;
}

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
  OutcomeArrived arrived;
  if (*received) arrived.outcome = std::move(**received);
  (void)out.send(Signal{std::move(arrived)});
}

support::Awaitable<void> pump_grace(std::chrono::steady_clock::duration grace, support::UnboundedSender<Signal> out,
                                    support::CancellationToken stop) {
  auto sleeping = support::sleep_for(grace);
  auto slept = co_await support::with_cancellation(stop, std::move(sleeping));
  if (slept) (void)out.send(Signal{GraceElapsed{}});
}

}  // namespace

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
  bool outcome_seen = false;
  bool grace_started = false;
  auto handle_message = [&](const core::ServerMessage& message) {
    const auto* event = std::get_if<core::Event>(&message.value);
    if (!event) return;
    if (!tracker.admit(*event)) {
      if (tracker.admit_child(*event) && forward_child) forward_child(*event);
      return;
    }
    forward(*event);
    if (auto finish = tracker.own_turn_end(*event)) followed.stored_finish_reason = std::move(*finish);
  };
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
      followed.subscription_ended = !outcome_seen;
      break;
    } else {
      break;  // the grace time after the turn's end has passed
    }
  }

  stop.cancel();
  for (auto& pump : pumps) {
    auto joining = pump.join();
    (void)co_await std::move(joining);
  }
  // Whatever was already queued is still the turn's and goes out before the reply.
  for (;;) {
    auto item = inbox.try_recv();
    if (!item) break;
    if (auto* message = std::get_if<core::ServerMessage>(&*item)) handle_message(*message);
  }
  co_return followed;
}

}  // namespace quorvane::acp
