// Reading an extension's configuration value into its typed settings record, at `start`
// (from the context's `config`) and at every `configure`. The record's description decides
// which keys it knows, their defaults and whether other keys are refused; what an unreadable
// value means (the defaults, or a failed start) stays the extension's choice.
#pragma once

#include <expected>
#include <string>

#include "core/json/json.hpp"

namespace quorvane::extensions {

/// `value` read as the settings record `T`, or the record reader's message.
template <class T>
std::expected<T, std::string> read_config(const nlohmann::json& value) {
  auto read = core::json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace quorvane::extensions
