// Moving oversized tool output into artifact files of the session's store. A result above its
// tool's threshold (shell 30000 bytes, grep 20000, read never, any other 50000) is written to
// `tool-results/` and its content replaced by a note with the byte count, the artifact's path,
// a 2,000-character preview and how to page through the rest with `read`. The result is marked
// `persistedToolResult`, so nothing is persisted twice, and text read back from an artifact is
// never persisted again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::core {
struct ToolResult;  // core/tool_result.hpp
}

namespace quorvane::storage {
class SessionRepository;  // storage/session_repository.hpp
}

namespace quorvane::session::pipeline {

/// The text every reference note begins with (45 bytes).
inline constexpr std::string_view kPersistedNotePrefix = "Tool result was persisted because it is large";

/// Characters of the saved content that the note shows.
inline constexpr std::size_t kPersistPreviewChars = 2000;

/// The byte length above which a result of `tool_name` is persisted; none for `read`.
std::optional<std::size_t> persist_threshold(std::string_view tool_name);

/// Whether a path text has a component that is exactly "tool-results" ("/" and "\" both split).
bool is_tool_results_path(std::string_view path);

/// Whether a result is exempt from persistence (already persisted, read from an artifact, or
/// a reference note itself).
bool is_persistence_exempt(const core::ToolResult& result);

/// Whether the per-result pass persists a result of `tool_name`.
bool is_persistence_candidate(std::string_view tool_name, const core::ToolResult& result);

/// The note that replaces a persisted content of `bytes` bytes saved at `path` (none: the
/// store exposes no readable path).
std::string persisted_note(std::uint64_t bytes, const std::optional<std::string>& path, std::string_view content);

/// Writes `result`'s content as an artifact of `session_id` and replaces it with the note
/// (nothing happens to an exempt result); the storage error leaves the result unchanged.
support::Awaitable<std::expected<void, core::StorageError>> persist_large_tool_result(
    std::shared_ptr<storage::SessionRepository> repository, std::string session_id, std::string tool_name,
    std::string call_id, core::ToolResult* result);

}  // namespace quorvane::session::pipeline
