// The typed reader and writer of the JSON engine: the reading context over a parsed Document,
// the writer over a std::string, and the Codec templates for scalars, containers, described
// records, unit enumerations and tagged unions. Internal header; include "core/json/json.hpp".
#pragma once

#include "core/json/detail/document.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/json/nlohmann.hpp"

namespace quorvane::core::json {

/// Options of one described field (combine with |).
enum FieldFlags : unsigned {
  /// An optional field that is written as null when it has no value (default: omitted).
  null_when_none = 1u,
  /// A field that keeps its default (the member's initial value) when absent, also at the end
  /// of the array form.
  defaulted = 2u,
  /// An unsigned count whose range errors name "usize" instead of "u64".
  as_usize = 4u,
};

/// One field of a described record: its JSON key, the member, and its FieldFlags.
template <class C, class M>
struct Field {
  using owner_type = C;
  using member_type = M;
  std::string_view name;
  M C::*member;
  unsigned flags = 0;
};

/// Describes the field `member` of a record under the JSON key `name`.
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, unsigned flags = 0) {
  return Field<C, M>{name, member, flags};
}

/// Record description, specialised once per record type:
///   static constexpr std::string_view name;   // as in "struct <name>"
///   static constexpr auto fields = std::make_tuple(field(...), ...);  // declaration order
template <class T>
struct Record;

/// Names of a unit enumeration whose values are 0..N-1, specialised once per enum:
///   static constexpr std::array<std::string_view, N> names;
template <class E>
struct EnumNames;

/// Description of a tagged union (a std::variant whose alternatives are described records,
/// records without fields for the kinds without data), specialised once per union:
///   static constexpr std::string_view name;     // "EventPayload"
///   static constexpr std::string_view tag_key;  // "type"
///   static constexpr std::array<std::string_view, N> tags;  // one per alternative
template <class V>
struct Union;

/// Reading and writing of one C++ type; specialise it for types with a form of their own
/// (see the Codec of Timestamp in core/event.hpp for an example).
template <class T, class Enable = void>
struct Codec;

namespace detail {

/// Thrown inside the reader only; read<T> turns it into a JsonError.
struct ReadError {
  std::string message;
  std::int64_t offset = -1;
  std::string path;  // where in the value, built while the error travels outwards
};

/// Puts the object key `key` / the array index `index` in front of the error's path.
void prefix_key(ReadError& e, std::string_view key);
void prefix_index(ReadError& e, std::size_t index);

/// What a reader expected, as named in its messages ("struct Event",
/// "struct variant EventPayload::UserMessage").
struct Expecting {
  std::string_view kind;   // "struct " or "struct variant "
  std::string_view owner;  // union name or empty
  std::string_view name;
  std::string text() const;
};

/// "unknown variant `x`, expected ..." for a name outside `names`.
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);

/// Text for what was found, as in "invalid type: string \"x\", expected ...".
std::string unexpected_text(const Document& doc, const Node& node);

/// The shortest text of a finite double that reads back equal, with ".0" for integral values
/// ("80.0", "0.1", "1e21").
void format_double(std::string& out, double value);
/// The same for a float: the shortest text that reads back to the same float ("83.5").
void format_float(std::string& out, float value);

/// Appends `s` as a JSON string literal with the system's escaping rules. Bytes that are not
/// well-formed UTF-8 are written as U+FFFD (each maximal invalid sequence once), so that every
/// text the writers produce is one that the reader accepts.
void write_escaped(std::string& out, std::string_view s);
/// The same without the quotes around it; `s` must not end inside a UTF-8 sequence that
/// goes on in the next part.
void write_escaped_body(std::string& out, std::string_view s);

