// Compact snapshots and tool-result artifacts.
#include "storage/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/nlohmann.hpp"
#include "storage/descriptor_io.hpp"
#include "storage/errors.hpp"
#include "support/fs.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using core::llm::LlmContent;
using core::llm::LlmMessage;


// Tool results are capped long before they are stored; a larger file is not one of them.
constexpr std::size_t kMaxArtifactBytes = std::size_t{1} << 30;

// No indentation, so a value takes exactly one line, as the snapshot's line format needs. Invalid
// UTF-8 is replaced; the library's default handler would throw.
std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The `type` member tells a reader which other members to expect.
nlohmann::json part_json(const LlmContent& part) {
  nlohmann::json out = nlohmann::json::object();
  if (auto* t = part.get_if<LlmContent::Text>()) {
    out["type"] = "text";
    out["text"] = t->text;
  } else if (auto* i = part.get_if<LlmContent::Image>()) {
    out["type"] = "image";
    out["base64"] = i->base64;
    out["media_type"] = i->media_type;
    // Without a file name the member is left out, not written as null.
    if (i->filename) out["filename"] = *i->filename;
  } else if (auto* c = part.get_if<LlmContent::ToolCall>()) {
    out["type"] = "tool_call";
    out["call_id"] = c->call_id;
    out["name"] = c->name;
    out["arguments"] = c->arguments;
  } else if (auto* r = part.get_if<LlmContent::ToolResult>()) {
    out["type"] = "tool_result";
    out["tool_call_id"] = r->tool_call_id;
    out["content"] = r->content;
    out["is_error"] = r->is_error;
  }
  return out;
}

// `content` is an array even when the message has no parts; `name` and `reasoning_content` appear
// only when set.
nlohmann::json message_json(const LlmMessage& message) {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json content = nlohmann::json::array();
  for (const auto& part : message.content) content.push_back(part_json(part));
  out["content"] = std::move(content);
  if (message.name) out["name"] = *message.name;
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  out["role"] = std::string(core::llm::role_name(message.role));
  return out;
}

/// Byte length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  // Judges by the lead byte alone: 0xC3 gives 2, 0xE2 gives 3. It does not look at the bytes that
  // follow, so callers limit the position to the text's end.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

// The same form a message has inside a snapshot record, without the index and type around it.
std::string compact_snapshot_message_json(const LlmMessage& message) { return dump_compact(message_json(message)); }

// One metadata line, then one line per message, each ended by a newline: three messages give four
// lines. The time is passed in, so no clock is read here.
std::string compact_snapshot_text(std::string_view session_id, const CompactSnapshotRequest& request, StoreTime now) {
  nlohmann::json meta = nlohmann::json::object();
  meta["created_at"] = format_store_time(now);
  meta["message_count"] = request.messages.size();
  meta["model_id"] = request.model_id;
  meta["session_id"] = std::string(session_id);
  // Written as null when there is none, so the member is present in every snapshot.
  meta["system_prompt"] = request.system_prompt ? nlohmann::json(*request.system_prompt) : nlohmann::json(nullptr);
  meta["trigger"] = request.trigger;
  meta["type"] = "metadata";
  meta["working_dir"] = request.working_dir;
  std::string text = dump_compact(meta);
  text.push_back('\n');
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    nlohmann::json record = nlohmann::json::object();
    record["index"] = i;
    record["message"] = message_json(request.messages[i]);
    record["type"] = "message";
    text += dump_compact(record);
    text.push_back('\n');
  }
  return text;
}

// The text is built before the file is opened, so a file appears only once there is something to
// write.
std::expected<fs::path, StorageError> write_compact_snapshot(const fs::path& session_dir, std::string_view session_id,
                                                             const CompactSnapshotRequest& request) {
  const auto dir = session_dir / "compact-snapshots";
  if (auto ec = make_private_dirs(dir)) return std::unexpected(os_failure(ec));
  // One reading of the clock serves both the file name and `created_at`.
  const auto now = store_now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The random part keeps two snapshots of the same millisecond apart.
  const auto path = dir / fmt::format("compact-{}-{}.jsonl", millis, random_uuid());
  const auto text = compact_snapshot_text(session_id, request, now);
  // Mode 0600 limits the file to its owner, and O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_failure(last_error()));
  auto written = write_all(fd, text);
  // Closed after a failed write too. The result counts because some file systems report a write
  // error only at close.
  const int closed = ::close(fd);
  if (!written || closed != 0) {
    // Picked up before the unlink below, which can set errno itself. The write's own error comes
    // before one from close.
    const auto ec = written ? last_error() : written.error();
    // The name is new to this write: a part of a snapshot is nothing to keep, and on a full
    // disk it would keep the space that the write could not get.
    ::unlink(path.c_str());
    return std::unexpected(os_failure(ec));
  }
  return path;
}

