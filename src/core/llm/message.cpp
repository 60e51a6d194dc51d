// Role names, the display text of message parts and the walk over a message's images.
#include "core/llm/message.hpp"

#include <fmt/format.h>

namespace quorvane::core::llm {

std::string_view role_name(LlmRole role) {
  switch (role) {
    case LlmRole::System: return "system";
    case LlmRole::User: return "user";
    case LlmRole::Assistant: return "assistant";
    case LlmRole::Tool: return "tool";
  }
  // Only a value outside the enumeration gets here.
  return "user";
}

std::string content_block_text(const LlmContent& part) {
  if (const auto* t = part.get_if<LlmContent::Text>()) return t->text.to_string();
  if (part.is<LlmContent::Image>()) return "[image]";
  if (const auto* call = part.get_if<LlmContent::ToolCall>()) {
    // The plan's own text stands in for the call. Arguments that are no object, or whose "content"
    // is missing or not a string, give an empty text, not the "tool call: ..." form.
    if (call->name == "upsertSessionPlan") {
      if (call->arguments.is_object()) {
        auto it = call->arguments.find("content");
        if (it != call->arguments.end() && it->is_string()) return it->get<std::string>();
      }
      return {};
    }
    return fmt::format("tool call: {}", call->name);
  }
  if (const auto* r = part.get_if<LlmContent::ToolResult>()) return r->content;
  return {};
}

std::optional<ImageAttachment> next_image_attachment(const LlmMessage& message, ImageWalk& walk) {
  while (walk.position < message.content.size()) {
    const LlmContent& part = message.content[walk.position];
    // Both counters move before the part is examined, so a returned image is already behind the
    // walk and the next call goes on after it. Parts of other kinds count too: an unnamed image
    // after one text part is "image-2.png". A walk belongs to one message.
    ++walk.position;
    ++walk.passed;
    if (const auto* image = part.get_if<LlmContent::Image>()) {
      return ImageAttachment{image->filename ? *image->filename : fmt::format("image-{}.png", walk.passed),
                             image->base64, image->media_type};
    }
  }
  return std::nullopt;
}

nlohmann::json LlmMessage::list_to_json_value(const std::vector<LlmMessage>& messages) {
  return json::to_value(messages);
}

std::string ReadToolInlinePayload::serialize(std::string_view media_type, std::string_view data) {
  // The image is wrapped in the variant because the tag "type" is written by the union; a bare
  // `Image` would be written without it.
  ReadToolInlinePayload::Variant payload{Image{std::string(media_type), std::string(data)}};
  return json::to_compact(payload);
}

std::optional<ReadToolInlinePayload::Image> ReadToolInlinePayload::parse(std::string_view text) {
  auto payload = json::read<ReadToolInlinePayload::Variant>(text);
  // Ordinary tool output that is not such a payload ends here, and the reader's error is dropped.
  if (!payload) return std::nullopt;
  Image& image = std::get<Image>(*payload);
  if (image.media_type.empty() || image.data.empty()) return std::nullopt;
  // `image` refers into the local `payload`, so moving it hands over the strings without copying
  // the Base64 data.
  return std::move(image);
}

}  // namespace quorvane::core::llm

namespace quorvane::core::json {

// Reads straight into the wrapped variant, so the JSON shows no trace of the `LlmContent` struct
// around it.
void Codec<llm::LlmContent>::read(detail::Reader& r, std::uint32_t n, llm::LlmContent& out) {
  detail::read_value<llm::LlmContent::Variant>(r, n, out.value);
}

void Codec<llm::LlmContent>::write(detail::Writer& w, const llm::LlmContent& v) {
  detail::write_value<llm::LlmContent::Variant>(w, v.value);
}

nlohmann::json Codec<llm::LlmContent>::to_value(const llm::LlmContent& v) {
  return detail::value_of<llm::LlmContent::Variant>(v.value);
}

// The header declares this instance `extern template`, so units that include it rely on this
// definition to link.
template struct Codec<llm::LlmMessage>;

}  // namespace quorvane::core::json