/// Reading context: the document, whether the value is buffered content (errors then carry no
/// position of their own and are placed by the enclosing record), and a per-field override of
/// the integer type name.
class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  const Document& doc() const { return doc_; }
  const Node& node(std::uint32_t i) const { return doc_.nodes[i]; }
  Kind kind(std::uint32_t i) const { return doc_.nodes[i].kind; }
  std::string_view string(std::uint32_t i) const { return doc_.string(doc_.nodes[i]); }
  bool content() const { return content_; }
  bool positioned() const { return !content_ && doc_.positioned; }

  /// Fails with `message` at byte `offset` (ignored for buffered content).
  [[noreturn]] void fail(std::string message, std::int64_t offset) const {
    throw ReadError{std::move(message), positioned() ? offset : -1};
  }
  /// Where a value-level error about node `i` is placed: after a scalar, before a container.
  std::int64_t value_offset(std::uint32_t i) const {
    const Node& n = node(i);
    return (n.kind == Kind::array || n.kind == Kind::object) ? n.start : n.end;
  }
  /// "invalid type: <found>, expected <expected>".
  [[noreturn]] void invalid_type(std::uint32_t i, std::string_view expected) const;
  /// "invalid value: <found>, expected <expected>".
  [[noreturn]] void invalid_value(std::uint32_t i, std::string found, std::string_view expected) const;
  /// A message of a custom reader about node `i` (placed after the value).
  [[noreturn]] void custom(std::uint32_t i, std::string message) const { fail(std::move(message), node(i).end); }

  /// Places an error without position that arose inside `value`, the way a streaming reader
  /// would after trying to close the enclosing container with `closer`.
  void place(ReadError& e, std::uint32_t value, char closer) const;

  /// Children of a container node: calls f(child) for arrays, f(key, value) for objects.
  template <class F>
  void for_each_element(std::uint32_t i, F&& f) const {
    const Node& n = node(i);
    for (std::uint32_t c = i + 1; c < n.next; c = doc_.nodes[c].next) f(c);
  }
  template <class F>
  void for_each_entry(std::uint32_t i, F&& f) const {
    const Node& n = node(i);
    for (std::uint32_t c = i + 1; c < n.next;) {
      std::uint32_t v = c + 1;
      f(c, v);
      c = doc_.nodes[v].next;
    }
  }

  /// Runs f with the content flag set, restoring it afterwards.
  template <class F>
  void as_content(F&& f) {
    bool saved = content_;
    content_ = true;
    try {
      f();
    } catch (...) {
      content_ = saved;
      throw;
    }
    content_ = saved;
  }

  std::string_view int_name;  // set by the record reader for `as_usize` fields

 private:
  const Document& doc_;
  bool content_ = false;
};

/// Output context of the compact and pretty writers. A write that cannot be read back (a
/// value nested deeper than the reader's limit, a value without a text form such as a time
/// outside the years 0-9999) is still written but recorded in `error`; the checked writers
/// refuse the whole text then.
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out(out), pretty(pretty) {}
  std::string& out;
  const bool pretty;
  std::optional<std::string> error;
  /// Takes what was written so far off `out` while a long text is written (the log writer
  /// sends it on to its file, so that a large reply's line is never held whole); none: all
  /// of the text stays in `out`.
  const std::function<void(std::string&)>* drain = nullptr;

  /// Records the first reason why the text would not read back.
  void fail(std::string message) {
    if (!error) error = std::move(message);
  }

  void begin_object() {
    out.push_back('{');
    enter();
  }
  void key(std::string_view k, bool& first) {
    separator(first);
    write_escaped(out, k);
    if (pretty) out.append(": ", 2);
    else out.push_back(':');
  }
  void end_object(bool first) {
    --depth_;
    if (pretty && !first) newline();
    out.push_back('}');
  }
  void begin_array() {
    out.push_back('[');
    enter();
  }
  void element(bool& first) { separator(first); }
  void end_array(bool first) {
    --depth_;
    if (pretty && !first) newline();
    out.push_back(']');
  }

 private:
  void enter() {
    if (++depth_ > kMaxDepth) fail(fmt::format("recursion limit exceeded (more than {} levels)", kMaxDepth));
  }
  void separator(bool& first) {
    if (!first) out.push_back(',');
    if (pretty) newline();
    first = false;
  }
  void newline() {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  int depth_ = 0;
};

/// Writes a free JSON value (object keys in their sorted order).
void write_free(Writer& w, const nlohmann::json& value);

