// The provider-neutral conversation: messages with a role and an ordered list of parts
// (text, image, tool call, tool result). Provider adapters turn lists of these into their
// API requests, session storage keeps them in its read model and snapshots, and compaction
// and fork events carry them. Also here: the display text of a part and the walk over a
// message's images.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/shared_text.hpp"

namespace quorvane::core::llm {

/// Who speaks; written as "system", "user", "assistant", "tool".
enum class LlmRole { System, User, Assistant, Tool };

/// The tag text of a role.
std::string_view role_name(LlmRole role);

/// One part of a message: a tagged union keyed by "type".
struct LlmContent {
  /// "text": plain text.
  struct Text {
    SharedText text;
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

  /// The kinds in declaration order.
  using Variant = std::variant<Text, Image, ToolCall, ToolResult>;
  /// The part itself.
  Variant value;

  /// A text part.
  static LlmContent text(SharedText text) { return {Text{std::move(text)}}; }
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
  static LlmMessage text(LlmRole role, SharedText text) {
    LlmMessage m;
    m.role = role;
    m.content.push_back(LlmContent::text(std::move(text)));
    return m;
  }

  /// The list as one JSON array value (objects then sort their keys).
  static nlohmann::json list_to_json_value(const std::vector<LlmMessage>& messages);

  bool operator==(const LlmMessage&) const = default;
};

/// The image payload that the `read` tool puts, as JSON text, into a tool result's content:
/// a tagged union keyed by "type" with the one kind "image" (keys "mediaType", "data").
struct ReadToolInlinePayload {
  /// "image": an image's media type and Base64 data.
  struct Image {
    std::string media_type;
    std::string data;
    bool operator==(const Image&) const = default;
  };
  /// The kinds in declaration order.
  using Variant = std::variant<Image>;

  /// The text {"type":"image","mediaType":...,"data":...}.
  static std::string serialize(std::string_view media_type, std::string_view data);
  /// The image held by `text` when the whole text is such a payload with a non-empty media
  /// type and data; nullopt for anything else (never an error).
  static std::optional<Image> parse(std::string_view text);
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

// JSON descriptions of the message records.
namespace quorvane::core::json {

template <>
struct EnumNames<llm::LlmRole> {
  static constexpr std::array<std::string_view, 4> names = {"system", "user", "assistant", "tool"};
};

template <>
struct Record<llm::LlmContent::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::make_tuple(field("text", &llm::LlmContent::Text::text));
};

template <>
struct Record<llm::LlmContent::Image> {
  static constexpr std::string_view name = "Image";
  static constexpr auto fields = std::make_tuple(field("base64", &llm::LlmContent::Image::base64),
                                                 field("media_type", &llm::LlmContent::Image::media_type),
                                                 field("filename", &llm::LlmContent::Image::filename, defaulted));
};

template <>
struct Record<llm::LlmContent::ToolCall> {
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::make_tuple(field("call_id", &llm::LlmContent::ToolCall::call_id),
                                                 field("name", &llm::LlmContent::ToolCall::name),
                                                 field("arguments", &llm::LlmContent::ToolCall::arguments));
};

template <>
struct Record<llm::LlmContent::ToolResult> {
  static constexpr std::string_view name = "ToolResult";
  static constexpr auto fields =
      std::make_tuple(field("tool_call_id", &llm::LlmContent::ToolResult::tool_call_id),
                      field("content", &llm::LlmContent::ToolResult::content),
                      field("is_error", &llm::LlmContent::ToolResult::is_error));
};

template <>
struct Union<llm::LlmContent::Variant> {
  static constexpr std::string_view name = "LlmContent";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 4> tags = {"text", "image", "tool_call", "tool_result"};
};

/// A part reads and writes as its tagged union.
template <>
struct Codec<llm::LlmContent> {
  static void read(detail::Reader& r, std::uint32_t n, llm::LlmContent& out);
  static void write(detail::Writer& w, const llm::LlmContent& v);
  static nlohmann::json to_value(const llm::LlmContent& v);
};

template <>
struct Record<llm::LlmMessage> {
  static constexpr std::string_view name = "LlmMessage";
  static constexpr auto fields = std::make_tuple(field("role", &llm::LlmMessage::role),
                                                 field("content", &llm::LlmMessage::content),
                                                 field("name", &llm::LlmMessage::name),
                                                 field("reasoning_content", &llm::LlmMessage::reasoning_content));
};

// Compiled once, in message.cpp, as the part's reader and writer are.
extern template struct Codec<llm::LlmMessage>;

template <>
struct Record<llm::ReadToolInlinePayload::Image> {
  static constexpr std::string_view name = "Image";
  static constexpr auto fields = std::make_tuple(field("mediaType", &llm::ReadToolInlinePayload::Image::media_type),
                                                 field("data", &llm::ReadToolInlinePayload::Image::data));
};

template <>
struct Union<llm::ReadToolInlinePayload::Variant> {
  static constexpr std::string_view name = "ReadToolInlinePayload";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 1> tags = {"image"};
};

}  // namespace quorvane::core::json
