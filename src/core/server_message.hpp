// What the server core sends to its clients: every session event as it happens, the replies
// of commands (session list, resumed session, slash-command catalogue, extension command
// output), status-item updates, requests for user input, errors, and the notice that the
// extension registry changed. Values travel in memory through the client fan-out; the only
// text form is the one `exec --jsonl` prints, one compact JSON object per line, written
// here. Nothing reads these records back.
#pragma once

#include "core/session_state.hpp"

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/event.hpp"
#include "core/extension/registry.hpp"
#include "core/json/json.hpp"
#include "core/llm/message.hpp"

namespace quorvane::core {

/// One message of a resume snapshot, as display text.
struct SnapshotMessage {
  /// The message's role; "system" for a compact summary whatever its role.
  llm::LlmRole role = llm::LlmRole::User;
  /// The display texts of the message's parts, joined with nothing between them.
  std::string content;

  /// The snapshot form of `message`.
  static SnapshotMessage from_message(const llm::LlmMessage& message);
  bool operator==(const SnapshotMessage&) const = default;
};

/// A child session as a client sees it (camelCase keys).
struct AgentSessionView {
  std::string child_session_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> task;
  std::optional<AgentSessionStatus> status;
  std::optional<std::string> final_session_id;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<SessionPhase> phase;
  std::optional<std::string> current_tool;
  bool operator==(const AgentSessionView&) const = default;
};

/// A session's state for rebuilding a client's view.
struct ResumeSnapshot {
  std::string session_id;
  /// The session's event cursor as decimal text ("0" without events); see `cursor_to_string`.
  std::string cursor = "0";
  std::vector<SnapshotMessage> messages;
  std::string model_id;
  std::string working_dir;
  std::vector<AgentSessionView> agent_sessions;
  bool operator==(const ResumeSnapshot&) const = default;
};

/// "session_resumed": the session the client is now attached to.
struct SessionResumedPayload {
  std::string session_id;
  ResumeSnapshot snapshot;
  bool operator==(const SessionResumedPayload&) const = default;
};

/// One stored session in a session list.
struct SessionSummary {
  std::string session_id;
  /// RFC 3339 text made by the session store ("+00:00" offset).
  std::string created_at;
  std::string last_active_at;
  std::string working_dir;
  /// Written as null when none.
  std::optional<std::string> parent_session_id;
  /// Written as null when none.
  std::optional<std::string> title;
  bool operator==(const SessionSummary&) const = default;
};

/// "session_list": the stored sessions in the store's order.
struct SessionListPayload {
  std::vector<SessionSummary> sessions;
  bool operator==(const SessionListPayload&) const = default;
};

/// What a user-input request asks for.
enum class UiRequestKind { Confirm, Select, Input, Notify };

/// "ui_request": a request for user input.
struct UiRequest {
  std::string request_id;
  UiRequestKind kind = UiRequestKind::Confirm;
  std::string message;
  /// The choices offered; omitted when none, "[]" when present and empty.
  std::optional<std::vector<std::string>> options;
  std::uint64_t timeout_secs = 0;
  bool operator==(const UiRequest&) const = default;
};

/// "error": a failed or refused command.
struct ServerErrorPayload {
  /// Error code chosen by the sender (-32603 internal, 40402 unknown command, ...).
  std::int32_t code = 0;
  std::string message;
  bool operator==(const ServerErrorPayload&) const = default;
};

/// One entry of the slash-command catalogue.
struct CommandDescriptor {
  /// Without the leading "/".
  std::string name;
  std::string description;
  bool needs_argument = false;
  /// "builtin", "skill" or "extension".
  std::string source;
  bool operator==(const CommandDescriptor&) const = default;
};

/// A status item as listed to clients.
struct StatusItem {
  std::string id;
  std::string text;
  std::int32_t priority = 0;
  bool operator==(const StatusItem&) const = default;
};

/// "extension_command_list": the command catalogue, key bindings and status items.
struct ExtensionCommandListPayload {
  std::vector<CommandDescriptor> commands;
  std::vector<extension::Keybinding> keybindings;
  std::vector<StatusItem> status_items;
  bool operator==(const ExtensionCommandListPayload&) const = default;
};

/// "extension_command_result": the text an extension command produced.
struct ExtensionCommandResultPayload {
  std::string command_name;
  std::string content;
  bool is_error = false;
  bool operator==(const ExtensionCommandResultPayload&) const = default;
};

/// "status_item_update": a status item's new text.
struct StatusItemUpdatePayload {
  std::string id;
  std::string text;
  bool operator==(const StatusItemUpdatePayload&) const = default;
};

/// "extension_registry_changed": the extension set was reloaded (no data).
struct ExtensionRegistryChanged {
  bool operator==(const ExtensionRegistryChanged&) const = default;
};

/// One message to the clients: a tagged union whose kinds hold their record by value.
struct ServerMessage {
  /// The kinds in declaration order.
  using Variant = std::variant<Event, SessionResumedPayload, SessionListPayload, UiRequest, ServerErrorPayload,
                               ExtensionCommandListPayload, ExtensionCommandResultPayload, StatusItemUpdatePayload,
                               ExtensionRegistryChanged>;
  Variant value;