/// Writes `s` as a JSON string literal; a long one goes in slices, each handed to the
/// writer's drain (when it has one) once written.
void write_escaped_long(Writer& w, std::string_view s);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept described_record = requires { Record<T>::fields; };
/// A record that fails on keys it does not declare (`static constexpr bool deny_unknown_fields = true;`).
template <class T>
concept denies_unknown_fields = requires { requires Record<T>::deny_unknown_fields; };
/// A record whose reading starts from `Record<T>::initial()` instead of `T{}`, so that
/// `defaulted` fields take those values when absent.
template <class T>
concept has_initial_value = requires { Record<T>::initial(); };

/// The value a read of T starts from.
template <class T>
T fresh() {
  if constexpr (has_initial_value<T>) return Record<T>::initial();
  else return T{};
}

/// "unknown field `x`, expected ..." for a key outside `names`.
std::string unknown_field(std::string_view found, const std::string_view* names, std::size_t count);
template <class T>
concept described_enum = std::is_enum_v<T> && requires { EnumNames<T>::names; };
template <class T>
concept described_union = requires { Union<T>::tags; };

template <class T>
void read_value(Reader& r, std::uint32_t n, T& out) {
  Codec<T>::read(r, n, out);
}
template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
nlohmann::json value_of(const T& v) {
  return Codec<T>::to_value(v);
}

// ---- records ---------------------------------------------------------------------------

template <class T, std::size_t... I>
constexpr std::array<std::string_view, (sizeof...(I) == 0 ? 1 : sizeof...(I))> field_names_of(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).name...};
}
/// The JSON keys of record T in declaration order.
template <class T>
inline constexpr auto field_names =
    field_names_of<T>(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>>{});

/// Reads the fields of record T from node `n`: an object (entries under `skip_key` ignored) or
/// an array whose first `offset` elements are not the record's.
template <class T>
void read_record(Reader& r, std::uint32_t n, T& out, const Expecting& expecting, std::string_view skip_key = {},
                 std::uint32_t offset = 0) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const Node& node = r.node(n);
  auto read_field = [&](const auto& f, std::uint32_t v) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (f.flags & as_usize) r.int_name = "usize";
    try {
      read_value<M>(r, v, out.*(f.member));
    } catch (...) {
      r.int_name = {};
      throw;
    }
    r.int_name = {};
  };
  if (node.kind == Kind::object) {
    std::array<bool, count == 0 ? 1 : count> seen{};
    r.for_each_entry(n, [&](std::uint32_t k, std::uint32_t v) {
      std::string_view key = r.string(k);
      if (!skip_key.empty() && key == skip_key) return;
      bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((key == std::get<I>(fields).name
                    ? (([&] {
                         if (seen[I])
                           r.fail(fmt::format("duplicate field `{}`", key),
                                  static_cast<std::int64_t>(skip_ws(r.doc().text, r.node(k).end)));
                         seen[I] = true;
                         try {
                           read_field(std::get<I>(fields), v);
                         } catch (ReadError& e) {
                           r.place(e, v, '}');
                           prefix_key(e, key);
                           throw;
                         }
                       }()),
                       true)
                    : false) ||
                ... || false);
      }(std::make_index_sequence<count>{});
      if constexpr (denies_unknown_fields<T>) {
        if (!known) {
          try {
            r.fail(unknown_field(key, field_names<T>.data(), count), r.node(k).end);
          } catch (ReadError& e) {
            prefix_key(e, key);
            throw;
          }
        }
      } else {
        (void)known;
      }
    });
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(fields);
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            if (!seen[I] && !is_optional<M>::value && !(f.flags & defaulted))
              r.fail(fmt::format("missing field `{}`", f.name), node.end);
          }(),
          ...);
    }(std::make_index_sequence<count>{});
    return;
  }
  if (node.kind == Kind::array) {
    std::uint32_t available = node.size > offset ? node.size - offset : 0;
    std::uint32_t c = n + 1;
    for (std::uint32_t skip = 0; skip < offset && skip < node.size; ++skip) c = r.node(c).next;
    std::uint32_t index = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(fields);
            if (I < available) {
              try {
                read_field(f, c);
              } catch (ReadError& e) {
                r.place(e, c, ']');
                prefix_index(e, offset + I);
                throw;
              }
              c = r.node(c).next;
              ++index;
            } else if (!(f.flags & defaulted)) {
              r.fail(fmt::format("invalid length {}, expected {} with {} element{}", I, expecting.text(), count,
                                 count == 1 ? "" : "s"),
                     node.end);
            }
          }(),
          ...);
    }(std::make_index_sequence<count>{});
    if (available > count) {
      if (r.content())
        r.fail(fmt::format("invalid length {}, expected {} element{} in sequence", available, count,
                           count == 1 ? "" : "s"),
               node.end);
      r.fail("trailing characters", static_cast<std::int64_t>(r.node(c).start) + 1);
    }
    return;
  }
  r.invalid_type(n, expecting.text());
}

