// The render tree through which a tool describes how a front end may show its result or its
// question: text, Markdown, boxes, lists, key-value tables, progress, diffs, code, image
// references and raw terminal output, each with a tone. Trees are built in memory, turned
// into JSON values for a tool result's `ui_render` metadata, and printed as plain text by
// the terminal front end. One description per kind (below) drives the JSON value, the
// compact text and the reader alike.
#pragma once

#include <expected>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::core::tool_ui {

/// Emphasis colour class of a node or a key-value entry.
enum class UiTone { Default, Muted, Accent, Success, Warning, Error };

/// The word a tone is written as ("default", "muted", ...).
std::string_view tone_name(UiTone tone);

/// One row of a key-value table.
struct UiKeyValueEntry {
  std::string key;
  std::string value;
  UiTone tone = UiTone::Default;
  bool operator==(const UiKeyValueEntry&) const = default;
};

struct UiNode;

/// The kinds of a node, declared outside it so that each is complete (with its initial
/// values) before the node's union is formed; `UiNode::Text` and so on name them.
namespace ui_kinds {

/// "text": plain text.
struct Text {
  std::string text;
  UiTone tone = UiTone::Default;
  bool operator==(const Text&) const = default;
};
/// "markdown": Markdown source.
struct Markdown {
  std::string text;
  UiTone tone = UiTone::Default;
  bool operator==(const Markdown&) const = default;
};
/// "box": an optionally titled group of child nodes.
struct Box {
  std::optional<std::string> title;
  UiTone tone = UiTone::Default;
  std::vector<UiNode> children;
  bool operator==(const Box&) const;
};
/// "list": a list of item nodes, numbered or not.
struct List {
  bool ordered = false;
  std::vector<UiNode> items;
  UiTone tone = UiTone::Default;
  bool operator==(const List&) const;
};
/// "key_value": a table of labelled rows.
struct KeyValue {
  std::vector<UiKeyValueEntry> entries;
  UiTone tone = UiTone::Default;
  bool operator==(const KeyValue&) const = default;
};
/// "progress": what is in progress, the current step and the completed fraction (1 = done).
struct Progress {
  std::string label;
  std::optional<std::string> status;
  std::optional<float> value;
  UiTone tone = UiTone::Default;
  bool operator==(const Progress&) const = default;
};
/// "diff": diff text.
struct Diff {
  std::string text;
  UiTone tone = UiTone::Default;
  bool operator==(const Diff&) const = default;
};
/// "code": source text with an optional language.
struct Code {
  std::optional<std::string> language;
  std::string text;
  UiTone tone = UiTone::Default;
  bool operator==(const Code&) const = default;
};
/// "image_ref": where an image is, with an optional description.
struct ImageRef {
  std::string uri;
  std::optional<std::string> alt;
  UiTone tone = UiTone::Default;
  bool operator==(const ImageRef&) const = default;
};
/// "raw_ansi_limited": text that may hold terminal escape sequences.
struct RawAnsiLimited {
  std::string text;
  UiTone tone = UiTone::Default;
  bool operator==(const RawAnsiLimited&) const = default;
};


}  // namespace ui_kinds

/// One node of a render tree: a tagged union of ten kinds keyed by "type".
struct UiNode {
  using Text = ui_kinds::Text;
  using Markdown = ui_kinds::Markdown;
  using Box = ui_kinds::Box;
  using List = ui_kinds::List;
  using KeyValue = ui_kinds::KeyValue;
  using Progress = ui_kinds::Progress;
  using Diff = ui_kinds::Diff;
  using Code = ui_kinds::Code;
  using ImageRef = ui_kinds::ImageRef;
  using RawAnsiLimited = ui_kinds::RawAnsiLimited;

  /// The ten kinds, in declaration order.
  using Value = std::variant<Text, Markdown, Box, List, KeyValue, Progress, Diff, Code, ImageRef, RawAnsiLimited>;

  /// The node itself.
  Value value;

  /// A text node.
  static UiNode text(std::string text, UiTone tone = UiTone::Default) { return {Text{std::move(text), tone}}; }
  /// A Markdown node.
  static UiNode markdown(std::string text, UiTone tone = UiTone::Default) {
    return {Markdown{std::move(text), tone}};
  }
  /// A box node.
  static UiNode box(std::optional<std::string> title, std::vector<UiNode> children, UiTone tone = UiTone::Default) {
    return {Box{std::move(title), tone, std::move(children)}};
  }
  /// A list node.
  static UiNode list(bool ordered, std::vector<UiNode> items, UiTone tone = UiTone::Default) {
    return {List{ordered, std::move(items), tone}};
  }
  /// A key-value table node.
  static UiNode key_value(std::vector<UiKeyValueEntry> entries, UiTone tone = UiTone::Default) {
    return {KeyValue{std::move(entries), tone}};
  }
  /// A progress node.
  static UiNode progress(std::string label, std::optional<std::string> status = std::nullopt,
                         std::optional<float> value = std::nullopt, UiTone tone = UiTone::Default) {
    return {Progress{std::move(label), std::move(status), value, tone}};
  }
  /// A diff node.
  static UiNode diff(std::string text, UiTone tone = UiTone::Default) { return {Diff{std::move(text), tone}}; }
  /// A code node.
  static UiNode code(std::optional<std::string> language, std::string text, UiTone tone = UiTone::Default) {
    return {Code{std::move(language), std::move(text), tone}};
  }
  /// An image reference node.
  static UiNode image_ref(std::string uri, std::optional<std::string> alt = std::nullopt,
                          UiTone tone = UiTone::Default) {
    return {ImageRef{std::move(uri), std::move(alt), tone}};
  }
  /// A raw terminal-output node.
  static UiNode raw_ansi_limited(std::string text, UiTone tone = UiTone::Default) {
    return {RawAnsiLimited{std::move(text), tone}};
  }

