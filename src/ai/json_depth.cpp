// Nesting bounds of free JSON: a scan of the text and an explicit-stack walk of a value.
#include "ai/json_depth.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::ai {

bool json_text_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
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

bool json_value_too_deep(const nlohmann::json& value, std::size_t limit) {
  // Each entry is a container and its depth; scalars need no visit.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack;
  if (value.is_structured()) stack.emplace_back(&value, 1);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    for (const auto& child : *node) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

std::string too_deep_event_text() {
  return "stream event nests deeper than " + std::to_string(kMaxJsonNesting) + " levels";
}

}  // namespace quorvane::ai