/// Calls `visit(name, member)` for each field of record T that is written, in order; an
/// empty optional is skipped, or visited as `nullptr` when the field keeps it as null.
template <class T, class Visit>
void for_each_written_field(const T& v, Visit&& visit) {
  constexpr auto& fields = Record<T>::fields;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::member_type;
              const M& m = v.*(f.member);
              if constexpr (is_optional<M>::value) {
                if (!m) {
                  if (f.flags & null_when_none) visit(f.name, nullptr);
                  return;
                }
              }
              visit(f.name, m);
            }(),
            ...);
      },
      fields);
}

/// Writes the fields of record T as an object's entries (after `first` entries already written).
template <class T>
void write_record_fields(Writer& w, const T& v, bool& first) {
  for_each_written_field(v, [&](std::string_view name, const auto& m) {
    w.key(name, first);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, std::nullptr_t>) w.out.append("null", 4);
    else write_value<M>(w, m);
  });
}

template <class T>
void record_to_value(nlohmann::json& obj, const T& v) {
  for_each_written_field(v, [&](std::string_view name, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, std::nullptr_t>) obj[std::string(name)] = nullptr;
    else obj[std::string(name)] = value_of<M>(m);
  });
}

// ---- tagged unions -----------------------------------------------------------------------

/// Reads a tag value into the alternative's index.
std::size_t read_tag(Reader& r, std::uint32_t v, const std::string_view* tags, std::size_t count);

template <class V, std::size_t I>
void read_alternative(Reader& r, std::uint32_t n, V& out, std::uint32_t offset) {
  using Alt = std::variant_alternative_t<I, V>;
  Alt& alt = out.template emplace<I>();
  Expecting expecting{"struct variant ", Union<V>::name, Record<Alt>::name};
  r.as_content([&] { read_record<Alt>(r, n, alt, expecting, Union<V>::tag_key, offset); });
}

template <class V>
void read_union(Reader& r, std::uint32_t n, V& out) {
  using U = Union<V>;
  constexpr std::size_t count = std::variant_size_v<V>;
  static_assert(U::tags.size() == count, "one tag per alternative");
  const Node& node = r.node(n);
  std::size_t index = 0;
  std::uint32_t offset = 0;
  if (node.kind == Kind::object) {
    bool found = false;
    r.for_each_entry(n, [&](std::uint32_t k, std::uint32_t v) {
      if (r.string(k) != U::tag_key) return;
      if (found)
        r.fail(fmt::format("duplicate field `{}`", U::tag_key),
               static_cast<std::int64_t>(skip_ws(r.doc().text, r.node(k).end)));
      found = true;
      index = read_tag(r, v, U::tags.data(), count);
    });
    if (!found) r.fail(fmt::format("missing field `{}`", U::tag_key), node.end);
  } else if (node.kind == Kind::array) {
    if (node.size == 0) r.fail(fmt::format("missing field `{}`", U::tag_key), node.end);
    index = read_tag(r, n + 1, U::tags.data(), count);
    offset = 1;
  } else {
    r.invalid_type(n, fmt::format("internally tagged enum {}", U::name));
  }
  using Fn = void (*)(Reader&, std::uint32_t, V&, std::uint32_t);
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, count>{&read_alternative<V, I>...};
  }(std::make_index_sequence<count>{});
  table[index](r, n, out, offset);
}

