// Readers of extension command results and hook message lists.
#include "extension_sdk/s5r/replies.hpp"

#include <optional>

#include <fmt/format.h>

namespace quorvane::extension_sdk {

namespace {

// A tag is a name: a number in its place is refused as such, never taken as the index of a
// variant.
std::optional<std::string> numeric_tag_error(const nlohmann::json& value) {
  const nlohmann::json* tag = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("kind"); it != value.end()) tag = &*it;
  } else if (value.is_array() && !value.empty()) {
    tag = &value.front();
  }
  if (!tag || !tag->is_number()) return std::nullopt;
  std::string found = tag->is_number_float() ? fmt::format("floating point `{}`", tag->dump())
                                             : fmt::format("integer `{}`", tag->dump());
  return fmt::format("invalid type: {}, expected variant identifier", found);
}

}  // namespace

std::expected<CommandResultReply, std::string> read_command_result(const nlohmann::json& value) {
  if (auto refused = numeric_tag_error(value)) return std::unexpected(std::move(*refused));
  auto read = core::json::from_value<CommandResultReply>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<std::vector<core::llm::LlmMessage>, std::string> read_message_list(const nlohmann::json& value) {
  auto read = core::json::from_value<std::vector<core::llm::LlmMessage>>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::string messages_parse_error_text(const std::string& reader_error) {
  return fmt::format("parse messages: {}", reader_error);
}

}  // namespace quorvane::extension_sdk
