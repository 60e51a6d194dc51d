// Tags, JSON values (from the descriptions in the header) and plain text of render-tree
// nodes; the questionnaire answer text.
#include "core/tool_ui/ui_node.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/tool_ui/questionnaire.hpp"

namespace quorvane::core::tool_ui {

namespace {

// Merges a set of lambdas into one callable. The using-declaration puts the call operators of all
// bases into one overload set, so `std::visit` picks by the held kind's type; without it the call
// would be ambiguous between the bases. A kind that no lambda accepts is a compile error, so a new
// node kind cannot be forgotten in `plain_text`.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the bases from the constructor arguments, since the type of a lambda cannot be written
// out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// The enumerator's value is the index into the names, so the array must keep the order of
// `UiTone`: `Warning` is 4 and gives "warning". There is no range check; `tone` has to be one of
// the six enumerators.
std::string_view tone_name(UiTone tone) { return json::EnumNames<UiTone>::names[static_cast<std::size_t>(tone)]; }

// Defined here rather than defaulted in the class, where `UiNode` is still incomplete and its
// vector could not be compared. Comparing the children recurses through the whole subtree. A field
// added to the struct has to be added here by hand.
bool ui_kinds::Box::operator==(const Box& other) const {
  return title == other.title && tone == other.tone && children == other.children;
}

// Out of line for the same reason as the box. The order of items counts, and a numbered list
// differs from an unnumbered one even though both have the same plain text.
bool ui_kinds::List::operator==(const List& other) const {
  return ordered == other.ordered && items == other.items && tone == other.tone;
}

// The variant index selects the tag, so `tags` and the alternatives of `Value` must stay in the
// same order: a box is the third alternative, index 2, and gives "box".
std::string_view UiNode::type_name() const { return json::Union<Value>::tags[value.index()]; }

nlohmann::json UiNode::to_json_value() const { return json::to_value(*this); }

std::expected<UiNode, json::JsonError> UiNode::from_json_value(const nlohmann::json& value) {
  return json::from_value<UiNode>(value);
}

// Child nodes are rendered by recursion, so the call depth follows the depth of the tree. Tones,
// the language of code and the numbering of lists do not appear in the text, and raw terminal
// output keeps its escape sequences. An image shows its `alt` when one is set, even an empty one,
// and its `uri` otherwise. Each lambda returns a `std::string`, as `std::visit` needs one common
// result type.
std::string UiNode::plain_text() const {
  return std::visit(
      Overloaded{
          [](const Text& n) { return n.text; },
          [](const Markdown& n) { return n.text; },
          [](const Diff& n) { return n.text; },
          [](const Code& n) { return n.text; },
          [](const RawAnsiLimited& n) { return n.text; },
          [](const Box& n) {
            std::string out = n.title.value_or("");
            for (const auto& child : n.children) {
              // The test is on the text so far, not on the child's position, so an untitled box
              // starts directly with its first child. Leading empty children leave no blank line:
              // "" and "a" give "a", while "a" and "" give "a" with a newline after it.
              if (!out.empty()) out += '\n';
              out += child.plain_text();
            }
            return out;
          },
          [](const List& n) {
            std::string out;
            for (std::size_t i = 0; i < n.items.size(); ++i) {
              // Separates by position, unlike the box, so an empty first item still takes up a
              // line.
              if (i > 0) out += '\n';
              out += n.items[i].plain_text();
            }
            return out;
          },
          [](const KeyValue& n) {
            std::string out;
            for (std::size_t i = 0; i < n.entries.size(); ++i) {
              if (i > 0) out += '\n';
              out += n.entries[i].key + ": " + n.entries[i].value;
            }
            return out;
          },
          [](const Progress& n) {
            std::string out = n.label;
            // The two escaped bytes are the UTF-8 form of the middle dot. The space after them
            // also ends the hex escape, which would otherwise swallow a following hex digit. Label
            // "Build", status "linking" and value 0.5 give "Build · linking · 50%".
            if (n.status) out += " \xC2\xB7 " + *n.status;
            if (n.value) {
              out += " \xC2\xB7 ";
              float v = *n.value;
              // Tested before clamping, because `std::clamp` passes a NaN through and converting
              // it to an integer is undefined. The result reads "NaN%".
              if (std::isnan(v)) {
                out += "NaN";
              } else {
                // Clamping first turns infinities and values outside the range into 0% or 100%,
                // which also keeps the integer conversion in range. 0.125 becomes 12.5 and prints
                // as 12%; 0.375 becomes 37.5 and prints as 38%.
                float percent = std::clamp(v, 0.0f, 1.0f) * 100.0f;
                // Ties go to the even neighbour (the default rounding mode).
                out += fmt::format("{}", static_cast<long long>(std::nearbyint(percent)));
              }
              out += '%';
            }
            return out;
          },
          [](const ImageRef& n) { return fmt::format("[image: {}]", n.alt ? *n.alt : n.uri); },
      },
      value);
}

std::expected<std::string, std::string> serialize_questionnaire_response(
    const nlohmann::json& questions, const std::map<std::string, std::string>& answers) {
  // Made an object explicitly, so that an empty set of answers is written as {} and not as null.
  nlohmann::json answer_object = nlohmann::json::object();
  for (const auto& [key, text] : answers) answer_object[key] = text;
  nlohmann::json response = nlohmann::json::object();
  response["answers"] = std::move(answer_object);
  response["questions"] = questions;
  // `dump` throws on a string that is not valid UTF-8, whether it comes from an answer or from the
  // copied questions. The exception is turned into the error text here, so callers see that
  // failure as a value.
  try {
    return response.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("serialize questionnaire response: {}", e.what()));
  }
}

}  // namespace quorvane::core::tool_ui
