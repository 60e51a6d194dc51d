// Tags, JSON values and plain text of render-tree nodes; the questionnaire answer text.
#include "core/tool_ui/ui_node.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/tool_ui/questionnaire.hpp"

namespace quorvane::core::tool_ui {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

nlohmann::json nodes_to_json(const std::vector<UiNode>& nodes) {
  auto out = nlohmann::json::array();
  for (const auto& node : nodes) out.push_back(node.to_json_value());
  return out;
}

}  // namespace

std::string_view tone_name(UiTone tone) {
  switch (tone) {
    case UiTone::Default: return "default";
    case UiTone::Muted: return "muted";
    case UiTone::Accent: return "accent";
    case UiTone::Success: return "success";
    case UiTone::Warning: return "warning";
    case UiTone::Error: return "error";
  }
  return "default";
}

bool UiNode::Box::operator==(const Box& other) const {
  return title == other.title && tone == other.tone && children == other.children;
}

bool UiNode::List::operator==(const List& other) const {
  return ordered == other.ordered && items == other.items && tone == other.tone;
}

std::string_view UiNode::type_name() const {
  static constexpr std::string_view names[] = {"text", "markdown", "box",  "list",      "key_value",
                                               "progress", "diff", "code", "image_ref", "raw_ansi_limited"};
  return names[value.index()];
}

nlohmann::json UiNode::to_json_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = type_name();
  std::visit(Overloaded{
                 [&](const Text& n) { out["text"] = n.text; out["tone"] = tone_name(n.tone); },
                 [&](const Markdown& n) { out["text"] = n.text; out["tone"] = tone_name(n.tone); },
                 [&](const Box& n) {
                   if (n.title) out["title"] = *n.title;
                   out["tone"] = tone_name(n.tone);
                   out["children"] = nodes_to_json(n.children);
                 },
                 [&](const List& n) {
                   out["ordered"] = n.ordered;
                   out["items"] = nodes_to_json(n.items);
                   out["tone"] = tone_name(n.tone);
                 },
                 [&](const KeyValue& n) {
                   auto entries = nlohmann::json::array();
                   for (const auto& e : n.entries) {
                     entries.push_back({{"key", e.key}, {"value", e.value}, {"tone", tone_name(e.tone)}});
                   }
                   out["entries"] = std::move(entries);
                   out["tone"] = tone_name(n.tone);
                 },
                 [&](const Progress& n) {
                   out["label"] = n.label;
                   if (n.status) out["status"] = *n.status;
                   if (n.value) {
                     double widened = static_cast<double>(*n.value);
                     out["value"] = std::isfinite(widened) ? nlohmann::json(widened) : nlohmann::json(nullptr);
                   }
                   out["tone"] = tone_name(n.tone);
                 },
                 [&](const Diff& n) { out["text"] = n.text; out["tone"] = tone_name(n.tone); },
                 [&](const Code& n) {
                   if (n.language) out["language"] = *n.language;
                   out["text"] = n.text;
                   out["tone"] = tone_name(n.tone);
                 },
                 [&](const ImageRef& n) {
                   out["uri"] = n.uri;
                   if (n.alt) out["alt"] = *n.alt;
                   out["tone"] = tone_name(n.tone);
                 },
                 [&](const RawAnsiLimited& n) { out["text"] = n.text; out["tone"] = tone_name(n.tone); },
             },
             value);
  return out;
}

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
              if (!out.empty()) out += '\n';
              out += child.plain_text();
            }
            return out;
          },
          [](const List& n) {
            std::string out;
            for (std::size_t i = 0; i < n.items.size(); ++i) {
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
            if (n.status) out += " \xC2\xB7 " + *n.status;
            if (n.value) {
              out += " \xC2\xB7 ";
              float v = *n.value;
              if (std::isnan(v)) {
                out += "NaN";
              } else {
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
  nlohmann::json answer_object = nlohmann::json::object();
  for (const auto& [key, text] : answers) answer_object[key] = text;
  nlohmann::json response = nlohmann::json::object();
  response["answers"] = std::move(answer_object);
  response["questions"] = questions;
  try {
    return response.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("serialize questionnaire response: {}", e.what()));
  }
}

}  // namespace quorvane::core::tool_ui
