// The configuration store: loads `config.json` (creating it from the built-in defaults
// when missing, rewriting it in canonical form only when its text differs), saves it, and
// reads and writes project overlays; plus the last-known-good snapshot's file operations
// and the report of a file that fails to parse. Every write is atomic and durable (unique
// temporary sibling, owner-only permissions, fsync, rename, directory fsync), writes of one
// target are serialised, and a symbolic link is written through to its target. The
// asynchronous operations run their file work on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::storage::config {

using core::config::Config;
using core::config::ConfigError;
using core::config::ConfigOverlay;
using core::config::ConfigParseError;

/// `<dir of config_path>/.last-known-good.json`.
std::filesystem::path last_known_good_path(const std::filesystem::path& config_path);

/// The overlay file of a project directory: `<dir>/.quorvane/config.json`.
std::filesystem::path overlay_path(const std::filesystem::path& project_dir);

/// The invalid-configuration error for a file that fails to parse, with the camelCase hint
/// for an unknown key.
ConfigError describe_parse_error(const std::filesystem::path& path, const ConfigParseError& error);

/// Replaces `target` (or, for a symbolic link, the file it points to) with `text`.
std::expected<void, ConfigError> write_file_atomic(const std::filesystem::path& target, std::string_view text);

// Synchronous file operations; call them from the blocking pool.

/// Load or create `path` (see the file comment).
std::expected<Config, ConfigError> load_or_create(const std::filesystem::path& path);
/// Saves a document (creating the parent directory).
std::expected<void, ConfigError> save_config(const std::filesystem::path& path, const Config& config);
/// Reads a document; nothing when the file does not exist. Never writes.
std::expected<std::optional<Config>, ConfigError> load_config_file(const std::filesystem::path& path);
/// Writes already serialised text; creates no directory.
std::expected<void, ConfigError> save_config_file(const std::filesystem::path& path, std::string_view text);
/// Like `save_config_file`, but a private regular file of this user that already holds
/// exactly `text` is left as it is. Gives whether the file was written.
std::expected<bool, ConfigError> save_config_file_if_changed(const std::filesystem::path& path,
                                                             std::string_view text);
/// Reads a project's overlay; nothing when it has none. Never writes.
std::expected<std::optional<ConfigOverlay>, ConfigError> load_overlay(const std::filesystem::path& project_dir);
/// Writes a project's overlay whole (creating `.quorvane`).
std::expected<void, ConfigError> save_overlay(const std::filesystem::path& project_dir, const ConfigOverlay& overlay);

/// The configuration store as the server core sees it.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  /// Loads (or creates) the user's configuration.
  virtual support::Awaitable<std::expected<Config, ConfigError>> load() = 0;
  /// Saves the user's configuration. Callers pass the user's own document, never one with
  /// an overlay or command-line choices laid over it.
  virtual support::Awaitable<std::expected<void, ConfigError>> save(Config config) = 0;
  /// The configuration file's path.
  virtual std::filesystem::path path() const = 0;
  /// Reads the overlay of a project directory.
  virtual support::Awaitable<std::expected<std::optional<ConfigOverlay>, ConfigError>> load_overlay(
      std::filesystem::path project_dir) = 0;
  /// Writes the overlay of a project directory.
  virtual support::Awaitable<std::expected<void, ConfigError>> save_active_selection(std::filesystem::path project_dir,
                                                                                     ConfigOverlay overlay) = 0;
};

/// The store over one configuration file.
class FileConfigStore final : public ConfigStore {
 public:
  /// A store over `path`.
  explicit FileConfigStore(std::filesystem::path path) : path_(std::move(path)) {}
  /// A store over `<home>/.quorvane/config.json`.
  static std::shared_ptr<FileConfigStore> for_home(const std::filesystem::path& home);

  support::Awaitable<std::expected<Config, ConfigError>> load() override;
  support::Awaitable<std::expected<void, ConfigError>> save(Config config) override;
  std::filesystem::path path() const override { return path_; }
  support::Awaitable<std::expected<std::optional<ConfigOverlay>, ConfigError>> load_overlay(
      std::filesystem::path project_dir) override;
  support::Awaitable<std::expected<void, ConfigError>> save_active_selection(std::filesystem::path project_dir,
                                                                             ConfigOverlay overlay) override;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::storage::config
