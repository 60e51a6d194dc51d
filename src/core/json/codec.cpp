// Non-template parts of the JSON engine: message texts, number formatting, string escaping,
// the writer of free JSON values, and the readers of tags, unit enumerations and integers.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"

namespace quorvane::core::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Appends to `out` and keeps what is already there. Nesting past kMaxDepth is only recorded in the
// local writer's `error`, which ends with it, so the text is still written in full.
void write_value_compact(std::string& out, const nlohmann::json& value) {
  detail::Writer w(out, false);
  detail::write_free(w, value);
}

void write_value_pretty(std::string& out, const nlohmann::json& value) {
  detail::Writer w(out, true);
  detail::write_free(w, value);
}

std::string value_to_compact(const nlohmann::json& value) {
  std::string out;
  write_value_compact(out, value);
  return out;
}

// Parses one value, then has check_trailing look at what follows it from `end` on, and only then
// builds the result from node 0, the root. Both failures go through the make_error overload that
// sets a line and column but no path.
std::expected<nlohmann::json, JsonError> parse_free(std::string_view text, int max_depth) {
  detail::Document doc;
  std::size_t end = 0;
  if (auto failure = detail::parse_value(text, doc, end, max_depth)) return std::unexpected(detail::make_error(text, *failure));
  if (auto failure = detail::check_trailing(text, end)) return std::unexpected(detail::make_error(text, *failure));
  return detail::to_nlohmann(doc, 0);
}

