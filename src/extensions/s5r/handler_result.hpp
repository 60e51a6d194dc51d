// What an extension process answers to every handler call: `HandlerResult` (a success
// flag, an optional effect name with its data, an optional error text and the
// continuations it asks the host to run next), `CallContinuation`, and their readers.
// Readers take the parsed JSON value (an object by member name, an array by position) and
// report the JSON reader's usual messages ("missing field `ok`", "invalid type: ...").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace quorvane::extensions::s5r {

/// A further handler of the same extension that the host runs after the current one.
struct CallContinuation {
  enum class Kind : std::uint8_t { Hook = 0, Tool = 1 };
  Kind kind = Kind::Tool;
  /// The hook name (`on`) or the tool name (`name`).
  std::string target;
  /// The handler's input; null when absent.
  nlohmann::json input;

  /// The handler id ("<ext>:tool:<name>" / "<ext>:hook:<on>") and the input envelope.
  std::pair<std::string, nlohmann::json> to_invocation(const std::string& extension_id) const;
  bool operator==(const CallContinuation&) const = default;
};

/// One handler's answer.
struct HandlerResult {
  bool ok = false;
  std::optional<std::string> effect;
  /// Null counts as absent.
  std::optional<nlohmann::json> data;
  std::optional<std::string> error;
  std::vector<CallContinuation> continuations;
  bool operator==(const HandlerResult&) const = default;
};

/// Reads a `HandlerResult` (object or positional array); the reader's message on failure.
std::expected<HandlerResult, std::string> read_handler_result(const nlohmann::json& value);

/// Reads one continuation (object tagged by `call`, or positional array).
std::expected<CallContinuation, std::string> read_call_continuation(const nlohmann::json& value);

/// The JSON reader's rendering of an unexpected value ("integer `5`", "string \"x\"", "map").
std::string unexpected_value(const nlohmann::json& value);

/// Reads an array of strings ("invalid type: ..., expected a sequence" / "a string").
std::expected<std::vector<std::string>, std::string> read_string_list(const nlohmann::json& value);

/// Joins the three parts of a handler id: "<extension id>:<kind>:<name>".
std::string handler_id(std::string_view extension_id, std::string_view kind, std::string_view name);

}  // namespace quorvane::extensions::s5r
