// Readers of extension command results and hook message lists.
#include "extension_sdk/s5r/replies.hpp"

#include <fmt/format.h>

namespace quorvane::extension_sdk {

std::expected<CommandResultReply, std::string> read_command_result(const nlohmann::json& value) {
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
