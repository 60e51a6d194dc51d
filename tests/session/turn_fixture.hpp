// Fixture of the turn engine tests: a provider that answers each request with a scripted list
// of stream events, a tool pipeline that records the calls it is handed and answers them, hooks
// that record every dispatch, and a harness that runs whole turns the way the scheduler does
// (turn_started and user_message stored first, then the turn task).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/provider.hpp"
#include "session/live_session.hpp"
#include "session/tool_batch.hpp"
#include "session/turn_context.hpp"
#include "session/turn_publish.hpp"
#include "session/turn_runner.hpp"
#include "session/turn_tool_state.hpp"
#include "session_fixture.hpp"

namespace quorvane::session::testing {

using ai::LlmEvent;

inline LlmEvent text(std::string s) { return {LlmEvent::TextDelta{std::move(s)}}; }
inline LlmEvent thinking(std::string s) { return {LlmEvent::ThinkingDelta{std::move(s)}}; }
inline LlmEvent start(std::string id, std::string name, std::string args = "") {
  return {LlmEvent::ToolCallStart{std::move(id), std::move(name), std::move(args)}};
}
inline LlmEvent args(std::string id, std::string piece) { return {LlmEvent::ToolCallDelta{std::move(id), std::move(piece)}}; }
inline LlmEvent stop(std::string reason = "stop") { return {LlmEvent::Stop{std::move(reason)}}; }
inline LlmEvent fail(std::string message) { return {LlmEvent::Error{std::move(message)}}; }

/// A provider answering each request with the next script.
class EventProvider final : public ai::LlmProvider {
 public:
  struct Script {
    std::vector<LlmEvent> events;
    /// Whether the stream ends after the events (false: it stays open until the request is dropped).
    bool close = true;
    /// Refuse the request at once with this error.
    std::optional<ai::LlmError> refuse;
  };

  void push(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  void push(std::vector<LlmEvent> events) { push(Script{std::move(events)}); }
  std::vector<std::vector<LlmMessage>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  std::expected<ai::LlmEventReceiver, ai::LlmError> stream(std::vector<LlmMessage> messages,
                                                           std::vector<core::ToolDefinition>) override {
    Script script{{stop("stop")}};
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(messages));
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (script.refuse) return std::unexpected(*script.refuse);
    auto [tx, rx] = ai::make_event_queue();
    for (auto& e : script.events) (void)tx.send(std::move(e));
    if (!script.close) open_.push_back(std::move(tx));
    return std::move(rx);
  }
  ai::ModelLimits model() const override { return limits; }

  /// Sends `events` on the streams left open, then ends them.
  void finish_open(std::vector<LlmEvent> events) {
    std::vector<ai::LlmEventSender> open;
    {
      std::lock_guard lock(mutex_);
      open.swap(open_);
    }
    for (auto& tx : open) {
      for (const auto& e : events) (void)tx.send(e);
    }
  }
  /// Waits (up to 10 s) until `n` requests arrived.
  bool wait_for_requests(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (request_count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ai::ModelLimits limits{200000, 8000};

 private:
  mutable std::mutex mutex_;
  std::deque<Script> scripts_;
  std::vector<std::vector<LlmMessage>> requests_;
  std::vector<ai::LlmEventSender> open_;
};

/// Hooks that record every lifecycle dispatch and answer as configured.
class RecordingHooks final : public ExtensionHooks {
 public:
  std::vector<HookEvent> lifecycle;
  std::vector<HookContext> contexts;
  std::map<HookEvent, core::ExtensionError> failing;
  bool always_continue = false;
  int continue_asks = 0;
  std::optional<std::function<void(HookContext&)>> on_lifecycle;

  support::Awaitable<std::expected<void, core::ExtensionError>> dispatch_lifecycle(HookEvent hook,
                                                                                  HookContext context) override {
    {
      std::lock_guard lock(mutex_);
      lifecycle.push_back(hook);
      contexts.push_back(context);
      // A kept sender would keep the turn's ingress worker alive.
      contexts.back().event_sender.reset();
    }
    if (on_lifecycle) (*on_lifecycle)(context);
    auto it = failing.find(hook);
    if (it != failing.end()) co_return std::unexpected(it->second);
    co_return std::expected<void, core::ExtensionError>{};
  }
  support::Awaitable<std::expected<bool, core::ExtensionError>> dispatch_continue_after_stop(
      ContinueAfterStopInput) override {
    ++continue_asks;
    co_return always_continue;
  }
  std::size_t count(HookEvent hook) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lifecycle.begin(), lifecycle.end(), hook));
  }

