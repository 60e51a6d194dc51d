// `quorvane.workspace.read`, `quorvane.event.emit` and the router's own runtime.
//
// A workspace read never leaves the working directory: ".." and absolute paths are refused
// before the disk is touched, the resolved file must lie inside the resolved root, a final
// symbolic link is refused, and the file is opened without following links, only as a
// regular file, and read for at most its limit plus one byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/utf8.hpp"
#include "extensions/host_router.hpp"
#include "support/paths.hpp"

namespace quorvane::extensions {

namespace {

// Answers two host calls with JSON or a host error and holds the runtime the router runs on. A
// read turns the request's path into plain components, resolves them against the real root, then
// judges size and type on the opened descriptor rather than on the name. An emit checks its input
// and hands the event to the context's sender. Neither handler keeps state between calls.
constexpr std::uint64_t kMaxWorkspaceRead = 1048576;

ErrorPayload io_error(const std::error_code& error) { return host_error("io_error", error.message()); }

ErrorPayload io_errno(int code) { return io_error(std::error_code(code, std::generic_category())); }

// Closes a file descriptor on scope exit.
struct Fd {
  // -1 or any other negative value means nothing is open. One `Fd` owns the descriptor, so every
  // early return after the open still closes it.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The invocation's own directory wins over the router's default. An input that is not a JSON
// object finds no `path` and fails like a missing one.
HostResult read_workspace_file(const HostRouter& router, const nlohmann::json& input,
                               const HostInvocationContext& context) {
  std::optional<std::string> root_text = context.working_dir ? context.working_dir : router.default_working_dir;
  if (!root_text) return std::unexpected(host_error("backend_unavailable", "working_dir not set"));
  auto path_value = input.find("path");
  if (path_value == input.end() || !path_value->is_string()) {
    return std::unexpected(host_error("invalid_input", "path required"));
  }
  const std::string path = path_value->get<std::string>();
  if (path.empty()) return std::unexpected(host_error("invalid_input", "empty path"));
  if (path.find('\0') != std::string::npos) return std::unexpected(host_error("invalid_input", "path contains NUL"));
  if (path.front() == '/') return std::unexpected(host_error("invalid_input", "absolute paths are not allowed"));

  std::vector<std::string> components;
  std::size_t start = 0;
  // `<=` lets a trailing slash yield one last empty part, which is skipped. "a//b/" gives "a", "",
  // "b", "" and so the components a and b. "a/../b" is refused although it would end inside the
  // root.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(host_error("permission_denied", "path escapes workspace root"));
    components.push_back(std::move(part));
  }

  std::error_code error;
  // The root's own links are resolved too, so the containment test compares two real paths. A
  // missing root or file ends as `io_error`, since `canonical` needs an existing path.
  std::filesystem::path root = std::filesystem::canonical(*root_text, error);
  if (error) return std::unexpected(io_error(error));
  std::filesystem::path candidate = root;
  for (const auto& part : components) candidate /= part;
  std::filesystem::path resolved = std::filesystem::canonical(candidate, error);
  if (error) return std::unexpected(io_error(error));
  // With root /w and a link /w/out to /etc, "out/hosts" resolves to /etc/hosts and is refused
  // here.
  if (!support::path_is_within(resolved, root)) {
    return std::unexpected(host_error("permission_denied", "path outside working directory"));
  }
  // This looks at `candidate`, because `resolved` has already followed the link. It catches a
  // final link even when its target lies inside the root.
  auto status = std::filesystem::symlink_status(candidate, error);
  if (error) return std::unexpected(io_error(error));
  if (std::filesystem::is_symlink(status)) {
    return std::unexpected(host_error("permission_denied", "symlink paths are not readable via workspace.read"));
  }

  std::uint64_t limit = kMaxWorkspaceRead;
  auto max_bytes = input.find("max_bytes");
  // A negative or non-integer `max_bytes` is ignored and the default stays. 5000000 is cut to
  // 1048576, and 0 lets only an empty file through.
  if (max_bytes != input.end() && max_bytes->is_number_integer() &&
      (max_bytes->is_number_unsigned() || max_bytes->get<std::int64_t>() >= 0)) {
    limit = std::min<std::uint64_t>(max_bytes->get<std::uint64_t>(), kMaxWorkspaceRead);
  }

  // `O_NONBLOCK` keeps the open from waiting for a writer when the path is a FIFO, which the type
  // check below then refuses.
  Fd file{::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(io_errno(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected(io_errno(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(io_errno(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(host_error("io_error", "not a regular file"));
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) {
    return std::unexpected(host_error("file_too_large", fmt::format("file size {} exceeds max_bytes {}", size, limit)));
  }

  // Never more than the limit plus one byte, even when the file grows meanwhile.
  std::string content(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t filled = 0;
  // One `read` may return fewer bytes than asked, so the loop runs until end of file or a full
  // buffer. With limit 10, an eleventh byte proves the file is too large.
  while (filled < content.size()) {
    ssize_t got = ::read(file.fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) {
    return std::unexpected(
        host_error("file_too_large", fmt::format("file size {} exceeds max_bytes {}", filled, limit)));
  }
  content.resize(filled);
  // A JSON string must be valid UTF-8, so other content becomes an error instead of failing later
  // when the answer is serialized.
  if (!base::utf8_valid(content)) return std::unexpected(host_error("io_error", "stream did not contain valid UTF-8"));
  return nlohmann::json{{"content", std::move(content)}};
}

HostResult emit_event(const nlohmann::json& input, const HostInvocationContext& context) {
  auto type = input.find("event_type");
  if (type == input.end() || !type->is_string()) {
    return std::unexpected(host_error("invalid_input", "event_type required"));
  }
  std::uint32_t version = 1;
  auto requested = input.find("schema_version");
  if (requested != input.end() && requested->is_number_integer() &&
      (requested->is_number_unsigned() || requested->get<std::int64_t>() >= 0)) {
    // Only the low 32 bits are kept: 4294967298 becomes 2. A missing, negative or non-integer
    // version stays 1.
    version = static_cast<std::uint32_t>(requested->get<std::uint64_t>() & 0xffffffffu);
  }
  auto payload_value = input.find("payload");
  nlohmann::json payload = payload_value == input.end() ? nlohmann::json(nullptr) : *payload_value;
  if (!context.event_sender) {
    return std::unexpected(host_error("backend_unavailable", "event_tx not configured in context"));
  }
  // The extension id and the declared events come from the context, not from the input, so a
  // caller cannot emit under another id.
  auto sent = emit_extension_event(context.caller_extension_id, context.declared_events, *context.event_sender,
                                   type->get<std::string>(), version, payload);
  if (!sent) return std::unexpected(host_error("emit_failed", sent.error().to_string()));
  return nlohmann::json{{"ok", true}};
}

support::Runtime& router_runtime() {
  static support::Runtime runtime;  // built once on first use, kept until the process ends
  return runtime;
}

}  // namespace quorvane::extensions