template <class V>
void write_union(Writer& w, const V& v) {
  w.begin_object();
  bool first = true;
  w.key(Union<V>::tag_key, first);
  write_escaped(w.out, Union<V>::tags[v.index()]);
  std::visit([&](const auto& alt) { write_record_fields(w, alt, first); }, v);
  w.end_object(first);
}

template <class V>
nlohmann::json union_to_value(const V& v) {
  nlohmann::json obj = nlohmann::json::object();
  obj[std::string(Union<V>::tag_key)] = std::string(Union<V>::tags[v.index()]);
  std::visit([&](const auto& alt) { record_to_value(obj, alt); }, v);
  return obj;
}

// ---- unit enumerations ------------------------------------------------------------------

/// Reads a unit enumeration value into its index.
std::size_t read_enum(Reader& r, std::uint32_t n, const std::string_view* names, std::size_t count);

/// Reads an integer into [min, max], failing with the messages that name `type_name`.
std::int64_t read_signed(Reader& r, std::uint32_t n, std::int64_t min, std::int64_t max, std::string_view type_name);
std::uint64_t read_unsigned(Reader& r, std::uint32_t n, std::uint64_t max, std::string_view type_name);

template <class T>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

}  // namespace detail

// ---- Codec specialisations ------------------------------------------------------------------
//
// The partial specialisations for kinds of type choose through the Enable parameter, not
// through constraints: GCC 12 gives the members of every constrained `Codec<T>` after the first
// internal linkage, so each unit would keep its own copy and none could be compiled once.

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static void read(detail::Reader& r, std::uint32_t n, T& out) {
    std::string_view name = r.int_name.empty() ? detail::int_type_name<T>() : r.int_name;
    if constexpr (std::is_unsigned_v<T>)
      out = static_cast<T>(detail::read_unsigned(r, n, std::numeric_limits<T>::max(), name));
    else
      out = static_cast<T>(
          detail::read_signed(r, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name));
  }
  static void write(detail::Writer& w, T v) { w.out += fmt::format_int(v).str(); }
  static nlohmann::json to_value(T v) { return v; }
};

template <>
struct Codec<bool> {
  static void read(detail::Reader& r, std::uint32_t n, bool& out) {
    if (r.kind(n) != detail::Kind::boolean) r.invalid_type(n, "a boolean");
    out = r.node(n).flag;
  }
  static void write(detail::Writer& w, bool v) { w.out += v ? "true" : "false"; }
  static nlohmann::json to_value(bool v) { return v; }
};

template <>
struct Codec<double> {
  static void read(detail::Reader& r, std::uint32_t n, double& out) {
    const detail::Node& node = r.node(n);
    switch (node.kind) {
      case detail::Kind::u64: out = static_cast<double>(node.u); break;
      case detail::Kind::i64: out = static_cast<double>(node.i); break;
      case detail::Kind::f64: out = node.d; break;
      default: r.invalid_type(n, "f64");
    }
  }
  static void write(detail::Writer& w, double v) { detail::format_double(w.out, v); }
  static nlohmann::json to_value(double v) { return v; }
};

/// Single precision: any JSON number, held as the nearest float (read from the number's own
/// text where there is one; a magnitude past the float range becomes infinite), written in
/// the shortest form that reads back to the same float (non-finite values as null).
template <>
struct Codec<float> {
  static void read(detail::Reader& r, std::uint32_t n, float& out);
  static void write(detail::Writer& w, float v);
  static nlohmann::json to_value(float v);
};

