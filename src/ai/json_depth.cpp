// Nesting bound of free JSON text: a scan that counts open arrays and objects.
#include "ai/json_depth.hpp"



namespace quorvane::ai {

// Walks the text once with a counter instead of recursion, so deep input costs no stack; brackets
// inside strings are not counted.
bool json_text_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With limit 2, "[[" passes and a third opener returns true.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string too_deep_event_text() {
  return "stream event nests deeper than " + std::to_string(kMaxJsonNesting) + " levels";
}

}  // namespace quorvane::ai
