// Shared fixture of the server tests: a real file repository in a temporary store (with the
// session tests' failure switches), a scripted provider, extension hooks that count and can
// refuse lifecycle dispatches, and a session manager, child hub and turn scheduler over them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/live_config/live_config.hpp"
#include "server/child_session.hpp"
#include "server/server_event_bus.hpp"
#include "server/session_manager.hpp"
#include "server/turn_scheduler.hpp"
#include "session/session_fixture.hpp"
#include "support/async.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::server::testing {

using session::testing::FlakyRepository;
using session::testing::ScriptedProvider;

/// Hooks that count lifecycle dispatches per hook and refuse the ones asked to.
class CountingHooks final : public session::ExtensionHooks {
 public:
  std::atomic<int> resumes{0};
  std::atomic<int> starts{0};
  std::atomic<int> shutdowns{0};
  std::atomic<bool> fail_resume{false};
  std::atomic<bool> fail_shutdown{false};
  /// Delay of a resume dispatch (lets concurrent loads overlap).
  std::chrono::milliseconds resume_delay{0};

  support::Awaitable<std::expected<void, core::ExtensionError>> dispatch_lifecycle(session::HookEvent hook,
                                                                                  session::HookContext) override {
    if (hook == session::HookEvent::SessionResume) {
      ++resumes;
      if (resume_delay.count() > 0) {
        auto sleeping = support::sleep_for(resume_delay);
        co_await std::move(sleeping);
      }
      if (fail_resume) co_return std::unexpected(core::ExtensionError::internal("resume refused"));
    }
    if (hook == session::HookEvent::SessionStart) ++starts;
    if (hook == session::HookEvent::SessionShutdown) {
      ++shutdowns;
      if (fail_shutdown) co_return std::unexpected(core::ExtensionError::internal("shutdown refused"));
    }
    co_return std::expected<void, core::ExtensionError>{};
  }
};

/// Forwards to a store, letting a test rewrite the read models it hands out (a corrupted
/// link, a session stored mid-turn).
class RewritingRepository final : public session::testing::ForwardingRepository {
 public:
  using ForwardingRepository::ForwardingRepository;
  std::mutex mutex;
  std::function<void(storage::SessionReadModel&)> rewrite;

  storage::StorageResult<storage::SessionReadModel> load_read_model(std::string id) override {
    auto loading = inner->load_read_model(std::move(id));
    auto model = co_await std::move(loading);
    std::function<void(storage::SessionReadModel&)> f;
    {
      std::lock_guard lock(mutex);
      f = rewrite;
    }
    if (model && f) f(*model);
    co_return model;
  }
};

/// The registry, hub and scheduler over a fresh store.
struct ServerHarness {
  quorvane::testing::TempDir dir;
  support::Runtime runtime{4};
  std::shared_ptr<FlakyRepository> repo;
  std::shared_ptr<RewritingRepository> view;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<CountingHooks> hooks = std::make_shared<CountingHooks>();
  std::shared_ptr<ai::RuntimeHandle> live_config;
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<ChildSessionHub> hub;
  std::shared_ptr<TurnScheduler> scheduler;
  std::filesystem::path work = dir / "work";

  explicit ServerHarness(TurnSchedulerOptions options = {}, core::config::RuntimeConfig config = default_config()) {
    std::filesystem::create_directories(work);
    repo = std::make_shared<FlakyRepository>(storage::make_file_session_repository(dir / "store"));
    view = std::make_shared<RewritingRepository>(repo);
    live_config = std::make_shared<ai::RuntimeHandle>(
        provider, provider, std::make_shared<ai::ExtensionSettingsMap>(),
        std::make_shared<const core::config::RuntimeConfig>(std::move(config)));
    SessionManagerParts parts;
    parts.repository = view;
    parts.live_config = live_config;
    parts.hooks = hooks;
    manager = std::make_shared<SessionManager>(std::move(parts));
    hub = std::make_shared<ChildSessionHub>(manager);
    scheduler = std::make_shared<TurnScheduler>(manager, hub, std::move(options));
    manager->add_cleanup_hook(scheduler->cleanup_hook());
  }

