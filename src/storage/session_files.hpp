// Files kept beside a session's event log: compact snapshots (the conversation before a
// manual compaction, as JSON lines) and tool-result artifacts (the full text of large tool
// results, read back a page of characters at a time). Plain blocking functions over a
// session directory; the repository runs them on the blocking pool.
#pragma once

#include "storage/layout.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/message.hpp"
#include "core/tool_records.hpp"
#include "storage/storage_error.hpp"

namespace quorvane::storage {

/// What `save_compact_snapshot` writes besides the session id.
struct CompactSnapshotRequest {
  /// Why the snapshot is taken ("manual_command").
  std::string trigger;
  /// The session's model.
  std::string model_id;
  /// The session's working directory.
  std::string working_dir;
  /// The conversation to keep, in order.
  std::vector<core::llm::LlmMessage> messages;
  /// The system prompt in force.
  std::optional<std::string> system_prompt;
};

/// What `write_tool_result_artifact` stores besides the session id.
struct ToolResultArtifactRequest {
  /// Id of the tool call whose result is stored.
  std::string tool_call_id;
  /// Name of the tool.
  std::string tool_name;
  /// The full result text.
  std::string content;
};

/// Where an artifact went.
struct ToolResultArtifactRef {
  /// Full path of the artifact file.
  std::string path;
  /// Byte length of the content.
  std::uint64_t size_bytes = 0;
  bool operator==(const ToolResultArtifactRef&) const = default;
};

/// One page of an artifact, counted in characters (Unicode scalar values).
using ToolResultArtifactPage = core::ToolResultPage;

/// The compact JSON of a message with members in name order (the compact-snapshot form).
std::string compact_snapshot_message_json(const core::llm::LlmMessage& message);

/// The whole compact-snapshot file text for `request` taken at `now`.
std::string compact_snapshot_text(std::string_view session_id, const CompactSnapshotRequest& request, StoreTime now);

/// Writes "compact-<ms>-<uuid>.jsonl" under `<session_dir>/compact-snapshots`; returns its path.
std::expected<std::filesystem::path, StorageError> write_compact_snapshot(const std::filesystem::path& session_dir,
                                                                          std::string_view session_id,
                                                                          const CompactSnapshotRequest& request);

/// The file-name part made of `text`: its first 64 ASCII letters, digits, "-" and "_"
/// ("result" when none).
std::string artifact_name_part(std::string_view text);

/// Stores `request.content` under `<session_dir>/tool-results` with an exclusively created
/// name ("<tool>-<call>.txt", then "-1" ... "-999" on collisions with other content; an
/// existing file with the same content is reused).
std::expected<ToolResultArtifactRef, StorageError> write_tool_result_artifact(const std::filesystem::path& session_dir,
                                                                              const ToolResultArtifactRequest& request);

/// The page of `text` that starts at character `char_offset` and holds at most `max_chars`.
ToolResultArtifactPage page_artifact_text(std::string path, std::string_view text, std::uint64_t char_offset,
                                          std::uint64_t max_chars);

/// Reads a page of the artifact at `path`, which must lie inside `<session_dir>/tool-results`.
std::expected<ToolResultArtifactPage, StorageError> read_tool_result_artifact(std::string_view session_id,
                                                                              const std::filesystem::path& session_dir,
                                                                              std::string path,
                                                                              std::uint64_t char_offset,
                                                                              std::uint64_t max_chars);

}  // namespace quorvane::storage
