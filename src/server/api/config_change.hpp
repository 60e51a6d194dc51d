// Changes of the configuration made while the server runs (the active selection, the model
// chosen by a slash command, an extension switched on or off, a reload from disk), all done
// by one function, one at a time. Each holds the configuration manager's edit lock for its
// whole sequence:
//
//   lock → read (a reload only) → edit → check → save → apply (put the file back when the
//   apply is refused) → re-bind the live sessions → tell the extensions
//
// so that two overlapping changes never start from the same copy and lose one of them, the
// file and the live configuration always come from the same change, and every caller gets
// the same re-binding and the same notice to the extensions.
//
// An edit changes the user's own document (and, where a project overlay would hide the
// change, the overlay as held in memory); only the user's document is ever saved, so values
// of a project overlay or of the command line never reach the file.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "support/async/awaitable.hpp"

namespace quorvane::core::config {
struct Config;
struct PreparedConfig;
}  // namespace quorvane::core::config

namespace quorvane::server {

struct ServerCore;

/// Where a configuration change stopped.
struct ConfigChangeFailure {
  enum class Stage {
    /// The files could not be read again (a reload); nothing was changed.
    read,
    /// The edit itself refused (its own text); nothing was saved or changed.
    edit,
    /// The changed document does not resolve; nothing was saved or changed.
    validate,
    /// Saving failed; nothing was changed.
    save,
    /// The document could not be applied; the file was put back as it was, so the file and
    /// the live configuration still agree.
    apply,
  };
  Stage stage;
  /// The display text of the underlying error.
  std::string message;
  /// For `apply`: whether the refusal was a resolution error (not a provider build).
  bool resolution = true;
};

/// One change of the configuration.
struct ConfigChange {
  /// Changes the copy of the document in force; an error text stops the change (`edit`).
  /// None: the document is taken as it is (a reload).
  std::function<std::expected<void, std::string>(core::config::PreparedConfig&)> edit;
  /// Reads the user's file and the project's overlay again and starts from them instead of
  /// the document in force; the result is not saved (the file is where it came from) and is
  /// not checked apart from its apply.
  bool from_disk = false;
  /// The log target of the extensions' refusals ("extension config notify error: {}", WARN).
  std::string log_target = "quorvane_server::config_change";
};

/// Makes `change` (see the file comment); on success the effective configuration now in
/// force (the user's document with what is laid over it).
support::Awaitable<std::expected<core::config::Config, ConfigChangeFailure>> change_config(ServerCore core,
                                                                                           ConfigChange change);

/// Loads the extensions again, then calls `announce` (which publishes
/// `extension_registry_changed`) and logs each failure at WARN as "extension reload error:
/// {}" under `log_target`; the failure texts in the order the reload gave them.
support::Awaitable<std::vector<std::string>> reload_and_announce_extensions(ServerCore core,
                                                                             std::function<void()> announce,
                                                                             std::string log_target);

}  // namespace quorvane::server
