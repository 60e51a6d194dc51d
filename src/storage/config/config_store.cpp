// File work of the configuration store: atomic durable writes, load-or-create with the
// canonical rewrite, the snapshot and overlay files, and the parse-error report.
#include "storage/config/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "storage/config/key_command.hpp"
#include "support/async/blocking.hpp"
#include "support/fs.hpp"
#include "support/paths.hpp"

namespace quorvane::storage::config {
namespace {

const std::filesystem::path kOverlayRelative = std::filesystem::path(".quorvane") / "config.json";

// The key of the extensions' free settings, whose numbers keep the spelling of the file.
constexpr std::string_view kExtensionsKey = "extensions";

// The configuration files are small; anything far larger is not a configuration document.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

std::string os_error(int err) { return support::os_error_text(std::error_code(err, std::generic_category())); }

// An operating-system failure as itself; a refusal of the file helpers names the file.
ConfigError io(std::error_code ec, const std::filesystem::path& path) {
  if (ec.category() == support::file_category())
    return ConfigError::io(fmt::format("{}: {}", utf8_lossy(path.string()), ec.message()));
  return ConfigError::io(support::os_error_text(ec));
}

std::expected<std::string, ConfigError> checked_text(std::expected<std::string, std::error_code> read,
                                                     const std::filesystem::path& path) {
  if (!read) return std::unexpected(io(read.error(), path));
  if (utf8_lossy(*read) != *read) return std::unexpected(ConfigError::io("stream did not contain valid UTF-8"));
  return std::move(*read);
}

// The user's own files: a symbolic link is followed, a FIFO or device refused without waiting.
std::expected<std::string, ConfigError> read_text(const std::filesystem::path& path) {
  return checked_text(support::read_file(path, kMaxConfigBytes), path);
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

std::filesystem::path overlay_path(const std::filesystem::path& project_dir) { return project_dir / kOverlayRelative; }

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

std::expected<void, ConfigError> write_file_atomic(const std::filesystem::path& target, std::string_view text) {
  // The file may hold a literal API key: owner-only, whatever the creation mask.
  if (auto r = support::replace_file(target, text, {.mode = 0600}); !r) return std::unexpected(io(r.error(), target));
  return {};
}

std::expected<Config, ConfigError> load_or_create(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    // Only a file that is really absent is replaced by the defaults.
    if (e != ENOENT && e != ENOTDIR) return std::unexpected(ConfigError::io(os_error(e)));
    Config defaults = Config::create_default();
    if (create_dirs(path.parent_path())) (void)write_file_atomic(path, defaults.to_json_pretty());
    return defaults;
  }
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = Config::from_json(*text);
  if (!parsed) return std::unexpected(describe_parse_error(path, parsed.error()));
  std::string canonical = parsed->to_json_pretty();
  // Number spellings alone ("1.50", a 30-digit integer) are no reason to rewrite the file,
  // and a rewrite for another reason keeps those of the extensions' free settings.
  if (!core::config::same_but_for_number_forms(*text, canonical))
    (void)write_file_atomic(path, core::config::keep_number_spellings(*text, canonical, kExtensionsKey));
  return std::move(*parsed);
}

std::expected<void, ConfigError> save_config(const std::filesystem::path& path, const Config& config) {
  std::string text = config.to_json_pretty();
  const auto written = support::resolve_links(std::filesystem::absolute(path).native());
  if (auto d = create_dirs(std::filesystem::path(written).parent_path()); !d) return d;
  // The extension settings the change leaves as they were keep the number spellings of the
  // file it replaces.
  if (auto previous = read_text(path)) text = core::config::keep_number_spellings(*previous, text, kExtensionsKey);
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

std::expected<bool, ConfigError> save_config_file_if_changed(const std::filesystem::path& path,
                                                             std::string_view text) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 &&
      st.st_uid == ::geteuid() && static_cast<std::uint64_t>(st.st_size) == text.size()) {
    auto current = support::read_file(path, text.size() + 1);
    if (current && *current == text) return false;
  }
  if (auto r = save_config_file(path, text); !r) return std::unexpected(std::move(r.error()));
  return true;
}

std::expected<std::optional<ConfigOverlay>, ConfigError> load_overlay(const std::filesystem::path& project_dir) {
  // A project is not the user's own: a link planted there is not followed, nor one that
  // leads its `.quorvane` directory out of it.
  auto read = support::read_project_file(project_dir, kOverlayRelative, kMaxConfigBytes);
  if (!read && (read.error() == std::errc::no_such_file_or_directory || read.error() == std::errc::not_a_directory))
    return std::optional<ConfigOverlay>();
  auto path = overlay_path(project_dir);
  auto text = checked_text(std::move(read), path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = ConfigOverlay::from_json(*text);
  if (!parsed) return std::unexpected(describe_parse_error(path, parsed.error()));
  return std::optional<ConfigOverlay>(std::move(*parsed));
}

std::expected<void, ConfigError> save_overlay(const std::filesystem::path& project_dir, const ConfigOverlay& overlay) {
  std::string text = overlay.to_json_pretty();
  if (auto d = create_dirs(project_dir); !d) return d;
  if (auto r = support::replace_project_file(project_dir, kOverlayRelative, text, {.mode = 0600}); !r)
    return std::unexpected(io(r.error(), overlay_path(project_dir)));
  return {};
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

namespace {
// Whether the project's overlay file is the user's own configuration file (a project in the
// home directory itself): there is then no separate project layer to read or write.
bool overlay_is_user_config(const std::filesystem::path& project_dir, const std::filesystem::path& user_config) {
  std::error_code ec;
  return std::filesystem::equivalent(overlay_path(project_dir), user_config, ec) && !ec;
}
}  // namespace

support::Awaitable<std::expected<std::optional<ConfigOverlay>, ConfigError>> FileConfigStore::load_overlay(
    std::filesystem::path project_dir) {
  auto user_config = path_;
  auto job = [project_dir, user_config]() -> std::expected<std::optional<ConfigOverlay>, ConfigError> {
    if (overlay_is_user_config(project_dir, user_config)) return std::optional<ConfigOverlay>();
    return config::load_overlay(project_dir);
  };
  auto r = co_await support::run_blocking(std::move(job));
  co_return flatten(std::move(r));
}

support::Awaitable<std::expected<void, ConfigError>> FileConfigStore::save_active_selection(
    std::filesystem::path project_dir, ConfigOverlay overlay) {
  auto user_config = path_;
  auto job = [project_dir, user_config, overlay = std::move(overlay)]() -> std::expected<void, ConfigError> {
    // Writing the overlay there would replace the whole user configuration with it.
    if (overlay_is_user_config(project_dir, user_config)) {
      return std::unexpected(ConfigError::io(fmt::format(
          "{}: the project's configuration file is the user's own configuration file; choose the model for all projects instead",
          utf8_lossy(user_config.string()))));
    }
    return save_overlay(project_dir, overlay);
  };
  auto r = co_await support::run_blocking(std::move(job));
  co_return flatten(std::move(r));
}

}  // namespace quorvane::storage::config
