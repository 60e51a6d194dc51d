// The JSON text parser behind the typed reader: builds the flat node array of a Document,
// checks nesting depth, string escapes and number syntax, and reports syntax errors with the
// texts and byte offsets that the reader turns into " at line L column C".
#include "core/json/detail/document.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvane::core::json::detail {
namespace {

// JSON allows exactly these four bytes as white space; std::isspace would also accept vertical tab
// and form feed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Recursive descent over one shared cursor, pos_. Each value method starts with pos_ on the first
// byte of its value and, on success, leaves it just past the last one. A false return means
// failure_ is already set, so callers return at once without rewinding; the nodes pushed so far
// then stay in the document half filled.
class Parser {
 public:
  Parser(std::string_view text, Document& doc, int max_depth) : s_(text), doc_(doc), max_depth_(max_depth) {}

  std::optional<Failure> run(std::size_t& value_end) {
    pos_ = skip_ws(s_, 0);
    if (!value(0)) return std::move(failure_);
    value_end = pos_;
    return std::nullopt;
  }

 private:
  // Offsets given here are one-based for a wrong byte (pos_ + 1) and the text size at end of
  // input. line_column subtracts the line start from them, so a wrong byte at index 0 gives offset
  // 1 and column 1. Returning false lets callers write "return fail(...)".
  bool fail(std::string message, std::size_t offset) {
    failure_ = Failure{std::move(message), static_cast<std::int64_t>(offset)};
    return false;
  }
  bool eof() const { return pos_ >= s_.size(); }
  void ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }
  // Appends a node at the cursor and returns its index, not a reference, because pushing children
  // may reallocate the vector. It must run before any child is pushed, since a container has to
  // precede its subtree.
  std::uint32_t push(Kind kind) {
    doc_.nodes.emplace_back();
    Node& n = doc_.nodes.back();
    n.kind = kind;
    n.start = static_cast<std::uint32_t>(pos_);
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }
  // Closes a node once the cursor is past its value and its children are pushed, as both `end` and
  // `next` are read from the current state. For [1,2] the array is node 0 and gets next 3; the
  // numbers are nodes 1 and 2 with next 2 and 3.
  void finish(std::uint32_t index) {
    Node& n = doc_.nodes[index];
    n.end = static_cast<std::uint32_t>(pos_);
    n.next = static_cast<std::uint32_t>(doc_.nodes.size());
  }

