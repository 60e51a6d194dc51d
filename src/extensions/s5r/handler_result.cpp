// Readers of handler results and continuations.
#include "extensions/s5r/handler_result.hpp"

#include <fmt/format.h>

namespace quorvane::extensions::s5r {

namespace {

// The found value comes first and the expectation second, so the number 5 read where text was due
// gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_value(value), expected);
}

// The result has two layers: the outer one fails on a wrong type, the inner one is empty for null.
// Callers check the outer layer before moving the inner one out. An empty string counts as
// present.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::optional<std::string>{value.get<std::string>()};
}

// Reading is all or nothing. The first bad element ends it with that element's own message, which
// carries no index, and the continuations read so far are dropped. An empty array gives an empty
// list.
std::expected<std::vector<CallContinuation>, std::string> read_continuations(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<CallContinuation> out;
  for (const auto& element : value) {
    auto continuation = read_call_continuation(element);
    if (!continuation) return std::unexpected(continuation.error());
    out.push_back(std::move(*continuation));
  }
  return out;
}

}  // namespace

std::string unexpected_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The JSON library keeps signed and unsigned integers as separate types, so both need a case.
    // Reading this one as signed would misprint values above the signed 64-bit maximum.
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    // Dumping adds the quotes and escapes, which is why the format has none of its own.
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// A bad element is reported by its own value, not the list's: ["a", 1] fails with "invalid type:
// integer `1`, expected a string".
std::expected<std::vector<std::string>, std::string> read_string_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::string handler_id(std::string_view extension_id, std::string_view kind, std::string_view name) {
  return fmt::format("{}:{}:{}", extension_id, kind, name);
}

// A tool's envelope has the fixed word "tool" in `on` and the target in `name`, while a hook's
// target goes straight into `on`. For extension "ext" and tool "grep" the id is "ext:tool:grep".
// An absent input is still sent, as null.
std::pair<std::string, nlohmann::json> CallContinuation::to_invocation(const std::string& extension_id) const {
  if (kind == Kind::Tool) {
    return {handler_id(extension_id, "tool", target), nlohmann::json{{"on", "tool"}, {"name", target}, {"input", input}}};
  }
  return {handler_id(extension_id, "hook", target), nlohmann::json{{"on", target}, {"input", input}}};
}

// Both accepted shapes only set pointers into `value`, and the checks after them are shared.
// Nothing is copied into the result until the tag is known, because the tag decides which member
// holds the target.
std::expected<CallContinuation, std::string> read_call_continuation(const nlohmann::json& value) {
  const nlohmann::json* tag = nullptr;
  const nlohmann::json* target = nullptr;
  const nlohmann::json* input = nullptr;
  bool positional = false;
  if (value.is_object()) {
    if (auto it = value.find("call"); it != value.end()) tag = &*it;
  } else if (value.is_array()) {
    positional = true;
    // Indexing a const empty array is undefined, so the size is tested first. An empty array then
    // fails like an empty object, with "missing field `call`".
    if (!value.empty()) tag = &value[0];
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum CallContinuation"));
  }
  if (tag == nullptr) return std::unexpected("missing field `call`");
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const std::string& name = tag->get_ref<const std::string&>();
  CallContinuation out;
  std::string_view member;
  std::string_view expectation;
  if (name == "hook") {
    out.kind = CallContinuation::Kind::Hook;
    member = "on";
    expectation = "struct variant CallContinuation::Hook with 2 elements";
  } else if (name == "tool") {
    out.kind = CallContinuation::Kind::Tool;
    member = "name";
    expectation = "struct variant CallContinuation::Tool with 2 elements";
  } else {
    return std::unexpected(fmt::format("unknown variant `{}`, expected `hook` or `tool`", name));
  }
  if (positional) {
    // The length in the message leaves out the tag: ["hook"] reports 0 and ["tool", "a", 1, 2]
    // reports 3. The subtraction cannot wrap, since an empty array has already failed for want of
    // a tag.
    if (value.size() < 2) return std::unexpected(fmt::format("invalid length {}, expected {}", value.size() - 1, expectation));
    if (value.size() > 3) return std::unexpected(fmt::format("invalid length {}, expected {}", value.size() - 1, expectation));
    target = &value[1];
    if (value.size() == 3) input = &value[2];
  } else {
    if (auto it = value.find(member); it != value.end()) target = &*it;
    if (auto it = value.find("input"); it != value.end()) input = &*it;
  }
  if (target == nullptr) return std::unexpected(fmt::format("missing field `{}`", member));
  if (!target->is_string()) return std::unexpected(invalid_type(*target, "a string"));
  out.target = target->get<std::string>();
  out.input = input ? *input : nlohmann::json(nullptr);
  return out;
}

// Both shapes fill the same five slots, and everything after that reads slots only. Unknown object
// members are ignored.
std::expected<HandlerResult, std::string> read_handler_result(const nlohmann::json& value) {
  const nlohmann::json* fields[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (value.is_object()) {
    // The order must match the positions of the array form, because the code below reads slots by
    // index.
    static constexpr const char* kNames[5] = {"ok", "effect", "data", "error", "continuations"};
    for (int i = 0; i < 5; ++i) {
      if (auto it = value.find(kNames[i]); it != value.end()) fields[i] = &*it;
    }
    if (fields[0] == nullptr) return std::unexpected("missing field `ok`");
  } else if (value.is_array()) {
    // Only the last element, the continuations, may be left off an array. [true, null, null, null]
    // is accepted, while [true] fails with "invalid length 1".
    if (value.size() < 4 || value.size() > 5) {
      return std::unexpected(fmt::format("invalid length {}, expected struct HandlerResult with 5 elements", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else {
    return std::unexpected(invalid_type(value, "struct HandlerResult"));
  }
  HandlerResult out;
  if (!fields[0]->is_boolean()) return std::unexpected(invalid_type(*fields[0], "a boolean"));
  out.ok = fields[0]->get<bool>();
  if (fields[1]) {
    auto effect = optional_text(*fields[1]);
    if (!effect) return std::unexpected(effect.error());
    out.effect = std::move(*effect);
  }
  if (fields[2] && !fields[2]->is_null()) out.data = *fields[2];
  if (fields[3]) {
    auto error = optional_text(*fields[3]);
    if (!error) return std::unexpected(error.error());
    out.error = std::move(*error);
  }
  // Null is not treated as absent here, unlike the effect, data and error: it fails with "invalid
  // type: null, expected a sequence". Leaving the slot out gives an empty list.
  if (fields[4]) {
    auto continuations = read_continuations(*fields[4]);
    if (!continuations) return std::unexpected(continuations.error());
    out.continuations = std::move(*continuations);
  }
  return out;
}

}  // namespace quorvane::extensions::s5r
