// Serialised configuration changes: copy, edit, check, save, apply, and put the file back
// when the apply is refused after the save.
#include "http/routes/config_change.hpp"

#include "ai/live_config/live_config.hpp"
#include "extensions/runner.hpp"
#include "log/log.hpp"
#include "server/api/core_lifecycle.hpp"
#include "storage/config/config_store.hpp"
#include "support/async/sync.hpp"
#include "core/config/resolve.hpp"
#include "server/server_core.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::http::routes {

support::Awaitable<std::expected<void, ConfigEditFailure>> edit_user_config(
    std::shared_ptr<server::ServerCore> core, std::function<void(core::config::PreparedConfig&)> edit) {
  using Stage = ConfigEditFailure::Stage;
  // The guard is a local of this coroutine, so the lock stays held across each wait below and is
  // released on every return, the failures included. An edit must not call this function again and
  // wait for it, since the lock is already taken.
  auto locking = core->config_manager->edit_lock().lock();
  support::AsyncMutexGuard guard = co_await std::move(locking);

  core::config::PreparedConfig next = core->config_manager->document();
  // Copied before `edit` runs, because it is what goes back into the file if the apply is refused.
  const core::config::Config previous_user = next.user;
  edit(next);

  // Checked before the save, so a document that does not resolve never reaches the file and
  // nothing has to be undone.
  auto checking = ai::check_config_change(core->config_manager, next);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(ConfigEditFailure{Stage::validate, checked.error().to_string()});

  auto saving = core->config_store->save(next.user);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(ConfigEditFailure{Stage::save, saved.error().to_string()});

  // `next` is given away here, so this must stay after the save, which still reads `next.user`.
  auto applying = ai::apply_config_change(core->config_manager, std::move(next));
  auto applied = co_await std::move(applying);
  if (!applied) {
    // The live configuration kept the previous document; the file must say the same.
    auto restoring = core->config_store->save(previous_user);
    auto restored = co_await std::move(restoring);
    if (!restored) {
      // A failed restore is only logged; the caller still gets the apply error that caused it.
      log::error("quorvane_server::http::routes::config", "failed to restore the configuration file after a refused change",
                 {{"error", restored.error().to_string()}});
    }
    co_return std::unexpected(ConfigEditFailure{Stage::apply, applied.error().to_string(),
                                                applied.error().kind == ai::ConfigChangeError::Kind::resolution});
  }
  co_return std::expected<void, ConfigEditFailure>{};
}

support::Awaitable<void> notify_extensions_of_config(std::shared_ptr<server::ServerCore> core, std::string target) {
  if (!core->runner) co_return;
  // The new settings go in before the notification, so an extension that reacts to it finds them
  // already in place.
  core->runner->set_extension_configs(core->live_config->current_config()->extensions);
  auto notifying = core->runner->notify_config_changed();
  auto failures = co_await std::move(notifying);
  for (const auto& failure : failures) log::warn(target, "extension config notify error: " + failure);
}

support::Awaitable<std::vector<std::string>> reload_and_announce_extensions(std::shared_ptr<server::ServerCore> core,
                                                                             std::function<void()> announce,
                                                                             std::string target) {
  auto reloading = server::reload_extensions(*core);
  auto failures = co_await std::move(reloading);
  // Announced after the reload has finished and even when some extensions failed, since the others
  // may have changed.
  if (announce) announce();
  for (const auto& failure : failures) log::warn(target, "extension reload error: " + failure);
  co_return failures;
}

}  // namespace quorvane::http::routes
