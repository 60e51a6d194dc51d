// Fixture of the end-to-end turn tests: a temporary home with a file session store, the real
// provider speaking the Chat Completions wire format to the scripted model server over
// loopback HTTP, the real extension runner (with the test's extensions registered), a live
// session created and set up as the session manager does (tool discovery with the eight
// built-in tools, the recorded system prompt), and turns submitted the way the scheduler
// submits them (prompt refresh, turn context, opening events, turn task, completion).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "core/json/json.hpp"
#include "extensions/extension.hpp"
#include "extensions/runner.hpp"
#include "session/extension_hooks.hpp"
#include "session/live_session.hpp"
#include "session/pending_approvals.hpp"
#include "session/pipeline/step_pipeline.hpp"
#include "session/session_setup.hpp"
#include "session/stored_events.hpp"
#include "session/turn_runner.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::session::testing {

namespace scripted = quorvane::testing::scripted;

/// One model answer in the Chat Completions wire format.
inline quorvane::testing::ScriptedReply says(std::string text) {
  scripted::Turn turn;
  turn.text = std::move(text);
  return scripted::openai_chat(turn);
}

/// One model answer calling tools (ids, names and argument texts).
inline quorvane::testing::ScriptedReply calls(std::vector<scripted::ToolCall> tool_calls, std::size_t piece = 4) {
  scripted::Turn turn;
  turn.tool_calls = std::move(tool_calls);
  turn.piece = piece;
  return scripted::openai_chat(turn);
}

/// A whole file's bytes.
using quorvane::testing::read_file;

struct ServedTurns {
  quorvane::testing::TempDir home;
  quorvane::testing::ScopedEnv home_env{"QUORVANE_TEST_HOME", home.path().string()};
  support::Runtime runtime{2};
  quorvane::testing::ScriptedModelServer server;
  std::filesystem::path work = home / "project";
  std::shared_ptr<storage::SessionRepository> repository;
  std::shared_ptr<ai::LlmProvider> provider;
  std::shared_ptr<ai::RuntimeHandle> live_config;
  std::shared_ptr<extensions::ExtensionRunner> runner = std::make_shared<extensions::ExtensionRunner>();
  std::shared_ptr<Session> session;
  /// The token of the turn that runs now (each turn gets its own).
  support::CancellationToken cancel;
  /// The approval wait of the next turns.
  std::chrono::steady_clock::duration approval_timeout = std::chrono::seconds(300);
  int turns = 0;

  explicit ServedTurns(core::config::RuntimeConfig config = {},
                       std::vector<std::shared_ptr<extensions::Extension>> extensions = {}) {
    std::filesystem::create_directories(work);
    repository = storage::make_file_session_repository(home / ".quorvane" / "projects");
    ai::ProviderSettings settings;
    settings.provider_kind = "openai";
    settings.base_url = server.base_url();
    settings.api_key = "test-key";
    settings.model_id = "m";
    settings.max_retries = 0;
    settings.retry_base_delay_ms = 1;
    settings.api_mode = core::config::ApiMode::chat_completions;
    provider = ai::build_llm_provider(settings).value();
    config.main = settings;
    config.small = settings;
    live_config = std::make_shared<ai::RuntimeHandle>(provider, provider, std::make_shared<ai::ExtensionSettingsMap>(),
                                                      std::make_shared<const core::config::RuntimeConfig>(config));
    for (auto& extension : extensions) {
      auto registered = runtime.block_on(runner->register_extension(extension));
      if (!registered) throw std::runtime_error(registered.error().to_string());
    }
    open(true);
  }

  template <class T>
  T run(support::Awaitable<T> work_item) {
    return runtime.block_on(std::move(work_item));
  }

  SessionParts parts() {
    SessionParts p;
    p.id = "s1";
    p.working_dir = work.string();
    p.repository = repository;
    p.live = new_live_state(provider, provider, "m");
    p.runtime = live_config;
    p.hooks = std::make_shared<ExtensionHooks>(runner);
    return p;
  }

