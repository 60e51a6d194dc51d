// File work of the configuration store: atomic durable writes, load-or-create with the
// canonical rewrite, the snapshot and overlay files, and the parse-error report.
#include "storage/config/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "storage/config/key_command.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::storage::config {
namespace {

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

ConfigError io(int err) { return ConfigError::io(os_error(err)); }

// One writer per target at a time, across all stores of the process.
std::mutex& target_lock(const std::string& key) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Follows symbolic links (also dangling ones) to the path that is really written.
std::filesystem::path resolve_links(std::filesystem::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return p;
    auto target = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

bool write_all(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<std::string, ConfigError> read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io(errno));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(io(EISDIR));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(io(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (utf8_lossy(text) != text) return std::unexpected(ConfigError::io("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, ConfigError> create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ConfigError::io(os_error(ec.value())));
  return {};
}

// "key" of "unknown field `key`, expected …" in camelCase ("max__tokens" -> "maxTokens").
std::string camel_case(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}
}  // namespace

std::filesystem::path last_known_good_path(const std::filesystem::path& config_path) {
  if (config_path.has_filename() && config_path.has_parent_path()) {
    return config_path.parent_path() / ".last-known-good.json";
  }
  if (config_path.has_filename()) return ".last-known-good.json";
  return config_path / ".last-known-good.json";
}

std::filesystem::path overlay_path(const std::filesystem::path& project_dir) {
  return project_dir / ".quorvane" / "config.json";
}

ConfigError describe_parse_error(const std::filesystem::path& path, const ConfigParseError& error) {
  std::string shown = utf8_lossy(path.string());
  std::string detail = error.to_string();
  std::string message = fmt::format("配置文件 {} 解析失败: {}", shown, detail);
  if (detail.find("unknown field") != std::string::npos) {
    std::string suggestion;
    auto open = detail.find('`');
    if (open != std::string::npos) {
      auto close = detail.find('`', open + 1);
      if (close != std::string::npos) {
        std::string field = detail.substr(open + 1, close - open - 1);
        std::string camel = camel_case(field);
        if (camel != field) suggestion = fmt::format("，是否应为 `{}`？", camel);
      }
    }
    message += "\n提示: 字段名使用 camelCase 命名约定（如 maxTokens 而非 max_tokens）" + suggestion;
  }
  return ConfigError::invalid_config(std::move(message));
}

std::expected<void, ConfigError> write_file_atomic(const std::filesystem::path& target_in, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path target = resolve_links(target_in);
  std::lock_guard lock(target_lock(target.lexically_normal().string()));
  std::filesystem::path dir = target.parent_path();
  std::filesystem::path tmp =
      (dir.empty() ? std::filesystem::path(".") : dir) /
      fmt::format("{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io(errno));
  auto fail = [&](int err) -> std::expected<void, ConfigError> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(io(err));
  };
  // The file may hold a literal API key: owner-only, whatever the creation mask.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (!write_all(fd, text)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io(e));
  }
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<Config, ConfigError> load_or_create(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    // Only a file that is really absent is replaced by the defaults.
    if (e != ENOENT && e != ENOTDIR) return std::unexpected(io(e));
    Config defaults = Config::create_default();
    if (create_dirs(path.parent_path())) (void)write_file_atomic(path, defaults.to_json_pretty());
    return defaults;
  }
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = Config::from_json(*text);
  if (!parsed) return std::unexpected(describe_parse_error(path, parsed.error()));
  std::string canonical = parsed->to_json_pretty();
  if (canonical != *text) (void)write_file_atomic(path, canonical);  // best effort
  return std::move(*parsed);
}

std::expected<void, ConfigError> save_config(const std::filesystem::path& path, const Config& config) {
  std::string text = config.to_json_pretty();
  if (auto d = create_dirs(resolve_links(path).parent_path()); !d) return d;
  return write_file_atomic(path, text);
}

std::expected<std::optional<Config>, ConfigError> load_config_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<Config>();
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = Config::from_json(*text);
  if (!parsed) return std::unexpected(describe_parse_error(path, parsed.error()));
  return std::optional<Config>(std::move(*parsed));
}

std::expected<void, ConfigError> save_config_file(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic(path, text);
}

std::expected<std::optional<ConfigOverlay>, ConfigError> load_overlay(const std::filesystem::path& project_dir) {
  auto path = overlay_path(project_dir);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<ConfigOverlay>();
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = ConfigOverlay::from_json(*text);
  if (!parsed) return std::unexpected(describe_parse_error(path, parsed.error()));
  return std::optional<ConfigOverlay>(std::move(*parsed));
}

std::expected<void, ConfigError> save_overlay(const std::filesystem::path& project_dir, const ConfigOverlay& overlay) {
  std::string text = overlay.to_json_pretty();
  if (auto d = create_dirs(project_dir / ".quorvane"); !d) return d;
  return write_file_atomic(overlay_path(project_dir), text);
}

// ---- the asynchronous store ----

namespace {
// A failed blocking task (it threw) becomes an IO error carrying its description.
template <class T>
std::expected<T, ConfigError> flatten(std::expected<std::expected<T, ConfigError>, support::TaskError> r) {
  if (!r) return std::unexpected(ConfigError::io(r.error().message()));
  return std::move(*r);
}
}  // namespace

std::shared_ptr<FileConfigStore> FileConfigStore::for_home(const std::filesystem::path& home) {
  return std::make_shared<FileConfigStore>(home / ".quorvane" / "config.json");
}

support::Awaitable<std::expected<Config, ConfigError>> FileConfigStore::load() {
  auto path = path_;
  auto job = [path] { return load_or_create(path); };
  auto r = co_await support::run_blocking(std::move(job));
  co_return flatten(std::move(r));
}

support::Awaitable<std::expected<void, ConfigError>> FileConfigStore::save(Config config) {
  auto path = path_;
  auto job = [path, config = std::move(config)] { return save_config(path, config); };
  auto r = co_await support::run_blocking(std::move(job));
  co_return flatten(std::move(r));
}

support::Awaitable<std::expected<std::optional<ConfigOverlay>, ConfigError>> FileConfigStore::load_overlay(
    std::filesystem::path project_dir) {
  auto job = [project_dir] { return config::load_overlay(project_dir); };
  auto r = co_await support::run_blocking(std::move(job));
  co_return flatten(std::move(r));
}

support::Awaitable<std::expected<void, ConfigError>> FileConfigStore::save_active_selection(
    std::filesystem::path project_dir, ConfigOverlay overlay) {
  auto job = [project_dir, overlay = std::move(overlay)] { return save_overlay(project_dir, overlay); };
  auto r = co_await support::run_blocking(std::move(job));
  co_return flatten(std::move(r));
}

}  // namespace quorvane::storage::config
