// The one configuration change (see server/api/config_change.hpp).
#include "server/api/config_change.hpp"

#include "ai/live_config/live_config.hpp"
#include "core/config/resolve.hpp"
#include "extensions/runner.hpp"
#include "log/log.hpp"
#include "server/bootstrap.hpp"
#include "server/server_core.hpp"
#include "server/session_manager.hpp"
#include "storage/config/config_store.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"

namespace quorvane::server {
namespace {

// Runs a configuration change under the manager's edit lock: a copy of the current document, or
// the content read from the files, is edited, checked, saved and applied live. A failure names its
// stage and stops the rest; a refused apply also puts the previous user configuration back in the
// file. After a success, with the lock released, live sessions take the new models and extensions
// are told. The service class is a thin front that passes its own `ServerCore` to these functions.
constexpr std::string_view kConfigChangeTarget = "quorvane_server::config_change";

using Failure = ConfigChangeFailure;
using Stage = ConfigChangeFailure::Stage;

// The edit, check, save and apply steps, under the edit lock the caller holds.
support::Awaitable<std::expected<core::config::Config, Failure>> edit_check_save_apply(ServerCore core,
                                                                                      ConfigChange change) {
  core::config::PreparedConfig next = core.config_manager->document();
  // Taken before the files or the edit replace `next.user`, as this is what gets written back if
  // the apply is refused.
  const core::config::Config previous_user = next.user;
  // Only the user part and the overlay are replaced; an edit, if there is one, then works on what
  // was read.
  if (change.from_disk) {
    auto loading = core.config_store->load();
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(Failure{Stage::read, loaded.error().to_string()});
    auto reading_overlay = core.config_store->load_overlay(core.working_dir);
    auto overlay = co_await std::move(reading_overlay);
    if (!overlay) co_return std::unexpected(Failure{Stage::read, overlay.error().to_string()});
    next.user = std::move(*loaded);
    next.overlay = std::move(*overlay);
  }
  if (change.edit) {
    auto edited = change.edit(next);
    if (!edited) co_return std::unexpected(Failure{Stage::edit, std::move(edited.error())});
  }
  // Computed now because `next` is moved into the apply step below.
  core::config::Config effective = next.effective();

  // What came from the files is not written back to them.
  const bool save = !change.from_disk;
  if (save) {
    // Checked before saving, so a document refused here never reaches the file. Only the user part
    // is written, not the overlay.
    auto checking = ai::check_config_change(core.config_manager, next);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(Failure{Stage::validate, checked.error().to_string()});
    auto saving = core.config_store->save(next.user);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(Failure{Stage::save, saved.error().to_string()});
  }

  // A change from disk skipped the check above, so this is the first step that can refuse it.
  auto applying = ai::apply_config_change(core.config_manager, std::move(next));
  auto applied = co_await std::move(applying);
  if (!applied) {
    if (save) {
      // The live configuration kept the previous document; the file must say the same.
      auto restoring = core.config_store->save(previous_user);
      auto restored = co_await std::move(restoring);
      // A failed restore is only logged; the caller still gets the apply error that led to it.
      if (!restored) {
        log::error(kConfigChangeTarget, "failed to restore the configuration file after a refused change",
                   {{"error", restored.error().to_string()}});
      }
    }
    // The last field is true only for a resolution error, which lets the caller tell it from other
    // apply failures.
    co_return std::unexpected(Failure{Stage::apply, applied.error().to_string(),
                                      applied.error().kind == ai::ConfigChangeError::Kind::resolution});
  }
  co_return effective;
}

}  // namespace

support::Awaitable<std::expected<core::config::Config, ConfigChangeFailure>> change_config(ServerCore core,
                                                                                           ConfigChange change) {
  // Copied out because `change` is moved into the edit steps and the warnings below still need the
  // target.
  std::string log_target = change.log_target;
  std::expected<core::config::Config, Failure> result;
  {
    // The lock covers this block only. Held during the notification below, it would block a
    // configuration change that an extension waits for in its handler.
    auto locking = core.config_manager->edit_lock().lock();
    support::AsyncMutexGuard guard = co_await std::move(locking);
    auto changing = edit_check_save_apply(core, std::move(change));
    result = co_await std::move(changing);
  }
  if (!result) co_return result;

  // Live sessions take the models now in force for their next step.
  if (core.session_manager) core.session_manager->apply_models_to_live_sessions();
  if (core.runner && core.live_config) {
    // Set before notifying, so that the extensions find the new values when they are told. They
    // come from the live configuration, not from `result`.
    core.runner->set_extension_configs(core.live_config->current_config()->extensions);
    auto notifying = core.runner->notify_config_changed();
    auto failures = co_await std::move(notifying);
    // An extension that fails to take the change does not undo it; the result stays a success.
    for (const auto& failure : failures) log::warn(log_target, "extension config notify error: " + failure);
  }
  co_return result;
}

support::Awaitable<std::vector<std::string>> reload_and_announce_extensions(ServerCore core,
                                                                             std::function<void()> announce,
                                                                             std::string log_target) {
  auto reloading = reload_extensions(core);
  auto failures = co_await std::move(reloading);
  // Announced once the reload has ended, even if some extensions failed, and before the failures
  // are logged and returned.
  if (announce) announce();
  for (const auto& failure : failures) log::warn(log_target, "extension reload error: " + failure);
  co_return failures;
}

namespace {

// Uses the manager, the store and the live configuration without checks, relying on
// `make_config_service` to refuse a core that lacks one. The runner may be missing and is tested
// where it is used.
class CoreConfigService final : public ConfigService {
 public:
  explicit CoreConfigService(ServerCore core) : core_(std::move(core)) {}

  std::filesystem::path config_path() const override { return core_.config_store->path(); }
  core::config::Config effective_config() const override { return core_.config_manager->document().effective(); }
  std::shared_ptr<const core::config::RuntimeConfig> runtime_config() const override {
    return core_.live_config->current_config();
  }
  std::vector<std::string> extension_ids() const override {
    return core_.runner ? core_.runner->extension_ids() : std::vector<std::string>{};
  }
  support::Awaitable<std::expected<core::config::Config, ConfigChangeFailure>> change(
      ConfigChange change) const override {
    // The core is passed by value, so the running change holds its own copy and does not depend on
    // this object staying alive.
    return change_config(core_, std::move(change));
  }
  support::Awaitable<std::vector<std::string>> reload_extensions(std::function<void()> announce,
                                                                 std::string log_target) const override {
    return reload_and_announce_extensions(core_, std::move(announce), std::move(log_target));
  }

 private:
  ServerCore core_;
};

}  // namespace

std::shared_ptr<const ConfigService> make_config_service(const ServerCore& core) {
  // The session manager and the runner are not required: `change_config` skips their steps when
  // they are absent.
  if (!core.config_manager || !core.config_store || !core.live_config) return nullptr;
  return std::make_shared<CoreConfigService>(core);
}

}  // namespace quorvane::server
