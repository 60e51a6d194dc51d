// Router assembly, token display and the discovery file of `server` mode.
#include "http/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "log/log.hpp"
#include "http/routes/routes.hpp"
#include "support/fs.hpp"
#include "support/home.hpp"
#include "http/router.hpp"
#include "server/api/actor_handle.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::http {

namespace {

constexpr std::string_view kTarget = "quorvane_server::http::server";

// The discovery file holds a token and a port; a larger file under its name is not one this
// server wrote, and is left unread.
constexpr std::uint64_t kMaxRunFileBytes = 64 * 1024;

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

struct RunFile {
  std::string authToken;
  std::uint16_t port = 0;
};

void warn(std::string_view message, const std::filesystem::path& path, const std::string& error) {
  log::warn(std::string(kTarget), std::string(message), {{"path", path.string()}, {"error", error}});
}

}  // namespace

}  // namespace quorvane::http

template <>
struct quorvane::core::json::Record<quorvane::http::RunFile> {
  static constexpr std::string_view name = "RunFile";
  static constexpr auto fields =
      std::make_tuple(json::field("authToken", &quorvane::http::RunFile::authToken),
                      json::field("port", &quorvane::http::RunFile::port));
};

namespace quorvane::http {

BuiltRouter build_router(server::handler::ActorHandle actor, std::shared_ptr<server::ClientFanout> fanout) {
  auto token = choose_token(env("QUORVANE_HTTP_TOKEN"));
  auto origins = allowed_origins(env("QUORVANE_CORS_ORIGINS"));
  HttpState state{std::move(actor), std::move(fanout)};
  auto router = std::make_shared<const Router>(std::move(state), token, std::move(origins), routes::api_routes());
  return BuiltRouter{std::move(router), std::move(token)};
}

std::string redact_token(std::string_view token) {
  if (base::utf8_count(token) <= 8) return "<redacted>";
  auto head_end = base::utf8_advance(token, 4);
  std::size_t tail_start = token.size();
  // Step back over four characters from the end (continuation bytes belong to the character before).
  for (int seen = 0; seen < 4 && tail_start > 0;) {
    --tail_start;
    if ((static_cast<unsigned char>(token[tail_start]) & 0xC0) != 0x80) ++seen;
  }
  return std::string(token.substr(0, head_end)) + "..." + std::string(token.substr(tail_start));
}

std::filesystem::path run_file_path() { return support::resolve_home_dir() / ".quorvane" / "run.json"; }

void write_run_file(std::uint16_t port, std::string_view token) {
  const auto path = run_file_path();
  const auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    warn("failed to create quorvane dir for run.json", dir, base::os_error_text(ec));
    return;
  }
  // The directory holds the token, the configuration and the logs: the owner's alone. It is
  // narrowed through a descriptor opened without following a link: a `.quorvane` that is a
  // symbolic link is the user's own arrangement and is left as it is, never its target
  // changed.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd >= 0) {
    if (::fchmod(dir_fd, 0700) != 0) warn("failed to chmod 700 quorvane dir", dir, base::os_error_text(errno));
    ::close(dir_fd);
  } else if (errno != ELOOP && errno != ENOTDIR) {
    warn("failed to chmod 700 quorvane dir", dir, base::os_error_text(errno));
  }

  std::string text = core::json::to_compact(RunFile{std::string(token), port});
  // Through the shared writer: a fresh temporary sibling that nobody else can have prepared
  // (created exclusively with bits 0600, never through a link), flushed, then renamed over
  // the file, so readers see the old file or the whole new one, never wider bits; a link
  // standing at the name is replaced, not followed.
  if (auto written = support::replace_file(path, text, {.mode = 0600, .follow_links = false}); !written)
    warn("failed to write run.json", path, base::os_error_text(written.error()));
}

void withdraw_run_file(std::uint16_t port, std::string_view token) {
  const auto path = run_file_path();
  // Only a regular file is read, opened without following a link and without blocking: a
  // FIFO, device or link planted under the name never holds up the exit.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  std::string text;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) <= kMaxRunFileBytes;
  if (ok) {
    char chunk[1024];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      if (text.size() > kMaxRunFileBytes) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return;
  auto value = core::json::parse_free(text);
  if (!value || !value->is_object()) return;
  auto port_it = value->find("port");
  auto token_it = value->find("authToken");
  if (port_it == value->end() || token_it == value->end()) return;
  if (!port_it->is_number_unsigned() || port_it->get<std::uint64_t>() != port) return;
  if (!token_it->is_string() || token_it->get_ref<const std::string&>() != token) return;
  ::unlink(path.c_str());
}

}  // namespace quorvane::http
