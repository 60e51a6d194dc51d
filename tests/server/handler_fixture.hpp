// Fixture of the command actor tests: a server core assembled by hand over a temporary home
// (file session store, configuration file and store, live configuration whose providers
// speak the OpenAI Chat Completions wire format to the scripted model server, an extension
// runner without extensions, the real session manager and turn scheduler), the actor
// spawned over a client fan-out, and a subscriber that keeps every client message.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "core/config/config.hpp"
#include "extensions/runner.hpp"
#include "server/child_session.hpp"
#include "server/handler/actor.hpp"
#include "server/server_event_bus.hpp"
#include "server/session_manager.hpp"
#include "server/turn_scheduler.hpp"
#include "storage/config/config_store.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "testing/eventually.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::server::handler::testing {

namespace qt = quorvane::testing;

/// Builds the real providers, except for models whose id starts with "broken".
class TestProviderFactory final : public ai::LlmProviderFactory {
 public:
  std::expected<std::shared_ptr<ai::LlmProvider>, ai::LlmError> build(const ai::ProviderSettings& s) const override {
    if (s.model_id.starts_with("broken")) return std::unexpected(ai::LlmError::transport("no client for " + s.model_id));
    return ai::build_llm_provider(s);
  }
};

/// The user's configuration document: one profile at the scripted server with three models.
inline core::config::Config scripted_config(const std::string& base_url) {
  std::string text = R"({"activeProfile":"scripted","activeModel":"m1","profiles":[{"name":"scripted",
    "providerKind":"openai","baseUrl":")" + base_url + R"(","apiKey":"k","models":[{"id":"m1"},{"id":"m2"},
    {"id":"broken-1"}]}]})";
  return *core::config::Config::from_json(text);
}

struct ActorHarness {
  qt::TempDir dir;
  qt::ScopedEnv home{"QUORVANE_TEST_HOME", dir.path().string()};
  std::filesystem::path work = dir / "work";
  std::filesystem::path config_path = dir / ".quorvane" / "config.json";
  qt::ScriptedModelServer model;
  support::Runtime runtime{4};
  ServerCore core;
  std::shared_ptr<ClientFanout> fanout = std::make_shared<ClientFanout>();
  ActorHandle actor;

  std::mutex seen_mutex;
  std::vector<core::ServerMessage> seen;
  std::optional<support::Receiver<core::ServerMessage>> subscription;
  std::thread collector;
  std::atomic<bool> stop_collector{false};

  explicit ActorHarness(ActorOptions options = {}, std::function<void(core::config::PreparedConfig&)> edit = {}) {
    std::filesystem::create_directories(work);
    core::config::PreparedConfig prepared;
    prepared.user = scripted_config(model.base_url());
    if (edit) edit(prepared);
    auto store = std::make_shared<storage::config::FileConfigStore>(config_path);
    (void)storage::config::save_config(config_path, prepared.user);

    auto factory = std::make_shared<TestProviderFactory>();
    auto resolver = ai::ConfigManager::default_resolver({});
    auto config = std::make_shared<const core::config::RuntimeConfig>(*resolver(prepared));
    core.live_config = std::make_shared<ai::RuntimeHandle>(*factory->build(ai::provider_settings(config->main)),
                                                           *factory->build(ai::provider_settings(config->small)),
                                                           nullptr, config);
    core.config_manager = std::make_shared<ai::ConfigManager>(core.live_config, factory, prepared, resolver);
    core.config_store = store;
    core.working_dir = work;
    core.repository = storage::make_file_session_repository(dir / ".quorvane" / "projects");
    core.runner = std::make_shared<extensions::ExtensionRunner>();
    SessionManagerParts parts;
    parts.repository = core.repository;
    parts.config_manager = core.config_manager;
    parts.live_config = core.live_config;
    core.session_manager = std::make_shared<SessionManager>(std::move(parts));
    core.child_sessions = std::make_shared<ChildSessionHub>(core.session_manager);
    core.scheduler = std::make_shared<TurnScheduler>(core.session_manager, core.child_sessions);
    core.session_manager->add_cleanup_hook(core.scheduler->cleanup_hook());

    subscription.emplace(fanout->subscribe());
    collector = std::thread([this] {
      // Polls without waiting on the runtime, so that no item can be lost to a time-out.
      while (!stop_collector) {
        auto next = subscription->try_recv();
        if (!next) {
          if (next.error() == support::AsyncError::disconnected) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        std::lock_guard lock(seen_mutex);
        seen.push_back(std::move(*next));
      }
    });
    if (!options.current_dir) {
      std::string dir_text = work.string();
      options.current_dir = [dir_text] { return std::optional<std::string>(dir_text); };
    }
    actor = runtime.block_on([](std::shared_ptr<ServerCore> c, std::shared_ptr<ClientFanout> f, ActorOptions o)
                                 -> support::Awaitable<ActorHandle> { co_return spawn_actor(std::move(c), std::move(f), std::move(o)); }(
        std::make_shared<ServerCore>(core), fanout, std::move(options)));
  }

  ~ActorHarness() {
    (void)runtime.block_on(actor.shutdown());
    stop_collector = true;
    collector.join();
  }

  template <class T>
  T run(support::Awaitable<T> work) {
    return runtime.block_on(std::move(work));
  }

  /// A copy of every client message so far.
  std::vector<core::ServerMessage> messages() {
    std::lock_guard lock(seen_mutex);
    return seen;
  }

  /// The `error` messages so far, as (code, text).
  std::vector<std::pair<std::int32_t, std::string>> errors() {
    std::vector<std::pair<std::int32_t, std::string>> out;
    for (const auto& m : messages()) {
      if (const auto* e = std::get_if<core::ServerErrorPayload>(&m.value)) out.emplace_back(e->code, e->message);
    }
    return out;
  }

  /// Polls `done` until it holds or `limit` passes.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return qt::eventually(done, limit);
  }