  /// Creates the session (or, after a restart, loads it into a fresh live state) and sets it
  /// up as the session manager does.
  void open(bool create) {
    if (create) {
      auto created = run(Session::create(parts(), "m", std::nullopt, std::nullopt, std::nullopt));
      if (!created) throw std::runtime_error(created.error().to_string());
      session = *created;
      auto prepared = run(prepare_session(session, work.string()));
      if (!prepared) throw std::runtime_error(prepared.error().to_string());
    } else {
      auto loaded = run(Session::load(parts()));
      if (!loaded) throw std::runtime_error(loaded.error().to_string());
      session = *loaded;
      auto tools = run(discover_tools(session, work.string()));
      (void)tools;
    }
  }

  /// A restart: the live state is gone, the store stays.
  void restart() {
    session.reset();
    open(false);
  }

  /// Submits one turn as the scheduler does and waits for its end; `meanwhile` runs on a
  /// thread of its own while the turn runs.
  std::expected<TurnCompletion, TurnDropped> turn(std::string input,
                                                  std::function<void(ServedTurns&)> meanwhile = nullptr) {
    const std::string turn_id = "t" + std::to_string(++turns);
    cancel = support::CancellationToken();
    auto model = run(session->read_model());
    if (!model) throw std::runtime_error(model.error().to_string());
    auto refreshed = run(refresh_system_prompt(session, std::nullopt, model->working_dir, session->model_id(),
                                               model->system_prompt_fingerprint, *model));
    if (!refreshed) throw std::runtime_error(refreshed.error().to_string());
    auto storage_dir = run(session->locate_storage());
    auto context = run(load_permission_state(session, *model, storage_dir, session->provider(), cancel));
    context.approval_timeout = approval_timeout;
    auto started = run(session->append_payload(core::payload::TurnStarted{}, turn_id));
    if (!started) throw std::runtime_error(started.error().to_string());
    auto message = run(session->append_payload(core::payload::UserMessage{"u" + turn_id, input, {}}, turn_id));
    if (!message) throw std::runtime_error(message.error().to_string());
    session->publish_transient(core::payload::AgentRunStarted{}, turn_id);
    auto handle = spawn_turn(std::move(context), input, turn_id);
    std::thread side;
    if (meanwhile) side = std::thread([this, meanwhile] { meanwhile(*this); });
    auto done = run(TurnHandle::wait(std::move(handle)));
    if (side.joinable()) side.join();
    return done;
  }

  /// Waits (up to 10 s) until a call asks for approval, then takes its sender out as the
  /// session control's answer does.
  std::optional<support::OneshotSender<core::ApprovalDecision>> take_approval(const std::string& call_id) {
    return take_pending_approval(session->live(), call_id, 2000);
  }

  /// Every stored event of the session.
  std::vector<core::Event> stored() {
    auto events = run(repository->load_events("s1"));
    if (!events) throw std::runtime_error(events.error().to_string());
    return *events;
  }
  /// The stored kinds, in order.
  std::vector<std::string> stored_kinds() { return kinds(stored()); }
  /// The stored kinds of turn `turn_id`, in order.
  std::vector<std::string> turn_kinds(const std::string& turn_id) {
    std::vector<std::string> out;
    for (const auto& e : stored()) {
      if (e.turn_id == turn_id) out.emplace_back(core::payload_tag(e.payload));
    }
    return out;
  }
  template <class P>
  std::vector<P> stored_of() {
    return payloads_of<P>(stored());
  }
  /// The stored JSON line of the first event of kind `tag`.
  std::string stored_json(std::string_view tag) { return first_payload_json(stored(), tag); }
  std::filesystem::path storage_dir() {
    auto dir = run(session->locate_storage());
    if (!dir) throw std::runtime_error("session storage not found");
    return *dir;
  }
};

}  // namespace quorvane::session::testing
