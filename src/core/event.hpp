// The session event record: an envelope (sequence number, ids, UTC time) around one
// EventPayload. Events are the lines of every session log (compact JSON, one per line) and the
// items of every live event stream; the JSON value form goes to extensions.
//
//   Event e = Event::create("s1", std::nullopt, payload::TurnStarted{});
//   std::string line;
//   if (e.write_json(line)) line += '\n';   // {"id":"…","session_id":"s1","timestamp":"…Z","payload":{"type":"turn_started"}}
#pragma once

#include "base/uuid.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/payload.hpp"

namespace quorvane::core {

/// An instant in UTC with nanosecond resolution.
struct Timestamp {
  /// Whole seconds since 1970-01-01T00:00:00Z.
  std::int64_t seconds = 0;
  /// Nanoseconds past `seconds`; 1000000000 or more only inside a leap second.
  std::uint32_t nanos = 0;

  /// The current time.
  static Timestamp now();
  /// Reads an RFC 3339 date-time ("T", "t" or space between date and time; offset "Z", "z",
  /// "UTC" in any case, or signed hours and minutes), converted to UTC. Fails with the date
  /// parser's message ("input contains invalid characters", "premature end of input",
  /// "trailing input", "input is out of range").
  static std::expected<Timestamp, std::string> parse(std::string_view text);
  /// The text form: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z".
  std::string to_string() const;
  /// Whether the instant lies in the years 0000 to 9999, the only ones the text form can be
  /// read back in; the event writers refuse any other.
  bool has_text_form() const;

  auto operator<=>(const Timestamp&) const = default;
};

/// One session event.
struct Event {
  /// Position in the session's log; none for events never stored.
  std::optional<std::uint64_t> seq;
  /// The event's id (a v4 UUID for events made here; any string when read).
  std::string id;
  /// The session the event belongs to.
  std::string session_id;
  /// The turn during which the event arose.
  std::optional<std::string> turn_id;
  /// When the event was made.
  Timestamp timestamp;
  /// What happened.
  EventPayload payload;

  // Copies, moves and destruction are compiled once (event.cpp): inline, each unit that
  // handles an event would generate them for all 37 payload kinds.
  Event();
  Event(const Event&);
  Event(Event&&) noexcept;
  Event& operator=(const Event&);
  Event& operator=(Event&&) noexcept;
  ~Event();

  /// A new event with no seq, a new random id and the current time.
  static Event create(std::string session_id, std::optional<std::string> turn_id, EventPayload payload);

  /// Appends the event's compact JSON text (no line break) to `out`. A payload refused by the
  /// reserved-key check, a value nested deeper than the reader's limit and a time outside the
  /// years 0000-9999 fail with the reason and leave `out` unchanged: every line written reads
  /// back.
  std::expected<void, json::JsonError> write_json(std::string& out) const;
  /// The same, handing the line to `drain` in pieces while a long text of it is written
  /// (each call takes what `out` holds and leaves it empty), so that a large reply's line is
  /// never held whole. On failure part of the line may already have been drained.
  std::expected<void, json::JsonError> write_json(std::string& out, const std::function<void(std::string&)>& drain) const;

  /// The events as one JSON array of objects (sorted keys); fails as a whole if any event is
  /// refused as write_json refuses it.
  static std::expected<nlohmann::json, json::JsonError> list_to_json_value(const std::vector<Event>& events);

  bool operator==(const Event&) const = default;
};

/// A new version-4 UUID in its 36-character hyphenated lower-case form, from OS entropy.
using base::new_uuid_v4;

}  // namespace quorvane::core

namespace quorvane::core::json {

template <>
struct Codec<Timestamp> {
  static void read(detail::Reader& r, std::uint32_t n, Timestamp& out);
  static void write(detail::Writer& w, const Timestamp& v);
  static nlohmann::json to_value(const Timestamp& v) { return v.to_string(); }
};

template <>
struct Record<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields =
      std::make_tuple(field("seq", &Event::seq), field("id", &Event::id), field("session_id", &Event::session_id),
                      field("turn_id", &Event::turn_id), field("timestamp", &Event::timestamp),
                      field("payload", &Event::payload));
};

// Compiled once, in event.cpp.
extern template struct Codec<Event>;

}  // namespace quorvane::core::json