  // Dispatches on the first byte. The caller must have skipped white space, because a blank here
  // counts as "expected value". `depth` is the number of containers already open around this
  // value.
  bool value(int depth) {
    if (eof()) return fail("EOF while parsing a value", s_.size());
    char c = s_[pos_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true", Kind::boolean, true);
      case 'f': return literal("false", Kind::boolean, false);
      case 'n': return literal("null", Kind::null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("expected value", pos_ + 1);
    }
  }

  // Matches byte by byte so that the error points at the first wrong byte: "truX" fails with
  // offset 4, while "tr" is an end-of-input error. What follows the word is not examined; for
  // "nullx" the x is left to the enclosing container or to check_trailing.
  bool literal(std::string_view word, Kind kind, bool flag) {
    std::uint32_t index = push(kind);
    for (char expected : word) {
      if (eof()) return fail("EOF while parsing a value", s_.size());
      if (s_[pos_] != expected) return fail("expected ident", pos_ + 1);
      ++pos_;
    }
    doc_.nodes[index].flag = flag;
    finish(index);
    return true;
  }

  bool object(int depth) {
    // The root container counts as level 1, so a limit of 128 admits 128 nested containers and
    // refuses the 129th. Checking before the recursion also bounds the use of the call stack.
    if (depth + 1 > max_depth_) return fail("recursion limit exceeded", pos_ + 1);
    std::uint32_t index = push(Kind::object);
    ++pos_;
    ws();
    std::uint32_t count = 0;
    if (eof()) return fail("EOF while parsing an object", s_.size());
    if (s_[pos_] == '}') {
      ++pos_;
      finish(index);
      return true;
    }
    while (true) {
      if (eof()) return fail(count == 0 ? "EOF while parsing an object" : "EOF while parsing a value", s_.size());
      char c = s_[pos_];
      // An empty object has returned above, so a closing brace at this point can only follow a
      // comma.
      if (c != '"') return fail(c == '}' ? "trailing comma" : "key must be a string", pos_ + 1);
      // The key becomes an ordinary string node. It has no children, so its value sits at the
      // key's index + 1, which to_nlohmann relies on.
      if (!string()) return false;
      ws();
      if (eof()) return fail("EOF while parsing an object", s_.size());
      if (s_[pos_] != ':') return fail("expected `:`", pos_ + 1);
      ++pos_;
      ws();
      if (!value(depth + 1)) return false;
      ++count;
      ws();
      if (eof()) return fail("EOF while parsing an object", s_.size());
      c = s_[pos_];
      if (c == ',') {
        ++pos_;
        ws();
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      return fail("expected `,` or `}`", pos_ + 1);
    }
    // Counts entries, not nodes: {"a":1,"b":2} has size 2 but occupies five nodes. Repeated keys
    // are kept and counted separately. The node is looked up again by index because the children
    // may have moved the vector.
    doc_.nodes[index].size = count;
    finish(index);
    return true;
  }

  bool array(int depth) {
    if (depth + 1 > max_depth_) return fail("recursion limit exceeded", pos_ + 1);
    std::uint32_t index = push(Kind::array);
    ++pos_;
    ws();
    std::uint32_t count = 0;
    if (eof()) return fail("EOF while parsing a list", s_.size());
    if (s_[pos_] == ']') {
      ++pos_;
      finish(index);
      return true;
    }
    while (true) {
      if (eof()) return fail("EOF while parsing a value", s_.size());
      // The empty array was handled before the loop, so a bracket here comes after a comma.
      if (s_[pos_] == ']') return fail("trailing comma", pos_ + 1);
      if (!value(depth + 1)) return false;
      ++count;
      ws();
      if (eof()) return fail("EOF while parsing a list", s_.size());
      char c = s_[pos_];
      if (c == ',') {
        ++pos_;
        ws();
        continue;
      }
      if (c == ']') {
        ++pos_;
        break;
      }
      return fail("expected `,` or `]`", pos_ + 1);
    }
    doc_.nodes[index].size = count;
    finish(index);
    return true;
  }

  // Length of a valid UTF-8 sequence starting at `p`, or 0.
  std::size_t utf8_length(std::size_t p) const {
    auto b = [&](std::size_t i) -> unsigned char { return static_cast<unsigned char>(s_[i]); };
    unsigned char c = b(p);
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong forms and F5 upwards would exceed U+10FFFF,
    // so both ranges fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return 0;
    }
    // A sequence cut off by the end of the text is also invalid, and this test keeps the loop
    // below within the source.
    if (p + len > s_.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
      if ((b(p + i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(p + i) & 0x3F);
    }
    // Rejects what the lead byte alone cannot rule out: overlong forms (E0 80 80 gives 0),
    // surrogates (ED A0 80 gives D800) and values above U+10FFFF. A valid example is E2 82 AC,
    // which builds 2, then 82, then 20AC in hex.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return 0;
    return len;
  }

  // Expects a code point that is no surrogate and at most U+10FFFF, which the caller ensures. For
  // example E9 becomes C3 A9: C0 | 3 and 80 | 29, in hex. Zero is written as a real NUL byte, so
  // decoded strings must be handled by length.
  static void append_utf8(std::string& out, std::uint32_t cp) {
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

  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return fail("EOF while parsing a string", s_.size());
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_];
      ++pos_;
      std::uint32_t v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return fail("invalid escape", pos_);
      out = out * 16 + v;
    }
    return true;
  }

  // Reads a value or a key, with the cursor on the opening quote. Text without escapes is only
  // referenced; the first backslash switches to copying. For "ab\ncd" the prefix ab is copied at
  // the backslash, then the newline and cd are appended, giving size 5.
  bool string() {
    std::uint32_t index = push(Kind::string);
    ++pos_;
    std::size_t begin = pos_;
    bool escaped = false;
    std::size_t decoded_start = 0;
    while (true) {
      // Fast scan over plain ASCII.
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      // Before the first escape nothing is copied, since the prefix copy below picks up everything
      // from `begin`.
      if (escaped) doc_.decoded.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (eof()) return fail("EOF while parsing a string", s_.size());
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c >= 0x80) {
        std::size_t len = utf8_length(pos_);
        if (len == 0) return fail("invalid unicode code point", pos_ + 1);
        if (escaped) doc_.decoded.append(s_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
      // A backslash escape.
      if (!escaped) {
        escaped = true;
        // Strings share one side buffer, so this one starts at its current end. The offset is
        // stored, not a pointer, because later appends may reallocate the buffer.
        decoded_start = doc_.decoded.size();
        doc_.decoded.append(s_.data() + begin, pos_ - begin);
      }
      ++pos_;
      if (eof()) return fail("EOF while parsing a string", s_.size());
      char e = s_[pos_++];
      switch (e) {
        case '"': doc_.decoded.push_back('"'); break;
        case '\\': doc_.decoded.push_back('\\'); break;
        case '/': doc_.decoded.push_back('/'); break;
        case 'b': doc_.decoded.push_back('\b'); break;
        case 'f': doc_.decoded.push_back('\f'); break;
        case 'n': doc_.decoded.push_back('\n'); break;
        case 'r': doc_.decoded.push_back('\r'); break;
        case 't': doc_.decoded.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // A trailing surrogate is only valid as the second half of a pair, which is consumed
          // below and so does not reach this test.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", pos_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
              return fail("lone leading surrogate in hex escape", pos_ + 1);
            }
            pos_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("invalid unicode code point", pos_);
            // Each half carries ten bits. D83D and DE00 give 10000 + (3D << 10) + 200 = 1F600, in
            // hex.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(doc_.decoded, cp);
          break;
        }
        default:
          return fail("invalid escape", pos_);
      }
    }
    Node& n = doc_.nodes[index];
    if (escaped) {
      n.flag = true;
      n.str = static_cast<std::uint32_t>(decoded_start);
      n.size = static_cast<std::uint32_t>(doc_.decoded.size() - decoded_start);
    } else {
      n.str = static_cast<std::uint32_t>(begin);
      // The cursor is still on the closing quote, so size leaves out both quotes, while the node's
      // start and end include them.
      n.size = static_cast<std::uint32_t>(pos_ - begin);
    }
    ++pos_;
    finish(index);
    return true;
  }

