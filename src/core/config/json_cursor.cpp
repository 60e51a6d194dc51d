// The streaming reader and the pretty writer of configuration documents.
#include "core/config/json_cursor.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::core::config::detail {
namespace {
constexpr int kMaxDepth = 127;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Shortest round-trip text of a floating-point value with ".0" on whole numbers and the
// exponent written without "+" and leading zeros ("1e20", "1.5e-7").
template <class F>
std::string float_text(F v) {
  std::string s = fmt::format("{}", v);
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos && s.find("nan") == std::string::npos) {
    s += ".0";
  }
  return s;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The string as a debug literal for "invalid type: string \"…\"".
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out += "\"";
  return out;
}
}  // namespace

std::string one_of(std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> v(names);
  if (v.empty()) return "there are no fields";
  if (v.size() == 1) return fmt::format("`{}`", v[0]);
  if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0], v[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", v[i]);
  }
  return out;
}

std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> names) {
  return fmt::format("unknown field `{}`, expected {}", key, one_of(names));
}

void Cursor::position(std::string_view text, std::size_t consumed, std::size_t& line, std::size_t& column) {
  consumed = std::min(consumed, text.size());
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = consumed - line_start;
}

void Cursor::fail(std::string message) const { throw ReadFailure{std::move(message), pos_}; }

void Cursor::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

char Cursor::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

void Cursor::expect_end() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    fail("trailing characters");
  }
}

void Cursor::enter() {
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

void Cursor::invalid_type(std::string_view expecting) {
  std::size_t start = pos_;
  std::string what = describe_and_consume();
  if (what == "map" || what == "sequence") pos_ = start + 1;
  fail(fmt::format("invalid type: {}, expected {}", what, expecting));
}

std::string Cursor::describe_and_consume() {
  char c = peek();
  switch (c) {
    case '\0': fail("EOF while parsing a value");
    case '{': return "map";
    case '[': return "sequence";
    case '"': return "string " + debug_string(parse_string_body());
    case 't':
    case 'f': return fmt::format("boolean `{}`", read_bool());
    case 'n':
      if (take_null()) return "null";
      break;
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n = parse_number();
    switch (n.kind) {
      case Number::Kind::unsigned_int: return fmt::format("integer `{}`", n.u);
      case Number::Kind::negative_int: return fmt::format("integer `{}`", n.i);
      case Number::Kind::floating: return fmt::format("floating point `{}`", float_text(n.f));
    }
  }
  ++pos_;
  fail("expected value");
}

void Cursor::begin_object(std::string_view expecting) {
  if (peek() != '{') invalid_type(expecting);
  enter();
  ++pos_;
  first_.push_back(true);
}

bool Cursor::next_key(std::string& key) {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (first_.back()) {
    first_.back() = false;
    if (text_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      leave();
      return false;
    }
  } else {
    if (text_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      leave();
      return false;
    }
    if (text_[pos_] != ',') {
      ++pos_;
      fail("expected `,` or `}`");
    }
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] == '}') {
      ++pos_;
      fail("trailing comma");
    }
  }
  if (text_[pos_] != '"') {
    ++pos_;
    fail("key must be a string");
  }
  key = parse_string_body();
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') {
    ++pos_;
    fail("expected `:`");
  }
  // The colon is consumed, but an error about the key (unknown, repeated) is reported at
  // the key's closing quote: step back for the key checks, the value readers skip it again.
  return true;
}

void Cursor::begin_array(std::string_view expecting) {
  if (peek() != '[') invalid_type(expecting);
  enter();
  ++pos_;
  first_.push_back(true);
}

bool Cursor::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (text_[pos_] != ',') {
    ++pos_;
    fail("expected `,` or `]`");
  }
  ++pos_;
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  if (text_[pos_] == ']') {
    ++pos_;
    fail("trailing comma");
  }
  return true;
}

bool Cursor::take_null() {
  if (peek() != 'n') return false;
  if (text_.substr(pos_, 4) != "null") {
    pos_ = std::min(text_.size(), pos_ + 1);
    fail("expected ident");
  }
  pos_ += 4;
  return true;
}

bool Cursor::read_bool() {
  char c = peek();
  if (c == 't' || c == 'f') {
    std::string_view word = c == 't' ? "true" : "false";
    if (text_.substr(pos_, word.size()) != word) {
      ++pos_;
      fail("expected ident");
    }
    pos_ += word.size();
    return c == 't';
  }
  invalid_type("a boolean");
}

std::string Cursor::read_string(std::string_view expecting) {
  if (peek() != '"') invalid_type(expecting);
  return parse_string_body();
}

