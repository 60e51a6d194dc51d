// Readers of stored or published session events shared by the session and server tests:
// tags in order, the payloads of one kind, the JSON of the first payload of a kind.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/event.hpp"
#include "core/json/json.hpp"

namespace quorvane::session::testing {

/// The payload type tag of an event.
inline std::string kind(const core::Event& e) { return std::string(core::payload_tag(e.payload)); }

/// The payload type tags of `events`, in order.
inline std::vector<std::string> kinds(const std::vector<core::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(kind(e));
  return out;
}

/// The payloads of kind `P` among `events`, in order.
template <class P>
std::vector<P> payloads_of(const std::vector<core::Event>& events) {
  std::vector<P> out;
  for (const auto& e : events) {
    if (const auto* p = std::get_if<P>(&e.payload)) out.push_back(*p);
  }
  return out;
}

/// The compact JSON of the first payload tagged `tag` among `events` (empty when none).
inline std::string first_payload_json(const std::vector<core::Event>& events, std::string_view tag) {
  for (const auto& e : events) {
    if (core::payload_tag(e.payload) == tag) return core::json::to_compact(e.payload);
  }
  return {};
}

}  // namespace quorvane::session::testing
