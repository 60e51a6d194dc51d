// Server assembly in its fixed order, and the extension stop of shutdown.
#include "server/bootstrap.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "bundled_extensions/bundled_source.hpp"
#include "core/shared_constants.hpp"
#include "extensions/host_router.hpp"
#include "extensions/runner.hpp"
#include "extensions/s5r/loader.hpp"
#include "log/log.hpp"
#include "server/child_session.hpp"
#include "server/session_manager.hpp"
#include "server/session_operations.hpp"
#include "server/turn_scheduler.hpp"
#include "session/extension_hooks.hpp"
#include "storage/config/config_store.hpp"
#include "storage/config/key_command.hpp"
#include "storage/config/startup.hpp"
#include "storage/session_repository.hpp"
#include "support/async/blocking.hpp"
#include "support/home.hpp"
#include "tools/process/background_shell.hpp"
#include "tools/process/terminal_session.hpp"

namespace quorvane::server {

namespace {

constexpr std::string_view kBootstrapTarget = "quorvane_server::bootstrap";

// The code of the error a session records when one of its extensions ended by itself.

// Records in every loaded session that an extension ended by itself and was unloaded: one
// recoverable error event each (the session goes on without it). The manager is held weakly
// (see HostSessionControl below for why).
support::Awaitable<void> tell_sessions_extension_ended(std::weak_ptr<SessionManager> manager, std::string extension_id,
                                                       std::string reason) {
  auto held = manager.lock();
  if (!held) co_return;
  std::string message = fmt::format("extension {} ended and was unloaded: {}", extension_id, reason);
  for (const auto& session : held->loaded_sessions()) {
    auto appending = session->append_payload(core::payload::ErrorOccurred{core::kInternalErrorCode, message, true}, std::nullopt);
    auto appended = co_await std::move(appending);
    if (!appended) {
      log::warn(kBootstrapTarget, "failed to record an extension's end in a session",
                {{"session_id", session->id()}, {"error", appended.error().to_string()}});
    }
  }
}

// The options' directory, else the current one, else the empty path.
std::filesystem::path working_dir_of(const BootstrapOptions& options) {
  if (options.working_dir) return *options.working_dir;
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return {};
  return current;
}

// The session API as extensions hold it. The runner sits below the session manager (sessions
// dispatch their hooks through it), so its way back up to the session operations must not
// own them: a strong edge here closes the loop runner -> operations -> session manager ->
// sessions' hooks -> runner, and the whole core would outlive its last holder. Once the core
// is gone, every call answers that the session API is unavailable.
class HostSessionControl final : public tools::SessionControl {
 public:
  explicit HostSessionControl(std::weak_ptr<SessionOperations> operations) : operations_(std::move(operations)) {}