// Characters outside ASCII letters, digits, '-' and '_' are dropped, not replaced: "fs.read/1"
// becomes "fsread1". No dot or slash is left, so the part cannot lead to another directory.
std::string artifact_name_part(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Counts the characters kept, not those read. Two parts and their dash make a stem of at most
    // 129 bytes.
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(static_cast<char>(c));
  }
  // Text with nothing to keep, such as "../", still gives a usable name.
  return out.empty() ? std::string("result") : out;
}

// Storing the same content for the same call again returns the file already there. Different
// content gets a numbered name: after bash-c1.txt comes bash-c1-1.txt.
std::expected<ToolResultArtifactRef, StorageError> write_tool_result_artifact(const fs::path& session_dir,
                                                                              const ToolResultArtifactRequest& request) {
  const auto dir = session_dir / "tool-results";
  if (auto ec = make_private_dirs(dir)) return std::unexpected(os_failure(ec));
  const std::string stem = artifact_name_part(request.tool_name) + "-" + artifact_name_part(request.tool_call_id);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto name = attempt == 0 ? stem + ".txt" : fmt::format("{}-{}.txt", stem, attempt);
    const auto path = dir / name;
    // O_EXCL makes the check for the name and its creation one step: an existing artifact is not
    // overwritten, and of two writers only one gets the name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      auto written = write_all(fd, request.content);
      const int closed = ::close(fd);
      if (!written || closed != 0) {
        const auto ec = written ? last_error() : written.error();
        // Created exclusively above, so the file is this write's own: no part of a result is
        // left under an artifact's name, nor holds the space of a full disk.
        ::unlink(path.c_str());
        return std::unexpected(os_failure(ec));
      }
      return ToolResultArtifactRef{path_text(path), request.content.size()};
    }
    const auto ec = last_error();
    // Only a taken name leads on to the comparison and the next number; any other error ends the
    // call.
    if (ec != std::errc::file_exists) return std::unexpected(os_failure(ec));
    auto existing = support::read_file(path, kMaxArtifactBytes);
    // A file that holds the name but cannot be read ends the call too, since its content cannot be
    // compared.
    if (!existing) return std::unexpected(os_failure(existing.error()));
    if (*existing == request.content) return ToolResultArtifactRef{path_text(path), request.content.size()};
  }
  // Reached when the plain name and the numbers 1 to 999 are all taken by other content.
  return std::unexpected(io_error(std::errc::file_exists, "too many tool result artifact filename collisions"));
}

// Offsets and counts are in code points, `total_bytes` in bytes. Example: "aéz" has 4 bytes;
// offset 1 with one character takes bytes 1 to 3, returns "é" and gives 2 as the next offset.
ToolResultArtifactPage page_artifact_text(std::string path, std::string_view text, std::uint64_t char_offset,
                                          std::uint64_t max_chars) {
  ToolResultArtifactPage page;
  page.path = std::move(path);
  page.char_offset = char_offset;
  page.total_bytes = text.size();
  std::size_t pos = 0;
  // Stops at the end of the text, so an offset beyond it gives an empty page with `has_more`
  // false.
  for (std::uint64_t skipped = 0; skipped < char_offset && pos < text.size(); ++skipped)
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
  // A sequence cut off at the end can carry the position past the text, where substr would throw.
  pos = std::min(pos, text.size());
  std::size_t end = pos;
  std::uint64_t taken = 0;
  while (taken < max_chars && end < text.size()) {
    end += sequence_length(static_cast<unsigned char>(text[end]));
    ++taken;
  }
  end = std::min(end, text.size());
  page.content.assign(text.substr(pos, end - pos));
  page.returned_chars = taken;
  page.has_more = end < text.size();
  // The next offset is set only when text is left, and the sum stops at the largest value instead
  // of wrapping. With `max_chars` 0 it equals the offset asked for.
  if (page.has_more)
    page.next_char_offset = char_offset > UINT64_MAX - taken ? UINT64_MAX : char_offset + taken;
  return page;
}

std::expected<ToolResultArtifactPage, StorageError> read_tool_result_artifact(std::string_view session_id,
                                                                              const fs::path& session_dir,
                                                                              std::string path,
                                                                              std::uint64_t char_offset,
                                                                              std::uint64_t max_chars) {
  const auto root = session_dir / "tool-results";
  const fs::path target(path);
  // Checked before the file system is asked about the target, so a path outside the directory gets
  // the same answer whether or not it exists.
  if (!path_is_within(target, root))
    return std::unexpected(invalid_id("tool result path is outside this session artifact directory"));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(not_found(session_id));
  auto text = support::read_file(target, kMaxArtifactBytes);
  if (!text) return std::unexpected(os_failure(text.error()));
  // Paging steps from lead byte to lead byte, so the whole text has to be valid for pages to start
  // and end between characters.
  if (!base::utf8_valid(*text))
    return std::unexpected(io_error(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  return page_artifact_text(std::move(path), *text, char_offset, max_chars);
}

}  // namespace quorvane::storage