  /// A message of the kind that `kind` is (or converts to).
  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ServerMessage> && std::is_constructible_v<Variant, Kind &&>)
  ServerMessage(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  // Copies, moves and destruction are compiled once (server_message.cpp), as the event's are.
  ServerMessage();
  ServerMessage(const ServerMessage&);
  ServerMessage(ServerMessage&&) noexcept;
  ServerMessage& operator=(const ServerMessage&);
  ServerMessage& operator=(ServerMessage&&) noexcept;
  ~ServerMessage();

  /// The kind's name, the value of the "event" key ("event", "session_resumed", ...).
  std::string_view event_name() const;

  /// Whether `exec --jsonl` ends after printing this message: an event whose payload is
  /// `turn_completed` or `error_occurred`, or an "error" message.
  bool ends_exec_run() const;
};

/// Appends the compact JSON text of `message` to `out`, without a line end. The reserved-key
/// check of an event's payload runs before anything is written: a refused event leaves `out`
/// unchanged and returns the check's error.
std::expected<void, json::JsonError> write_server_message_json(std::string& out, const ServerMessage& message);

/// One line of `exec --jsonl`: the message's text, then "\n" as a separate write, each flushed.
/// Errors: "serialize jsonl: {}" when the message is refused (nothing reaches `out` then) or
/// its text cannot be written, "write stdout: {}" when the line end cannot be written.
std::expected<void, std::string> write_jsonl_line(std::FILE* out, const ServerMessage& message);

}  // namespace quorvane::core

// JSON descriptions of the client records (written only).
namespace quorvane::core::json {

template <>
struct EnumNames<UiRequestKind> {
  static constexpr std::array<std::string_view, 4> names = {"confirm", "select", "input", "notify"};
};

template <>
struct Record<SnapshotMessage> {
  static constexpr std::string_view name = "SnapshotMessage";
  static constexpr auto fields =
      std::make_tuple(field("role", &SnapshotMessage::role), field("content", &SnapshotMessage::content));
};

template <>
struct Record<AgentSessionView> {
  static constexpr std::string_view name = "AgentSessionView";
  static constexpr auto fields = std::make_tuple(
      field("childSessionId", &AgentSessionView::child_session_id), field("toolCallId", &AgentSessionView::tool_call_id),
      field("agentName", &AgentSessionView::agent_name), field("task", &AgentSessionView::task),
      field("status", &AgentSessionView::status), field("finalSessionId", &AgentSessionView::final_session_id),
      field("summary", &AgentSessionView::summary), field("error", &AgentSessionView::error),
      field("phase", &AgentSessionView::phase), field("currentTool", &AgentSessionView::current_tool));
};

template <>
struct Record<ResumeSnapshot> {
  static constexpr std::string_view name = "ResumeSnapshot";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &ResumeSnapshot::session_id), field("cursor", &ResumeSnapshot::cursor),
      field("messages", &ResumeSnapshot::messages), field("model_id", &ResumeSnapshot::model_id),
      field("working_dir", &ResumeSnapshot::working_dir), field("agent_sessions", &ResumeSnapshot::agent_sessions));
};

