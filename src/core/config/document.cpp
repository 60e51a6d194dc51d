// Reading and writing of the configuration records (through their descriptions for the JSON
// engine), the built-in defaults, the number-form comparison of document texts and the error
// texts of the configuration document.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/config_records.hpp"
#include "core/json/json.hpp"

namespace quorvane::core::config {
namespace {

// Supplies the built-in configuration, passes whole documents to the JSON engine, and handles
// number spellings in two separate ways. same_but_for_number_forms walks two raw texts side by
// side without parsing them. keep_number_spellings parses both texts, gives each number a place
// string made of the keys and indices leading to it, and copies the old bytes over the new ones
// where place and value agree. The functions share no mutable state, so they can be called in any
// order.
Profile builtin(std::string name, std::string kind, std::string url, std::string key, std::optional<ApiMode> mode,
                std::optional<OpenAiProfileCapabilities> caps, std::vector<ModelConfig> models) {
  // The values follow the member order of Profile, where models comes before the API mode and
  // capabilities, not the parameter order. The first four are all texts, so reordering those
  // members in the struct would still compile and swap their values.
  return Profile{std::move(name), std::move(kind), std::move(url), std::move(key), std::move(models), mode,
                 std::move(caps)};
}
}  // namespace

// The enumerator value is used as an index without a range check, so a value cast from an
// arbitrary integer must not be passed.
std::string_view to_string(ApiMode v) { return json::EnumNames<ApiMode>::names[static_cast<std::size_t>(v)]; }
std::string_view to_string(ThinkingLevel v) {
  return json::EnumNames<ThinkingLevel>::names[static_cast<std::size_t>(v)];
}
std::string_view to_string(PromptCacheRetention v) {
  return json::EnumNames<PromptCacheRetention>::names[static_cast<std::size_t>(v)];
}
std::string_view to_string(ApprovalMode v) { return v == ApprovalMode::yolo ? "yolo" : "manual"; }

std::string ConfigError::to_string() const {
  // The switch has no default, which lets a compiler warn when a new kind lacks a prefix. The
  // return after it covers a value outside the enumeration and gives the bare detail.
  switch (kind) {
    case Kind::io: return "IO error: " + detail;
    case Kind::serialization: return "Serialization error: " + detail;
    case Kind::invalid_config: return "Invalid config: " + detail;
    case Kind::missing_required_field: return "Missing required field: " + detail;
  }
  return detail;
}

std::string default_version() { return "1"; }
// This name and the default model must match an entry of default_profiles(); rename them together,
// or the default document selects something it does not contain.
std::string default_active_profile() { return "deepseek"; }
std::string default_active_model() { return "deepseek-v4-flash"; }

std::vector<Profile> default_profiles() {
  // Turns reasoning on but leaves the thinking level unset. In the model lists below, the two
  // numbers are the output token maximum and the context limit, in that order.
  ModelOptionsConfig reasoning{true, std::nullopt};
  std::vector<Profile> out;
  // The key argument is stored as the literal "env:" text; no environment variable is read while
  // the defaults are built.
  out.push_back(builtin("deepseek", "openai", "https://api.deepseek.com", "env:DEEPSEEK_API_KEY",
                        ApiMode::chat_completions, std::nullopt,
                        {{"deepseek-v4-pro", 393216, 1000000, reasoning},
                         {"deepseek-v4-flash", 393216, 1000000, reasoning}}));
  out.push_back(builtin("openai", "openai", "https://api.openai.com/v1", "env:OPENAI_API_KEY", ApiMode::responses,
                        OpenAiProfileCapabilities{true, std::nullopt, true}, {{"gpt-4.1", 16384, 128000, std::nullopt}}));
  out.push_back(builtin("anthropic", "anthropic", "https://api.anthropic.com/v1", "env:ANTHROPIC_API_KEY",
                        std::nullopt, std::nullopt,
                        {{"claude-sonnet-4-6", 64000, 1000000, std::nullopt},
                         {"claude-opus-4-7", 128000, 1000000, std::nullopt}}));
  out.push_back(builtin("gemini", "google_genai", "https://generativelanguage.googleapis.com/v1beta",
                        "env:GOOGLE_API_KEY", std::nullopt, std::nullopt,
                        {{"gemini-2.5-pro", 16384, 1048576, std::nullopt},
                         {"gemini-2.5-flash", 16384, 1048576, std::nullopt}}));
  return out;
}

// Assembled in code because Record<Config>::initial() calls this to start a read; building it
// through from_json would recurse. The small profile and model, extensions and permissions stay
// unset, and the runtime section stays empty.
Config Config::create_default() {
  Config c;
  c.version = default_version();
  c.active_profile = default_active_profile();
  c.active_model = default_active_model();
  c.profiles = default_profiles();
  return c;
}

namespace {

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// The end of the number literal that starts at `pos`.
std::size_t number_end(std::string_view s, std::size_t pos) {
  // Does not validate the literal, it just takes the longest run of number characters. The minus
  // sign counts inside the run as well, so "1e-5" is taken whole.
  std::size_t i = pos;
  while (i < s.size() && (starts_number(s[i]) || s[i] == '.' || s[i] == 'e' || s[i] == 'E' || s[i] == '+')) ++i;
  return i;
}

bool same_number(std::string_view x, std::string_view y) {
  if (x == y) return true;
  auto integral = [](std::string_view v) { return v.find_first_of(".eE") == std::string_view::npos; };
  // Deciding integers by text avoids rounding: 9007199254740992 and 9007199254740993 become the
  // same double but must count as different.
  if (integral(x) && integral(y)) return false;  // integers have one spelling
  return std::strtod(std::string(x).c_str(), nullptr) == std::strtod(std::string(y).c_str(), nullptr);
}

// A number of a parsed document: where it stands (keys and indices from the top, each
// after a separator byte that JSON text cannot hold raw) and its node.
struct PlacedNumber {
  // In {"a":[5,{"b":7}]} the 5 stands at \x01 a \x02 0 and the 7 at \x01 a \x02 1 \x01 b (written
  // here with spaces). A number that is the whole document has an empty place.
  std::string place;
  std::uint32_t node = 0;
};

// The numbers of `doc` in document order, walked with an explicit stack.
std::vector<PlacedNumber> placed_numbers(const json::detail::Document& doc) {
  using json::detail::Kind;
  std::vector<PlacedNumber> out;
  if (doc.nodes.empty()) return out;
  // One open array or object. next_child and end are node indices bounding its remaining children,
  // count numbers array elements, and place_size is the length of the container's own place.
  struct Frame {
    std::uint32_t next_child;
    std::uint32_t end;
    bool object;
    std::size_t count;
    std::size_t place_size;
  };
  std::vector<Frame> stack;
  std::string place;
  auto visit = [&](std::uint32_t index) {
    const auto& node = doc.nodes[index];
    if (node.kind == Kind::u64 || node.kind == Kind::i64 || node.kind == Kind::f64) {
      out.push_back({place, index});
    } else if (node.kind == Kind::array || node.kind == Kind::object) {
      // Children follow their container directly in the node list, and next is the index after its
      // whole subtree. An empty container gives next_child equal to end and is popped on the next
      // round.
      stack.push_back({index + 1, node.next, node.kind == Kind::object, 0, place.size()});
    }
  };
  visit(0);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // Cuts off what the previous child and its descendants appended, so each sibling starts from
    // the container's place.
    place.resize(frame.place_size);
    if (frame.next_child >= frame.end) {
      stack.pop_back();
      continue;
    }
    std::uint32_t child = frame.next_child;
    if (frame.object) {
      // Keys and indices get different separators, so the member "0" of an object and element 0 of
      // an array never share a place.
      place += '\x01';
      place += doc.string(doc.nodes[child]);
      // An object's child is a key node followed by its value node; this steps from the key to the
      // value.
      ++child;
    } else {
      place += '\x02';
      place += std::to_string(frame.count++);
    }
    // Jumps over the child's whole subtree, which gets its own frame if it is a container.
    frame.next_child = doc.nodes[child].next;
    visit(child);  // may grow the stack: `frame` is not used after this
  }
  return out;
}

bool same_value(const json::detail::Node& a, const json::detail::Node& b) {
  using json::detail::Kind;
  auto as_double = [](const json::detail::Node& n) {
    return n.kind == Kind::f64 ? n.d : n.kind == Kind::u64 ? static_cast<double>(n.u) : static_cast<double>(n.i);
  };
  // One floating-point side is enough to compare as doubles, so 80 equals 80.0.
  if (a.kind == Kind::f64 || b.kind == Kind::f64) return as_double(a) == as_double(b);
  if (a.kind == b.kind) return a.u == b.u;
  return false;  // one negative, one above the signed range: never equal
}

}  // namespace

