// The request and reply records of the session routes (`/api/sessions...`) and the pure
// pieces those routes share: the display name of a working directory, the attachment limits
// of a prompt, the list item built from a stored session's summary and the prompt reply.
// Every record is described once with its JSON names in the order it is written; bodies
// are read by the HTTP body reader from the same descriptions.
#pragma once

#include "core/payload_tool.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/json.hpp"
#include "core/payload_turn.hpp"
#include "core/session_state.hpp"

namespace quorvane::core::extension {
struct Keybinding;
struct StatusItemRegistration;
}
namespace quorvane::server::handler {
struct SlashCommandEntry;
struct SlashCommandOutcome;
}
namespace quorvane::storage {
struct SessionSummary;
}

namespace quorvane::http::routes::sessions {

/// How many attachments one prompt may carry.
inline constexpr std::size_t kMaxPromptAttachments = 4;
/// The largest attachment `content`, in bytes of the text as received.
inline constexpr std::size_t kMaxAttachmentBytes = 4194304;

/// The body of `POST /api/sessions`.
struct CreateSessionRequest {
  std::string working_dir;
};

/// The body of the prompt and inject routes.
struct PromptRequest {
  std::string text;
  std::vector<core::MessageAttachment> attachments;
};

/// The body of the approval route.
struct ToolApprovalRequest {
  std::string call_id;
  core::ApprovalDecision decision = core::ApprovalDecision::deny_once;
};

/// The body of the tool-UI answer route; answers ordered by key, a repeated key's last value wins.
struct ToolUiRespondRequest {
  std::string tool_name;
  std::map<std::string, std::string> answers;
};

/// One stored session as the list route shows it.
struct SessionListItem {
  std::string session_id;
  std::string working_dir;
  std::string display_name;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> parent_session_id;
  core::SessionPhase phase = core::SessionPhase::Idle;
  std::optional<std::string> first_user_message;
  std::optional<std::string> source_extension;
  /// Present (true) only when the session's log holds a line that cannot be read.
  std::optional<bool> damaged;
};

/// The list reply.
struct SessionListReply {
  std::vector<SessionListItem> sessions;
};

/// The reply naming one session (creation; also fork).
struct SessionIdReply {
  std::string session_id;
};

/// The reply of the prompt, inject and command routes: "accepted" with the started turn's
/// id, or "handled" with the command's message.
struct PromptSubmitReply {
  std::string kind;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> message;
  std::optional<std::string> branched_from_session_id;
};

/// The tool-UI answer reply; `accepted` is always true.
struct ToolUiAcceptedReply {
  bool accepted = true;
};

/// One slash command of a session, as the command listing shows it.
struct CommandEntryView {
  std::string name;
  std::string description;
  bool needs_argument = false;
  std::string source;
};

/// One keybinding as the command listing shows it.
struct KeybindingView {
  std::string key;
  std::string command;
  std::string arguments;
  std::string description;
};

/// One status item as the command listing shows it (its description is left out).
struct StatusItemView {
  std::string id;
  std::string text;
  std::int32_t priority = 0;
};

/// The command listing reply.
struct SessionCommandList {
  std::vector<CommandEntryView> commands;
  std::vector<KeybindingView> keybindings;
  std::vector<StatusItemView> status_items;
};

/// The last normal component of `working_dir` (trailing separators ignored); the whole text
/// when the path ends in the root, ".", ".." or has no component at all.
std::string display_name_for(std::string_view working_dir);

/// The list item of one stored session.
SessionListItem list_item_of(const storage::SessionSummary& summary);

/// The refusal text of a prompt's attachments ("at most 4 attachments allowed", "attachment
/// 2 exceeds size limit of 4194304 bytes"), or none when they pass.
std::optional<std::string> check_prompt_attachments(const std::vector<core::MessageAttachment>& attachments);

/// The prompt reply of an outcome for `session_id`.
PromptSubmitReply prompt_reply_of(const std::string& session_id, const server::handler::SlashCommandOutcome& outcome);

/// The compact JSON of a prompt reply.
std::string write_prompt_reply(const PromptSubmitReply& reply);
/// `{"sessionId":…}`.
std::string write_session_id_reply(const std::string& session_id);

/// The command listing of a session's catalogue and the registry's lists.
SessionCommandList command_list_of(const std::vector<server::handler::SlashCommandEntry>& commands,
                                   const std::vector<core::extension::Keybinding>& keybindings,
                                   const std::vector<core::extension::StatusItemRegistration>& status_items);

}  // namespace quorvane::http::routes::sessions

