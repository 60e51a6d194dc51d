// The stored form of a session's derived views: a few header lines, then each text with its
// length ahead of it, then an end line, so that a file cut short by a crash is recognised and
// ignored.
//
//   quorvane-model-views 1
//   log-bytes 4711
//   cursor 42            ("cursor none" for a model without events)
//   text 5 1234          (name length, text length; the name and the text follow, then "\n")
//   reply{"sessionId":...}
//   end
#include "storage/model_views.hpp"

#include <charconv>

#include <fmt/format.h>

#include "storage/session_repository.hpp"

namespace quorvane::storage {

namespace {

constexpr std::string_view kMagic = "quorvane-model-views 1\n";
// A header line is short; a line longer than this is no header.
constexpr std::uint64_t kMaxHeaderLine = 64;

// Reads `prefix`, then one unsigned decimal up to `stop`; advances `rest` past `stop`.
std::optional<std::uint64_t> take_number(std::string_view& rest, std::string_view prefix, char stop) {
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{} || end == rest.data() || end == rest.data() + rest.size() || *end != stop)
    return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  return value;
}

// The line at `offset` with its line feed; none when there is no whole short line there.
std::optional<std::string> line_at(const ViewsFileReader& read, std::uint64_t offset) {
  std::string chunk = read(offset, kMaxHeaderLine);
  auto feed = chunk.find('\n');
  if (feed == std::string::npos) return std::nullopt;
  chunk.resize(feed + 1);
  return chunk;
}

}  // namespace

const std::string* ModelViews::text(std::string_view name) const {
  auto found = texts.find(name);
  return found == texts.end() ? nullptr : &found->second;
}

std::string encode_model_views(const ModelViews& views, std::uint64_t log_bytes) {
  std::size_t size = 128;
  for (const auto& [name, text] : views.texts) size += name.size() + text.size() + 48;
  std::string out;
  out.reserve(size);
  out += kMagic;
  out += fmt::format("log-bytes {}\n", log_bytes);
  out += views.cursor ? fmt::format("cursor {}\n", *views.cursor) : std::string("cursor none\n");
  for (const auto& [name, text] : views.texts) {
    out += fmt::format("text {} {}\n", name.size(), text.size());
    out += name;
    out += text;
    out += '\n';
  }
  out += "end\n";
  return out;
}

std::optional<DecodedModelViews> decode_model_views(std::uint64_t file_bytes, const ViewsFileReader& read,
                                                    std::optional<std::string_view> only) {
  DecodedModelViews out;
  std::uint64_t at = 0;
  auto next_line = [&]() -> std::optional<std::string> {
    auto line = line_at(read, at);
    if (line) at += line->size();
    return line;
  };
  auto magic = next_line();
  if (!magic || *magic != kMagic) return std::nullopt;
  auto line = next_line();
  std::string_view rest = line ? std::string_view(*line) : std::string_view();
  auto log_bytes = take_number(rest, "log-bytes ", '\n');
  if (!log_bytes) return std::nullopt;
  out.log_bytes = *log_bytes;
  line = next_line();
  if (!line) return std::nullopt;
  if (*line != "cursor none\n") {
    rest = *line;
    auto cursor = take_number(rest, "cursor ", '\n');
    if (!cursor) return std::nullopt;
    out.views.cursor = *cursor;
  }
  for (;;) {
    line = next_line();
    if (!line) return std::nullopt;
    if (*line == "end\n") break;
    rest = *line;
    auto name_size = take_number(rest, "text ", ' ');
    auto text_size = name_size ? take_number(rest, "", '\n') : std::nullopt;
    if (!text_size || *name_size > kMaxHeaderLine || at > file_bytes || *text_size > file_bytes - at ||
        *name_size > file_bytes - at - *text_size)
      return std::nullopt;
    std::string name = read(at, *name_size);
    if (name.size() != *name_size) return std::nullopt;
    at += *name_size;
    if (!only || name == *only) {
      std::string text = read(at, *text_size);
      if (text.size() != *text_size) return std::nullopt;
      if (!out.views.texts.emplace(std::move(name), std::move(text)).second) return std::nullopt;
    }
    at += *text_size;
    if (read(at, 1) != "\n") return std::nullopt;
    at += 1;
  }
  if (at != file_bytes) return std::nullopt;
  return out;
}

std::optional<DecodedModelViews> decode_model_views(std::string_view bytes, std::optional<std::string_view> only) {
  return decode_model_views(
      bytes.size(),
      [bytes](std::uint64_t offset, std::uint64_t size) {
        if (offset >= bytes.size()) return std::string();
        return std::string(bytes.substr(offset, size));
      },
      only);
}

// The defaults of stores that keep no views: nothing is open, nothing is stored.

std::optional<SharedModelViews> SessionRepository::open_model_views(const std::string& session_id,
                                                                    const ModelViewsBuilder& build) {
  (void)session_id;
  (void)build;
  return std::nullopt;
}

StorageResult<SharedModelViews> SessionRepository::load_stored_views(std::string session_id, std::string name) {
  (void)session_id;
  (void)name;
  co_return SharedModelViews{};
}

StorageResult<void> SessionRepository::store_model_views(std::string session_id) {
  (void)session_id;
  co_return std::expected<void, StorageError>{};
}

}  // namespace quorvane::storage
