// Test doubles for the extension host: an extension assembled from lambdas, hook handlers
// that answer from a function (optionally after a delay), and a log sink that keeps every
// record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "extensions/extension.hpp"
#include "extensions/runner.hpp"
#include "log/log.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::extensions::testing {

/// Keeps every log record (all levels enabled) while installed.
class CapturingSink : public log::Sink {
 public:
  // Nothing is filtered by level or target, so tests can count records that a normal sink might
  // drop.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  /// How many records carry `message`.
  std::size_t count(std::string_view message) const {
    // Counts exact matches of the whole message; a message that merely contains the text adds
    // nothing.
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == message ? 1 : 0;
    return n;
  }
  /// The value of field `name` of the first record with `message` ("" when none).
  std::string field(std::string_view message, std::string_view name) const {
    // A matching record that lacks the field does not end the search: later records with the same
    // message are tried too. An empty result can therefore mean no such record, no such field, or
    // a field whose value is empty.
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      if (r.message != message) continue;
      for (const auto& f : r.fields) {
        if (f.name == name) return f.value;
      }
    }
    return {};
  }

 private:
  // Mutable so that the const readers can take the lock while other threads may still be logging.
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

/// Installs a CapturingSink for the scope.
class ScopedCapture {
 public:
  // The sink is created in the initialiser list and installed in the body, where the sink it
  // replaces is kept for the destructor.
  ScopedCapture() : sink_(std::make_shared<CapturingSink>()) { previous_ = log::set_sink(sink_); }
  // Puts the earlier sink back while sink_ is still alive, since members are destroyed after this
  // body. Nested captures must end in reverse order, or an inner sink would be reinstalled after
  // its scope.
  ~ScopedCapture() { log::set_sink(previous_); }
  CapturingSink& operator*() const { return *sink_; }
  CapturingSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

/// A shared list of what happened, in order.
struct Trace {
  // While other threads may still add, go through add and get, which take this lock, rather than
  // reading items directly.
  std::mutex mutex;
  std::vector<std::string> items;
  void add(std::string item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
  }
  // Returns a copy, so the caller can compare the list without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return items;
  }
};

/// A hook handler whose family operations answer from functions, after `delay`.
class FnHook : public HookHandler {
 public:
  // Read at the start of each call, so a test can change it between calls.
  std::chrono::milliseconds delay{0};
  // Each of these may stay empty. The matching operation then gives a neutral answer: success,
  // Continue, false, no contributions or NoContribution. A test sets just the functions it cares
  // about.
  std::function<ExtResult<void>(HookEvent, const HookContext&)> lifecycle;
  std::function<ExtResult<PreToolUseOutcome>(const PreToolUseInput&)> pre;
  std::function<ExtResult<PostToolUseOutcome>(const PostToolUseInput&)> post;
  std::function<ExtResult<void>(const PostToolUseFailureInput&)> failure;
  std::function<ExtResult<ProviderHookOutcome>(const ProviderHookInput&)> provider;
  std::function<ExtResult<bool>(const ContinueAfterStopInput&)> cont;
  std::function<ExtResult<PromptContributions>(const PromptBuildInput&)> prompt;
  std::function<ExtResult<CompactHookOutcome>(const CompactHookInput&)> compact;

  // The input is taken by value and so lives in the coroutine frame. A reference could dangle
  // while the call is suspended in wait(). The function runs after the delay, so a call abandoned
  // during the wait never reaches it.
  support::Awaitable<ExtResult<void>> call_lifecycle(HookEvent event, HookContext input) override {
    co_await wait();
    co_return lifecycle ? lifecycle(event, input) : ExtResult<void>{};
  }
  support::Awaitable<ExtResult<PreToolUseOutcome>> call_pre_tool_use(PreToolUseInput input) override {
    co_await wait();
    co_return pre ? pre(input) : PreToolUseOutcome{PreToolUseOutcome::Continue{}};
  }
  support::Awaitable<ExtResult<PostToolUseOutcome>> call_post_tool_use(PostToolUseInput input) override {
    co_await wait();
    co_return post ? post(input) : PostToolUseOutcome{PostToolUseOutcome::Continue{}};
  }
  support::Awaitable<ExtResult<void>> call_post_tool_use_failure(PostToolUseFailureInput input) override {
    co_await wait();
    co_return failure ? failure(input) : ExtResult<void>{};
  }
  // The phase is not handed to the function, so one function answers for whichever phase is
  // called. call_compact drops its event in the same way.
  support::Awaitable<ExtResult<ProviderHookOutcome>> call_provider(ProviderHookPhase, ProviderHookInput input) override {
    co_await wait();
    co_return provider ? provider(input) : ProviderHookOutcome{ProviderHookOutcome::Continue{}};
  }
  support::Awaitable<ExtResult<bool>> call_continue_after_stop(ContinueAfterStopInput input) override {
    co_await wait();
    // Without a function the answer is false, so the hook does not ask to continue after a stop.
    co_return cont ? cont(input) : ExtResult<bool>{false};
  }
  support::Awaitable<ExtResult<PromptContributions>> call_prompt_build(PromptBuildInput input) override {
    co_await wait();
    co_return prompt ? prompt(input) : PromptContributions{};
  }
  support::Awaitable<ExtResult<CompactHookOutcome>> call_compact(CompactHookEvent, CompactHookInput input) override {
    co_await wait();
    co_return compact ? compact(input) : CompactHookOutcome{CompactHookOutcome::NoContribution{}};
  }