std::string keep_number_spellings(std::string_view previous, std::string_view next, std::string_view key) {
  const std::string inside = '\x01' + std::string(key);
  // The byte after the key must be a separator or the end: for the key "web", places under "web"
  // match but those under "website" do not.
  auto kept = [&](const std::string& place) {
    return place.starts_with(inside) && (place.size() == inside.size() || place[inside.size()] == '\x01' ||
                                         place[inside.size()] == '\x02');
  };
  json::detail::Document before;
  json::detail::Document after;
  std::size_t end = 0;
  // Parsing must succeed and leave nothing but the permitted trailing text; otherwise the places
  // cannot be relied on and next is returned as it came.
  if (json::detail::parse_value(previous, before, end) || json::detail::check_trailing(previous, end))
    return std::string(next);
  if (json::detail::parse_value(next, after, end) || json::detail::check_trailing(next, end)) return std::string(next);
  std::map<std::string, std::uint32_t> spelled;
  for (auto& number : placed_numbers(before))
    if (kept(number.place)) spelled[std::move(number.place)] = number.node;
  std::string out;
  std::size_t copied = 0;
  for (const auto& number : placed_numbers(after)) {
    auto found = spelled.find(number.place);
    // A number with no counterpart at its place keeps its new spelling. Removing an array element
    // shifts the later indices, so those numbers are compared with their new positions' old
    // values.
    if (found == spelled.end()) continue;
    const auto& old_node = before.nodes[found->second];
    const auto& new_node = after.nodes[number.node];
    // A changed value must win over the old text; 1.5 is replaced by an earlier 1.50, but 2 is
    // not.
    if (!same_value(old_node, new_node)) continue;
    // Copies the untouched text since the last replacement. placed_numbers returns document order,
    // so start is not below copied and the length cannot wrap around.
    out.append(next.substr(copied, new_node.start - copied));
    out.append(previous.substr(old_node.start, old_node.end - old_node.start));
    copied = new_node.end;
  }
  // With no replacement made, copied is still 0 and this yields next unchanged.
  out.append(next.substr(copied));
  return out;
}

