// Strict JSON reading.
#include "ext/memory/json_read.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace quorvane::ext::memory {

namespace {

// Builds the value as the plain reader does and refuses an object that names a key twice.
// (The reader's callback form would do the same, but it searches the enclosing array at the
// end of every object, which makes a file of n records cost n squared.)
class StrictSax {
 public:
  using json = nlohmann::json;

  // The `false` turns off the builder's exceptions, so a failed parse shows as a false return and
  // not as a throw. `result` is filled in place and must outlive this object.
  explicit StrictSax(json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) { return dom_.number_float(value, text); }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    // A nested object gets a key set of its own, so `{"a":{"a":1}}` passes: the inner `a` is
    // looked up in the inner set.
    open_.emplace_back();
    return dom_.start_object(size);
  }
  bool key(json::string_t& key) {
    // In `{"a":1,"a":2}` the second `a` is already in the set, the insert reports false and the
    // parse stops there.
    if (!open_.back().insert(key).second) {
      // Returning false ends the parse without a `parse_error` call, so this name is the sole
      // trace of the reason.
      duplicate_ = key;
      return false;
    }
    return dom_.key(key);
  }
  bool end_object() {
    // The next object in the same array must start with no names seen.
    open_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return dom_.start_array(size); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }
  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::set<std::string>> open_;
  std::optional<std::string> duplicate_;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
  nlohmann::json result;
  StrictSax sax(result);
  // By default `sax_parse` also refuses text after the value. A failed parse can leave `result`
  // half built, so it is dropped.
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) return result;
  // This test comes first because `error()` is empty after a duplicate key.
  if (sax.duplicate()) return std::unexpected(fmt::format("duplicate field `{}`", *sax.duplicate()));
  return std::unexpected(sax.error());
}

// Scalars show their value: 7 with "a string" gives "invalid type: integer `7`, expected a
// string".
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
  // `replace` writes U+FFFD for bytes that are not UTF-8, where the default handler would throw.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvane::ext::memory
