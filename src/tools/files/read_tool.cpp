// The `read` tool: numbered, paged text; inline images; notices for directories, binary
// and missing files; pages of persisted tool results through the session's reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/llm/message.hpp"
#include "support/crypto.hpp"
#include "tools/files/file_tool_frame.hpp"
#include "tools/tool_args.hpp"

namespace quorvane::tools::files {
namespace {

// The arguments as the caller sent them; an empty optional means the field was not given. Defaults
// are filled in later because they depend on the kind of path: `max_chars` falls back to 20000 for
// a file and to 60000 for a persisted tool result.
struct ReadFileArgs {
  std::string path;
  std::optional<std::uint64_t> max_chars;
  // Counts characters of the numbered page, line prefixes included, while `offset` counts lines
  // from 0. A follow-up call must therefore repeat the same `offset` and `limit`, or the character
  // position refers to a different text.
  std::optional<std::uint64_t> char_offset;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

}  // namespace
}  // namespace quorvane::tools::files

// A specialization of a template from core::json cannot be written inside tools::files, so both
// namespaces close before it and open again after it. It has to stand before the first use that
// would instantiate Record for this type.
template <>
struct quorvane::core::json::Record<quorvane::tools::files::ReadFileArgs> {
  using Args = quorvane::tools::files::ReadFileArgs;
  static constexpr std::string_view name = "ReadFileArgs";
  // The quoted names are the JSON keys and have to match the properties in build_definition().
  // `path` is the one field without `defaulted`, just as it is the one listed under `required`
  // there.
  static constexpr auto fields =
      std::make_tuple(field("path", &Args::path), field("maxChars", &Args::max_chars, defaulted),
                      field("charOffset", &Args::char_offset, defaulted), field("offset", &Args::offset, defaulted),
                      field("limit", &Args::limit, defaulted));
};

namespace quorvane::tools::files {
namespace {

using nlohmann::json;

// Applies to reads without `offset` and `limit`. With either of them a file of any size is
// streamed, since the character window limits what is kept.
constexpr std::uint64_t kMaxUnpaginatedBytes = 10485760;
// Measured on the encoded text, so an image may have at most 4194304 / 4 * 3 = 3145728 bytes on
// disk.
constexpr std::uint64_t kMaxBase64Bytes = 4194304;
constexpr std::uint64_t kDefaultMaxChars = 20000;
constexpr std::uint64_t kToolResultMaxChars = 60000;
// The part at the start of a file that is searched for a zero byte; one further in does not make
// the file count as binary.
constexpr std::size_t kBinaryProbe = 8192;


// Both kinds of read end a cut page with this text, so a model can go on without looking at the
// metadata. `next` must agree with `nextCharOffset` wherever that is set.
std::string truncation_note(std::uint64_t next) {
  return fmt::format("\n\n[Output truncated. Continue with read using charOffset={} until hasMore is false.]", next);
}

// Clamps instead of wrapping, because the offsets come from the caller: UINT64_MAX - 1 plus 5
// gives UINT64_MAX and not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The character window over the numbered text, fed piece by piece so that only the window
// itself is ever held.
struct CharWindow {
  std::uint64_t skip;
  std::uint64_t take;
  // Skipped and returned characters together. It stops moving once `more` is set, so it is not the
  // length of the whole text.
  std::uint64_t seen = 0;
  std::uint64_t returned = 0;
  bool more = false;
  std::string out;