namespace detail {

// Called once per enclosing level while the error travels outwards, so the path grows from its
// innermost part to the left. Key `items` in front of `[2]` gives `items[2]`, in front of `name`
// it gives `items.name`.
void prefix_key(ReadError& e, std::string_view key) {
  if (e.path.empty()) e.path.assign(key);
  else e.path = fmt::format("{}{}{}", key, e.path.front() == '[' ? "" : ".", e.path);
}

void prefix_index(ReadError& e, std::size_t index) {
  // Index 2 in front of `id` gives `[2].id`, in front of `[0]` it gives `[2][0]`: a dot goes only
  // before a key.
  if (e.path.empty()) e.path = fmt::format("[{}]", index);
  else e.path = fmt::format("[{}]{}{}", index, e.path.front() == '[' ? "" : ".", e.path);
}

JsonError make_error(const Document& doc, const ReadError& e) {
  JsonError out{e.message};
  out.path = e.path;
  // An offset of -1 means that the error was raised in buffered content and no enclosing reader
  // placed it. Line and column then keep their initial values, and `doc.text` is not consulted for
  // a document without positions.
  if (e.offset >= 0 && doc.positioned) {
    auto [line, column] = line_column(doc.text, static_cast<std::size_t>(e.offset));
    out.line = line;
    out.column = column;
  }
  return out;
}

JsonError make_error(std::string_view text, const Failure& f) {
  JsonError out{f.message};
  if (f.offset >= 0) {
    auto [line, column] = line_column(text, static_cast<std::size_t>(f.offset));
    out.line = line;
    out.column = column;
  }
  return out;
}

std::string Expecting::text() const {
  // `kind` brings its own trailing space, so the parts are joined without adding one.
  std::string out(kind);
  if (!owner.empty()) {
    out += owner;
    out += "::";
  }
  out += name;
  return out;
}

namespace {

// "unknown {what} `found`, " and the list of the names that were expected.
std::string unknown_name(std::string_view what, std::string_view found, const std::string_view* names,
                         std::size_t count) {
  std::string out = fmt::format("unknown {} `{}`, ", what, found);
  // The count decides here, not the array: for a record without fields, field_names still holds
  // one empty name, which must not be listed. The text then ends in "there are no fields".
  if (count == 0) {
    out += fmt::format("there are no {}s", what);
  } else if (count == 1) {
    out += fmt::format("expected `{}`", names[0]);
  } else if (count == 2) {
    out += fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

}  // namespace

std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
  return unknown_name("variant", found, names, count);
}

std::string unknown_field(std::string_view found, const std::string_view* names, std::size_t count) {
  return unknown_name("field", found, names, count);
}

namespace {

// Debug form of a string, as in the "invalid type: string \"...\"" messages.
void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // the test for control characters below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
}

}  // namespace

std::string unexpected_text(const Document& doc, const Node& node) {
  switch (node.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return node.flag ? "boolean `true`" : "boolean `false`";
    case Kind::u64: return fmt::format("integer `{}`", node.u);
    case Kind::i64: return fmt::format("integer `{}`", node.i);
    case Kind::f64: {
      std::string out = "floating point `";
      // The non-finite values are named here because format_double would write them as `null`.
      if (std::isnan(node.d)) out += "NaN";
      else if (std::isinf(node.d)) out += node.d < 0 ? "-inf" : "inf";
      else format_double(out, node.d);
      out += '`';
      return out;
    }
    case Kind::string: {
      std::string out = "string ";
      append_debug_string(out, doc.string(node));
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

namespace {

// Lays out the shortest scientific form of a non-zero finite number ("-1.25e+02") the way
// the reader's texts show numbers: plain decimals up to 16 integer digits, "0.000ddd" down
// to four leading zeros, exponent form beyond.
void layout_scientific(std::string& out, std::string_view sci);

// The shortest form of `value` in its own precision (a float is not widened first).
template <class F>
void format_floating(std::string& out, F value) {
  // JSON has no text for NaN or the infinities, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero has to be taken out before layout_scientific, which expects a non-zero number. Since -0.0
  // == 0 holds, only signbit can tell the two zeros apart.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and `res.ec` needs no check.
  char buf[64];
  // The overload for F picks the digits: 0.1f gives `1e-01`, where the same value widened to
  // double would need `1.0000000149011612e-01`.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout_scientific(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

}  // namespace

void format_double(std::string& out, double value) { format_floating(out, value); }

void format_float(std::string& out, float value) { format_floating(out, value); }

namespace {

void layout_scientific(std::string& out, std::string_view sci) {
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Splits the text into bare digits and an exponent: `1.25e+02` gives the digits `125` and exp10
  // = 2.
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars accepts a leading minus but not a plus, so a plus has to be stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  int length = static_cast<int>(digits.size());
  // For `1.25e+02` k is 2 - 2 = 0 and kk is 3, which gives `125.0`. For `1.25e+00` k is -2 and kk
  // is 1, which puts the point after the first digit: `1.25`.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    // Integral values: k zeros fill up to the point, and the `.0` keeps the text recognisable as a
    // floating point number. 1e15 has kk = 16 and is written out in full; 1e16 has kk = 17 and
    // falls through to `1e16`.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // -kk zeros go between the point and the digits: `1e-05` has kk = -4 and becomes `0.00001`,
    // while `1e-06` has kk = -5 and is left to the exponent form `1e-6`.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    // kk - 1 equals exp10 again, now written without a plus sign or padding zeros: `1e+21` becomes
    // `1e21`.
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out.append(digits, 1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

namespace {

// 0: written as is; otherwise the escape letter, 'u' for \u00XX, or 'v' for the first byte
// of a multi-byte sequence that has to be checked.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[c] = 'v';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void write_escaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  write_escaped_body(out, s);
  out.push_back('"');
}

namespace {

// The slice of a long text escaped at a time when the writer drains.
constexpr std::size_t kDrainSliceBytes = 256 * 1024;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void write_escaped_long(Writer& w, std::string_view s) {
  // Slicing only pays when a drain can take the pieces away; without one the whole text ends up in
  // `out` anyway.
  if (!w.drain || s.size() <= kDrainSliceBytes) {
    write_escaped(w.out, s);
    return;
  }
  w.out.push_back('"');
  while (!s.empty()) {
    std::size_t cut = std::min(s.size(), kDrainSliceBytes);
    if (cut < s.size()) {
      // A slice ends before a byte that starts a character, so that no sequence is split; a
      // run of stray continuation bytes longer than any character is cut where it ends.
      std::size_t back = cut;
      while (cut - back < 3 && is_utf8_continuation(s[back])) --back;
      // `back` has moved at most three bytes, enough to reach the first byte of a four-byte
      // character. If such a character starts at 262142, the slice ends there instead of at
      // 262144. The cut stays far above zero, so each round consumes something.
      if (!is_utf8_continuation(s[back])) {
        cut = back;
      } else {
        while (cut < s.size() && is_utf8_continuation(s[cut])) ++cut;
      }
    }
    write_escaped_body(w.out, s.substr(0, cut));
    s.remove_prefix(cut);
    // The size tested includes whatever was in `out` before this string. A remainder below the
    // threshold stays in `out`, together with the closing quote.
    if (w.out.size() >= kDrainSliceBytes) (*w.drain)(w.out);
  }
  w.out.push_back('"');
}

void write_escaped_body(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  // The bytes from `run` to `p` need no change and are still to be copied; they are appended in
  // one piece when a special byte or the end is reached.
  const char* run = p;
  while (p < end) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    if (e == 'v') {
      // Decoding sees all the remaining bytes of this part, which is why a part must not end
      // inside a character. The loop moves on by `c.length`, so it relies on a length of at least
      // 1 for invalid input too.
      auto c = base::utf8_decode(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
      if (c.valid) out.append(p, c.length);
      else out.append(base::kReplacementCharacter);
      p += c.length;
      run = p;
      continue;
    }
    out.push_back('\\');
    if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      char esc[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(esc, 5);
    } else {
      out.push_back(e);
    }
    ++p;
    run = p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

namespace {

void write_scalar(Writer& w, const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::boolean: w.out += value.get<bool>() ? "true" : "false"; break;
    case value_t::number_integer: w.out += fmt::format_int(value.get<std::int64_t>()).str(); break;
    // Kept apart from the signed case because values above the int64 maximum would not survive a
    // read as int64.
    case value_t::number_unsigned: w.out += fmt::format_int(value.get<std::uint64_t>()).str(); break;
    case value_t::number_float: format_double(w.out, value.get<double>()); break;
    // Written in one piece even when the writer has a drain; only write_escaped_long cuts into
    // slices.
    case value_t::string: write_escaped(w.out, value.get_ref<const std::string&>()); break;
    // Takes null and kinds without a JSON text, such as binary. Arrays and objects do not get
    // here, as write_free opens them itself.
    default: w.out += "null"; break;
  }
}

}  // namespace

void write_free(Writer& w, const nlohmann::json& value) {
  // Depth-first with an explicit stack of open containers, so that no nesting depth can
  // exhaust the thread's stack.
  struct Frame {
    // Frames point into the caller's value, which must stay unchanged during the walk.
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    // Each container has its own separator state; the writer clears it at the first entry, and if
    // it is still true at the end, the pretty form closes an empty container without a line break.
    bool first = true;
  };
  std::vector<Frame> stack;
  auto open = [&](const nlohmann::json& v) {
    if (v.is_object()) w.begin_object();
    else w.begin_array();
    stack.push_back(Frame{&v, v.cbegin()});
  };
  if (!value.is_structured()) {
    write_scalar(w, value);
    return;
  }
  open(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      // Both facts are copied out first, because pop_back destroys the frame behind `top`.
      bool first = top.first;
      bool object = top.container->is_object();
      stack.pop_back();
      if (object) w.end_object(first);
      else w.end_array(first);
      continue;
    }
    // This refers to the JSON tree, not to the stack, so it stays valid when open() makes the
    // stack grow.
    const nlohmann::json& child = *top.next;
    if (top.container->is_object()) w.key(top.next.key(), top.first);
    else w.element(top.first);
    // The iterator moves on after its key was written and before open(), whose push_back may
    // relocate the frames. On return to this container the walk then resumes at the next entry.
    ++top.next;
    if (child.is_structured()) open(child);  // invalidates `top`
    else write_scalar(w, child);
  }
}

// Does not return, as fail() throws. Readers with a result rely on this when their last statement
// is such a call.
void Reader::invalid_type(std::uint32_t i, std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", unexpected_text(doc_, node(i)), expected), value_offset(i));
}

void Reader::invalid_value(std::uint32_t i, std::string found, std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", found, expected), value_offset(i));
}

void Reader::place(ReadError& e, std::uint32_t value, char closer) const {
  // Keeps a position that an inner reader already set. In buffered content nothing is placed
  // either, so the error goes outwards until a reader outside that content places it.
  if (e.offset >= 0 || !positioned()) return;
  std::string_view text = doc_.text;
  // `end` is one past the value. In `[1, "x" , 3]` the string ends at 7; the comma at 8 is skipped
  // for an array and the error lands on the `3` at 10. A closing bracket instead puts it just
  // behind the bracket. In an object the offset stays on the comma.
  std::size_t off = skip_ws(text, node(value).end);
  if (off < text.size()) {
    if (text[off] == closer) ++off;
    else if (closer == ']' && text[off] == ',') off = skip_ws(text, off + 1);
  }
  e.offset = static_cast<std::int64_t>(off);
}

// The result is used by read_union as the index into its table of alternatives, so `tags` must
// follow the order of the variant.
std::size_t read_tag(Reader& r, std::uint32_t v, const std::string_view* tags, std::size_t count) {
  const Node& node = r.node(v);
  if (node.kind == Kind::string) {
    std::string_view s = r.string(v);
    for (std::size_t i = 0; i < count; ++i)
      if (tags[i] == s) return i;
    r.fail(unknown_variant(s, tags, count), node.end);
  }
  // A number can stand for the tag only in buffered content: with three tags, 0 to 2 are taken and
  // 3 is an invalid value. Elsewhere a number fails as an invalid type.
  if (r.content() && node.kind == Kind::u64) {
    if (node.u < count) return static_cast<std::size_t>(node.u);
    r.invalid_value(v, fmt::format("integer `{}`", node.u), fmt::format("variant index 0 <= i < {}", count));
  }
  r.invalid_type(v, "variant identifier");
}

// Accepts the name as a string or as the only key of an object, as in `{"A": null}`. Errors in the
// object form depend on whether the value is read directly or from buffered content, hence the two
// branches.
std::size_t read_enum(Reader& r, std::uint32_t n, const std::string_view* names, std::size_t count) {
  const Node& node = r.node(n);
  auto lookup = [&](std::uint32_t s) -> std::size_t {
    std::string_view name = r.string(s);
    for (std::size_t i = 0; i < count; ++i)
      if (names[i] == name) return i;
    r.fail(unknown_variant(name, names, count), r.node(s).end);
  };
  std::string_view text = r.doc().text;
  if (node.kind == Kind::string) return lookup(n);
  if (node.kind == Kind::object) {
    if (!r.content()) {
      // Has to come before lookup(n + 1), since an empty object has no key node. For `{}` at the
      // start of the text the error is placed at 2, behind the closing brace.
      if (node.size == 0) r.fail("expected value", static_cast<std::int64_t>(skip_ws(text, node.start + 1)) + 1);
      std::size_t index = lookup(n + 1);
      // A key's node is followed directly by the node of its value.
      std::uint32_t value = n + 2;
      if (r.kind(value) != Kind::null) r.invalid_type(value, "unit");
      // Checked last, so an unknown name or a value other than null is reported first. In `{"A":
      // null, "B": null}` the error is placed on the comma at 10.
      if (node.size > 1) r.fail("expected value", static_cast<std::int64_t>(skip_ws(text, r.node(value).end)));
      return index;
    }
    // Rejects the empty object too, so the key and value nodes below exist.
    if (node.size != 1) r.invalid_value(n, "map", "map with a single key");
    std::size_t index = lookup(n + 1);
    std::uint32_t value = n + 2;
    const Node& v = r.node(value);
    // Buffered content allows an empty object as the unit value besides null; the direct form
    // above takes null only.
    if (!(v.kind == Kind::null || (v.kind == Kind::object && v.size == 0))) r.invalid_type(value, "unit");
    return index;
  }
  if (r.content()) r.invalid_type(n, "string or map");
  r.fail("expected value", static_cast<std::int64_t>(node.start) + 1);
}

std::int64_t read_signed(Reader& r, std::uint32_t n, std::int64_t min, std::int64_t max, std::string_view type_name) {
  const Node& node = r.node(n);
  if (node.kind == Kind::u64) {
    // Non-negative numbers arrive as u64, so they are compared unsigned, which requires `max` not
    // to be negative. For an i8, 200 exceeds 127 and gives "invalid value: integer `200`, expected
    // i8".
    if (node.u > static_cast<std::uint64_t>(max)) r.invalid_value(n, fmt::format("integer `{}`", node.u), type_name);
    return static_cast<std::int64_t>(node.u);
  }
  if (node.kind == Kind::i64) {
    // Only the lower bound is checked, which relies on i64 nodes holding negative numbers;
    // read_unsigned refuses every i64 node on the same ground.
    if (node.i < min) r.invalid_value(n, fmt::format("integer `{}`", node.i), type_name);
    return node.i;
  }
  r.invalid_type(n, type_name);
}

std::uint64_t read_unsigned(Reader& r, std::uint32_t n, std::uint64_t max, std::string_view type_name) {
  const Node& node = r.node(n);
  if (node.kind == Kind::u64) {
    if (node.u > max) r.invalid_value(n, fmt::format("integer `{}`", node.u), type_name);
    return node.u;
  }
  // A negative integer is the right type with a bad value, while a floating point node falls
  // through to the type error; it is not converted.
  if (node.kind == Kind::i64) r.invalid_value(n, fmt::format("integer `{}`", node.i), type_name);
  r.invalid_type(n, type_name);
}

}  // namespace detail
}  // namespace quorvane::core::json

namespace quorvane::core::json {

void Codec<float>::read(detail::Reader& r, std::uint32_t n, float& out) {
  const detail::Node& node = r.node(n);
  switch (node.kind) {
    case detail::Kind::u64: out = static_cast<float>(node.u); return;
    case detail::Kind::i64: out = static_cast<float>(node.i); return;
    case detail::Kind::f64:
      // Asks the document rather than `r.positioned()`, so a float inside a tagged union, read as
      // buffered content, still comes from its own text. Without text or with an empty span the
      // stored double is used.
      if (r.doc().positioned && node.end > node.start) {
        // Rounded once, from the decimal text, not through the nearest double.
        std::string literal(r.doc().text.substr(node.start, node.end - node.start));
        out = std::strtof(literal.c_str(), nullptr);
      } else {
        out = static_cast<float>(node.d);
      }
      return;
    default: r.invalid_type(n, "f32");
  }
}

void Codec<float>::write(detail::Writer& w, float v) { detail::format_float(w.out, v); }

// The JSON value holds a double, so 0.1f is kept there as about 0.10000000149, while write() gives
// `0.1`. Non-finite values become null in both.
nlohmann::json Codec<float>::to_value(float v) {
  return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
}

}  // namespace quorvane::core::json
