// The render tree through which a tool describes how a front end may show its result or its
// question: text, Markdown, boxes, lists, key-value tables, progress, diffs, code, image
// references and raw terminal output, each with a tone. Trees are built in memory, turned
// into JSON values for a tool result's `ui_render` metadata, and printed as plain text by
// the terminal front end. Nothing reads a tree back from JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

/// One node of a render tree: a tagged union of ten kinds keyed by "type".
struct UiNode {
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

  /// The node itself, kinds in declaration order.
  std::variant<Text, Markdown, Box, List, KeyValue, Progress, Diff, Code, ImageRef, RawAnsiLimited> value;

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

  /// The node's plain text, as the terminal front end prints it.
  std::string plain_text() const;

  bool operator==(const UiNode&) const = default;
};

}  // namespace quorvane::core::tool_ui
