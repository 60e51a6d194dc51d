// The argument repair sequence: parse as is; drop one final comma; escape control characters
// inside strings; escape and close cut-off text; close cut-off text alone; else an empty object.
#include "session/pipeline/json_repair.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "log/log.hpp"
#include "support/text.hpp"

namespace quorvane::session::pipeline {

namespace {

// Reads tool arguments through a ladder of attempts, each made only after the ones before it
// failed. repair_tool_json drives it and passes every candidate to parse, which notes in one
// shared flag whether any was refused for its depth. The candidates come from escape_control_chars
// and close_truncated_json, which scan the text while tracking strings and escapes but do not
// validate it; parse alone decides what is JSON. Closing comes last because a value gained that
// way is marked truncated.
constexpr std::string_view kJsonRepairTarget = "quorvane_session::tool_json_repair";

/// Reads one candidate text as a free value; notes in `too_deep` a refusal for its depth.
std::optional<nlohmann::json> parse(std::string_view text, bool& too_deep) {
  auto value = core::json::parse_free(text);
  if (!value) {
    // The refusal is recognised by its exact message, so this string must stay equal to the
    // reader's. The flag is set but never cleared, and so remembers a refusal across attempts.
    if (value.error().message == "recursion limit exceeded") too_deep = true;
    return std::nullopt;
  }
  return std::move(*value);
}

/// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // Bytes from 0xF8 up fail the test above and land here, hence the upper bound: 0xFF counts as
  // one stray byte.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

/// The first `max_chars` characters of `text`, never splitting a multi-byte character.
std::string_view char_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
  }
  // A character cut off at the end can push pos past the text: a final lone 0xE2 adds 3.
  return text.substr(0, std::min(pos, text.size()));
}

/// The control character (U+0000-U+001F, U+007F-U+009F) that starts at `pos`, with its byte
/// length, or none.
std::optional<std::pair<char32_t, std::size_t>> control_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x20 || b == 0x7F) return std::pair<char32_t, std::size_t>{b, 1};
  if (b == 0xC2 && pos + 1 < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos + 1]);
    // In UTF-8 these characters are 0xC2 followed by a byte equal to the code point, so C2 85 is
    // U+0085 and needs no decoding.
    if (c >= 0x80 && c <= 0x9F) return std::pair<char32_t, std::size_t>{c, 2};
  }
  return std::nullopt;
}

/// The escape of a control character without its backslash: "n", "t", ... or "u00XX".
std::string escape_letter(char32_t cp) {
  switch (cp) {
    case 0x08: return "b";
    case 0x09: return "t";
    case 0x0A: return "n";
    case 0x0C: return "f";
    case 0x0D: return "r";
    default: return fmt::format("u{:04x}", static_cast<std::uint32_t>(cp));
  }
}

}  // namespace

std::pair<std::string, bool> escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool in_string = false;
  bool escape_pending = false;
  bool changed = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto control = control_at(text, pos);
    const std::size_t len = control ? control->second : sequence_length(static_cast<unsigned char>(text[pos]));
    const std::string_view ch = text.substr(pos, len);
    // Advances by the size actually taken, since substr shortens a sequence that is cut off at the
    // end of the text.
    pos += ch.size();
    if (escape_pending) {
      escape_pending = false;
      if (control) {
        // The backslash is already in the output, so only the letter is added: a backslash
        // followed by a raw line break becomes the escape \n.
        out += escape_letter(control->first);
        changed = true;
      } else {
        out += ch;
      }
    } else if (ch == "\"") {
      out += ch;
      in_string = !in_string;
    } else if (ch == "\\") {
      out += ch;
      escape_pending = true;
    } else if (in_string && control) {
      out += '\\';
      out += escape_letter(control->first);
      changed = true;
    } else {
      // Control characters outside strings are kept, as line breaks and tabs between tokens are
      // legal JSON.
      out += ch;
    }
  }
  return {std::move(out), changed};
}

