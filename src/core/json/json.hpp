// The JSON engine of quorvane: a strict typed reader of JSON text and compact and pretty
// writers, all driven by one description per record.
//
// Describe a record once, in declaration (= written) order:
//
//   struct Attachment { std::string filename; std::optional<std::string> note; std::vector<int> ids; };
//   template <> struct quorvane::core::json::Record<Attachment> {
//     static constexpr std::string_view name = "Attachment";            // "struct Attachment"
//     static constexpr auto fields = std::make_tuple(
//         json::field("filename", &Attachment::filename),                 // required
//         json::field("note", &Attachment::note),                         // optional, omitted when none
//         json::field("ids", &Attachment::ids, json::defaulted));         // keeps its default when absent
//   };
//
//   auto a = json::read<Attachment>(R"({"filename":"a.txt"})");          // std::expected<Attachment, JsonError>
//   std::string line; json::write_compact(line, *a);                     // {"filename":"a.txt","ids":[]}
//   json::read<Attachment>("{}").error().to_string();                    // "missing field `filename` at line 1 column 2"
//
// Optional fields (std::optional) are omitted when none, or written as null with
// json::null_when_none. Unit enumerations: specialise EnumNames<E> with the snake_case names
// of the values 0..N-1. Tagged unions: a std::variant of described records (records with an
// empty field tuple for kinds without data) plus a Union<V> specialisation giving the union's
// name, its tag key and one tag per alternative; they are written with the tag key first and
// read with the tag anywhere in the object, or from the array form [tag, fields...]. Free JSON
// is nlohmann::json (objects sorted by key). Types with a form of their own specialise
// Codec<T> (read/write/to_value; see Timestamp in core/event.hpp).
//
//   enum class Mode { deny, allow };
//   template <> struct json::EnumNames<Mode> { static constexpr std::array<std::string_view, 2> names{"deny", "allow"}; };
//   struct Circle { std::uint64_t radius = 0; };  struct Empty {};        // each with a Record<> as above
//   using Shape = std::variant<Empty, Circle>;
//   template <> struct json::Union<Shape> {
//     static constexpr std::string_view name = "Shape", tag_key = "kind";
//     static constexpr std::array<std::string_view, 2> tags{"empty", "circle"};
//   };                                                                   // {"kind":"circle","radius":2}
//
// Inside a tagged union's fields (buffered content) errors carry no position of their own:
// the nearest enclosing record places them where a streaming reader would stand, and a tag
// may also be given as the integer index of its kind.
//
// Reader rules: undeclared keys are skipped, a repeated declared key fails ("duplicate field
// `x`"), a missing required key fails ("missing field `x`"), records may also be given as an
// array of their field values, nesting is limited to 128, and every failure of text reading
// ends with " at line L column C" in JsonError::to_string(). Strings are written with `"` and
// `\` escaped, \b \t \n \f \r, other control characters as \u00XX, everything else as is.
#pragma once

#include "core/json/detail/codec.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::core::json {

/// A failed read or write: the message, and for reads of JSON text where it arose (line 0
/// means no position).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  /// Where in the value the read failed, as keys and indices ("profiles[0].models[1].maxTokens";
  /// empty at the top level). Not part of to_string(): callers whose texts allow it add it.
  std::string path;

  /// The message followed by " at line L column C" when the error has a position.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

namespace detail {
JsonError make_error(const Document& doc, const ReadError& e);
JsonError make_error(std::string_view text, const Failure& f);
}  // namespace detail

/// Reads exactly one JSON text (surrounding white space allowed) as a T.
template <class T>
std::expected<T, JsonError> read(std::string_view text) {
  detail::Document doc;
  std::size_t end = 0;
  if (auto failure = detail::parse_value(text, doc, end)) return std::unexpected(detail::make_error(text, *failure));
  T out = detail::fresh<T>();
  try {
    detail::Reader reader(doc);
    detail::read_value<T>(reader, 0, out);
  } catch (detail::ReadError& e) {
    return std::unexpected(detail::make_error(doc, e));
  }
  if (auto failure = detail::check_trailing(text, end)) return std::unexpected(detail::make_error(text, *failure));
  return out;
}

