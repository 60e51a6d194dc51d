// Thresholds, exemptions, the reference note and the artifact write of large tool results.
#include "session/pipeline/persistence.hpp"

#include <fmt/format.h>

#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "storage/session_repository.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::session::pipeline {

namespace {

/// Byte length of the first `max_chars` characters of `text`, and whether more follow.
std::pair<std::size_t, bool> preview_length(std::string_view text, std::size_t max_chars) {
  // `pos` counts bytes and `chars` counts characters; the two part ways on any text that is not
  // ASCII.
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < max_chars) {
    // One lead byte is taken, then the UTF-8 continuation bytes (10xxxxxx) after it, so the cut
    // never lands inside a character: "é" advances `pos` by 2 and `chars` by 1.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    ++chars;
  }
  return {pos, pos < text.size()};
}

/// The path in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_path(std::string_view path) {
  // The `replace` handler matters: by default `dump` throws on invalid UTF-8, which a file path
  // may contain.
  return nlohmann::json(std::string(path)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The limits are in bytes, while the preview is measured in characters.
std::optional<std::size_t> persist_threshold(std::string_view tool_name) {
  if (tool_name == "read") return std::nullopt;
  if (tool_name == "shell") return 30000;
  if (tool_name == "grep") return 20000;
  return 50000;
}

bool is_tool_results_path(std::string_view path) {
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final component is compared too:
  // for "a/tool-results" the match comes at i = 14, as substr(2, 12).
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "tool-results") return true;
      start = i + 1;
    }
  }
  return false;
}

bool is_persistence_exempt(const core::ToolResult& result) {
  if (result.metadata.contains("persistedToolResult")) return true;
  // The type is checked before `get_ref`, which throws on a value that is not a string.
  if (auto it = result.metadata.find("source"); it != result.metadata.end()) {
    if (it->second.is_string() && it->second.get_ref<const std::string&>() == "toolResultArtifact") return true;
  }
  if (auto it = result.metadata.find("path"); it != result.metadata.end()) {
    if (it->second.is_string() && is_tool_results_path(it->second.get_ref<const std::string&>())) return true;
  }
  return result.content.starts_with(kPersistedNotePrefix);
}

bool is_persistence_candidate(std::string_view tool_name, const core::ToolResult& result) {
  const auto threshold = persist_threshold(tool_name);
  if (!threshold) return false;
  // The limit itself still stays inline: a `shell` result of 30000 bytes is kept, one of 30001 is
  // a candidate.
  if (result.content.size() < kPersistedNotePrefix.size() || result.content.size() <= *threshold) return false;
  return !is_persistence_exempt(result);
}

std::string persisted_note(std::uint64_t bytes, const std::optional<std::string>& path, std::string_view content) {
  const auto [length, more] = preview_length(content, kPersistPreviewChars);
  const std::string_view preview = content.substr(0, length);
  const std::string_view trailer = more ? "\n\nMore output is available in the saved file." : "";
  if (path) {
    return fmt::format(
        "Tool result was persisted because it is large ({} bytes).\nFull output saved to: {}\nUse read with path {}, "
        "charOffset, and maxChars to paginate through the saved file. Do not expect the full content inline — "
        "increase charOffset on each read until hasMore is false.\n\nPreview:\n{}{}",
        bytes, *path, quoted_path(*path), preview, trailer);
  }
  return fmt::format(
      "Tool result was persisted because it is large ({} bytes), but this storage backend did not expose a readable "
      "path.\n\nPreview:\n{}{}",
      bytes, preview, trailer);
}

// `result` is a plain pointer used again after the write is awaited, so the caller must keep it
// alive and leave it alone until this finishes.
support::Awaitable<std::expected<void, core::StorageError>> persist_large_tool_result(
    std::shared_ptr<storage::SessionRepository> repository, std::string session_id, std::string tool_name,
    std::string call_id, core::ToolResult* result) {
  // Only the exemption is tested here, not the threshold; a caller that wants the size limit asks
  // `is_persistence_candidate` first.
  if (is_persistence_exempt(*result)) co_return std::expected<void, core::StorageError>{};
  storage::ToolResultArtifactRequest request{call_id, tool_name, result->content};
  auto written = co_await repository->write_tool_result_artifact(session_id, std::move(request));
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::optional<std::string> path;
  // An empty path means the store offers no readable file; the metadata then holds null and the
  // note takes its second wording.
  if (!written->path.empty()) path = written->path;
  // This mark is what makes `is_persistence_exempt` true on a later pass.
  result->metadata.insert_or_assign(
      "persistedToolResult",
      nlohmann::json{{"bytes", written->size_bytes}, {"path", path ? nlohmann::json(*path) : nlohmann::json(nullptr)}});
  // The preview is cut from the old content, which is replaced only once the note is complete.
  result->content = persisted_note(written->size_bytes, path, result->content);
  // A failed result carries the note in both fields, so `error` does not keep a different text
  // from `content`.
  if (result->is_error) result->error = result->content;
  co_return std::expected<void, core::StorageError>{};
}

}  // namespace quorvane::session::pipeline