template <>
struct Record<SessionResumedPayload> {
  static constexpr std::string_view name = "SessionResumedPayload";
  static constexpr auto fields = std::make_tuple(field("session_id", &SessionResumedPayload::session_id),
                                                 field("snapshot", &SessionResumedPayload::snapshot));
};

template <>
struct Record<SessionSummary> {
  static constexpr std::string_view name = "SessionSummary";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &SessionSummary::session_id), field("created_at", &SessionSummary::created_at),
      field("last_active_at", &SessionSummary::last_active_at), field("working_dir", &SessionSummary::working_dir),
      field("parent_session_id", &SessionSummary::parent_session_id, null_when_none),
      field("title", &SessionSummary::title, null_when_none));
};

template <>
struct Record<SessionListPayload> {
  static constexpr std::string_view name = "SessionListPayload";
  static constexpr auto fields = std::make_tuple(field("sessions", &SessionListPayload::sessions));
};

template <>
struct Record<UiRequest> {
  static constexpr std::string_view name = "UiRequest";
  static constexpr auto fields =
      std::make_tuple(field("request_id", &UiRequest::request_id), field("kind", &UiRequest::kind),
                      field("message", &UiRequest::message), field("options", &UiRequest::options),
                      field("timeout_secs", &UiRequest::timeout_secs));
};

template <>
struct Record<ServerErrorPayload> {
  static constexpr std::string_view name = "ServerErrorPayload";
  static constexpr auto fields =
      std::make_tuple(field("code", &ServerErrorPayload::code), field("message", &ServerErrorPayload::message));
};

template <>
struct Record<CommandDescriptor> {
  static constexpr std::string_view name = "CommandDescriptor";
  static constexpr auto fields = std::make_tuple(
      field("name", &CommandDescriptor::name), field("description", &CommandDescriptor::description),
      field("needs_argument", &CommandDescriptor::needs_argument), field("source", &CommandDescriptor::source));
};

template <>
struct Record<StatusItem> {
  static constexpr std::string_view name = "StatusItem";
  static constexpr auto fields = std::make_tuple(field("id", &StatusItem::id), field("text", &StatusItem::text),
                                                 field("priority", &StatusItem::priority));
};

template <>
struct Record<ExtensionCommandListPayload> {
  static constexpr std::string_view name = "ExtensionCommandListPayload";
  static constexpr auto fields = std::make_tuple(field("commands", &ExtensionCommandListPayload::commands),
                                                 field("keybindings", &ExtensionCommandListPayload::keybindings),
                                                 field("status_items", &ExtensionCommandListPayload::status_items));
};

template <>
struct Record<ExtensionCommandResultPayload> {
  static constexpr std::string_view name = "ExtensionCommandResultPayload";
  static constexpr auto fields = std::make_tuple(field("command_name", &ExtensionCommandResultPayload::command_name),
                                                 field("content", &ExtensionCommandResultPayload::content),
                                                 field("is_error", &ExtensionCommandResultPayload::is_error));
};

template <>
struct Record<StatusItemUpdatePayload> {
  static constexpr std::string_view name = "StatusItemUpdatePayload";
  static constexpr auto fields =
      std::make_tuple(field("id", &StatusItemUpdatePayload::id), field("text", &StatusItemUpdatePayload::text));
};

}  // namespace quorvane::core::json