 private:
  mutable std::mutex mutex_;
};

/// A tool pipeline that stores a request and a result per call (content "ok:<name>").
class FakePipeline final : public ToolCallPipeline {
 public:
  std::vector<std::vector<ToolCallEntry>> steps;
  /// Store only the requests, then cancel the turn and report it aborted.
  bool abort_after_requests = false;
  std::vector<std::string> deferred_to_activate;

  support::Awaitable<std::expected<std::vector<std::string>, TurnError>> run_step_tool_calls(
      StepToolCalls step) override {
    steps.push_back(step.calls);
    for (const auto& call : step.calls) {
      auto parsed = nlohmann::json::parse(call.arguments.empty() ? "{}" : call.arguments, nullptr, false);
      auto request_publish = step.publisher->publish_durable(
          core::payload::ToolCallRequested{call.call_id, call.tool_name, parsed.is_discarded() ? nlohmann::json::object() : parsed});
      auto requested = co_await std::move(request_publish);
      if (!requested) co_return std::unexpected(TurnError::session(requested.error()));
    }
    if (abort_after_requests) {
      step.context->cancel.cancel();
      co_return std::unexpected(TurnError::aborted());
    }
    for (const auto& call : step.calls) {
      auto result = core::ToolResult::create("ok:" + call.tool_name, false);
      result.call_id = call.call_id;
      step.state->tool_results.push_back(result);
      step.state->dedup.step_call_signatures.push_back(call.tool_name + ":" + call.arguments);
      auto result_publish = step.publisher->publish_durable(
          core::payload::ToolCallCompleted{call.call_id, call.tool_name, result, call.arguments, std::nullopt});
      auto done = co_await std::move(result_publish);
      if (!done) co_return std::unexpected(TurnError::session(done.error()));
    }
    co_return deferred_to_activate;
  }
};

/// A harness that runs whole turns against a scripted provider.
struct TurnHarness : Harness {
  std::shared_ptr<EventProvider> model = std::make_shared<EventProvider>();
  std::shared_ptr<RecordingHooks> recorded = std::make_shared<RecordingHooks>();
  std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
  support::CancellationToken cancel;

  explicit TurnHarness(core::config::RuntimeConfig config = {}) : Harness(std::move(config)) {}

  TurnContext context() {
    TurnContext c;
    c.session = session;
    c.session_id = "s1";
    c.working_dir = work.string();
    c.model_id = "model-x";
    c.hooks = recorded;
    c.system_prompt = "You are helpful.";
    c.provider = model;
    c.settings = session->settings();
    c.tool_pipeline = pipeline;
    c.cancel = cancel;
    return c;
  }

  /// Stores the turn's start as the scheduler does, runs the turn task and waits.
  std::expected<TurnCompletion, TurnDropped> turn(std::string input, std::optional<TurnContext> ctx = std::nullopt) {
    auto started = run(session->append_payload(core::payload::TurnStarted{}, std::string("t1")));
    if (!started) throw std::runtime_error(started.error().to_string());
    auto message = run(session->append_payload(core::payload::UserMessage{"u1", input, {}}, std::string("t1")));
    if (!message) throw std::runtime_error(message.error().to_string());
    auto handle = spawn_turn(ctx ? std::move(*ctx) : context(), input, "t1");
    return run(TurnHandle::wait(std::move(handle)));
  }

  /// The kinds of the stored events after `session_started`.
  std::vector<std::string> stored_kinds() {
    std::vector<std::string> out;
    for (const auto& e : stored()) out.push_back(kind(e));
    if (!out.empty()) out.erase(out.begin());
    return out;
  }
};

}  // namespace quorvane::session::testing