  support::Awaitable<std::expected<void, tools::SessionControlError>> deliver_input(
      std::string caller_session_id, std::string target_session_id, std::string text) override {
    return forward<void>(operations_, [caller = std::move(caller_session_id), target = std::move(target_session_id),
                                       text = std::move(text)](SessionOperations& operations) mutable {
      return operations.deliver_input(std::move(caller), std::move(target), std::move(text));
    });
  }
  support::Awaitable<std::expected<std::string, tools::SessionControlError>> create_session(
      tools::CreateSessionRequest request) override {
    return forward<std::string>(operations_, [request = std::move(request)](SessionOperations& operations) mutable {
      return operations.create_session(std::move(request));
    });
  }
  support::Awaitable<std::expected<void, tools::SessionControlError>> abort_turn(
      std::string caller_session_id, std::string target_session_id) override {
    return forward<void>(operations_, [caller = std::move(caller_session_id),
                                       target = std::move(target_session_id)](SessionOperations& operations) mutable {
      return operations.abort_turn(std::move(caller), std::move(target));
    });
  }
  support::Awaitable<std::expected<std::string, tools::SessionControlError>> create_child_session(
      std::string parent_session_id, tools::ChildSessionRequest request) override {
    return forward<std::string>(operations_, [parent = std::move(parent_session_id),
                                              request = std::move(request)](SessionOperations& operations) mutable {
      return operations.create_child_session(std::move(parent), std::move(request));
    });
  }
  support::Awaitable<std::expected<tools::SubmitTurnOutcome, tools::SessionControlError>> submit_turn(
      tools::SubmitTurnRequest request) override {
    return forward<tools::SubmitTurnOutcome>(operations_,
                                             [request = std::move(request)](SessionOperations& operations) mutable {
                                               return operations.submit_turn(std::move(request));
                                             });
  }
  support::Awaitable<std::expected<std::string, tools::SessionControlError>> session_status(
      std::string caller_session_id, std::string target_session_id) override {
    return forward<std::string>(operations_, [caller = std::move(caller_session_id),
                                              target = std::move(target_session_id)](SessionOperations& operations) mutable {
      return operations.session_status(std::move(caller), std::move(target));
    });
  }
  support::Awaitable<std::expected<void, tools::SessionControlError>> dispose_session(
      std::string caller_session_id, std::string target_session_id) override {
    return forward<void>(operations_, [caller = std::move(caller_session_id),
                                       target = std::move(target_session_id)](SessionOperations& operations) mutable {
      return operations.dispose_session(std::move(caller), std::move(target));
    });
  }
  support::Awaitable<std::expected<std::size_t, tools::SessionControlError>> pending_approvals(
      std::string caller_session_id, std::string target_session_id) override {
    return forward<std::size_t>(operations_, [caller = std::move(caller_session_id),
                                              target = std::move(target_session_id)](SessionOperations& operations) mutable {
      return operations.pending_approvals(std::move(caller), std::move(target));
    });
  }
  bool accepts_turns() const override {
    auto operations = operations_.lock();
    return operations && operations->accepts_turns();
  }

 private:
  // Runs `call` on the session operations while they exist; once they are gone, the call
  // answers that the session API is unavailable.
  template <class T, class Call>
  static support::Awaitable<std::expected<T, tools::SessionControlError>> forward(
      std::weak_ptr<SessionOperations> weak, Call call) {
    auto operations = weak.lock();
    if (!operations) co_return std::unexpected(unavailable());
    auto calling = call(*operations);
    auto outcome = co_await std::move(calling);
    co_return outcome;
  }
  static tools::SessionControlError unavailable() {
    return tools::SessionControlError::other("session control unavailable: the server is shutting down");
  }
  std::weak_ptr<SessionOperations> operations_;
};

// A provider that hands every request to the main or the small provider in force at that
// moment: extensions keep their model handles across model changes and reloads.
class FollowingProvider final : public ai::LlmProvider {
 public:
  FollowingProvider(std::shared_ptr<const ai::RuntimeHandle> live_config, bool small)
      : live_config_(std::move(live_config)), small_(small) {}

  std::expected<ai::LlmEventReceiver, core::LlmError> stream(std::vector<core::llm::LlmMessage> messages,
                                                             std::vector<core::ToolDefinition> tools) override {
    auto current = in_force();
    if (!current) return std::unexpected(core::LlmError::transport("no model provider in force"));
    return current->stream(std::move(messages), std::move(tools));
  }
  std::expected<ai::LlmEventReceiver, core::LlmError> stream_shared(
      std::vector<core::llm::LlmMessage> messages,
      std::shared_ptr<const std::vector<core::ToolDefinition>> tools) override {
    auto current = in_force();
    if (!current) return std::unexpected(core::LlmError::transport("no model provider in force"));
    return current->stream_shared(std::move(messages), std::move(tools));
  }
  ai::ModelLimits model() const override {
    auto current = in_force();
    return current ? current->model() : ai::ModelLimits{};
  }

 private:
  std::shared_ptr<ai::LlmProvider> in_force() const {
    return small_ ? live_config_->small_llm() : live_config_->main_llm();
  }