  /// The node's tag ("text", "markdown", "box", ...).
  std::string_view type_name() const;

  /// The node as a JSON object value ("type", the kind's fields, "tone"; absent optional
  /// fields left out; a non-finite progress value becomes null).
  nlohmann::json to_json_value() const;

  /// Reads a node from a JSON value of that form.
  static std::expected<UiNode, json::JsonError> from_json_value(const nlohmann::json& value);

  /// The node's plain text, as the terminal front end prints it.
  std::string plain_text() const;

  bool operator==(const UiNode&) const = default;
};

}  // namespace quorvane::core::tool_ui

namespace quorvane::core::json {

template <>
struct EnumNames<tool_ui::UiTone> {
  static constexpr std::array<std::string_view, 6> names{"default", "muted", "accent", "success", "warning", "error"};
};

template <>
struct Record<tool_ui::UiKeyValueEntry> {
  static constexpr std::string_view name = "UiKeyValueEntry";
  static constexpr auto fields =
      std::make_tuple(field("key", &tool_ui::UiKeyValueEntry::key), field("value", &tool_ui::UiKeyValueEntry::value),
                      field("tone", &tool_ui::UiKeyValueEntry::tone));
};

template <>
struct Record<tool_ui::UiNode::Text> {
  using N = tool_ui::UiNode::Text;
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::make_tuple(field("text", &N::text), field("tone", &N::tone));
};

template <>
struct Record<tool_ui::UiNode::Markdown> {
  using N = tool_ui::UiNode::Markdown;
  static constexpr std::string_view name = "Markdown";
  static constexpr auto fields = std::make_tuple(field("text", &N::text), field("tone", &N::tone));
};

template <>
struct Record<tool_ui::UiNode::Box> {
  using N = tool_ui::UiNode::Box;
  static constexpr std::string_view name = "Box";
  static constexpr auto fields =
      std::make_tuple(field("title", &N::title), field("tone", &N::tone), field("children", &N::children));
};

template <>
struct Record<tool_ui::UiNode::List> {
  using N = tool_ui::UiNode::List;
  static constexpr std::string_view name = "List";
  static constexpr auto fields =
      std::make_tuple(field("ordered", &N::ordered), field("items", &N::items), field("tone", &N::tone));
};

template <>
struct Record<tool_ui::UiNode::KeyValue> {
  using N = tool_ui::UiNode::KeyValue;
  static constexpr std::string_view name = "KeyValue";
  static constexpr auto fields = std::make_tuple(field("entries", &N::entries), field("tone", &N::tone));
};

template <>
struct Record<tool_ui::UiNode::Progress> {
  using N = tool_ui::UiNode::Progress;
  static constexpr std::string_view name = "Progress";
  static constexpr auto fields = std::make_tuple(field("label", &N::label), field("status", &N::status),
                                                 field("value", &N::value), field("tone", &N::tone));
};

template <>
struct Record<tool_ui::UiNode::Diff> {
  using N = tool_ui::UiNode::Diff;
  static constexpr std::string_view name = "Diff";
  static constexpr auto fields = std::make_tuple(field("text", &N::text), field("tone", &N::tone));
};

template <>
struct Record<tool_ui::UiNode::Code> {
  using N = tool_ui::UiNode::Code;
  static constexpr std::string_view name = "Code";
  static constexpr auto fields =
      std::make_tuple(field("language", &N::language), field("text", &N::text), field("tone", &N::tone));
};

template <>
struct Record<tool_ui::UiNode::ImageRef> {
  using N = tool_ui::UiNode::ImageRef;
  static constexpr std::string_view name = "ImageRef";
  static constexpr auto fields =
      std::make_tuple(field("uri", &N::uri), field("alt", &N::alt), field("tone", &N::tone));
};

template <>
struct Record<tool_ui::UiNode::RawAnsiLimited> {
  using N = tool_ui::UiNode::RawAnsiLimited;
  static constexpr std::string_view name = "RawAnsiLimited";
  static constexpr auto fields = std::make_tuple(field("text", &N::text), field("tone", &N::tone));
};

template <>
struct Union<tool_ui::UiNode::Value> {
  static constexpr std::string_view name = "UiNode", tag_key = "type";
  static constexpr std::array<std::string_view, 10> tags{"text",     "markdown", "box",  "list",      "key_value",
                                                         "progress", "diff",     "code", "image_ref", "raw_ansi_limited"};
};

/// A node is its kind: read, written and turned into a value as the tagged union.
template <>
struct Codec<tool_ui::UiNode> {
  static void read(detail::Reader& r, std::uint32_t n, tool_ui::UiNode& out) {
    detail::read_value<tool_ui::UiNode::Value>(r, n, out.value);
  }
  static void write(detail::Writer& w, const tool_ui::UiNode& v) { detail::write_value<tool_ui::UiNode::Value>(w, v.value); }
  static nlohmann::json to_value(const tool_ui::UiNode& v) { return detail::value_of<tool_ui::UiNode::Value>(v.value); }
};

}  // namespace quorvane::core::json
