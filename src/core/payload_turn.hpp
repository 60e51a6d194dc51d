// Event payload kinds of one conversation turn: its start and end, the user's abort, the
// user's message with its attachments, recaps, and the model's streamed answer and reasoning.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/shared_text.hpp"

namespace quorvane::core {

/// One file attached to a user message (keys "filename", "content", "mediaType").
struct MessageAttachment {
  std::string filename;
  std::string content;
  std::string media_type;
  bool operator==(const MessageAttachment&) const = default;
};

namespace payload {

/// A turn began.
struct TurnStarted {
  bool operator==(const TurnStarted&) const = default;
};

/// A turn ended, with its finish reason (free text).
struct TurnCompleted {
  std::string finish_reason;
  bool operator==(const TurnCompleted&) const = default;
};

/// The user aborted the turn.
struct TurnAbortedContext {
  bool operator==(const TurnAbortedContext&) const = default;
};

/// The user's input.
struct UserMessage {
  std::string message_id;
  std::string text;
  std::vector<MessageAttachment> attachments;
  bool operator==(const UserMessage&) const = default;
};

/// A recap of the conversation was made.
struct RecapGenerated {
  std::string text;
  std::string source;
  bool operator==(const RecapGenerated&) const = default;
};

/// The model began an answer.
struct AssistantMessageStarted {
  std::string message_id;
  bool operator==(const AssistantMessageStarted&) const = default;
};

/// A piece of the answer's visible text.
struct AssistantTextDelta {
  std::string message_id;
  SharedText delta;
  bool operator==(const AssistantTextDelta&) const = default;
};

/// The complete answer, with its reasoning text.
struct AssistantMessageCompleted {
  std::string message_id;
  SharedText text;
  std::optional<std::string> reasoning_content;
  bool operator==(const AssistantMessageCompleted&) const = default;
};

/// A piece of the model's reasoning text.
struct ThinkingDelta {
  std::string message_id;
  std::string delta;
  bool operator==(const ThinkingDelta&) const = default;
};

}  // namespace payload
}  // namespace quorvane::core

namespace quorvane::core::json {

template <>
struct Record<MessageAttachment> {
  static constexpr std::string_view name = "MessageAttachment";
  static constexpr auto fields =
      std::make_tuple(field("filename", &MessageAttachment::filename), field("content", &MessageAttachment::content),
                      field("mediaType", &MessageAttachment::media_type));
};
template <>
struct Record<payload::TurnStarted> {
  static constexpr std::string_view name = "TurnStarted";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<payload::TurnCompleted> {
  static constexpr std::string_view name = "TurnCompleted";
  static constexpr auto fields = std::make_tuple(field("finish_reason", &payload::TurnCompleted::finish_reason));
};
template <>
struct Record<payload::TurnAbortedContext> {
  static constexpr std::string_view name = "TurnAbortedContext";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<payload::UserMessage> {
  using T = payload::UserMessage;
  static constexpr std::string_view name = "UserMessage";
  static constexpr auto fields = std::make_tuple(field("message_id", &T::message_id), field("text", &T::text),
                                                 field("attachments", &T::attachments, defaulted));
};
template <>
struct Record<payload::RecapGenerated> {
  static constexpr std::string_view name = "RecapGenerated";
  static constexpr auto fields = std::make_tuple(field("text", &payload::RecapGenerated::text),
                                                 field("source", &payload::RecapGenerated::source));
};
template <>
struct Record<payload::AssistantMessageStarted> {
  static constexpr std::string_view name = "AssistantMessageStarted";
  static constexpr auto fields =
      std::make_tuple(field("message_id", &payload::AssistantMessageStarted::message_id));
};
template <>
struct Record<payload::AssistantTextDelta> {
  static constexpr std::string_view name = "AssistantTextDelta";
  static constexpr auto fields = std::make_tuple(field("message_id", &payload::AssistantTextDelta::message_id),
                                                 field("delta", &payload::AssistantTextDelta::delta));
};
template <>
struct Record<payload::AssistantMessageCompleted> {
  using T = payload::AssistantMessageCompleted;
  static constexpr std::string_view name = "AssistantMessageCompleted";
  static constexpr auto fields = std::make_tuple(field("message_id", &T::message_id), field("text", &T::text),
                                                 field("reasoning_content", &T::reasoning_content));
};
template <>
struct Record<payload::ThinkingDelta> {
  static constexpr std::string_view name = "ThinkingDelta";
  static constexpr auto fields = std::make_tuple(field("message_id", &payload::ThinkingDelta::message_id),
                                                 field("delta", &payload::ThinkingDelta::delta));
};

}  // namespace quorvane::core::json
