// The source of external extensions: extension processes found under the user's
// `<home>/.quorvane/extensions` and the project's `<project>/.quorvane/extensions`, one
// directory per extension with its `extension.json` (how to start it). One `load` reads
// every manifest, starts every extension process, waits for all their handshakes at once
// (each bounded by the handshake time-out, 60 s) and returns one adapter per extension that
// came up and one text per extension that did not ("<dir>: <reason>"). A process whose load
// fails is stopped and reaped before its text is returned.
//
// Which extensions start:
//   - an id disabled in the effective `extensionStates` is never started;
//   - a project extension starts only when the user's own configuration document (not a
//     project overlay) enables its id; otherwise it is skipped with a text naming its
//     directory;
//   - user extensions come first, and an id already loaded is never loaded again (a project
//     extension cannot stand in for a user extension of the same id).
// The id checked before the start is the manifest's `id` when it has one, else the
// directory name; the id the process announces in its handshake is checked again.
#pragma once

#include "extensions/s5r/session_options.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "extensions/source.hpp"

namespace quorvane::extensions {
struct HostRouter;
}

namespace quorvane::extensions::s5r {

/// `extension.json` is read up to this many bytes; a larger file is refused.
inline constexpr std::uintmax_t kMaxManifestBytes = 1024 * 1024;

/// The loader's limits; tests shorten them.
struct LoaderOptions {
  /// How long an extension has to complete its handshake after its process started.
  std::chrono::milliseconds handshake_timeout{60000};
  /// The home directory (none: the program's home directory rule).
  std::optional<std::filesystem::path> home;
  /// The user's own configuration document: when set, every load takes the user's
  /// `extensionStates` from it (an unreadable document enables no project extension).
  std::optional<std::filesystem::path> user_config_path;
  /// The ids of the built-in extensions. A project extension may not take one: the user's
  /// switch for such an id is about the built-in, not consent to start a project's program.
  std::vector<std::string> builtin_ids;
  /// What every session of this source is built with.
  SessionOptions session;
};

/// The `extensionStates` the loader obeys.
struct ExtensionStates {
  /// The effective flags (user document and overlay): false disables.
  std::map<std::string, bool> effective;
  /// The user's own document only: a project extension needs true here (replaced by the
  /// document at `LoaderOptions::user_config_path` when that is set).
  std::map<std::string, bool> user;
};

/// How to start one extension, read from its directory.
struct LaunchPlan {
  std::filesystem::path dir;
  std::string program;
  std::vector<std::string> args;
  /// Added on top of the host's environment (secrets removed), in key order.
  std::vector<std::pair<std::string, std::string>> env;
  /// The id known before the start: `id` of the manifest, else the directory name (trimmed).
  std::string declared_id;
};

/// The program and its arguments from the manifest's `command`; the refusal text otherwise.
std::expected<std::pair<std::string, std::vector<std::string>>, std::string> command_argv_from_json(
    const nlohmann::json& manifest, const std::filesystem::path& extension_dir);

/// The string entries of the manifest's `env` object, in key order.
std::vector<std::pair<std::string, std::string>> env_from_json(const nlohmann::json& manifest);

/// The extension directories of `root`, sorted by name; one text when the root cannot be read.
std::expected<std::vector<std::filesystem::path>, std::string> collect_extension_dirs(const std::filesystem::path& root);

/// Reads and checks `<dir>/extension.json` (bounded) into a launch plan; the reason otherwise.
std::expected<LaunchPlan, std::string> read_launch_plan(const std::filesystem::path& dir, bool has_host_router);

/// The external extension source (see the file comment).
class S5rExtensionSource final : public ExtensionSource {
 public:
  S5rExtensionSource(ExtensionStates states, std::shared_ptr<const HostRouter> router, LoaderOptions options = {});

  /// `context.context_dir` is the project directory.
  support::Awaitable<LoadedExtensions> load(LoadContext context) override;

 private:
  ExtensionStates states_;
  std::shared_ptr<const HostRouter> router_;
  LoaderOptions options_;
};

}  // namespace quorvane::extensions::s5r
