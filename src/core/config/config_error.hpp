// The error of loading and saving configuration documents, with its display texts. A header
// of its own so that the callers that only report it need none of the configuration records.
#pragma once

#include <string>
#include <utility>

namespace quorvane::core::config {

/// The error of loading and saving configuration documents.
struct ConfigError {
  /// Variants, in display order.
  enum class Kind { io, serialization, invalid_config, missing_required_field };
  Kind kind;
  std::string detail;

  static ConfigError io(std::string text) { return {Kind::io, std::move(text)}; }
  static ConfigError serialization(std::string text) { return {Kind::serialization, std::move(text)}; }
  static ConfigError invalid_config(std::string text) { return {Kind::invalid_config, std::move(text)}; }
  static ConfigError missing_required_field(std::string name) { return {Kind::missing_required_field, std::move(name)}; }
  /// "IO error: {}", "Serialization error: {}", "Invalid config: {}", "Missing required field: {}".
  std::string to_string() const;
  bool operator==(const ConfigError&) const = default;
};

}  // namespace quorvane::core::config
