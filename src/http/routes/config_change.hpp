// Changes of the configuration made while the server runs (the active selection, an
// extension switched on or off, a reload from disk), done one at a time: each takes the
// configuration manager's edit lock for its whole copy, check, save and apply sequence, so
// that two overlapping changes never start from the same copy and lose one of them, and
// the file and the live configuration always come from the same change.
//
// An edit changes the user's own document (and, where a project overlay would hide the
// change, the overlay as held in memory); only the user's document is ever saved, so
// values of a project overlay or of the command line never reach the file.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/async/awaitable.hpp"

namespace quorvane::core::config {
struct PreparedConfig;
}
namespace quorvane::server {
struct ServerCore;
}

namespace quorvane::http::routes {

/// Where a configuration change stopped.
struct ConfigEditFailure {
  enum class Stage {
    /// The changed document does not resolve; nothing was saved or changed.
    validate,
    /// Saving failed; nothing was changed.
    save,
    /// The saved document could not be applied; the file was put back as it was, so the
    /// file and the live configuration still agree.
    apply,
  };
  Stage stage;
  /// The display text of the underlying error.
  std::string message;
  /// For `apply`: whether the refusal was a resolution error (not a provider build).
  bool resolution = true;
};

/// Changes the user's configuration by `edit`, checks, saves and applies it (see the file
/// comment).
support::Awaitable<std::expected<void, ConfigEditFailure>> edit_user_config(
    std::shared_ptr<server::ServerCore> core, std::function<void(core::config::PreparedConfig&)> edit);

/// Gives the extension runner the live configuration's extension settings and tells the
/// extensions; each failure text is logged at WARN as "extension config notify error: {}"
/// under `target`.
support::Awaitable<void> notify_extensions_of_config(std::shared_ptr<server::ServerCore> core, std::string target);

/// Reloads the extensions, publishes `extension_registry_changed` to `publish`'s fan-out
/// and logs each failure at WARN as "extension reload error: {}" under `target`; the
/// failure texts in the order the reload gave them.
support::Awaitable<std::vector<std::string>> reload_and_announce_extensions(
    std::shared_ptr<server::ServerCore> core, std::function<void()> announce, std::string target);

}  // namespace quorvane::http::routes