  static core::config::RuntimeConfig default_config() {
    core::config::RuntimeConfig config;
    config.main.model_id = "model-main";
    config.small.model_id = "model-small";
    return config;
  }

  template <class T>
  T run(support::Awaitable<T> work) {
    return runtime.block_on(std::move(work));
  }

  /// A new stored top-level session; its id.
  std::string create() {
    auto created = run(manager->create_session(work.string()));
    if (!created) throw std::runtime_error(created.error().to_string());
    return created->first->id();
  }

  /// Every event stored in a session's log.
  std::vector<core::Event> stored(const std::string& id) {
    auto events = run(repo->inner->load_events(id));
    if (!events) throw std::runtime_error(events.error().to_string());
    return *events;
  }

  /// The payload tags of a session's stored events.
  std::vector<std::string> kinds(const std::string& id) { return session::testing::kinds(stored(id)); }

  /// Polls `done` until it holds or `limit` passes.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return quorvane::testing::eventually(done, limit);
  }
};

}  // namespace quorvane::server::testing

namespace quorvane::server::testing {

/// Turns that run until the test releases them (or, when asked, until they are cancelled),
/// so that a test decides when a turn ends. Each writes `turn_completed` itself.
struct ControlledTurns {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::map<std::string, support::CancellationToken> release;
  std::atomic<bool> honour_cancel{true};

  /// Ends the turn `turn_id` normally.
  void finish(const std::string& turn_id) {
    std::lock_guard lock(mutex);
    release[turn_id].cancel();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return texts;
  }

  static support::Awaitable<void> run(session::TurnContext context, std::string text, std::string turn_id,
                                      support::CancellationToken release, bool honour,
                                      support::OneshotSender<session::TurnCompletion> done) {
    std::string reason = "stop";
    if (honour) {
      auto released = release.cancelled();
      auto cancelled = context.cancel.cancelled();
      auto racing = support::select(std::move(released), std::move(cancelled));
      auto raced = co_await std::move(racing);
      if (raced.index() == 1) reason = "aborted";
    } else {
      auto waiting = release.cancelled();
      co_await std::move(waiting);
    }
    auto appending = context.session->append_payload(core::payload::TurnCompleted{reason}, turn_id);
    auto appended = co_await std::move(appending);
    (void)appended;
    session::TurnCompletion completion;
    if (reason == "aborted") {
      completion.result = std::unexpected(session::TurnError::aborted());
    } else {
      completion.result = session::TurnSummary{"reply to " + text, {}, reason};
    }
    (void)done.send(std::move(completion));
  }

  /// The scheduler options that start these turns.
  TurnSchedulerOptions options(std::chrono::milliseconds grace = std::chrono::milliseconds(1500)) {
    TurnSchedulerOptions o;
    o.force_stop_grace = grace;
    o.build_context = [](TurnLaunch launch) -> support::Awaitable<session::TurnContext> {
      session::TurnContext context;
      context.session = launch.session;
      context.session_id = launch.session->id();
      context.cancel = launch.cancel;
      co_return context;
    };
    o.launch = [this](session::TurnContext context, std::string text, std::string turn_id) {
      support::CancellationToken released;
      {
        std::lock_guard lock(mutex);
        texts.push_back(text);
        released = release[turn_id];
      }
      auto cancel = context.cancel;
      auto [tx, rx] = support::oneshot<session::TurnCompletion>();
      auto task = support::spawn_named(
          "turn", run(std::move(context), std::move(text), turn_id, released, honour_cancel.load(), std::move(tx)));
      auto abort = task.abort_handle();
      return session::TurnHandle{std::move(turn_id), std::move(task), std::move(cancel), std::move(abort),
                                 std::move(rx)};
    };
    return o;
  }
};

}  // namespace quorvane::server::testing