  // With skip 5 and take 4, the piece "     1\t" loses its five spaces and gives "1\t"; the next
  // piece "abc" gives "ab", which fills the window, and the "c" left over sets `more`. Later
  // pieces are then dropped at the first line.
  void feed(std::string_view piece) {
    if (more || piece.empty()) return;
    std::size_t pos = 0;
    if (seen < skip) {
      std::size_t at = utf8_advance(piece, skip - seen);
      std::uint64_t skipped = 0;
      // utf8_advance yields a byte position, so the characters up to it are counted here: each
      // byte that is not a continuation byte (10xxxxxx) starts one. A two-byte "é" adds 1.
      for (std::size_t i = 0; i < at; ++i) skipped += (static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80;
      seen += skipped;
      pos = at;
      if (pos >= piece.size()) return;
    }
    std::size_t end = utf8_advance(piece, take - returned, pos);
    std::uint64_t got = 0;
    for (std::size_t i = pos; i < end; ++i) got += (static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80;
    out.append(piece.substr(pos, end - pos));
    returned += got;
    seen += got;
    // Set by a character that lies beyond the window, not by the window being full. A text that
    // ends exactly with the window leaves it false, so the caller is not sent after an empty page.
    if (end < piece.size()) more = true;
  }
};

// The length of the UTF-8 sequence that `lead` begins (1 for a byte that cannot begin one,
// which the validity check then refuses).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could begin nothing but overlong forms, and bytes above 0xF4 would lead past
  // U+10FFFF; they fall through to the last return.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The length of `s` without a sequence cut off at its end.
std::size_t complete_prefix(std::string_view s) {
  // Looks back for the last lead byte. In "a\xE2\x82" it is two bytes from the end but begins a
  // sequence of three, so the result is 1 and the two bytes wait for the next piece.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    return sequence_length(c) > back ? s.size() - back : s.size();
  }
  // Reached when the string is empty or the bytes looked at are all continuation bytes. No lead
  // byte is then waiting for more, so everything is passed on for the validity check to judge.
  return s.size();
}

// Splits the file's bytes into lines as they arrive, checks each line's UTF-8 and feeds the
// lines of the page, numbered, into the character window. Only a cut-off character (at most
// three bytes) and a carriage return waiting for its line feed are held between pieces, so a
// line of any length costs no more memory than the window itself.
class LineStream {
 public:
  LineStream(std::uint64_t offset, std::optional<std::uint64_t> limit, CharWindow& window)
      : offset_(offset), limit_(limit), window_(window) {}

  // Lines of the whole file, in or out of the page; final once finish() has run.
  std::uint64_t total = 0;
  // Lines of the page handed to the window. Lines that the window skips or has no room for count
  // too.
  std::uint64_t shown = 0;

  // False when a line is not valid UTF-8.
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!part.empty()) {
        open_line();
        // The previous piece ended in a carriage return and more text follows, so it was not part
        // of a line ending and goes out first: "a\r" followed by "b" keeps its "\r".
        if (held_cr_ && !text("\r")) return false;
        held_cr_ = part.back() == '\r';
        if (held_cr_) part.remove_suffix(1);
        if (!text(part)) return false;
      }
      if (nl == std::string_view::npos) break;
      // An empty line has no text that could have opened it, and it still needs its number. For a
      // line already open this does nothing.
      open_line();
      held_cr_ = false;  // the carriage return of a CRLF ending
      if (!close_line()) return false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }

  // Ends the last line (one without a line feed); false when it is not valid UTF-8.
  bool finish() {
    // After a final line feed no line is open, so "a\nb\n" counts two lines, as "a\nb" does.
    if (!open_) return true;
    if (held_cr_ && !text("\r")) return false;
    held_cr_ = false;
    return close_line();
  }

 private:
  void open_line() {
    if (open_) return;
    open_ = true;
    std::uint64_t index = total++;
    // With offset 10 and limit 5 the lines with index 10 to 14 are in the page and get the numbers
    // 11 to 15. Lines outside it are still counted and checked, so bad UTF-8 anywhere in the file
    // fails the read.
    in_page_ = index >= offset_ && (!limit_ || shown < *limit_);
    if (!in_page_) return;
    // The separator goes before each page line but the first, so the page does not end in a line
    // feed.
    if (shown > 0) window_.feed("\n");
    char number[32];
    auto len = std::snprintf(number, sizeof number, "%6llu\t", static_cast<unsigned long long>(offset_ + shown + 1));
    window_.feed(std::string_view(number, static_cast<std::size_t>(len)));
    ++shown;
  }

  bool close_line() {
    open_ = false;
    return partial_.empty();  // a character cut off by the line's end
  }

  // Checks and forwards text of the open line, holding back a character cut off at the end.
  bool text(std::string_view bytes) {
    // Completes the held character first. If "\xE2\x82" is held, one more byte is needed; "\xAC"
    // completes the euro sign, which is checked and sent on its own. If the new bytes are too few,
    // they are added and the wait goes on.
    if (!partial_.empty()) {
      std::size_t need = sequence_length(static_cast<unsigned char>(partial_[0])) - partial_.size();
      std::size_t take = std::min(need, bytes.size());
      partial_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (take < need) return true;
      if (!utf8_valid(partial_)) return false;
      if (in_page_) window_.feed(partial_);
      partial_.clear();
    }
    std::size_t whole = complete_prefix(bytes);
    std::string_view done = bytes.substr(0, whole);
    if (!utf8_valid(done)) return false;
    if (in_page_) window_.feed(done);
    partial_.assign(bytes.substr(whole));
    return true;
  }