 private:
  // With a zero delay no timer is started. A positive delay lets tests run into a timeout or
  // overlap several hooks.
  support::Awaitable<void> wait() {
    if (delay.count() > 0) co_await support::sleep_for(delay);
  }
};

/// An extension assembled from parts; records its shutdown reasons and configure values.
class FakeExtension : public Extension {
 public:
  FakeExtension(std::string id, std::vector<ExtensionCapability> caps = {},
                std::function<void(ExtensionRegistry&)> fill = {})
      : id_(std::move(id)), caps_(std::move(caps)), fill_(std::move(fill)) {}

  std::string id() const override { return id_; }
  std::vector<ExtensionCapability> required_capabilities() const override { return caps_; }
  // The fill function is kept after use, so registering again fills a new registry with the same
  // parts.
  void register_into(ExtensionRegistry& registry) override {
    if (fill_) fill_(registry);
  }
  // The context is recorded before the delay, so a test can see that start was entered even if the
  // caller gives up waiting. The prepared result is returned by copy and serves later starts as
  // well.
  support::Awaitable<ExtResult<void>> start(ExtensionContext context) override {
    started_with = context;
    if (start_delay.count() > 0) co_await support::sleep_for(start_delay);
    co_return start_result;
  }
  // The reason and the trace entry are recorded before the result is returned, so a shutdown set
  // up to fail still leaves its mark.
  support::Awaitable<ExtResult<void>> shutdown(ExtensionStopReason reason) override {
    shutdowns.push_back(reason);
    if (trace) trace->add("shutdown " + id_);
    co_return shutdown_result;
  }
  support::Awaitable<ExtResult<void>> configure(nlohmann::json config) override {
    // Recorded before the delay and whatever the result, so the list holds attempted values, not
    // just accepted ones.
    configured.push_back(config);
    if (configure_delay.count() > 0) co_await support::sleep_for(configure_delay);
    co_return configure_result;
  }

  // A value-initialised result means success; tests assign an error to make the step fail.
  ExtResult<void> start_result{};
  ExtResult<void> shutdown_result{};
  ExtResult<void> configure_result{};
  std::chrono::milliseconds start_delay{0};
  std::chrono::milliseconds configure_delay{0};
  // Empty until the first start; a later start overwrites it.
  std::optional<ExtensionContext> started_with;
  std::vector<ExtensionStopReason> shutdowns;
  std::vector<nlohmann::json> configured;
  // Optional. Giving several extensions the same Trace shows the order of their shutdowns relative
  // to each other.
  std::shared_ptr<Trace> trace;

 private:
  std::string id_;
  std::vector<ExtensionCapability> caps_;
  std::function<void(ExtensionRegistry&)> fill_;
};

/// A source that yields a fixed list (and failure texts).
class ListSource : public ExtensionSource {
 public:
  explicit ListSource(std::vector<std::shared_ptr<Extension>> extensions, std::vector<std::string> failures = {})
      : extensions_(std::move(extensions)), failures_(std::move(failures)) {}
  // Ignores the load context and hands out copies of the same pointers on every load, so a reload
  // yields the same extension objects with their recorded state, not new ones.
  support::Awaitable<LoadedExtensions> load(LoadContext) override {
    co_return LoadedExtensions{extensions_, failures_};
  }

 private:
  std::vector<std::shared_ptr<Extension>> extensions_;
  std::vector<std::string> failures_;
};

}  // namespace quorvane::extensions::testing
