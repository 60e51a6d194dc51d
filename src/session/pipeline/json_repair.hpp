// Turning a tool call's streamed argument text into a JSON value. Models often send slightly
// broken text (a stray final comma, raw line breaks inside strings, an object cut off when the
// output ended); the repair tries a fixed sequence of mending steps and falls back to an empty
// object, so broken argument text never stops a turn. A text that could only be read after
// closing it is reported as truncated: such arguments are incomplete and must not be run.
// Arguments are free values from outside: they are read with the free-value reader and its
// depth limit (`core::json::kMaxFreeValueDepth`), so that every event carrying them stores
// and reads back; a text nested deeper is reported as such and never run.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json/nlohmann.hpp"

namespace quorvane::session::pipeline {

/// The value read from a call's argument text.
struct RepairedArguments {
  /// The arguments (an empty object when nothing could be read).
  nlohmann::json value = nlohmann::json::object();
  /// True when the text was cut off and only parsed after missing closers were appended.
  bool truncated = false;
  /// True when the text (or a repair of it) nests deeper than the free-value limit; the
  /// value is then an empty object.
  bool too_deep = false;
  /// True when the text was read as it stands, without any mending step.
  bool as_sent = false;
};

/// Reads `text` as the arguments of a call of `tool_name` (the name only enters log fields);
/// never fails.
RepairedArguments repair_tool_json(std::string_view tool_name, std::string_view text);

/// Escapes raw control characters inside JSON strings; the second member says whether
/// anything changed.
std::pair<std::string, bool> escape_control_chars(std::string_view text);

/// Closes an open string and every open bracket of a cut-off JSON text (and drops one final
/// dangling backslash); returns the text unchanged when nothing is open.
std::string close_truncated_json(std::string_view text);

}  // namespace quorvane::session::pipeline