std::string Cursor::parse_string_body() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') return out;
    if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            fail("EOF while parsing a string");
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = text_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else fail("invalid escape");
          }
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
          pos_ += 2;
          std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: fail("invalid escape");
    }
  }
}

Number Cursor::parse_number() {
  std::size_t start = pos_;
  bool neg = false;
  if (text_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  auto digit = [&](std::size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
  if (!digit(pos_)) {
    if (pos_ < text_.size()) ++pos_;
    fail("invalid number");
  }
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) {
      ++pos_;
      fail("invalid number");
    }
  } else {
    while (digit(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      fail("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      fail("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  std::string_view lit = text_.substr(start, pos_ - start);
  Number n{};
  n.literal = lit;
  if (!is_float) {
    if (!neg) {
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n.u);
      if (r.ec == std::errc()) {
        n.kind = Number::Kind::unsigned_int;
        return n;
      }
    } else {
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n.i);
      if (r.ec == std::errc()) {
        n.kind = Number::Kind::negative_int;
        return n;
      }
    }
  }
  n.kind = Number::Kind::floating;
  n.f = std::strtod(std::string(lit).c_str(), nullptr);
  if (std::isinf(n.f)) fail("number out of range");
  return n;
}

std::uint64_t Cursor::read_unsigned(std::uint64_t max, std::string_view type_name) {
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) invalid_type(type_name);
  Number n = parse_number();
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      if (n.u > max) fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, type_name));
      return n.u;
    case Number::Kind::negative_int:
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, type_name));
    case Number::Kind::floating:
      fail(fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.f), type_name));
  }
  return 0;
}

float Cursor::read_f32() {
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) invalid_type("f32");
  Number n = parse_number();
  switch (n.kind) {
    case Number::Kind::unsigned_int: return static_cast<float>(n.u);
    case Number::Kind::negative_int: return static_cast<float>(n.i);
    case Number::Kind::floating: break;
  }
  // Rounded directly from the decimal text; past the single-precision range it is infinite.
  return std::strtof(std::string(n.literal).c_str(), nullptr);
}

nlohmann::json Cursor::read_value(int depth) {
  char c = peek();
  switch (c) {
    case '\0': fail("EOF while parsing a value");
    case '{': {
      begin_object("a map");
      nlohmann::json obj = nlohmann::json::object();
      std::string key;
      while (next_key(key)) {
        colon();
        obj[key] = read_value(depth + 1);
      }
      return obj;
    }
    case '[': {
      begin_array("a sequence");
      nlohmann::json arr = nlohmann::json::array();
      while (next_element()) arr.push_back(read_value(depth + 1));
      return arr;
    }
    case '"': return parse_string_body();
    case 't':
    case 'f': return read_bool();
    case 'n':
      take_null();
      return nullptr;
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n = parse_number();
    switch (n.kind) {
      case Number::Kind::unsigned_int: return n.u;
      case Number::Kind::negative_int: return n.i;
      case Number::Kind::floating: return n.f;
    }
  }
  ++pos_;
  fail("expected value");
}

// ---- writer ----

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void PrettyWriter::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  // An array element.
  if (!stack_.back().empty) out_.push_back(',');
  stack_.back().empty = false;
  newline();
}

void PrettyWriter::key(std::string_view k) {
  if (!stack_.back().empty) out_.push_back(',');
  stack_.back().empty = false;
  newline();
  write_json_string(out_, k);
  out_.append(": ");
  after_key_ = true;
}

void PrettyWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true});
}

void PrettyWriter::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back('}');
}

void PrettyWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false});
}

void PrettyWriter::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
}

void PrettyWriter::null() {
  before_value();
  out_.append("null");
}

void PrettyWriter::string(std::string_view s) {
  before_value();
  write_json_string(out_, s);
}

void PrettyWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void PrettyWriter::unsigned_int(std::uint64_t v) {
  before_value();
  out_.append(std::to_string(v));
}

void PrettyWriter::f32(float v) {
  if (!std::isfinite(v)) return null();
  before_value();
  out_.append(float_text(v));
}

void PrettyWriter::value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return null();
    case nlohmann::json::value_t::boolean: return boolean(v.get<bool>());
    case nlohmann::json::value_t::string: return string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_unsigned: return unsigned_int(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      before_value();
      out_.append(std::to_string(v.get<std::int64_t>()));
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return null();
      before_value();
      out_.append(float_text(d));
      return;
    }
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      return;
    case nlohmann::json::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      return;
    default: return null();
  }
}

}  // namespace quorvane::core::config::detail
