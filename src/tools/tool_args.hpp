// Reading the JSON arguments of the built-in tools through the JSON engine's record
// descriptions, with one rule for every tool: an object (unknown keys skipped, a key given
// twice refused) or an array of the values in field order; integers only in integer form
// (`3.0` is refused like `3.5`, as in the configuration); and the engine's message followed by
// where in the arguments it arose ("invalid type: string \"x\", expected u64 at `offset`").
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::tools {

/// The reader's message, with the path of the failing value when it lies below the top.
inline std::string args_error_text(const core::json::JsonError& error) {
  if (error.path.empty()) return error.message;
  return error.message + " at `" + error.path + "`";
}

/// Reads an argument record described for the JSON engine; the error is the reader's text,
/// which the tool puts behind its own "invalid ... args: ".
template <class Args>
std::expected<Args, std::string> read_tool_args(const nlohmann::json& value) {
  auto read = core::json::from_value<Args>(value);
  if (!read) return std::unexpected(args_error_text(read.error()));
  return std::move(*read);
}

/// A key that may also be spelled another way (`oldStr` / `old_string`).
struct AlternativeKey {
  std::string_view main;
  std::string_view alternative;
};

/// `object` with every alternative key renamed to its main key; none when nothing had to be
/// renamed. Giving both spellings is "duplicate field `{main}`", as a key given twice is.
std::expected<std::optional<nlohmann::json>, std::string> fold_alternative_keys(
    const nlohmann::json& object, std::span<const AlternativeKey> keys);

}  // namespace quorvane::tools
