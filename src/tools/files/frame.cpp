// The shared file-tool frame.
#include "tools/files/frame.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/keys.hpp"
#include "tools/files/text_util.hpp"

namespace quorvane::tools::files {
namespace {

using core::append_utf8;

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace

std::string join_tool_path(std::string_view working_dir, std::string_view path) {
  std::string joined;
  if (path.starts_with('/')) {
    joined = path;
  } else {
    joined = working_dir;
    if (!path.empty()) {
      if (!joined.ends_with('/')) joined += '/';
      joined += path;
    }
  }
  const bool absolute = joined.starts_with('/');
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

// Splits an absolute or relative path into its non-empty components.
void push_components(std::string_view path, std::vector<std::string>& out_reversed) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out_reversed.push_back(std::move(*it));
}

}  // namespace

std::string resolve_links(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  std::vector<std::string> todo;  // components still to resolve, next one last
  push_components(path, todo);
  std::string done;  // resolved so far; empty means "/"
  int hops = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (missing) {
        done += "/..";
      } else if (auto slash = done.rfind('/'); slash != std::string::npos) {
        done.resize(slash);
      }
      continue;
    }
    std::string candidate = done + "/" + part;
    if (missing) {
      done = std::move(candidate);
      continue;
    }
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0) {
      missing = true;
      done = std::move(candidate);
      continue;
    }
    if (S_ISLNK(st.st_mode) && hops < 40) {
      ++hops;
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        missing = true;  // unreadable or changing under us: keep the name as it is
        done = std::move(candidate);
        continue;
      }
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with('/')) done.clear();
      push_components(target, todo);
      continue;
    }
    done = std::move(candidate);
  }
  if (missing) return join_tool_path("/", done.empty() ? "/" : done);
  return done.empty() ? "/" : done;
}

std::string resolve_tool_path(std::string_view working_dir, std::string_view path) {
  return resolve_links(join_tool_path(working_dir, path));
}

std::optional<std::string> path_argument_error(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "path contains a NUL character";
  return std::nullopt;
}

std::string resource_key(std::string_view resolved) { return core::normalize_tool_path(resolved); }

std::expected<FieldValues, std::string> read_fields(const nlohmann::json& args, std::string_view record,
                                                    std::span<const FieldSpec> fields) {
  FieldValues values(fields.size(), nullptr);
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() == fields[i].name || (!fields[i].alias.empty() && it.key() == fields[i].alias)) {
          if (values[i]) return std::unexpected("duplicate field `" + std::string(fields[i].name) + "`");
          values[i] = &it.value();
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !values[i]) return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
    }
    return values;
  }
  if (args.is_array()) {
    if (args.size() > fields.size()) {
      return std::unexpected("invalid length " + std::to_string(args.size()) + ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < args.size()) {
        values[i] = &args[i];
      } else if (fields[i].required) {
        return std::unexpected("invalid length " + std::to_string(args.size()) + ", expected struct " +
                               std::string(record) + " with " + std::to_string(fields.size()) + " elements");
      }
    }
    return values;
  }
  return std::unexpected(invalid_type(args, "struct " + std::string(record)));
}

std::expected<std::string, std::string> field_string(const nlohmann::json* v, std::string_view name) {
  if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> field_opt_string(const nlohmann::json* v) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<std::optional<std::uint64_t>, std::string> field_opt_u64(const nlohmann::json* v) {
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>{v->get<std::uint64_t>()};
  if (v->is_number_integer()) {
    if (v->get<std::int64_t>() >= 0) return std::optional<std::uint64_t>{static_cast<std::uint64_t>(v->get<std::int64_t>())};
    return std::unexpected("invalid value: integer `" + std::to_string(v->get<std::int64_t>()) + "`, expected u64");
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d >= 0 && std::floor(d) == d && d < 18446744073709551616.0) {
      return std::optional<std::uint64_t>{static_cast<std::uint64_t>(d)};
    }
  }
  return std::unexpected(invalid_type(*v, "u64"));
}

std::expected<bool, std::string> field_bool(const nlohmann::json* v, bool fallback, bool null_is_absent) {
  if (!v || (null_is_absent && v->is_null())) return fallback;
  if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

std::expected<std::optional<bool>, std::string> field_opt_bool(const nlohmann::json* v) {
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
  return std::optional<bool>{v->get<bool>()};
}

std::uint64_t CallClock::elapsed_ms() const {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

core::ToolResult make_result(const std::optional<std::string>& call_id, std::string content, bool is_error,
                             std::map<std::string, nlohmann::json> metadata, const CallClock& clock) {
  core::ToolResult r;
  r.call_id = call_id.value_or("");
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
  if (S_ISREG(mode) || S_ISDIR(mode)) return {};
  return "not a regular file";
}

std::expected<int, std::string> open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; it means nothing for
  // the regular files that pass the check below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    return std::unexpected(utf8_lossy(path) + " is " + special_file_kind(st.st_mode) + ", not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<FileSnapshot, std::string> snapshot_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  FileSnapshot snap;
  snap.path = utf8_lossy(path);
  snap.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                           static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    snap.modified_ns = ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                      : static_cast<std::uint64_t>(ns);
  }
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    snap.sha256 += kHex[digest[i] >> 4];
    snap.sha256 += kHex[digest[i] & 15];
  }
  return snap;
}

std::expected<FileSnapshot, std::string> record_read_snapshot(FileReadState* store, const std::string& path) {
  auto snap = snapshot_file(path);
  if (snap && store) store->record(*snap);
  return snap;
}

bool snapshot_is_current(const FileSnapshot& recorded, const FileSnapshot& fresh) {
  return recorded.sha256 == fresh.sha256 && recorded.size == fresh.size &&
         recorded.modified_ns == fresh.modified_ns && recorded.path == fresh.path;
}

std::string normalize_quotes(std::string_view text, char32_t a, char32_t b, char32_t r) {
  std::string ea, eb, er;
  append_utf8(ea, a);
  append_utf8(eb, b);
  append_utf8(er, r);
  std::string out;
  out.reserve(text.size());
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
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected("file is " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(limit) +
                           " bytes this tool holds in memory");
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::unexpected("file grew past the " + std::to_string(limit) + " bytes this tool holds in memory");
    }
  }
  ::close(fd);
  return {};
}

}  // namespace quorvane::tools::files