  std::uint64_t offset_;
  std::optional<std::uint64_t> limit_;
  CharWindow& window_;
  bool open_ = false;
  bool in_page_ = false;
  bool held_cr_ = false;
  std::string partial_;
};

std::optional<std::string_view> image_media_type(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name == ".." || name.empty()) return std::nullopt;
  auto dot = name.rfind('.');
  // A dot at the start or end of the name marks no extension, so ".png" and "photo." are not
  // images.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!utf8_valid(ext)) return std::nullopt;
  // Lowers ASCII letters without regard to the locale, so "photo.PNG" is found in the table.
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTable = {{{"png", "image/png"},
                                                                                           {"jpg", "image/jpeg"},
                                                                                           {"jpeg", "image/jpeg"},
                                                                                           {"gif", "image/gif"},
                                                                                           {"webp", "image/webp"},
                                                                                           {"ico", "image/x-icon"},
                                                                                           {"bmp", "image/bmp"}}};
  for (auto& [e, t] : kTable) {
    if (e == ext) return t;
  }
  return std::nullopt;
}


core::ToolError read_io_error(const std::string& text) { return core::ToolError::execution("read: " + text); }

// The order of the checks matters: missing path, directory and special file are settled by stat
// before anything is opened, then images, then the binary probe, and text comes last. Images have
// to come before the probe, because their data would normally contain zero bytes.
ToolOutcome read_file_blocking(const ReadFileArgs& args, const std::string& path, const std::optional<std::string>& call_id,
                               const CallClock& clock, const std::shared_ptr<FileReadState>& store,
                               const support::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  const std::string shown = utf8_lossy(path);
  std::map<std::string, json> meta{{"path", shown}};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    meta["notFound"] = true;
    return make_result(call_id, "Not found: " + shown, false, std::move(meta), clock);
  }
  if (S_ISDIR(st.st_mode)) {
    meta["directory"] = true;
    return make_result(call_id, "Is a directory: " + shown + " \xE2\x80\x94 use find or shell ls", false,
                       std::move(meta), clock);
  }
  // A FIFO, socket or device would block the read (or never end): refuse it.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(read_io_error(shown + " is " + special_file_kind(st.st_mode) + ", not a regular file"));
  }
  if (auto media = image_media_type(path)) {
    // The size from the metadata decides before anything is read.
    std::uint64_t n = static_cast<std::uint64_t>(st.st_size);
    // Base64 turns each started group of three bytes into four characters: 10 bytes give 4 * (12 /
    // 3) = 16.
    std::uint64_t estimate = 4 * ((n + 2) / 3);
    meta["bytes"] = n;
    meta["fileType"] = "image";
    meta["mediaType"] = std::string(*media);
    if (estimate > kMaxBase64Bytes) {
      meta["estimatedBase64Bytes"] = estimate;
      meta["maxBase64Bytes"] = kMaxBase64Bytes;
      return make_result(call_id,
                         fmt::format("image payload would expand to about {} bytes after base64 encoding, exceeding "
                                     "the inline limit of {} bytes",
                                     estimate, kMaxBase64Bytes),
                         true, std::move(meta), clock);
    }
    std::string bytes;
    // Bounded again, because the file may have grown since its size was taken.
    auto r = read_file_bounded(path, kMaxBase64Bytes / 4 * 3, bytes);
    if (!r) return std::unexpected(read_io_error(r.error()));
    meta["bytes"] = static_cast<std::uint64_t>(bytes.size());
    std::string payload = core::llm::ReadToolInlinePayload::serialize(*media, support::base64_encode(bytes));
    return make_result(call_id, std::move(payload), false, std::move(meta), clock);
  }
  {
    auto opened = open_regular_file(path);
    // A failed open is not reported here; the open for the text read below reports its own
    // failure.
    if (opened) {
      int fd = *opened;
      char probe[kBinaryProbe];
      std::size_t got = 0;
      // One read may return fewer bytes than asked for, so this goes on until the probe is full or
      // the file ends.
      while (got < kBinaryProbe) {
        ssize_t n = ::read(fd, probe + got, kBinaryProbe - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (std::memchr(probe, 0, got)) {
        meta["binary"] = true;
        return make_result(call_id, "Binary file: " + shown, false, std::move(meta), clock);
      }
    }
  }
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::ToolError::execution("stat: " + os_error_text(errno)));
  const bool line_mode = args.offset || args.limit;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Moves `meta` away, so a caller has to return the result at once.
  auto too_large = [&](std::uint64_t bytes) {
    meta["bytes"] = bytes;
    meta["maxUnpaginatedBytes"] = kMaxUnpaginatedBytes;
    return make_result(call_id,
                       fmt::format("file is {} bytes; use offset/limit to paginate reads over {} bytes", bytes,
                                   kMaxUnpaginatedBytes),
                       true, std::move(meta), clock);
  };
  if (!line_mode && size > kMaxUnpaginatedBytes) return too_large(size);

  const std::uint64_t offset = args.offset.value_or(0);
  const std::uint64_t max_chars = args.max_chars.value_or(kDefaultMaxChars);
  const std::uint64_t char_offset = args.char_offset.value_or(0);
  CharWindow window{char_offset, max_chars};
  LineStream lines(offset, args.limit, window);
  const core::ToolError bad_utf8 = read_io_error("stream did not contain valid UTF-8");
  {
    auto opened = open_regular_file(path);
    if (!opened) return std::unexpected(read_io_error(opened.error()));
    int fd = *opened;
    std::string buf(line_mode ? 8192 : 65536, '\0');
    std::uint64_t read_total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(read_io_error(os_error_text(err)));
      }
      if (n == 0) break;
      if (cancel.is_cancelled()) {
        ::close(fd);
        return std::unexpected(cancelled_error());
      }
      read_total += static_cast<std::uint64_t>(n);
      // The size from stat is not enough: a file can grow while it is read, and files under /proc
      // report size 0 although they have content.
      if (!line_mode && read_total > kMaxUnpaginatedBytes) {
        ::close(fd);
        return too_large(read_total);
      }
      if (!lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        ::close(fd);
        return std::unexpected(bad_utf8);
      }
    }
    ::close(fd);
    if (!lines.finish()) return std::unexpected(bad_utf8);
  }
  const std::uint64_t total = lines.total, shown_lines = lines.shown;

  std::string content = std::move(window.out);
  json next_char = nullptr;
  if (window.more) {
    std::uint64_t next = saturating_add(char_offset, window.returned);
    content += truncation_note(next);
    next_char = next;
  }
  // With 100 lines, offset 20 and limit 30, 50 < 100 holds and `nextOffset` becomes 50. When the
  // character window was cut as well, the rest of this page has to be fetched through `charOffset`
  // before moving to `nextOffset`.
  const bool line_truncated = saturating_add(offset, shown_lines) < total;
  record_read_snapshot(store.get(), path);
  meta["totalLines"] = total;
  meta["shownLines"] = shown_lines;
  meta["offset"] = offset;
  if (args.limit) meta["limit"] = *args.limit;
  meta["charOffset"] = char_offset;
  meta["maxChars"] = max_chars;
  meta["returnedChars"] = window.returned;
  // Null when the window was not cut, so the key is present in each text result.
  meta["nextCharOffset"] = next_char;
  meta["hasMore"] = window.more || line_truncated;
  meta["truncated"] = window.more || line_truncated;
  meta["lineTruncated"] = line_truncated;
  meta["charTruncated"] = window.more;
  if (line_truncated) meta["nextOffset"] = saturating_add(offset, shown_lines);
  return make_result(call_id, std::move(content), false, std::move(meta), clock);
}

