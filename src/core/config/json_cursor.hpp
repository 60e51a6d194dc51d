// The streaming JSON reader and the pretty writer behind the configuration records. The
// reader walks the text once, as the record readers ask for values, so that an error is
// reported where reading stopped (line and column of the last byte consumed), with the
// familiar texts: "unknown field `x`, expected one of …", "duplicate field `x`",
// "missing field `x`", "invalid type: …, expected …", "invalid value: …, expected …" and the
// syntax errors ("trailing comma", "EOF while parsing a value", …).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/config.hpp"

namespace quorvane::core::config::detail {

/// Thrown inside the reader; turned into a ConfigParseError at the top.
struct ReadFailure {
  std::string message;
  std::size_t consumed;  // bytes consumed when the failure arose
};

/// A scanned JSON number.
struct Number {
  enum class Kind { unsigned_int, negative_int, floating } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view literal;
};

/// Reads JSON values from text, one at a time.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  /// The next non-white-space byte without consuming it (0 at the end).
  char peek();
  /// Fails unless only white space remains.
  void expect_end();

  /// Starts reading an object for record `expecting` (e.g. "struct Config"); a `null` or any
  /// other value fails with an invalid-type error.
  void begin_object(std::string_view expecting);
  /// The next key of the object being read, or false at its closing brace.
  bool next_key(std::string& key);
  /// Consumes the colon after a key returned by next_key (before reading its value).
  void colon() { ++pos_; }
  /// Starts reading an array; `expecting` names it for the type error ("a sequence").
  void begin_array(std::string_view expecting);
  /// Whether another element follows (consumes the separating comma), false at `]`.
  bool next_element();

  /// Consumes `null` when it comes next.
  bool take_null();
  /// A JSON string.
  std::string read_string(std::string_view expecting = "a string");
  /// `true` or `false`.
  bool read_bool();
  /// A non-negative integer at most `max`; `type_name` is "u8", "u32" or "u64".
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view type_name);
  /// Any number, as the nearest single-precision value.
  float read_f32();
  /// Any JSON value as a free value tree (a repeated key keeps the later value).
  nlohmann::json read_value(int depth = 0);
  /// Skips any value.
  void skip_value() { (void)read_value(); }

  /// Fails at the current position.
  [[noreturn]] void fail(std::string message) const;
  /// Bytes consumed so far.
  std::size_t consumed() const { return pos_; }

  /// Line and column of `consumed` bytes into `text` (column of the last byte consumed).
  static void position(std::string_view text, std::size_t consumed, std::size_t& line, std::size_t& column);

 private:
  void skip_ws();
  std::string parse_string_body();
  Number parse_number();
  // Describes the value at the cursor for an invalid-type error, consuming it.
  std::string describe_and_consume();
  [[noreturn]] void invalid_type(std::string_view expecting);
  void enter();
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;  // per open container: no member read yet
};

/// "unknown field `x`, expected one of `a`, `b`" (two names: "`a` or `b`").
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> names);
/// The accepted names in the reader's list form.
std::string one_of(std::initializer_list<std::string_view> names);

/// The pretty writer: two-space indentation, "key": value, `[]`/`{}` when empty.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  /// Writes the key of the next object member.
  void key(std::string_view k);
  void null();
  void string(std::string_view s);
  void boolean(bool b);
  void unsigned_int(std::uint64_t v);
  /// The shortest text that reads back to `v`, with ".0" for whole numbers; null if not finite.
  void f32(float v);
  /// A free JSON value, object members in ascending key order.
  void value(const nlohmann::json& v);

 private:
  void before_value();
  void newline();
  std::string& out_;
  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

/// Writes `s` as a JSON string literal.
void write_json_string(std::string& out, std::string_view s);

}  // namespace quorvane::core::config::detail
