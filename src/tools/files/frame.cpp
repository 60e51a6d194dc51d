// The shared file-tool frame.
#include "tools/files/frame.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"
#include "core/keys.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/paths.hpp"

namespace quorvane::tools::files {
namespace {

using base::utf8_append;

}  // namespace

// An absolute `path` ignores `working_dir` altogether. A relative one is appended first and
// normalised afterwards, so "../b" against "/w/a" becomes "/w/a/../b" and then "/w/b". An empty
// `path` stands for the working directory itself.
std::string join_tool_path(std::string_view working_dir, std::string_view path) {
  if (path.starts_with('/')) return support::lexically_normal(path);
  std::string joined(working_dir);
  if (!path.empty()) {
    if (!joined.ends_with('/')) joined += '/';
    joined += path;
  }
  return support::lexically_normal(joined);
}

// The ".." components are removed before any link is followed, so "link/../x" means the `x` beside
// `link`, not one beside the link's target. Swapping the two steps would change which file such a
// path reaches.
std::string resolve_tool_path(std::string_view working_dir, std::string_view path) {
  return support::resolve_links(join_tool_path(working_dir, path));
}

std::optional<std::string> path_argument_error(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "path contains a NUL character";
  return std::nullopt;
}

std::string resource_key(std::string_view resolved) { return core::normalize_tool_path(resolved); }

std::uint64_t CallClock::elapsed_ms() const {
  auto now = std::chrono::steady_clock::now();
  // A negative difference cast to unsigned would come out as an enormous duration, hence the early
  // zero.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

core::ToolResult make_result(const std::optional<std::string>& call_id, std::string content, bool is_error,
                             std::map<std::string, nlohmann::json> metadata, const CallClock& clock) {
  core::ToolResult r;
  r.call_id = call_id.value_or("");
  // Must stay ahead of the move below, which leaves `content` without a dependable value.
  if (is_error) r.error = content;
  r.content = std::move(content);
  r.is_error = is_error;
  r.metadata = std::move(metadata);
  r.duration_ms = clock.elapsed_ms();
  return r;
}

std::string os_error_text(int err) { return std::generic_category().message(err); }

std::string special_file_kind(unsigned mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  // Callers that build a refusal text have to handle directories first, because the empty string
  // gives them nothing to print.
  if (S_ISREG(mode) || S_ISDIR(mode)) return {};
  return "not a regular file";
}

std::expected<int, std::string> open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer, and stays on: it means
  // nothing for the reads of an ordinary file, while a kernel file that only streams (a trace
  // pipe, the kernel log) answers a read with EAGAIN instead of waiting for data forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // `close` may overwrite `errno`, so the cause is saved before the descriptor is released.
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  // The type is tested on the open descriptor rather than on the path, so the file that was
  // checked is the same one the caller goes on to read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Opening a directory read-only succeeds, so it has to be refused here, and before the next
    // line, where `special_file_kind` would return an empty name for it.
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    return std::unexpected(utf8_lossy(path) + " is " + special_file_kind(st.st_mode) + ", not a regular file");
  }
  return fd;
}

std::expected<FileSnapshot, std::string> snapshot_file(const std::string& path) {
  struct stat st{};
  // Size and time are taken before the content is hashed. If a write lands in between and moves
  // the modification time, the snapshot keeps the older time, and a later comparison sees the
  // difference.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  FileSnapshot snap;
  snap.path = utf8_lossy(path);
  snap.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    // The product is formed in 128 bits because seconds times 1000000000 leaves 64 bits once the
    // seconds pass 18446744073; larger values are clamped to the maximum. A time of 1 s and 5 ns
    // gives 1000000005. Times before 1970 skip this block and keep the field's default.
    unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                           static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    snap.modified_ns = ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                      : static_cast<std::uint64_t>(ns);
  }
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  support::Sha256 digest;
  // Hashing goes piece by piece through this buffer, so memory use does not grow with the file.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read has consumed nothing and is repeated. Other errors, EAGAIN from a
      // streaming kernel file among them, end the snapshot.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    digest.update(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  snap.sha256 = digest.hex_digest();
  return snap;
}

std::expected<FileSnapshot, std::string> record_read_snapshot(FileReadState* store, const std::string& path) {
  auto snap = snapshot_file(path);
  // A failed snapshot records nothing and its error goes back to the caller; a null `store` only
  // skips the recording.
  if (snap && store) store->record(*snap);
  return snap;
}

bool snapshot_is_current(const FileSnapshot& recorded, const FileSnapshot& fresh) {
  // All four fields must agree, so a file rewritten with identical bytes but a new modification
  // time already counts as changed.
  return recorded.sha256 == fresh.sha256 && recorded.size == fresh.size &&
         recorded.modified_ns == fresh.modified_ns && recorded.path == fresh.path;
}

std::string normalize_quotes(std::string_view text, char32_t a, char32_t b, char32_t r) {
  std::string ea, eb, er;
  utf8_append(ea, a);
  utf8_append(eb, b);
  utf8_append(er, r);
  std::string out;
  out.reserve(text.size());
  // Bytes that start neither `a` nor `b` are copied singly. That cannot split a match, since in
  // valid UTF-8 an encoded character never begins inside another. Lengths may change: a letter
  // between two 3-byte curly quotes shrinks from 7 bytes to 3 with a 1-byte `r`, so offsets into
  // the result do not fit `text`.
  for (std::size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with(ea)) {
      out += er;
      i += ea.size();
    } else if (rest.starts_with(eb)) {
      out += er;
      i += eb.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // Doubling the backslash keeps the output unambiguous: a line feed becomes `\n`, while a
      // backslash followed by the letter n becomes `\\n`.
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<void, std::string> read_file_bounded(const std::string& path, std::uint64_t limit, std::string& out) {
  // Opened here, so that a FIFO or device is refused with this tool's text; read by the
  // shared bounded reader.
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  // The clamp matters where `size_t` is narrower than 64 bits; a plain cast could turn a large
  // limit into a small one.
  auto read = support::read_descriptor(fd, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  ::close(fd);
  if (!read) {
    if (read.error() == support::make_error_code(support::FileErrc::too_large)) {
      return std::unexpected("file is more than the " + std::to_string(limit) + " bytes this tool holds in memory");
    }
    return std::unexpected(read.error().message());
  }
  // `out` is assigned only here, so it keeps its old content on every error return.
  out = std::move(*read);
  return {};
}

}  // namespace quorvane::tools::files