bool has_tool_results_component(std::string_view path) {
  std::size_t start = 0;
  // Runs one step past the end to test the last component too. Whole components are compared, so
  // "/a/tool-results/x" matches and "/a/tool-results-old/x" does not.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (path.substr(start, i - start) == "tool-results") return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

// `Args` comes from the base, which is given the argument record and the access mode.
struct ReadSpec : OneFileTraits<ReadFileArgs, AccessMode::Read> {
  static constexpr std::string_view args_error = "invalid read args: ";
  static core::ToolDefinition build_definition();
  static boost::asio::awaitable<ToolOutcome> run(Args a, ToolContext context, CallClock clock);
};

core::ToolDefinition ReadSpec::build_definition() {
  core::ToolDefinition d;
    d.name = "read";
    d.read_only = true;
    d.description =
        "Read a file with line numbers. MUST `read` before `edit`.\n"
        "\n"
        "When NOT to use:\n"
        "- Repo-wide content search \xE2\x86\x92 `grep` first\n"
        "\n"
        "Tips:\n"
        "- Known file path, or a persisted tool-result path under tool-results/\n"
        "- Multiple files may be read together when helpful\n"
        "- Paths containing tool-results/ use char pagination only (charOffset/maxChars, not offset/limit); repeat "
        "until hasMore is false\n"
        "- Images (PNG, JPG, GIF, WebP, etc.) are returned for multimodal models to view directly; use this tool for "
        "screenshots and image paths the user provides\n"
        "\n"
        "Notes: copy text without line-number prefixes; paginate large files via parameters.";
    // The defaults named in these texts repeat kDefaultMaxChars and kToolResultMaxChars; change
    // them together.
    d.parameters = json{
        {"type", "object"},
        {"required", json::array({"path"})},
        {"additionalProperties", false},
        {"properties",
         {{"path",
           {{"type", "string"},
            {"description",
             "File path, or a persisted tool-result path (contains tool-results/). Supports text, code, images, and "
             "binary detection."}}},
          {"maxChars",
           {{"type", "integer"},
            {"minimum", 1},
            {"description", "Default 20000 for normal files; 60000 for tool-results/ paths. Use with charOffset to paginate."}}},
          {"charOffset",
           {{"type", "integer"},
            {"minimum", 0},
            {"description", "Character offset. Set to nextCharOffset from a truncated read to continue."}}},
          {"offset",
           {{"type", "integer"}, {"minimum", 0}, {"description", "Start line (0-based). Use with limit for line pagination."}}},
          {"limit", {{"type", "integer"}, {"minimum", 1}, {"description", "Max lines from offset."}}}}}};
  return d;
}

boost::asio::awaitable<ToolOutcome> ReadSpec::run(ReadFileArgs a, ToolContext context, CallClock clock) {
  std::string path = resolve_tool_path(context.working_dir, a.path);
  if (context.tool_result_reader && has_tool_results_component(path)) {
    // A larger `maxChars` is cut to 60000 on this path, and `offset` and `limit` are not looked
    // at. The metadata reports the reduced value.
    std::uint64_t window = std::min(a.max_chars.value_or(kToolResultMaxChars), kToolResultMaxChars);
    std::uint64_t start = a.char_offset.value_or(0);
    std::string shown = utf8_lossy(path);
    auto page = co_await context.tool_result_reader->read_tool_result(shown, start, window);
    if (page) {
      std::map<std::string, json> meta{{"path", page->path},
                                       {"source", "toolResultArtifact"},
                                       {"bytes", page->total_bytes},
                                       {"charOffset", page->char_offset},
                                       {"returnedChars", page->returned_chars},
                                       {"maxChars", window},
                                       {"hasMore", page->has_more},
                                       {"truncated", page->has_more}};
      std::string content = page->content;
      if (page->next_char_offset) meta["nextCharOffset"] = *page->next_char_offset;
      if (page->has_more) {
        // Without a next offset from the reader, the start of the page plus its length is the
        // place to go on from.
        content += truncation_note(page->next_char_offset.value_or(saturating_add(page->char_offset, page->returned_chars)));
      }
      co_return make_result(context.tool_call_id, std::move(content), false, std::move(meta), clock);
    }
    const auto kind = page.error().kind;
    if (kind == core::StorageError::Kind::NotFound) {
      std::map<std::string, json> meta{{"path", shown}, {"source", "toolResultArtifact"}};
      co_return make_result(context.tool_call_id, "tool result path not found: " + shown, true, std::move(meta), clock);
    }
    // InvalidId and Unsupported mean the path is not one the reader can serve, so it falls through
    // and is read as an ordinary file, with that path's own defaults.
    if (kind != core::StorageError::Kind::InvalidId && kind != core::StorageError::Kind::Unsupported) {
      co_return std::unexpected(core::ToolError::execution("read tool result: " + page.error().to_string()));
    }
  }
  // The job holds its own copies, so it does not depend on the arguments of this coroutine while
  // it runs.
  auto job = [a, path, call_id = context.tool_call_id, clock, store = context.file_read_state,
              cancel = context.cancel]() { return read_file_blocking(a, path, call_id, clock, store, cancel); };
  auto outcome = co_await run_blocking_tool(std::move(job));
  co_return outcome;
}

// Instantiates the tool's members here, where ReadSpec and the Record for its arguments are
// complete.
template class FileTool<ReadSpec>;

}  // namespace quorvane::tools::files