namespace quorvane::core::json {

namespace rs = quorvane::http::routes::sessions;

template <>
struct Record<rs::CreateSessionRequest> {
  static constexpr std::string_view name = "CreateSessionRequest";
  static constexpr auto fields = std::make_tuple(field("workingDir", &rs::CreateSessionRequest::working_dir));
};
template <>
struct Record<rs::PromptRequest> {
  static constexpr std::string_view name = "PromptRequest";
  static constexpr auto fields = std::make_tuple(field("text", &rs::PromptRequest::text),
                                                 field("attachments", &rs::PromptRequest::attachments, defaulted));
};
template <>
struct Record<rs::ToolApprovalRequest> {
  static constexpr std::string_view name = "ToolApprovalRequest";
  static constexpr auto fields = std::make_tuple(field("callId", &rs::ToolApprovalRequest::call_id),
                                                 field("decision", &rs::ToolApprovalRequest::decision));
};
template <>
struct Record<rs::ToolUiRespondRequest> {
  static constexpr std::string_view name = "ToolUiRespondRequest";
  static constexpr auto fields = std::make_tuple(field("toolName", &rs::ToolUiRespondRequest::tool_name),
                                                 field("answers", &rs::ToolUiRespondRequest::answers));
};
template <>
struct Record<rs::SessionListItem> {
  static constexpr std::string_view name = "SessionListItem";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &rs::SessionListItem::session_id), field("workingDir", &rs::SessionListItem::working_dir),
      field("displayName", &rs::SessionListItem::display_name), field("title", &rs::SessionListItem::title),
      field("createdAt", &rs::SessionListItem::created_at), field("updatedAt", &rs::SessionListItem::updated_at),
      field("parentSessionId", &rs::SessionListItem::parent_session_id), field("phase", &rs::SessionListItem::phase),
      field("firstUserMessage", &rs::SessionListItem::first_user_message),
      field("sourceExtension", &rs::SessionListItem::source_extension),
      field("damaged", &rs::SessionListItem::damaged));
};
template <>
struct Record<rs::SessionListReply> {
  static constexpr std::string_view name = "SessionListReply";
  static constexpr auto fields = std::make_tuple(field("sessions", &rs::SessionListReply::sessions));
};
template <>
struct Record<rs::SessionIdReply> {
  static constexpr std::string_view name = "SessionIdReply";
  static constexpr auto fields = std::make_tuple(field("sessionId", &rs::SessionIdReply::session_id));
};
template <>
struct Record<rs::PromptSubmitReply> {
  static constexpr std::string_view name = "PromptSubmitReply";
  static constexpr auto fields = std::make_tuple(
      field("kind", &rs::PromptSubmitReply::kind), field("sessionId", &rs::PromptSubmitReply::session_id),
      field("turnId", &rs::PromptSubmitReply::turn_id), field("message", &rs::PromptSubmitReply::message),
      field("branchedFromSessionId", &rs::PromptSubmitReply::branched_from_session_id));
};
template <>
struct Record<rs::ToolUiAcceptedReply> {
  static constexpr std::string_view name = "ToolUiAcceptedReply";
  static constexpr auto fields = std::make_tuple(field("accepted", &rs::ToolUiAcceptedReply::accepted));
};
template <>
struct Record<rs::CommandEntryView> {
  static constexpr std::string_view name = "CommandEntryView";
  static constexpr auto fields = std::make_tuple(
      field("name", &rs::CommandEntryView::name), field("description", &rs::CommandEntryView::description),
      field("needsArgument", &rs::CommandEntryView::needs_argument), field("source", &rs::CommandEntryView::source));
};
template <>
struct Record<rs::KeybindingView> {
  static constexpr std::string_view name = "KeybindingView";
  static constexpr auto fields =
      std::make_tuple(field("key", &rs::KeybindingView::key), field("command", &rs::KeybindingView::command),
                      field("arguments", &rs::KeybindingView::arguments),
                      field("description", &rs::KeybindingView::description));
};
template <>
struct Record<rs::StatusItemView> {
  static constexpr std::string_view name = "StatusItemView";
  static constexpr auto fields =
      std::make_tuple(field("id", &rs::StatusItemView::id), field("text", &rs::StatusItemView::text),
                      field("priority", &rs::StatusItemView::priority));
};
template <>
struct Record<rs::SessionCommandList> {
  static constexpr std::string_view name = "SessionCommandList";
  static constexpr auto fields = std::make_tuple(field("commands", &rs::SessionCommandList::commands),
                                                 field("keybindings", &rs::SessionCommandList::keybindings),
                                                 field("statusItems", &rs::SessionCommandList::status_items));
};

}  // namespace quorvane::core::json
