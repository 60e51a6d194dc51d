// JSON argument reading of the process tools.
#include "tools/process/args.hpp"

#include <fmt/format.h>

namespace quorvane::tools::process {

// Reads tool arguments in two steps: ArgFields::read maps an object or array to one pointer per
// field, and the typed readers then check and convert a field by its index. The pointers lead into
// the caller's JSON and the names are views, so both must outlive the ArgFields. An absent field
// is a null pointer, while an explicit JSON null is a pointer to a null value, and the readers
// treat the two differently where it matters. Failures are returned as text, with describe_json
// naming the offending value.
std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// An array may be shorter than the field list: with three fields, [1, 2] fills the first two and
// leaves the third absent. A longer one is refused, since its extra values belong to no field.
// Null and scalar arguments are refused too.
std::expected<ArgFields, std::string> ArgFields::read(const nlohmann::json& args, std::string_view record_name,
                                                      std::vector<std::string_view> fields) {
  ArgFields out;
  out.names_ = fields;
  out.values_.assign(fields.size(), nullptr);
  if (args.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = args.find(std::string(fields[i]));
      if (it != args.end()) out.values_[i] = &*it;
    }
    return out;
  }
  if (args.is_array()) {
    if (args.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", args.size(),
                                         record_name, fields.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) out.values_[i] = &args[i];
    return out;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe_json(args), record_name));
}

std::expected<std::optional<std::string>, std::string> ArgFields::optional_string(std::size_t index) const {
  const auto* v = values_[index];
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", describe_json(*v), names_[index]));
  }
  return v->get<std::string>();
}

// An explicit null passes the pointer check and fails the string check, so it is reported as an
// invalid type and not as a missing field.
std::expected<std::string, std::string> ArgFields::required_string(std::size_t index) const {
  const auto* v = values_[index];
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", names_[index]));
  if (!v->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", describe_json(*v), names_[index]));
  }
  return v->get<std::string>();
}

// Only absence gives the empty text; a null goes on to required_string and is refused there.
std::expected<std::string, std::string> ArgFields::defaulted_string(std::size_t index) const {
  if (values_[index] == nullptr) return std::string();
  return required_string(index);
}

std::expected<std::optional<std::uint64_t>, std::string> ArgFields::optional_u64(std::size_t index) const {
  const auto* v = values_[index];
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Must be tested first, because is_number_integer is also true for unsigned values and those
  // above the int64 maximum do not fit the signed read below.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    // Signed storage can still hold a non-negative number, for example when the JSON was built
    // from an int. -1 is an invalid value, while 5.0 is a float and so an invalid type.
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::unexpected(fmt::format("invalid value: {}, expected u64 for `{}`", describe_json(*v), names_[index]));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected u64 for `{}`", describe_json(*v), names_[index]));
}

std::expected<bool, std::string> ArgFields::flag(std::size_t index) const {
  const auto* v = values_[index];
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean for `{}`", describe_json(*v), names_[index]));
  }
  return v->get<bool>();
}

// One item that is not a string refuses the whole list, and the message describes that item. An
// empty array gives an empty list, which differs from the absent result.
std::expected<std::optional<std::vector<std::string>>, std::string> ArgFields::optional_strings(std::size_t index) const {
  const auto* v = values_[index];
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence for `{}`", describe_json(*v), names_[index]));
  }
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a string for `{}`", describe_json(item), names_[index]));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace quorvane::tools::process