/// Reads a T from a free JSON value (errors carry no position, but a path). A value nested
/// deeper than the reader's limit fails with "recursion limit exceeded".
template <class T>
std::expected<T, JsonError> from_value(const nlohmann::json& value) {
  if (detail::nests_deeper_than(value, detail::kMaxDepth)) return std::unexpected(JsonError{"recursion limit exceeded"});
  detail::Document doc;
  detail::from_nlohmann(value, doc);
  T out = detail::fresh<T>();
  try {
    detail::Reader reader(doc);
    reader.as_content([&] { detail::read_value<T>(reader, 0, out); });
  } catch (detail::ReadError& e) {
    return std::unexpected(JsonError{std::move(e.message), 0, 0, std::move(e.path)});
  }
  return out;
}

/// How deep a free JSON value from outside may nest (tool arguments, model output,
/// extension messages): below the reader's limit of 128, so that every record that carries
/// such a value still reads back.
inline constexpr int kMaxFreeValueDepth = 100;

/// Parses one JSON text (surrounding white space allowed) as a free value, with the strict
/// reader's syntax rules and texts and arrays and objects nested at most `max_depth` deep
/// (deeper: "recursion limit exceeded at line L column C"). Use it for every JSON text that
/// comes from outside; it never recurses without bound.
std::expected<nlohmann::json, JsonError> parse_free(std::string_view text, int max_depth = kMaxFreeValueDepth);

/// Whether a free value nests arrays and objects more than `levels` deep (no recursion).
inline bool nests_deeper_than(const nlohmann::json& value, std::size_t levels) {
  return detail::nests_deeper_than(value, levels);
}

/// Appends the compact JSON text of `value` (no white space) to `out`.
template <class T>
void write_compact(std::string& out, const T& value) {
  detail::Writer w(out, false);
  detail::write_value<T>(w, value);
}

/// Appends the pretty JSON text of `value` (2-space indent, "key": value, {} and [] when
/// empty) to `out`.
template <class T>
void write_pretty(std::string& out, const T& value) {
  detail::Writer w(out, true);
  detail::write_value<T>(w, value);
}

/// Appends the compact (or pretty) text of `value` only when it reads back: a value nested
/// deeper than the reader's limit, or one without a text form (a time outside the years
/// 0-9999), fails with the reason and leaves `out` unchanged.
///
/// With a `drain`, the compact text of a long string goes to it in slices as it is written
/// (each call takes what `out` holds and leaves it empty); a refused value has then already
/// been drained in part, and the caller discards what it got.
template <class T>
std::expected<void, JsonError> write_checked(std::string& out, const T& value, bool pretty = false,
                                             const std::function<void(std::string&)>* drain = nullptr) {
  std::size_t start = out.size();
  detail::Writer w(out, pretty);
  w.drain = drain;
  detail::write_value<T>(w, value);
  if (w.error) {
    out.resize(start);
    return std::unexpected(JsonError{std::move(*w.error)});
  }
  return {};
}

/// The compact JSON text of `value`.
template <class T>
std::string to_compact(const T& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

/// `value` as a free JSON value (objects then sort their keys).
template <class T>
nlohmann::json to_value(const T& value) {
  return detail::value_of<T>(value);
}

/// Appends the compact text of a free JSON value with this engine's number and escaping rules
/// (iterative: any depth is written without recursion).
void write_value_compact(std::string& out, const nlohmann::json& value);

/// The compact text of a free JSON value.
std::string value_to_compact(const nlohmann::json& value);

/// Appends the pretty text of a free JSON value.
void write_value_pretty(std::string& out, const nlohmann::json& value);

}  // namespace quorvane::core::json
