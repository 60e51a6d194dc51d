// Small helpers of the conversation view tests: events from their payload's JSON text, and
// the JSON text of a list of deltas.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/json/json.hpp"
#include "http/conversation/view.hpp"

namespace quorvane::http::conversation::testing {

/// An event of `session` holding the payload written as JSON text.
inline core::Event event_of(std::string_view payload_json, std::optional<std::uint64_t> seq = std::nullopt,
                            std::optional<std::string> turn_id = std::nullopt, std::string session = "s1") {
  auto payload = core::json::read<core::EventPayload>(payload_json);
  EXPECT_TRUE(payload) << payload_json << ": " << (payload ? "" : payload.error().to_string());
  core::Event event = core::Event::create(std::move(session), std::move(turn_id),
                                          payload ? *payload : core::EventPayload{});
  event.id = "e1";
  event.seq = seq;
  return event;
}

/// The deltas as one JSON array text.
inline std::string deltas_json(const std::vector<ConversationDelta>& deltas) {
  std::string out = "[";
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    if (i > 0) out += ',';
    core::json::write_compact(out, deltas[i]);
  }
  out += ']';
  return out;
}

}  // namespace quorvane::http::conversation::testing

namespace quorvane::http::conversation::testing {

/// The data line's JSON of one stream event ("event: conversation\ndata: …\n\n"); empty
/// when the text is not such an event.
inline std::string event_data(std::string_view chunk) {
  constexpr std::string_view head = "event: conversation\ndata: ";
  if (chunk.substr(0, head.size()) != head || chunk.size() < head.size() + 2) return {};
  if (chunk.substr(chunk.size() - 2) != "\n\n") return {};
  return std::string(chunk.substr(head.size(), chunk.size() - head.size() - 2));
}

/// The data of each stream event, joined with line feeds.
inline std::string events_data(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) {
    if (!out.empty()) out += '\n';
    out += event_data(chunk);
  }
  return out;
}

/// A stored event as a client fan-out item.
inline core::ServerMessage as_message(core::Event event) {
  return core::ServerMessage{core::ServerMessage::Variant(std::in_place_index<0>, std::move(event))};
}

}  // namespace quorvane::http::conversation::testing