template <>
struct Codec<std::string> {
  static void read(detail::Reader& r, std::uint32_t n, std::string& out) {
    if (r.kind(n) != detail::Kind::string) r.invalid_type(n, "a string");
    out.assign(r.string(n));
  }
  static void write(detail::Writer& w, const std::string& v) { detail::write_escaped_long(w, v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
};

template <>
struct Codec<nlohmann::json> {
  static void read(detail::Reader& r, std::uint32_t n, nlohmann::json& out) { out = detail::to_nlohmann(r.doc(), n); }
  static void write(detail::Writer& w, const nlohmann::json& v) { detail::write_free(w, v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(detail::Reader& r, std::uint32_t n, std::optional<T>& out) {
    if (r.kind(n) == detail::Kind::null) {
      out.reset();
      return;
    }
    detail::read_value<T>(r, n, out.emplace(detail::fresh<T>()));
  }
  static void write(detail::Writer& w, const std::optional<T>& v) {
    if (v) detail::write_value<T>(w, *v);
    else w.out += "null";
  }
  static nlohmann::json to_value(const std::optional<T>& v) { return v ? detail::value_of<T>(*v) : nlohmann::json(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(detail::Reader& r, std::uint32_t n, std::vector<T>& out) {
    if (r.kind(n) != detail::Kind::array) r.invalid_type(n, "a sequence");
    out.clear();
    out.reserve(r.node(n).size);
    r.for_each_element(n, [&](std::uint32_t c) {
      try {
        detail::read_value<T>(r, c, out.emplace_back(detail::fresh<T>()));
      } catch (detail::ReadError& e) {
        r.place(e, c, ']');
        detail::prefix_index(e, out.size() - 1);
        throw;
      }
    });
  }
  static void write(detail::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    bool first = true;
    for (const auto& e : v) {
      w.element(first);
      detail::write_value<T>(w, e);
    }
    w.end_array(first);
  }
  static nlohmann::json to_value(const std::vector<T>& v) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(detail::value_of<T>(e));
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void read(detail::Reader& r, std::uint32_t n, std::map<std::string, T>& out) {
    if (r.kind(n) != detail::Kind::object) r.invalid_type(n, "a map");
    out.clear();
    r.for_each_entry(n, [&](std::uint32_t k, std::uint32_t v) {
      T value = detail::fresh<T>();
      try {
        detail::read_value<T>(r, v, value);
      } catch (detail::ReadError& e) {
        r.place(e, v, '}');
        detail::prefix_key(e, r.string(k));
        throw;
      }
      out.insert_or_assign(std::string(r.string(k)), std::move(value));
    });
  }
  static void write(detail::Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    bool first = true;
    for (const auto& [k, e] : v) {
      w.key(k, first);
      detail::write_value<T>(w, e);
    }
    w.end_object(first);
  }
  static nlohmann::json to_value(const std::map<std::string, T>& v) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v) out[k] = detail::value_of<T>(e);
    return out;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::described_record<T>>> {
  static void read(detail::Reader& r, std::uint32_t n, T& out) {
    detail::read_record(r, n, out, detail::Expecting{"struct ", {}, Record<T>::name});
  }
  static void write(detail::Writer& w, const T& v) {
    w.begin_object();
    bool first = true;
    detail::write_record_fields(w, v, first);
    w.end_object(first);
  }
  static nlohmann::json to_value(const T& v) {
    nlohmann::json obj = nlohmann::json::object();
    detail::record_to_value(obj, v);
    return obj;
  }
};

template <class E>
struct Codec<E, std::enable_if_t<detail::described_enum<E>>> {
  static void read(detail::Reader& r, std::uint32_t n, E& out) {
    out = static_cast<E>(detail::read_enum(r, n, EnumNames<E>::names.data(), EnumNames<E>::names.size()));
  }
  static void write(detail::Writer& w, E v) { detail::write_escaped(w.out, EnumNames<E>::names[static_cast<std::size_t>(v)]); }
  static nlohmann::json to_value(E v) { return std::string(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
};

template <class V>
struct Codec<V, std::enable_if_t<detail::described_union<V>>> {
  static void read(detail::Reader& r, std::uint32_t n, V& out) { detail::read_union(r, n, out); }
  static void write(detail::Writer& w, const V& v) { detail::write_union(w, v); }
  static nlohmann::json to_value(const V& v) { return detail::union_to_value(v); }
};

}  // namespace quorvane::core::json
