// Strict JSON reading.
#include "ext/memory/json_read.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace quorvane::ext::memory {

namespace {

struct DuplicateKey {
  std::string key;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
  std::vector<std::set<std::string>> open;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open.emplace_back();
    } else if (event == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !open.empty()) {
      std::string key = parsed.get<std::string>();
      if (!open.back().insert(key).second) throw DuplicateKey{key};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback, true);
  } catch (const DuplicateKey& dup) {
    return std::unexpected(fmt::format("duplicate field `{}`", dup.key));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  std::string kind;
  switch (value.type()) {
    case nlohmann::json::value_t::null: kind = "null"; break;
    case nlohmann::json::value_t::boolean: kind = fmt::format("boolean `{}`", value.get<bool>()); break;
    case nlohmann::json::value_t::string: kind = fmt::format("string \"{}\"", value.get<std::string>()); break;
    case nlohmann::json::value_t::number_integer: kind = fmt::format("integer `{}`", value.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: kind = fmt::format("integer `{}`", value.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: kind = fmt::format("floating point `{}`", value.get<double>()); break;
    case nlohmann::json::value_t::array: kind = "sequence"; break;
    case nlohmann::json::value_t::object: kind = "map"; break;
    default: kind = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", kind, expected);
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvane::ext::memory
