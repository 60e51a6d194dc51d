// The provider-neutral conversation: messages with a role and an ordered list of parts
// (text, image, tool call, tool result). Provider adapters turn lists of these into their
// API requests, session storage keeps them in its read model and snapshots, and compaction
// and fork events carry them. Also here: the display text of a part and the walk over a
// message's images.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::core::llm {

/// Who speaks; written as "system", "user", "assistant", "tool".
enum class LlmRole { System, User, Assistant, Tool };

/// The tag text of a role.
std::string_view role_name(LlmRole role);

/// One part of a message: a tagged union keyed by "type".
struct LlmContent {
  /// "text": plain text.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  /// "image": Base64 image bytes with their media type and an optional file name.
  struct Image {
    std::string base64;
    std::string media_type;
    std::optional<std::string> filename;
    bool operator==(const Image&) const = default;
  };
  /// "tool_call": a call the model made; `arguments` is any JSON value (null included).
  struct ToolCall {
    std::string call_id;
    std::string name;
    nlohmann::json arguments;
    bool operator==(const ToolCall&) const = default;
  };
  /// "tool_result": the answer to the call whose `call_id` is `tool_call_id`.
  struct ToolResult {
    std::string tool_call_id;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };

  /// The part itself, in declaration order of the kinds.
  std::variant<Text, Image, ToolCall, ToolResult> value;

  /// A text part.
  static LlmContent text(std::string text) { return {Text{std::move(text)}}; }
  /// An image part.
  static LlmContent image(std::string base64, std::string media_type,
                          std::optional<std::string> filename = std::nullopt) {
    return {Image{std::move(base64), std::move(media_type), std::move(filename)}};
  }
  /// A tool-call part.
  static LlmContent tool_call(std::string call_id, std::string name, nlohmann::json arguments) {
    return {ToolCall{std::move(call_id), std::move(name), std::move(arguments)}};
  }
  /// A tool-result part.
  static LlmContent tool_result(std::string tool_call_id, std::string content, bool is_error) {
    return {ToolResult{std::move(tool_call_id), std::move(content), is_error}};
  }

  /// The part as kind `T`, or nullptr when it is another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  /// Whether the part is of kind `T`.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  bool operator==(const LlmContent&) const = default;
};

/// One message of the conversation.
struct LlmMessage {
  LlmRole role = LlmRole::User;
  std::vector<LlmContent> content;
  std::optional<std::string> name;
  std::optional<std::string> reasoning_content;

  /// A message of `role` holding one text part.
  static LlmMessage text(LlmRole role, std::string text) {
    LlmMessage m;
    m.role = role;
    m.content.push_back(LlmContent::text(std::move(text)));
    return m;
  }

  bool operator==(const LlmMessage&) const = default;
};

/// The display text of one part: its text, "[image]", "tool call: {name}", the result's
/// content, or for an `upsertSessionPlan` call the string member "content" of its arguments.
std::string content_block_text(const LlmContent& part);

/// One image found by `next_image_attachment`.
struct ImageAttachment {
  std::string filename;
  std::string base64;
  std::string media_type;
  bool operator==(const ImageAttachment&) const = default;
};

/// State of a walk over one message's images; start with both at 0.
struct ImageWalk {
  std::size_t position = 0;
  std::size_t passed = 0;
};

/// The next image of `message` (file name, or "image-{n}.png" with its 1-based position
/// among all parts), or nullopt when none is left.
std::optional<ImageAttachment> next_image_attachment(const LlmMessage& message, ImageWalk& walk);

}  // namespace quorvane::core::llm
