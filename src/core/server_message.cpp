// Snapshot messages, server-message kind names and the `exec --jsonl` line writer.
#include "base/os_error.hpp"
#include "core/server_message.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kKindNames[] = {
    "event",
    "session_resumed",
    "session_list",
    "ui_request",
    "error",
    "extension_command_list",
    "extension_command_result",
    "status_item_update",
    "extension_registry_changed",
};
static_assert(std::size(kKindNames) == std::variant_size_v<ServerMessage::Variant>);

/// Writes all of `bytes` to `out`; the error text on failure.
std::expected<void, std::string> write_all(std::FILE* out, std::string_view bytes) {
  if (bytes.empty()) return {};
  errno = 0;
  std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), out);
  if (written != bytes.size()) {
    int err = errno != 0 ? errno : EIO;
    return std::unexpected(base::os_error_text(err));
  }
  return {};
}

std::expected<void, std::string> flush(std::FILE* out) {
  errno = 0;
  if (std::fflush(out) != 0) {
    int err = errno != 0 ? errno : EIO;
    return std::unexpected(base::os_error_text(err));
  }
  return {};
}

/// Writes `bytes` and flushes the stream.
std::expected<void, std::string> write_flushed(std::FILE* out, std::string_view bytes) {
  auto written = write_all(out, bytes);
  if (!written) return written;
  return flush(out);
}

}  // namespace

SnapshotMessage SnapshotMessage::from_message(const llm::LlmMessage& message) {
  SnapshotMessage out;
  for (const auto& part : message.content) out.content += llm::content_block_text(part);
  out.role = base::trim_start_white_space(out.content).starts_with("<compact_summary>") ? llm::LlmRole::System
                                                                                    : message.role;
  return out;
}

static_assert(std::is_nothrow_move_constructible_v<ServerMessage::Variant> &&
              std::is_nothrow_move_assignable_v<ServerMessage::Variant>);

ServerMessage::ServerMessage() = default;
ServerMessage::ServerMessage(const ServerMessage&) = default;
ServerMessage::ServerMessage(ServerMessage&&) noexcept = default;
ServerMessage& ServerMessage::operator=(const ServerMessage&) = default;
ServerMessage& ServerMessage::operator=(ServerMessage&&) noexcept = default;
ServerMessage::~ServerMessage() = default;

std::string_view ServerMessage::event_name() const { return kKindNames[value.index()]; }

bool ServerMessage::ends_exec_run() const {
  if (std::holds_alternative<ServerErrorPayload>(value)) return true;
  if (const auto* event = std::get_if<Event>(&value)) {
    return std::holds_alternative<payload::TurnCompleted>(event->payload) ||
           std::holds_alternative<payload::ErrorOccurred>(event->payload);
  }
  return false;
}

std::expected<void, json::JsonError> write_server_message_json(std::string& out, const ServerMessage& message) {
  // The event's own writer runs the reserved-key check first; its text goes to a side buffer
  // so that a refused event leaves `out` untouched.
  std::string event_text;
  if (const auto* event = std::get_if<Event>(&message.value)) {
    auto written = event->write_json(event_text);
    if (!written) return std::unexpected(written.error());
  }

  out += "{\"event\":";
  json::detail::write_escaped(out, message.event_name());
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, ExtensionRegistryChanged>) {
          return;
        } else {
          out += ",\"data\":";
          if constexpr (std::is_same_v<T, Event>) {
            out += event_text;
          } else {
            json::write_compact(out, data);
          }
        }
      },
      message.value);
  out += '}';
  return {};
}

std::expected<void, std::string> write_jsonl_line(std::FILE* out, const ServerMessage& message) {
  std::string text;
  auto serialized = write_server_message_json(text, message);
  if (!serialized) return std::unexpected(fmt::format("serialize jsonl: {}", serialized.error().to_string()));
  // Each write is flushed so that a failure is charged to the write that caused it: the
  // message's own text fails as the message's writer, the line end as standard output.
  auto message_written = write_flushed(out, text);
  if (!message_written) return std::unexpected(fmt::format("serialize jsonl: {}", message_written.error()));
  auto end_written = write_flushed(out, "\n");
  if (!end_written) return std::unexpected(fmt::format("write stdout: {}", end_written.error()));
  return {};
}

}  // namespace quorvane::core