bool same_but_for_number_forms(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  bool in_string = false, escaped = false;
  while (i < a.size() && j < b.size()) {
    char c = a[i];
    // Digits inside strings are compared byte by byte, so the strings "1.50" and "1.5" differ. As
    // bare values in {"x":1.50} and {"x":1.5}, both start at offset 5 and end at 9 and 8, and the
    // scan resumes at the two closing braces.
    if (!in_string && starts_number(c) && starts_number(b[j])) {
      std::size_t ei = number_end(a, i), ej = number_end(b, j);
      if (!same_number(a.substr(i, ei - i), b.substr(j, ej - j))) return false;
      i = ei;
      j = ej;
      continue;
    }
    // White space gets no special treatment, so a difference in indentation alone makes the result
    // false.
    if (c != b[j]) return false;
    // One string state serves both texts because the bytes just compared are equal. An escaped
    // quote does not close the string, whereas a quote after an escaped backslash does.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
    ++i;
    ++j;
  }
  // Both texts must be used up, or a text would match a longer one that begins with it.
  return i == a.size() && j == b.size();
}

std::expected<Config, ConfigParseError> Config::from_json(std::string_view text) { return json::read<Config>(text); }

std::string Config::to_json_pretty() const {
  std::string out;
  json::write_pretty(out, *this);
  return out;
}

std::expected<ConfigOverlay, ConfigParseError> ConfigOverlay::from_json(std::string_view text) {
  return json::read<ConfigOverlay>(text);
}

std::string ConfigOverlay::to_json_pretty() const {
  std::string out;
  json::write_pretty(out, *this);
  return out;
}

}  // namespace quorvane::core::config