std::string close_truncated_json(std::string_view text) {
  bool in_string = false;
  bool escape_pending = false;
  std::vector<char> stack;
  // Going byte by byte is enough, because no byte of a multi-byte UTF-8 character equals a quote,
  // backslash or bracket.
  for (char c : text) {
    if (in_string) {
      if (escape_pending) {
        escape_pending = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escape_pending = true;
      }
      continue;
    }
    if (escape_pending) {
      escape_pending = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\\') {
      escape_pending = true;
    } else if (c == '[' || c == '{') {
      stack.push_back(c);
    } else if (c == ']') {
      // A closer that does not match the innermost open bracket is ignored and leaves the stack as
      // it is.
      if (!stack.empty() && stack.back() == '[') stack.pop_back();
    } else if (c == '}') {
      if (!stack.empty() && stack.back() == '{') stack.pop_back();
    }
  }
  std::string out(text);
  // Left in place, the backslash would escape the quote added next and the string would stay open.
  if (escape_pending && !out.empty() && out.back() == '\\') out.pop_back();
  if (in_string) out += '"';
  // Closes from the innermost outwards: {"a": [1, "x first gets its quote, then ] and }.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) out += (*it == '[') ? ']' : '}';
  return out;
}

RepairedArguments repair_tool_json(std::string_view tool_name, std::string_view text) {
  bool too_deep = false;
  // The only return that sets as_sent; the later ones leave it at its default, false.
  if (auto value = parse(text, too_deep)) return {std::move(*value), false, false, true};

  const std::string tool(tool_name);
  log::warn(kJsonRepairTarget, "Failed to parse tool call arguments, attempting repair",
            {{"tool", tool}, {"arguments_preview", std::string(char_prefix(text, 200))}, {"arguments_len", text.size()}});

  const std::string_view trimmed = support::trim_unicode_whitespace(text);
  if (!trimmed.empty() && trimmed.back() == ',') {
    // Helps with a comma after the whole value, as in {"a":1}, but not with one before a closing
    // brace, since the text then ends in the brace.
    if (auto value = parse(trimmed.substr(0, trimmed.size() - 1), too_deep)) {
      log::debug(kJsonRepairTarget, "Successfully repaired JSON by removing trailing comma", {{"tool", tool}});
      return {std::move(*value), false, false};
    }
  }

  auto [escaped, escape_changed] = escape_control_chars(trimmed);
  if (escape_changed) {
    if (auto value = parse(escaped, too_deep)) {
      log::debug(kJsonRepairTarget, "Successfully repaired JSON by escaping control characters in strings", {{"tool", tool}});
      return {std::move(*value), false, false};
    }
  }

  const std::string closed_escaped = close_truncated_json(escaped);
  if (closed_escaped != escaped) {
    if (auto value = parse(closed_escaped, too_deep)) {
      log::debug(kJsonRepairTarget, "Successfully repaired JSON by escaping control chars and closing truncated content",
                 {{"tool", tool}});
      return {std::move(*value), true, false};
    }
  }

  // Differs from the attempt above only if escaping changed the text; otherwise it is the same
  // candidate again.
  const std::string closed = close_truncated_json(trimmed);
  if (closed != trimmed) {
    if (auto value = parse(closed, too_deep)) {
      log::debug(kJsonRepairTarget, "Successfully repaired JSON by closing truncated content", {{"tool", tool}});
      return {std::move(*value), true, false};
    }
  }

  log::error(kJsonRepairTarget, "All JSON repair attempts failed, using empty object",
             {{"tool", tool}, {"arguments_preview", std::string(char_prefix(text, 500))}});
  // The flag tells arguments refused for their depth, at any attempt, from text that was merely
  // unreadable; the value is an empty object in both cases.
  return {nlohmann::json::object(), false, too_deep};
}

}  // namespace quorvane::session::pipeline
