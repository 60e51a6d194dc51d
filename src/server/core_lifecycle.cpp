// The core's start for a front end and the service over its stop (see
// server/api/core_lifecycle.hpp), and the view of the extensions' registrations
// (server/api/extension_view.hpp).
#include "server/api/core_lifecycle.hpp"

#include <utility>

#include "ai/curl_library.hpp"
#include "ai/live_config/live_config.hpp"
#include "extensions/runner.hpp"
#include "server/api/extension_view.hpp"
#include "server/bootstrap.hpp"
#include "server/handler/actor.hpp"
#include "server/server_core.hpp"
#include "server/turn_scheduler.hpp"
#include "tools/process/child_process.hpp"

namespace quorvane::server {
namespace {

class CoreLifecycleService final : public CoreLifecycle {
 public:
  explicit CoreLifecycleService(ServerCore core) : core_(std::move(core)) {}

  support::CancellationToken shutdown_token() const override { return core_.shutdown; }
  std::chrono::milliseconds shutdown_budget() const override { return core_.shutdown_budget; }
  support::Awaitable<void> join_detached_turns() const override { return join(core_.scheduler); }
  support::Awaitable<void> stop() const override { return shutdown(core_); }
  support::Awaitable<void> stop_after_actor(std::chrono::milliseconds join_budget) const override {
    return server::stop_after_actor(core_, join_budget);
  }
  std::optional<support::Awaitable<void>> graceful_shutdown() const override {
    if (!core_.scheduler || !core_.runner) return std::nullopt;
    return server::graceful_shutdown(core_);
  }

 private:
  static support::Awaitable<void> join(std::shared_ptr<TurnScheduler> scheduler) {
    if (!scheduler) co_return;
    auto joining = scheduler->join_detached_tasks();
    co_await std::move(joining);
  }

  ServerCore core_;
};

class RunnerExtensionView final : public ExtensionView {
 public:
  explicit RunnerExtensionView(std::shared_ptr<extensions::ExtensionRunner> runner) : runner_(std::move(runner)) {}

  std::vector<core::extension::Keybinding> keybindings() const override { return runner_->list_keybindings(); }
  std::vector<core::extension::StatusItemRegistration> status_items() const override {
    return runner_->list_status_items();
  }

 private:
  std::shared_ptr<extensions::ExtensionRunner> runner_;
};

}  // namespace

std::shared_ptr<const CoreLifecycle> make_core_lifecycle(const ServerCore& core) {
  return std::make_shared<CoreLifecycleService>(core);
}

std::shared_ptr<const ExtensionView> make_extension_view(const ServerCore& core) {
  if (!core.runner) return nullptr;
  return std::make_shared<RunnerExtensionView>(core.runner);
}

support::Awaitable<std::expected<handler::ActorHandle, BootstrapError>> start_core(BootstrapOptions options,
                                                                                 std::shared_ptr<ClientFanout> fanout) {
  // The containment of the tools' processes forks the exit sweeper, a copy of this process
  // that lives as long as it does. Made now, while the process is small, the copy shares few
  // pages; made at the first command, every page of the assembled core and the session would
  // be copied on its next write, each copy flushing the mapping on every processor the
  // workers ran on, through the whole turn.
  tools::process::enable_orphan_containment();
  auto building = build_server(std::move(options));
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // libcurl (with the libraries it pulls in) is opened beside the rest of the start (the
  // session, its hooks and prompt), before the first model request needs it. Not earlier:
  // while the loader opens it, no thread can be started (each takes the loader's lock for
  // its thread-local storage), and the build above still starts the blocking pool's.
  ai::preload_curl();
  auto core = std::make_shared<ServerCore>(std::move(*built));
  if (core->live_config) {
    auto config = core->live_config->current_config();
    if (config) tools::process::set_configured_secret_env_vars(config->secret_env_vars);
  }
  co_return handler::spawn_actor(std::move(core), std::move(fanout));
}

bool finish_core_background_setup(std::chrono::milliseconds limit) { return ai::finish_preload_curl(limit); }

}  // namespace quorvane::server
