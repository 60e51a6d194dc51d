// The parsed form of one JSON text that the typed reader works on: a flat array of nodes in
// document order, each with its byte range in the source, so that errors can name the line and
// column where they arose. Strings without escapes point into the source; the others are decoded
// into a side buffer. This is an internal header of the JSON engine; use "core/json/json.hpp".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace quorvane::core::json::detail {

/// JSON type of a node; numbers keep the form they were read in.
enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

/// One value of the document. Containers are followed by their children (objects: key, value,
/// key, value, ...); `next` is the index just past the node's subtree.
struct Node {
  Kind kind = Kind::null;
  bool flag = false;       // boolean value; for strings: decoded into the side buffer
  std::uint32_t start = 0; // first byte of the value in the source
  std::uint32_t end = 0;   // one past its last byte
  std::uint32_t size = 0;  // containers: number of elements or entries; strings: length
  std::uint32_t next = 0;  // index of the next sibling
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
    std::uint32_t str;  // offset of the string in the source or the side buffer
  };
  Node() : u(0) {}
};

/// A parsed JSON text (or a converted free value, without positions).
struct Document {
  std::string_view text;        // the source; empty for documents built from values
  bool positioned = true;       // whether node offsets refer to `text`
  std::vector<Node> nodes;
  std::string decoded;          // strings that held escapes

  std::string_view string(const Node& n) const {
    return n.flag ? std::string_view(decoded).substr(n.str, n.size) : text.substr(n.str, n.size);
  }
  void clear() {
    nodes.clear();
    decoded.clear();
  }
};

/// A reader failure: the message without position, and the byte offset where it arose.
struct Failure {
  std::string message;
  std::int64_t offset = -1;  // -1: no position (errors from buffered content)
};

/// The reader's nesting limit: a text whose arrays and objects nest deeper fails with
/// "recursion limit exceeded", and the checked writers refuse to produce one.
inline constexpr int kMaxDepth = 128;

/// Parses one JSON value from `text` after leading white space, arrays and objects nested at
/// most `max_depth` deep. On success returns the byte offset just past the value (trailing
/// text is not looked at).
std::optional<Failure> parse_value(std::string_view text, Document& doc, std::size_t& value_end,
                                   int max_depth = kMaxDepth);

/// Checks that only JSON white space follows `offset` ("trailing characters" otherwise).
std::optional<Failure> check_trailing(std::string_view text, std::size_t offset);

/// Builds a document (without positions) from a free JSON value nested at most kMaxDepth
/// deep (check with nests_deeper_than first).
void from_nlohmann(const nlohmann::json& value, Document& doc);

/// Converts the subtree at `index` to a free JSON value (a repeated key keeps its last value).
nlohmann::json to_nlohmann(const Document& doc, std::uint32_t index);

/// Whether `value` has arrays and objects nested more than `levels` deep (no recursion).
bool nests_deeper_than(const nlohmann::json& value, std::size_t levels);

/// Line (1-based) and column of a byte offset, as the reader reports them: the column counts
/// the bytes of the line before the offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

/// Skips JSON white space from `offset`.
std::size_t skip_ws(std::string_view text, std::size_t offset);

}  // namespace quorvane::core::json::detail