  std::shared_ptr<const ai::RuntimeHandle> live_config_;
  bool small_;
};

// What extensions may reach of the host. The model handles follow the live configuration, so
// a model chosen after an extension started is the one its chats reach.
extensions::HostHandles host_services(std::shared_ptr<storage::SessionRepository> repository,
                                      const std::shared_ptr<ai::RuntimeHandle>& live_config,
                                      std::weak_ptr<SessionOperations> operations) {
  return extensions::HostHandles{std::move(repository), std::make_shared<FollowingProvider>(live_config, false),
                                 std::make_shared<FollowingProvider>(live_config, true),
                                 std::make_shared<HostSessionControl>(std::move(operations))};
}

// The profile and provider kind a session's model id belongs to, as the configuration in
// force names them: the active main or small selection first, then the first profile that
// lists the model. Empty when no profile has it.
extensions::ModelSelectionNames model_names(const ai::ConfigManager& manager, const std::string& model_id) {
  extensions::ModelSelectionNames names;
  if (model_id.empty()) return names;
  core::config::Config config = manager.document().effective();
  auto take = [&](const std::string& profile_name) {
    for (const auto& profile : config.profiles) {
      if (profile.name != profile_name) continue;
      names.profile_name = profile.name;
      names.provider_kind = profile.provider_kind;
      return true;
    }
    return false;
  };
  if (config.active_model == model_id && take(config.active_profile)) return names;
  if (config.active_small_model == model_id &&
      take(config.active_small_profile.value_or(config.active_profile))) {
    return names;
  }
  for (const auto& profile : config.profiles) {
    for (const auto& model : profile.models) {
      if (model.id == model_id) {
        names.profile_name = profile.name;
        names.provider_kind = profile.provider_kind;
        return names;
      }
    }
  }
  return names;
}

}  // namespace

support::Awaitable<std::expected<ServerCore, BootstrapError>> build_server(BootstrapOptions options) {
  // 1-2. The configuration: loaded or created, overlaid, given the approval mode.
  const auto home = support::resolve_home_dir();
  const auto config_path = options.config_path ? *options.config_path : home / ".quorvane" / "config.json";
  auto store = std::make_shared<storage::config::FileConfigStore>(config_path);
  // 3. The working directory of the core (also the overlay's directory).
  const auto working_dir = working_dir_of(options);
  storage::config::StartupOptions startup;
  startup.project_dir = working_dir;
  startup.approval_override = options.approval_choice;
  startup.approval_default = options.approval_fallback;
  // 4. Resolution with its fallbacks never fails; only an unreadable file or overlay does.
  auto loading = storage::config::load_startup_config(store, std::move(startup));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(BootstrapError{BootstrapError::Config{std::move(loaded.error())}});
  if (options.refuse_placeholder_model && loaded->source == storage::config::ConfigSource::builtin_fallback) {
    std::string cause = loaded->document_error ? loaded->document_error->to_string() : "no model is configured";
    co_return std::unexpected(BootstrapError{BootstrapError::Config{core::config::ConfigError::invalid_config(
        fmt::format("{} (configuration file: {})", cause, config_path.string()))}});
  }
  auto effective = std::make_shared<const core::config::RuntimeConfig>(loaded->runtime);

  // 5. Compaction settings.
  auto compaction = std::make_shared<const ai::CompactionSettings>(ai::CompactionSettings::from(*effective));

  // 6. Projects directory and session repository.
  const auto projects = home / ".quorvane" / "projects";
  {
    std::error_code ec;
    std::filesystem::create_directories(projects, ec);
    if (ec) {
      log::warn("quorvane_storage::session_repo", "Failed to create projects dir " + projects.string() + ": " + ec.message());
    }
  }
  auto repository = storage::make_file_session_repository(projects);

  // 7. The extension runner, empty; stopping an extension's tasks shares one budget.
  extensions::RunnerOptions runner_options;
  runner_options.task_stop_timeout = options.extension_stop_budget;
  runner_options.shared_stop_timeout = options.extension_stop_budget;
  runner_options.shutdown_timeout = options.extension_stop_budget;
  auto runner = std::make_shared<extensions::ExtensionRunner>(runner_options);

  // 8. The store the core keeps for saving configuration changes.
  auto config_store = std::make_shared<storage::config::FileConfigStore>(config_path);

  // 9. The providers, main first: its failure is the one reported when both are bad.
  std::shared_ptr<const ai::LlmProviderFactory> factory = options.provider_factory;
  if (!factory) factory = std::make_shared<ai::DefaultLlmProviderFactory>();
  auto main = factory->build(ai::provider_settings(effective->main));
  if (!main) co_return std::unexpected(BootstrapError{BootstrapError::LlmProvider{std::move(main.error())}});
  auto small = factory->build(ai::provider_settings(effective->small));
  if (!small) co_return std::unexpected(BootstrapError{BootstrapError::LlmProvider{std::move(small.error())}});

  // 10-11. The live configuration holder and its manager.
  auto extension_settings = std::make_shared<ai::ExtensionSettingsMap>();
  extension_settings->replace(effective->extensions);
  auto live_config = std::make_shared<ai::RuntimeHandle>(*main, *small, extension_settings, effective);
  auto config_manager = std::make_shared<ai::ConfigManager>(
      live_config, factory, loaded->prepared,
      ai::ConfigManager::default_resolver(storage::config::key_command_runner()));

  // 12. The session manager with the terminal and background-shell clean-up hooks.
  SessionManagerParts parts;
  parts.repository = repository;
  parts.config_manager = config_manager;
  parts.live_config = live_config;
  parts.cleanup_hooks = {std::make_shared<tools::process::TerminalCleanup>(),
                         std::make_shared<tools::process::BackgroundShellCleanup>()};
  // Sessions dispatch their hooks through the runner (the test seam may stand in for it).
  parts.hooks = options.session_hooks ? options.session_hooks : std::make_shared<session::ExtensionHooks>(runner);
  auto session_manager = std::make_shared<SessionManager>(std::move(parts));

  // 13-15. The child-session hub, the scheduler and the completion watcher.
  auto hub = std::make_shared<ChildSessionHub>(session_manager);
  auto scheduler = std::make_shared<TurnScheduler>(session_manager, hub, options.scheduler);
  child_session::start_completion_watcher(hub, scheduler);

  // 16-17. The session control service, then the scheduler's clean-up hook.
  auto operations = std::make_shared<SessionOperations>(session_manager, scheduler, hub);
  scheduler->set_session_control(operations);
  session_manager->add_cleanup_hook(scheduler->cleanup_hook());

  // 18. What extensions may reach of the host.
  auto services = host_services(repository, live_config, operations);
  runner->set_host_services(services);
  // Hook contexts name the profile and provider kind of the session's model.
  runner->set_model_selection_lookup([manager = std::weak_ptr<ai::ConfigManager>(config_manager)](
                                         const std::string& model_id) {
    auto held = manager.lock();
    return held ? model_names(*held, model_id) : extensions::ModelSelectionNames{};
  });

  // Sessions are told when an extension ends by itself.
  runner->set_ended_notice([manager = std::weak_ptr<SessionManager>(session_manager)](std::string id, std::string reason) {
    return tell_sessions_extension_ended(manager, std::move(id), std::move(reason));
  });

  // 19. The built-in, then the external extensions.
  auto current = live_config->current_config();
  runner->set_extension_configs(current->extensions);
  std::function<std::vector<std::shared_ptr<extensions::ExtensionSource>>(const core::config::RuntimeConfig&)>
      extension_sources;
  if (options.extension_sources) {
    extension_sources = [fixed = *options.extension_sources](const core::config::RuntimeConfig&) { return fixed; };
  } else {
    // Extension processes call back into the host through this router.
    auto router = std::make_shared<extensions::HostRouter>();
    if (!working_dir.empty()) router->default_working_dir = working_dir.string();
    router->main_provider = services.main_model;
    router->small_provider = services.small_model;
    router->session_repository = repository;
    extensions::s5r::LoaderOptions loader;
    loader.home = home;
    // Only the user's own document may let a project's extension processes start; it is read
    // afresh at every load.
    loader.user_config_path = config_path;
    for (const auto& row : bundled_extensions::builtin_extension_rows()) loader.builtin_ids.emplace_back(row.id);
    extension_sources = [router, loader](const core::config::RuntimeConfig& config) {
      std::vector<std::shared_ptr<extensions::ExtensionSource>> sources;
      sources.push_back(std::make_shared<bundled_extensions::BundledExtensionSource>(config.extension_states));
      extensions::s5r::ExtensionStates states;
      states.effective = config.extension_states;
      sources.push_back(std::make_shared<extensions::s5r::S5rExtensionSource>(std::move(states), router, loader));
      return sources;
    };
  }
  std::optional<std::string> extension_context_dir;
  if (!working_dir.empty()) extension_context_dir = working_dir.string();
  extensions::LoadContext context;
  context.context_dir = extension_context_dir;
  auto registering = runner->register_extensions(extension_sources(*current), std::move(context));
  auto problems = co_await std::move(registering);
  for (const auto& problem : problems) log::warn(kBootstrapTarget, "Extension load error: " + problem);

  // 20-21. The shutdown token and the core.
  ServerCore core;
  core.working_dir = working_dir;
  core.repository = repository;
  core.config_manager = config_manager;
  core.compaction = compaction;
  core.session_manager = session_manager;
  core.scheduler = scheduler;
  core.runner = runner;
  core.live_config = live_config;
  core.shutdown = support::CancellationToken();
  core.child_sessions = hub;
  core.session_control = operations;
  core.config_store = config_store;
  core.shutdown_budget = options.extension_stop_budget;
  core.extension_sources = std::move(extension_sources);
  core.extension_context_dir = std::move(extension_context_dir);
  co_return core;
}

support::Awaitable<void> shutdown(ServerCore core) {
  std::vector<std::string> failures;
  for (const auto& id : core.runner->extension_ids()) {
    auto stopping = core.runner->stop_extension(id, extensions::ExtensionStopReason::ServerShutdown);
    auto stopped = co_await std::move(stopping);
    if (!stopped) failures.push_back("failed to stop extension " + id + ": " + stopped.error().to_string());
  }
  for (const auto& failure : failures) log::warn(kBootstrapTarget, "extension shutdown error: " + failure);
  // No terminal outlives the core: each program is ended and its reader thread joined, off
  // the async workers (a termination waits for the program and the thread).
  auto ending = support::run_blocking([] { tools::process::end_all_terminals(); });
  auto ended = co_await std::move(ending);
  (void)ended;
}

support::Awaitable<std::vector<std::string>> reload_extensions(ServerCore core) {
  if (!core.runner || !core.extension_sources || !core.live_config) co_return std::vector<std::string>{};
  // The host services afresh, then the configurations, then the extensions.
  core.runner->set_host_services(host_services(core.repository, core.live_config, core.session_control));
  auto current = core.live_config->current_config();
  core.runner->set_extension_configs(current->extensions);
  extensions::LoadContext context;
  context.context_dir = core.extension_context_dir;
  auto registering = core.runner->register_extensions(core.extension_sources(*current), std::move(context));
  auto failures = co_await std::move(registering);
  // Live sessions still hold the tools of the old extension set; each discovers the new set
  // at the start of its next turn.
  if (core.session_manager) core.session_manager->clear_live_session_tools();
  co_return failures;
}

support::Awaitable<void> stop_after_actor(ServerCore core, std::chrono::milliseconds join_budget) {
  if (core.scheduler) {
    auto joining = core.scheduler->join_detached_tasks_for(join_budget);
    auto joined = co_await std::move(joining);
    (void)joined;
  }
  auto stopping = shutdown(core);
  co_await std::move(stopping);
}

support::Awaitable<void> graceful_shutdown(ServerCore core) {
  auto waiting = core.shutdown.cancelled();
  co_await std::move(waiting);
  log::info("quorvane_server::http::server", "graceful shutdown triggered");
  // Running turns are stopped and their end stored before anything else stops.
  auto stopping_turns = core.scheduler->stop_all_turns();
  co_await std::move(stopping_turns);
  // A turn that never ends must not keep the server from stopping: the join shares the
  // extensions' stop budget.
  auto joining = core.scheduler->join_detached_tasks_for(core.shutdown_budget);
  auto joined = co_await std::move(joining);
  if (!joined) log::warn(kBootstrapTarget, "detached turns still running after the shutdown budget; stopping anyway");
  auto stopping = shutdown(core);
  co_await std::move(stopping);
}

}  // namespace quorvane::server
