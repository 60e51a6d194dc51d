// The replies of extension command and message hooks as the host reads them: a command
// result tagged by "kind" ("display", "handled", "start_turn"; object or [kind, fields...]),
// and the list of conversation messages that a hook hands back. Both readers work on a
// value already taken out of the reply and yield the whole record or the reader's error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"

namespace quorvane::extension_sdk {

/// A new text for the status item `id`.
struct StatusItemUpdatePayload {
  std::string id;
  std::string text;
  bool operator==(const StatusItemUpdatePayload&) const = default;
};

/// The three answers of an extension command, as sent.
namespace command_reply {
/// Show `content` (an error when `is_error`), optionally updating a status item.
struct Display {
  std::string content;
  bool is_error = false;
  std::optional<StatusItemUpdatePayload> status_update;
  bool operator==(const Display&) const = default;
};
/// The command was handled; `message` is its reply text.
struct Handled {
  std::string message;
  bool operator==(const Handled&) const = default;
};
/// Start a turn with `instructions`.
struct StartTurn {
  std::string instructions;
  bool operator==(const StartTurn&) const = default;
};
}  // namespace command_reply

/// An extension command's result as read from its reply.
using CommandResultReply = std::variant<command_reply::Display, command_reply::Handled, command_reply::StartTurn>;

/// Reads a command result; the error text is the reader's message ("missing field `kind`",
/// "unknown variant `x`, expected one of `display`, `handled`, `start_turn`", ...).
std::expected<CommandResultReply, std::string> read_command_result(const nlohmann::json& value);

/// Reads the message list of a hook reply (an array of messages in the core's form).
std::expected<std::vector<core::llm::LlmMessage>, std::string> read_message_list(const nlohmann::json& value);

/// "parse messages: {}" around a reader error of read_message_list (the text of the
/// extension error the message hooks return).
std::string messages_parse_error_text(const std::string& reader_error);

}  // namespace quorvane::extension_sdk

namespace quorvane::core::json {

template <>
struct Record<extension_sdk::StatusItemUpdatePayload> {
  using T = extension_sdk::StatusItemUpdatePayload;
  static constexpr std::string_view name = "StatusItemUpdatePayload";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("text", &T::text));
};

template <>
struct Record<extension_sdk::command_reply::Display> {
  using T = extension_sdk::command_reply::Display;
  static constexpr std::string_view name = "Display";
  static constexpr auto fields = std::make_tuple(field("content", &T::content), field("is_error", &T::is_error),
                                                 field("status_update", &T::status_update, defaulted));
};

template <>
struct Record<extension_sdk::command_reply::Handled> {
  using T = extension_sdk::command_reply::Handled;
  static constexpr std::string_view name = "Handled";
  static constexpr auto fields = std::make_tuple(field("message", &T::message));
};

template <>
struct Record<extension_sdk::command_reply::StartTurn> {
  using T = extension_sdk::command_reply::StartTurn;
  static constexpr std::string_view name = "StartTurn";
  static constexpr auto fields = std::make_tuple(field("instructions", &T::instructions));
};

template <>
struct Union<extension_sdk::CommandResultReply> {
  static constexpr std::string_view name = "ExtensionCommandResult";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 3> tags{"display", "handled", "start_turn"};
};

}  // namespace quorvane::core::json