  /// Whether an `error` {code, text} was published (waiting a little for the subscriber).
  bool published_error(std::int32_t code, const std::string& text) {
    return eventually(
        [&] {
          for (const auto& e : errors()) {
            if (e.first == code && e.second == text) return true;
          }
          return false;
        },
        std::chrono::milliseconds(3000));
  }

  /// Whether a message of kind `T` arrived so far (after the subscriber caught up a little).
  template <class T>
  bool has_message() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& m : messages()) {
      if (std::holds_alternative<T>(m.value)) return true;
    }
    return false;
  }

  /// The first published message of kind `T` matching `pred`, waiting for it.
  template <class T>
  std::optional<T> wait_message(const std::function<bool(const T&)>& pred = {}) {
    std::optional<T> found;
    eventually([&] {
      for (const auto& m : messages()) {
        if (const auto* v = std::get_if<T>(&m.value); v && (!pred || pred(*v))) {
          found = *v;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  /// Whether the client fan-out carried an event whose payload is `P` for the session.
  template <class P>
  bool saw_event(const std::string& session_id) {
    for (const auto& m : messages()) {
      if (const auto* e = std::get_if<core::Event>(&m.value);
          e && e->session_id == session_id && std::holds_alternative<P>(e->payload)) {
        return true;
      }
    }
    return false;
  }

  /// Every event stored in a session's log.
  std::vector<core::Event> stored(const std::string& id) {
    auto events = run(core.repository->load_events(id));
    return events ? *events : std::vector<core::Event>{};
  }

  /// Whether a stored event of payload `P` exists in the session.
  template <class P>
  std::optional<P> stored_payload(const std::string& id) {
    for (const auto& e : stored(id)) {
      if (const auto* p = std::get_if<P>(&e.payload)) return *p;
    }
    return std::nullopt;
  }

  /// Creates a session in the work directory through the actor; its id.
  std::string create_session() {
    auto id = run(actor.create_session(work.string()));
    if (!id) throw std::runtime_error(id.error().to_string());
    return *id;
  }

  /// Sends an operation and waits for its reply.
  template <class Op>
  std::expected<ReplyOf<Op>, HandlerError> request(Op r) {
    return run(actor.call(std::move(r)));
  }

  /// Whether the session's turn scheduler holds no turn (within the limit).
  bool idle(const std::string& id) {
    return eventually([&] { return !core.scheduler->has_active_turn(id); });
  }
};

/// A text answer of the model.
inline qt::ScriptedReply answer(std::string text) {
  return qt::scripted::openai_chat({.text = std::move(text), .finish_reason = "stop"});
}

/// A text answer whose pieces come `delay` apart (a turn or recap that takes a while).
inline qt::ScriptedReply slow_answer(std::string text, std::chrono::milliseconds delay) {
  return qt::scripted::openai_chat({.text = std::move(text), .finish_reason = "stop"}).with_chunk_delay(delay);
}

}  // namespace quorvane::server::handler::testing