  bool digit_at(std::size_t p) const { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; }

  // Checks the JSON grammar by hand while gathering the integer value, then picks the kind: u64
  // for non-negative integers, i64 for negative ones, f64 for fractions, exponents and integers
  // that fit neither. The number ends at the first byte that cannot continue it, which is left for
  // the caller.
  bool number() {
    std::uint32_t index = push(Kind::u64);
    std::size_t begin = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (eof()) return fail("EOF while parsing a value", s_.size());
    std::uint64_t magnitude = 0;
    bool overflow = false;
    char first = s_[pos_];
    if (first == '0') {
      ++pos_;
      // A leading zero must stand alone: 0.5 and 0 pass, 01 fails.
      if (digit_at(pos_)) return fail("invalid number", pos_ + 1);
    } else if (first >= '1' && first <= '9') {
      while (digit_at(pos_)) {
        unsigned d = static_cast<unsigned>(s_[pos_] - '0');
        // Tests before multiplying, so the sum cannot wrap. With magnitude 1844674407370955161 a
        // digit 5 still fits and yields UINT64_MAX, while 6 sets the flag. The remaining digits
        // are still consumed, and the value is then read again from the source as a double.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        else magnitude = magnitude * 10 + d;
        ++pos_;
      }
    } else {
      return fail("invalid number", pos_ + 1);
    }
    bool is_float = false;
    if (!eof() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit_at(pos_)) return eof() ? fail("EOF while parsing a value", s_.size()) : fail("invalid number", pos_ + 1);
      while (digit_at(pos_)) ++pos_;
    }
    if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit_at(pos_)) return eof() ? fail("EOF while parsing a value", s_.size()) : fail("invalid number", pos_ + 1);
      while (digit_at(pos_)) ++pos_;
    }
    Node& n = doc_.nodes[index];
    if (!is_float && !overflow) {
      if (!negative) {
        n.u = magnitude;
      } else if (magnitude == 0) {
        // An integer cannot hold the sign of -0, so it becomes a double.
        n.kind = Kind::f64;
        n.d = -0.0;
      } else if (magnitude <= (std::uint64_t{1} << 63)) {
        n.kind = Kind::i64;
        // Negating in unsigned arithmetic also covers 2^63, which has no positive int64_t
        // counterpart and gives the smallest int64_t.
        n.i = static_cast<std::int64_t>(0 - magnitude);
      } else {
        n.kind = Kind::f64;
        n.d = -static_cast<double>(magnitude);
      }
    } else {
      double d = 0;
      auto [ptr, ec] = std::from_chars(s_.data() + begin, s_.data() + pos_, d);
      // from_chars leaves `d` unchanged both when the value is too large and when it is too small.
      // strtod tells the two apart: 1e400 becomes infinity and is refused below, 1e-400 becomes
      // zero or nearly so and is accepted. It needs a terminated string, hence the copy.
      if (ec == std::errc::result_out_of_range) {
        std::string copy(s_.substr(begin, pos_ - begin));
        d = std::strtod(copy.c_str(), nullptr);
      }
      if (std::isinf(d)) return fail("number out of range", pos_);
      n.kind = Kind::f64;
      n.d = d;
    }
    finish(index);
    return true;
  }

  std::string_view s_;
  Document& doc_;
  int max_depth_;
  std::size_t pos_ = 0;
  std::optional<Failure> failure_;
};

