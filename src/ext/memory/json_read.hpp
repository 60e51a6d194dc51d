// Strict JSON reading for the memory files and the extraction reply: exactly one value
// followed only by white space, and a key given twice in one object is an error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json/nlohmann.hpp"

namespace quorvane::ext::memory {

/// The value of `text`, or the reader's message.
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

/// "invalid type: <kind>, expected <what>" for a value of the wrong kind.
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

/// Pretty form with two-space indentation, UTF-8 kept, no final line feed.
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace quorvane::ext::memory
