// The reserved-key check of event payloads holding free data, and the tag of a payload.
#include "core/payload.hpp"

#include <array>

#include <fmt/format.h>

namespace quorvane::core {

std::string_view payload_tag(const EventPayload& payload) {
  return json::Union<EventPayload>::tags[payload.index()];
}

std::expected<void, std::string> validate_extension_event_payload(const EventPayload& payload) {
  static constexpr std::array<std::string_view, 6> kReserved{"id", "seq", "session_id", "turn_id", "timestamp",
                                                             "payload"};
  const nlohmann::json* value = nullptr;
  std::string_view label;
  if (const auto* custom = std::get_if<payload::Custom>(&payload)) {
    value = &custom->data;
    label = "Custom data";
  } else if (const auto* ext = std::get_if<payload::ExtensionEvent>(&payload)) {
    value = &ext->payload;
    label = "ExtensionEvent payload";
  }
  if (value == nullptr || !value->is_object()) return {};
  // The object is a sorted map: its keys come in ascending byte order.
  for (const auto& [key, unused] : value->items()) {
    for (std::string_view reserved : kReserved)
      if (key == reserved)
        return std::unexpected(
            fmt::format("{} contains reserved Event envelope key `{}` at its top level", label, key));
  }
  return {};
}

}  // namespace quorvane::core

namespace quorvane::core::json {

template struct Codec<EventPayload>;

}  // namespace quorvane::core::json
