// Reading the JSON arguments of the process tools: a record is a JSON object (unknown keys
// ignored) or a JSON array of its values in field order. Each reader returns the value or
// the message placed behind "invalid shell args: " / "invalid terminal args: ".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::tools::process {

/// A record's fields as read from an object or an array: one optional JSON value per field.
class ArgFields {
 public:
  /// Reads `args` for a record named `record_name` with the given field names.
  static std::expected<ArgFields, std::string> read(const nlohmann::json& args, std::string_view record_name,
                                                    std::vector<std::string_view> fields);

  /// A text field that may be absent or null.
  std::expected<std::optional<std::string>, std::string> optional_string(std::size_t index) const;
  /// A text field that is required (null and absence are refused).
  std::expected<std::string, std::string> required_string(std::size_t index) const;
  /// A text field that defaults to "" when absent; null is refused.
  std::expected<std::string, std::string> defaulted_string(std::size_t index) const;
  /// A non-negative integer field that may be absent or null.
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::size_t index) const;
  /// A boolean field; absent or null is false.
  std::expected<bool, std::string> flag(std::size_t index) const;
  /// A list of texts that may be absent or null.
  std::expected<std::optional<std::vector<std::string>>, std::string> optional_strings(std::size_t index) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const nlohmann::json*> values_;
};

/// A short description of a JSON value for reader messages ("integer `5`", "a string", …).
std::string describe_json(const nlohmann::json& value);

}  // namespace quorvane::tools::process