// Appends the subtree of `v` in the same layout as the parser: node first, then children, then
// `next`. It recurses once per level without a depth check, which is why callers must test the
// nesting first.
void build(const nlohmann::json& v, Document& doc) {
  doc.nodes.emplace_back();
  std::uint32_t index = static_cast<std::uint32_t>(doc.nodes.size() - 1);
  // Looks the node up on each use, because the recursive calls grow the vector and would leave a
  // stored reference dangling.
  auto node = [&]() -> Node& { return doc.nodes[index]; };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: node().kind = Kind::null; break;
    case nlohmann::json::value_t::boolean:
      node().kind = Kind::boolean;
      node().flag = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node().kind = Kind::u64;
      node().u = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      // Non-negative signed integers become u64, as in the parser, so a reader sees the same kind
      // from either source.
      if (i >= 0) {
        node().kind = Kind::u64;
        node().u = static_cast<std::uint64_t>(i);
      } else {
        node().kind = Kind::i64;
        node().i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      node().kind = Kind::f64;
      node().d = v.get<double>();
      break;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      node().kind = Kind::string;
      // There is no source text here, so every string, escaped or not, goes into the side buffer.
      node().flag = true;
      node().str = static_cast<std::uint32_t>(doc.decoded.size());
      node().size = static_cast<std::uint32_t>(s.size());
      doc.decoded += s;
      break;
    }
    case nlohmann::json::value_t::array:
      node().kind = Kind::array;
      node().size = static_cast<std::uint32_t>(v.size());
      for (const auto& e : v) build(e, doc);
      break;
    case nlohmann::json::value_t::object:
      node().kind = Kind::object;
      node().size = static_cast<std::uint32_t>(v.size());
      for (const auto& [k, e] : v.items()) {
        build(nlohmann::json(k), doc);
        build(e, doc);
      }
      break;
    case nlohmann::json::value_t::binary: node().kind = Kind::null; break;
  }
  node().next = static_cast<std::uint32_t>(doc.nodes.size());
}

}  // namespace

std::size_t skip_ws(std::string_view text, std::size_t offset) {
  while (offset < text.size() && is_ws(text[offset])) ++offset;
  return offset;
}

std::optional<Failure> parse_value(std::string_view text, Document& doc, std::size_t& value_end, int max_depth) {
  // The document keeps a view of the source, not a copy, so the text must outlive any use of its
  // unescaped strings.
  doc.text = text;
  doc.positioned = true;
  doc.clear();
  // Only a capacity guess, about one node per 12 bytes: 1200 bytes reserve 108 nodes. Denser text
  // makes the vector grow.
  doc.nodes.reserve(text.size() / 12 + 8);
  Parser parser(text, doc, max_depth);
  return parser.run(value_end);
}

std::optional<Failure> check_trailing(std::string_view text, std::size_t offset) {
  offset = skip_ws(text, offset);
  // One-based like the parser's offsets: in "1 x" the value ends at 1, the x is at index 2 and the
  // failure carries 3.
  if (offset < text.size()) return Failure{"trailing characters", static_cast<std::int64_t>(offset + 1)};
  return std::nullopt;
}

void from_nlohmann(const nlohmann::json& value, Document& doc) {
  doc.text = {};
  doc.positioned = false;
  doc.clear();
  build(value, doc);
}

nlohmann::json to_nlohmann(const Document& doc, std::uint32_t index) {
  const Node& n = doc.nodes[index];
  switch (n.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return n.flag;
    case Kind::u64: return n.u;
    case Kind::i64: return n.i;
    case Kind::f64: return n.d;
    case Kind::string: return std::string(doc.string(n));
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(n.size);
      // Following `next` skips grandchildren. In [[1,2],3] the walk goes from node 1 to node 4 and
      // stops at 5, the array's own `next`.
      for (std::uint32_t c = index + 1; c < n.next; c = doc.nodes[c].next) out.push_back(to_nlohmann(doc, c));
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (std::uint32_t c = index + 1; c < n.next;) {
        std::uint32_t value = c + 1;
        // Assigning through operator[] overwrites an earlier entry, so the last of several equal
        // keys wins.
        out[std::string(doc.string(doc.nodes[c]))] = to_nlohmann(doc, value);
        c = doc.nodes[value].next;
      }
      return out;
    }
  }
  return nullptr;
}

bool nests_deeper_than(const nlohmann::json& value, std::size_t levels) {
  // Depth-first over the containers with an explicit stack of pending (value, depth) pairs.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Copies the pair, since pop_back destroys the element.
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    // Counts like the parser, with the root container as level 1: [[1]] is deeper than 1 but not
    // than 2.
    if (depth + 1 > levels) return true;
    for (const auto& child : *v)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

}  // namespace quorvane::core::json::detail
