// Hook dispatch: order, modes, the time limit, answers combined per family, non-blocking
// tasks, per-extension trimming of the hook context, compaction hooks and discovery.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <tuple>

#include "extensions/emitter.hpp"
#include "extensions/fakes.hpp"
#include "extensions/queued_hook.hpp"
#include "extensions/runner.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::extensions {
namespace {

using testing::FakeExtension;
using testing::FnHook;
using testing::ListSource;
using testing::ScopedCapture;
using testing::Trace;
using namespace std::chrono_literals;

// Tests fill a registry through register_all and then run a dispatch to its end with block_on.
// Replacing runner_ drops whatever was registered on the old one, so a time limit has to be chosen
// before the extensions are registered.
class DispatchTest : public ::testing::Test {
 protected:
  // The assertion here returns from this helper alone, so a failed registration is reported but
  // the calling test goes on. front() is evaluated just when the assertion fails, that is, when
  // the list has an entry.
  void register_all(std::vector<std::shared_ptr<Extension>> extensions) {
    auto source = std::make_shared<ListSource>(std::move(extensions));
    auto failures = runtime_.block_on(runner_->register_extensions({source}, LoadContext{}));
    ASSERT_TRUE(failures.empty()) << failures.front();
  }
  // The first option is the limit for one hook call, the value that shows up in
  // ExtensionError::timeout. Call this before register_all, as the new runner starts with nothing
  // registered.
  void use_timeout(std::chrono::milliseconds limit) {
    runner_ = std::make_unique<ExtensionRunner>(RunnerOptions{limit, 200ms, 400ms});
  }

  // Members are destroyed in reverse order, so the runner goes first and the runtime its
  // dispatches run on is still there at that point.
  support::Runtime runtime_{2};
  std::unique_ptr<ExtensionRunner> runner_ = std::make_unique<ExtensionRunner>();
};

// The label is added when the answer function runs, which comes after the hook's delay. A handler
// cut off during its delay therefore leaves no label, and several tests read an empty trace that
// way. The lambdas share ownership of the trace, so a late handler can still write to it.
std::shared_ptr<FnHook> tracing_hook(std::shared_ptr<Trace> trace, std::string label) {
  auto hook = std::make_shared<FnHook>();
  hook->lifecycle = [trace, label](HookEvent, const HookContext&) {
    trace->add(label);
    return ExtResult<void>{};
  };
  // The same label is used for the tool hook, so one expected list can check both families.
  hook->pre = [trace, label](const PreToolUseInput&) {
    trace->add(label);
    return PreToolUseOutcome{PreToolUseOutcome::Continue{}};
  };
  return hook;
}

// Higher priority runs first; ties go by extension registration order and then by the order inside
// the extension. In the last case a's hooks at -1 and 0 are split by b's hook at 0, giving a0, b0,
// a-1: priority is sorted across extensions, not within each one.
TEST_F(DispatchTest, HandlersRunByPriorityThenRegistrationOrder) {
  // Each case: (extension, priority, label) in registration order; extensions register in
  // the order they first appear.
  using Hook = std::tuple<std::string, std::int32_t, std::string>;
  struct Case {
    std::string name;
    std::vector<Hook> hooks;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"priorities 10, 0, -5 whatever the registration order",
       {{"a", -5, "low"}, {"a", 10, "high"}, {"a", 0, "mid"}},
       {"high", "mid", "low"}},
      {"equal priorities keep extension order", {{"a", 0, "a"}, {"b", 0, "b"}}, {"a", "b"}},
      {"swapping registration swaps dispatch", {{"b", 0, "b"}, {"a", 0, "a"}}, {"b", "a"}},
      {"a later extension's higher priority runs first", {{"a", 0, "a"}, {"b", 5, "b"}}, {"b", "a"}},
      {"within one extension, its own order", {{"a", 0, "first"}, {"a", 0, "second"}}, {"first", "second"}},
      {"negative runs after zero across extensions", {{"a", -1, "a-1"}, {"a", 0, "a0"}, {"b", 0, "b0"}},
       {"a0", "b0", "a-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh runner the hooks of the earlier cases would still be registered and would
    // add their labels to this trace.
    runner_ = std::make_unique<ExtensionRunner>();
    auto trace = std::make_shared<Trace>();
    // The map iterates by key, so it can't tell which extension came first. This list keeps
    // first-appearance order; in the swapped case it holds b, a, where walking the map would
    // register a before b.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Hook>> by_ext;
    for (const Hook& h : c.hooks) {
      if (!by_ext.contains(std::get<0>(h))) order.push_back(std::get<0>(h));
      by_ext[std::get<0>(h)].push_back(h);
    }
    std::vector<std::shared_ptr<Extension>> extensions;
    for (const std::string& id : order) {
      auto hooks = by_ext[id];
      // hooks is local to this loop pass, while the registration callback runs later, inside
      // register_all, so the callback captures it by copy.
      extensions.push_back(std::make_shared<FakeExtension>(id, std::vector<ExtensionCapability>{},
                                                           [hooks, trace](ExtensionRegistry& r) {
                                                             for (const Hook& h : hooks) {
                                                               auto handler = tracing_hook(trace, std::get<2>(h));
                                                               // One handler object goes into both the lifecycle
                                                               // and the tool hook lists with the same priority, so
                                                               // both dispatches below must give the same order.
                                                               r.lifecycle_hooks.push_back(
                                                                   {std::get<1>(h), HookEvent::TurnStart,
                                                                    HookMode::Blocking, handler});
                                                               r.pre_tool_use_hooks.push_back(
                                                                   {std::get<1>(h), HookMode::Blocking, handler});
                                                             }
                                                           }));
    }
    register_all(extensions);

    auto lifecycle = runtime_.block_on(runner_->dispatch_lifecycle(HookEvent::TurnStart, HookContext{}));
    ASSERT_TRUE(lifecycle.has_value());
    EXPECT_EQ(trace->get(), c.expected);

    // The handlers are blocking, so the dispatch above has finished with them and the trace can be
    // emptied before the next one. Otherwise the labels of both dispatches would pile up.
    trace->items.clear();
    auto pre = runtime_.block_on(runner_->dispatch_pre_tool_use(PreToolUseInput{}));
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(trace->get(), c.expected);

    // An event nobody subscribed to succeeds without calling anyone.
    trace->items.clear();
    EXPECT_TRUE(runtime_.block_on(runner_->dispatch_lifecycle(HookEvent::TurnEnd, HookContext{})).has_value());
    EXPECT_TRUE(trace->get().empty());
  }
}

// A blocking handler that runs past the limit turns into a Timeout error for the whole dispatch,
// and the handlers after it are not called. The error carries the limit in milliseconds.
TEST_F(DispatchTest, BlockingHandlerPastTheLimitTimesOutAndStopsTheDispatch) {
  // This reads the default from a fresh RunnerOptions, since the runner used below is given 50 ms.
  EXPECT_EQ(RunnerOptions{}.hook_timeout, 30000ms);
  use_timeout(50ms);
  auto trace = std::make_shared<Trace>();
  auto slow = tracing_hook(trace, "slow");
  slow->delay = 2s;
  auto later = tracing_hook(trace, "later");
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.lifecycle_hooks.push_back({0, HookEvent::StepEnd, HookMode::Blocking, slow});
    r.lifecycle_hooks.push_back({0, HookEvent::StepEnd, HookMode::Blocking, later});
    r.pre_tool_use_hooks.push_back({0, HookMode::Blocking, slow});
  })});

  auto started = std::chrono::steady_clock::now();
  auto result = runtime_.block_on(runner_->dispatch_lifecycle(HookEvent::StepEnd, HookContext{}));
  // The handler would take 2 s. Returning in under 1 s shows that it was cut off at the limit and
  // not merely judged late after it had finished.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExtensionError::timeout(50));
  EXPECT_EQ(result.error().to_string(), "Hook timed out after 50ms");
  // Neither label is there: slow was stopped in its delay, and later, registered behind it with
  // the same priority, was not reached.
  EXPECT_TRUE(trace->get().empty());

  auto pre = runtime_.block_on(runner_->dispatch_pre_tool_use(PreToolUseInput{}));
  ASSERT_FALSE(pre.has_value());
  EXPECT_EQ(pre.error().kind, ExtensionError::Kind::Timeout);
}

// A handler whose calls queue (an extension process) bounds them itself from when they are
// taken: the dispatcher's own timer would count the wait behind another call against it.
struct QueuedFnHook : FnHook, QueuedCallHook {};

// The handler takes 300 ms against a limit of 50 ms, yet all three dispatches wait for its answer.
// The QueuedCallHook base is the one difference from an ordinary FnHook, which would time out
// here.
TEST_F(DispatchTest, AHandlerThatBoundsItsOwnCallsIsNotTimedByTheDispatcher) {
  use_timeout(50ms);
  auto queued = std::make_shared<QueuedFnHook>();
  queued->delay = 300ms;  // waiting behind an earlier call, then answering
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.lifecycle_hooks.push_back({0, HookEvent::StepEnd, HookMode::Blocking, queued});
    r.pre_tool_use_hooks.push_back({0, HookMode::Blocking, queued});
    // Entries in reserved_hooks are the ones that dispatch_post_tool_use_failure calls.
    r.reserved_hooks.push_back({0, 0, queued});
  })});
  EXPECT_TRUE(runtime_.block_on(runner_->dispatch_lifecycle(HookEvent::StepEnd, HookContext{})));
  auto pre = runtime_.block_on(runner_->dispatch_pre_tool_use(PreToolUseInput{}));
  ASSERT_TRUE(pre);
  EXPECT_EQ(*pre, PreToolUseOutcome{PreToolUseOutcome::Continue{}});
  // The failure dispatch gives no result to check, so a time-out would show up in the log alone.
  // The message must match the one the prompt and failure test below counts, or a count of zero
  // would prove nothing.
  ScopedCapture logs;
  runtime_.block_on(runner_->dispatch_post_tool_use_failure(PostToolUseFailureInput{}));
  EXPECT_EQ(logs->count("post tool use failure handler timed out"), 0u);
}

// For an advisory handler an error and a time-out are both logged and passed over. For a blocking
// handler an error ends the dispatch and becomes its result.
TEST_F(DispatchTest, ModesDecideWhatAFailureMeans) {
  use_timeout(50ms);
  ScopedCapture logs;
  auto trace = std::make_shared<Trace>();
  auto failing = std::make_shared<FnHook>();
  failing->lifecycle = [](HookEvent, const HookContext&) -> ExtResult<void> {
    return std::unexpected(ExtensionError::internal("boom"));
  };
  auto slow = tracing_hook(trace, "slow");
  slow->delay = 2s;
  auto ok = tracing_hook(trace, "ok");
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    // TurnStart: advisory failure, advisory time-out, then a blocking success.
    r.lifecycle_hooks.push_back({0, HookEvent::TurnStart, HookMode::Advisory, failing});
    // The slow handler comes between the failing one and the blocking one, so the dispatch has to
    // get past both kinds of advisory trouble before "ok" can run.
    r.lifecycle_hooks.push_back({0, HookEvent::TurnStart, HookMode::Advisory, slow});
    r.lifecycle_hooks.push_back({0, HookEvent::TurnStart, HookMode::Blocking, ok});
    // TurnEnd: a blocking failure ends the dispatch before the advisory handler.
    r.lifecycle_hooks.push_back({0, HookEvent::TurnEnd, HookMode::Blocking, failing});
    r.lifecycle_hooks.push_back({0, HookEvent::TurnEnd, HookMode::Advisory, ok});
  })});

  auto start = runtime_.block_on(runner_->dispatch_lifecycle(HookEvent::TurnStart, HookContext{}));
  EXPECT_TRUE(start.has_value());
  EXPECT_EQ(trace->get(), std::vector<std::string>{"ok"});
  // Two entries under one message: one for the returned error and one for the time-out.
  EXPECT_EQ(logs->count("advisory lifecycle handler failed"), 2u);

  trace->items.clear();
  auto end = runtime_.block_on(runner_->dispatch_lifecycle(HookEvent::TurnEnd, HookContext{}));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().to_string(), "extension error: boom");
  // The advisory handler stands behind the blocking failure, so its label must be missing.
  EXPECT_TRUE(trace->get().empty());
}

// Each handler gets the input or result as the earlier ones left it, and the dispatch returns one
// combined answer. A block takes the place of changes made before it.
TEST_F(DispatchTest, ToolHookAnswersCombineInDispatchOrder) {
  std::vector<nlohmann::json> seen;
  auto modify = std::make_shared<FnHook>();
  modify->pre = [](const PreToolUseInput& in) {
    // "from" copies the path this handler was given, so the expected value also proves that it saw
    // the original a.txt.
    return PreToolUseOutcome{PreToolUseOutcome::ModifyInput{{{"path", "b.txt"}, {"from", in.tool_input["path"]}}}};
  };
  auto observe = std::make_shared<FnHook>();
  bool block_next = false;
  // This hook captures block_next by reference, so the same registered handler can first let the
  // call through and later block it without a new runner.
  observe->pre = [&](const PreToolUseInput& in) {
    seen.push_back(in.tool_input);
    if (block_next) return PreToolUseOutcome{PreToolUseOutcome::Block{"no"}};
    return PreToolUseOutcome{PreToolUseOutcome::Continue{}};
  };
  auto first = std::make_shared<FnHook>();
  first->post = [](const PostToolUseInput& in) {
    return PostToolUseOutcome{PostToolUseOutcome::ReplaceContent{in.result.content + "+1"}};
  };
  auto second = std::make_shared<FnHook>();
  second->post = [](const PostToolUseInput& in) {
    return PostToolUseOutcome{PostToolUseOutcome::ReplaceContent{in.result.content + "+2"}};
  };
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    // Priority 1 puts modify ahead of observe at 0, so observe is handed the changed input.
    r.pre_tool_use_hooks.push_back({1, HookMode::Blocking, modify});
    r.pre_tool_use_hooks.push_back({0, HookMode::Blocking, observe});
    r.post_tool_use_hooks.push_back({0, HookMode::Blocking, first});
    r.post_tool_use_hooks.push_back({0, HookMode::Blocking, second});
  })});

  PreToolUseInput input;
  input.tool_input = {{"path", "a.txt"}};
  auto pre = runtime_.block_on(runner_->dispatch_pre_tool_use(input));
  ASSERT_TRUE(pre.has_value());
  nlohmann::json modified = {{"path", "b.txt"}, {"from", "a.txt"}};
  // The last handler answered Continue, but the dispatch still reports the earlier change, because
  // the caller needs the new input.
  EXPECT_EQ(*pre, (PreToolUseOutcome{PreToolUseOutcome::ModifyInput{modified}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], modified);

  block_next = true;
  pre = runtime_.block_on(runner_->dispatch_pre_tool_use(input));
  // modify ran again before this, and its change is dropped: the answer is the plain block.
  EXPECT_EQ(*pre, (PreToolUseOutcome{PreToolUseOutcome::Block{"no"}}));

  PostToolUseInput post_input;
  post_input.result = core::ToolResult::create("out", false);
  auto post = runtime_.block_on(runner_->dispatch_post_tool_use(post_input));
  ASSERT_TRUE(post.has_value());
  // The content grows from "out" to "out+1" and then "out+1+2". If the second handler got the
  // original result, the answer would be "out+2".
  EXPECT_EQ(*post, (PostToolUseOutcome{PostToolUseOutcome::ReplaceContent{"out+1+2"}}));
}

// Message changes build up in one list that goes from handler to handler, and the phase chooses
// which handlers run. The question whether to continue stops at the first yes.
TEST_F(DispatchTest, ProviderAndContinueHooksCombine) {
  using core::llm::LlmMessage;
  using core::llm::LlmRole;
  auto replace = std::make_shared<FnHook>();
  replace->provider = [](const ProviderHookInput&) {
    return ProviderHookOutcome{ProviderHookOutcome::ReplaceMessages{{LlmMessage::text(LlmRole::User, "r")}}};
  };
  std::size_t seen_by_append = 0;
  auto append = std::make_shared<FnHook>();
  append->provider = [&](const ProviderHookInput& in) {
    seen_by_append = in.messages.size();
    return ProviderHookOutcome{ProviderHookOutcome::AppendMessages{{LlmMessage::text(LlmRole::User, "x")}}};
  };
  auto after = std::make_shared<FnHook>();
  after->provider = [](const ProviderHookInput&) { return ProviderHookOutcome{ProviderHookOutcome::Block{"late"}}; };
  int asked = 0;
  auto no = std::make_shared<FnHook>();
  // The comma operator counts the call before giving the answer, so asked is the number of
  // handlers consulted.
  no->cont = [&](const ContinueAfterStopInput&) { return ++asked, ExtResult<bool>{false}; };
  auto yes = std::make_shared<FnHook>();
  yes->cont = [&](const ContinueAfterStopInput&) { return ++asked, ExtResult<bool>{true}; };
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.provider_hooks.push_back({0, ProviderHookPhase::BeforeRequest, HookMode::Blocking, replace});
    r.provider_hooks.push_back({0, ProviderHookPhase::BeforeRequest, HookMode::Blocking, append});
    r.provider_hooks.push_back({0, ProviderHookPhase::AfterResponse, HookMode::Blocking, after});
    r.continue_hooks.push_back({0, HookMode::Blocking, no});
    r.continue_hooks.push_back({0, HookMode::Blocking, yes});
    r.continue_hooks.push_back({0, HookMode::Blocking, no});
  })});

  ProviderHookInput input;
  input.messages = {LlmMessage::text(LlmRole::User, "a"), LlmMessage::text(LlmRole::User, "b")};
  auto before = runtime_.block_on(runner_->dispatch_provider(ProviderHookPhase::BeforeRequest, input));
  ASSERT_TRUE(before.has_value());
  // The input has two messages, but the replacing handler has cut the list to one by the time this
  // handler runs.
  EXPECT_EQ(seen_by_append, 1u);
  // Although the last handler asked for an append, the answer is a replacement with the full list,
  // "r" then "x", as the earlier replacement must be carried too.
  EXPECT_EQ(*before, (ProviderHookOutcome{ProviderHookOutcome::ReplaceMessages{
                         {LlmMessage::text(LlmRole::User, "r"), LlmMessage::text(LlmRole::User, "x")}}}));
  auto response = runtime_.block_on(runner_->dispatch_provider(ProviderHookPhase::AfterResponse, input));
  // The handler is registered for AfterResponse; the request dispatch above did not call it, or it
  // would have ended in this block.
  EXPECT_EQ(*response, (ProviderHookOutcome{ProviderHookOutcome::Block{"late"}}));

  auto more = runtime_.block_on(runner_->dispatch_continue_after_stop(ContinueAfterStopInput{}));
  ASSERT_TRUE(more.has_value());
  EXPECT_TRUE(*more);
  // The order is no, yes, no. The second answer settles it, so the third handler is not asked.
  EXPECT_EQ(asked, 2);
}

// A handler that never reads the request's messages is handed none; what it adds still joins
// the list the later handlers and the answer see.
TEST_F(DispatchTest, AProviderHookThatReadsNoMessagesIsHandedNone) {
  using core::llm::LlmMessage;
  using core::llm::LlmRole;
  // The MessagesUnreadHook base is what tells the runner to leave the messages out for this
  // handler; its answer function is an ordinary one.
  struct UnreadHook final : FnHook, MessagesUnreadHook {};
  // It starts at a value the input can't give, so the 0 expected below shows that the handler was
  // called and got an empty list.
  std::size_t seen_by_unread = 99;
  std::size_t seen_by_reader = 0;
  auto unread = std::make_shared<UnreadHook>();
  unread->provider = [&](const ProviderHookInput& in) {
    seen_by_unread = in.messages.size();
    return ProviderHookOutcome{ProviderHookOutcome::AppendMessages{{LlmMessage::text(LlmRole::User, "x")}}};
  };
  auto reader = std::make_shared<FnHook>();
  reader->provider = [&](const ProviderHookInput& in) {
    seen_by_reader = in.messages.size();
    return ProviderHookOutcome{ProviderHookOutcome::Continue{}};
  };
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.provider_hooks.push_back({0, ProviderHookPhase::BeforeRequest, HookMode::Blocking, unread});
    r.provider_hooks.push_back({0, ProviderHookPhase::BeforeRequest, HookMode::Blocking, reader});
  })});

  ProviderHookInput input;
  input.messages = {LlmMessage::text(LlmRole::User, "a"), LlmMessage::text(LlmRole::User, "b")};
  auto before = runtime_.block_on(runner_->dispatch_provider(ProviderHookPhase::BeforeRequest, input));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(seen_by_unread, 0u);
  // Two messages from the input and the one that was appended make 3, so the empty list handed to
  // the earlier handler did not replace the real one.
  EXPECT_EQ(seen_by_reader, 3u);
  // The answer still begins with a and b. The append is applied to the full list kept by the
  // dispatch, not to the empty list the handler saw.
  EXPECT_EQ(*before, (ProviderHookOutcome{ProviderHookOutcome::ReplaceMessages{
                         {LlmMessage::text(LlmRole::User, "a"), LlmMessage::text(LlmRole::User, "b"),
                          LlmMessage::text(LlmRole::User, "x")}}}));
}

// A non-blocking handler is started and left to run, so neither its delay nor its error affects
// the dispatch result. An error ends up in the log.
TEST_F(DispatchTest, NonBlockingHandlersRunAsTrackedTasks) {
  ScopedCapture logs;
  auto trace = std::make_shared<Trace>();
  auto background = tracing_hook(trace, "background");
  // The delay leaves time to check that the trace is still empty once the dispatch has returned.
  background->delay = 100ms;
  auto failing = std::make_shared<FnHook>();
  failing->lifecycle = [](HookEvent, const HookContext&) -> ExtResult<void> {
    return std::unexpected(ExtensionError::internal("late failure"));
  };
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.lifecycle_hooks.push_back({0, HookEvent::TurnStart, HookMode::NonBlocking, background});
    r.lifecycle_hooks.push_back({0, HookEvent::TurnStart, HookMode::NonBlocking, failing});
  })});

  auto result = runtime_.block_on(runner_->dispatch_lifecycle(HookEvent::TurnStart, HookContext{}));
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(trace->get().empty());  // the dispatch did not wait
  // Waits until both background tasks have left their mark, up to 100 rounds of 10 ms, about one
  // second. Checking at once would race with the 100 ms delay.
  for (int i = 0; i < 100 && (trace->get().empty() || logs->count("non-blocking lifecycle handler failed") == 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(trace->get(), std::vector<std::string>{"background"});
  EXPECT_EQ(logs->count("non-blocking lifecycle handler failed"), 1u);

  // A stopped extension's non-blocking handler is not started.
  EXPECT_TRUE(runtime_.block_on(runner_->stop_extension("a", ExtensionStopReason::Removed)).has_value());
  // The coroutine has no captures or parameters, so it does not depend on the lambda or on this
  // scope staying alive.
  auto none = []() -> support::Awaitable<void> { co_return; };
  // The task is offered directly, since the return value tells whether it was started; a dispatch
  // would not show that. The extension was stopped just above, so the answer is false, and the log
  // entry carries the task name given here.
  EXPECT_FALSE(runner_->spawn_extension_task("a", "lifecycle", none()));
  EXPECT_EQ(logs->count("skip spawning task for stopped extension"), 1u);
  EXPECT_EQ(logs->field("skip spawning task for stopped extension", "task"), "lifecycle");
}

// What a handler finds in its context depends on its extension. The store directory needs the
// SessionState grant. The emitter needs three things at once: the EmitEvents grant, a declared
// extension event and a session event sender.
TEST_F(DispatchTest, EachHandlerGetsAContextTrimmedToItsGrants) {
  using C = ExtensionCapability;
  std::map<std::string, std::pair<bool, bool>> seen;  // id -> (store dir, emitter)
  // The hook is built per extension id and notes what it was given under that id. It writes to the
  // local map by reference, which works because the dispatches are blocking and end before the
  // test does.
  auto record = [&seen](std::string id) {
    auto hook = std::make_shared<FnHook>();
    hook->pre = [&seen, id](const PreToolUseInput& in) {
      seen[id] = {in.context.session_store_dir.has_value(), in.context.event_emitter != nullptr};
      return PreToolUseOutcome{PreToolUseOutcome::Continue{}};
    };
    return hook;
  };
  // Declaring an event is separate from being allowed to emit: plain declares without the grant,
  // and undeclared has the grant without declaring. Both must end up without an emitter.
  auto declare = [](ExtensionRegistry& r) { r.extension_events.push_back({"note", 100, 1, true}); };
  register_all({
      std::make_shared<FakeExtension>("state", std::vector<C>{C::SessionState, C::EmitEvents},
                                      [&](ExtensionRegistry& r) {
                                        r.pre_tool_use_hooks.push_back({0, HookMode::Blocking, record("state")});
                                        declare(r);
                                      }),
      std::make_shared<FakeExtension>("plain", std::vector<C>{},
                                      [&](ExtensionRegistry& r) {
                                        r.pre_tool_use_hooks.push_back({0, HookMode::Blocking, record("plain")});
                                        declare(r);
                                      }),
      std::make_shared<FakeExtension>("undeclared", std::vector<C>{C::EmitEvents},
                                      [&](ExtensionRegistry& r) {
                                        r.pre_tool_use_hooks.push_back({0, HookMode::Blocking, record("undeclared")});
                                      }),
  });
  auto [tx, rx] = support::unbounded_queue<core::EventPayload>();
  PreToolUseInput input;
  input.context.session_store_dir = "/sessions/s1";
  input.context.event_sender = tx;
  ASSERT_TRUE(runtime_.block_on(runner_->dispatch_pre_tool_use(input)).has_value());
  // One dispatch with one shared input gives different contexts, so the trimming happens for each
  // handler and what one is given does not carry over to the next.
  EXPECT_EQ(seen["state"], std::make_pair(true, true));
  EXPECT_EQ(seen["plain"], std::make_pair(false, false));
  EXPECT_EQ(seen["undeclared"], std::make_pair(false, false));

  // Without a session event sender nobody gets an emitter.
  input.context.event_sender.reset();
  ASSERT_TRUE(runtime_.block_on(runner_->dispatch_pre_tool_use(input)).has_value());
  // The store directory is still there, so losing the sender takes away the emitter alone.
  EXPECT_EQ(seen["state"], std::make_pair(true, false));
}

// Compaction hooks are registered without a mode. Their texts are gathered in order, a block
// discards what was gathered and ends the dispatch, and a time-out ends it with an error.
TEST_F(DispatchTest, CompactionHooksCollectUntilABlockOrFailure) {
  use_timeout(50ms);
  auto contribute = [](std::vector<std::string> texts) {
    auto hook = std::make_shared<FnHook>();
    hook->compact = [texts](const CompactHookInput&) {
      return CompactHookOutcome{CompactHookOutcome::Contributions{texts}};
    };
    return hook;
  };
  int after_block = 0;
  auto blocker = std::make_shared<FnHook>();
  blocker->compact = [](const CompactHookInput&) { return CompactHookOutcome{CompactHookOutcome::Blocked{"busy"}}; };
  // This hook does nothing but count calls. It stands last in both lists of the second runner, so
  // any call means that a dispatch went on after a block or a time-out.
  auto counter = std::make_shared<FnHook>();
  counter->compact = [&](const CompactHookInput&) {
    ++after_block;
    return CompactHookOutcome{CompactHookOutcome::NoContribution{}};
  };
  auto slow = contribute({"slow"});
  slow->delay = 2s;
  auto a = contribute({"a"});
  auto b = contribute({" b ", "  "});
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.compact_hooks.push_back({0, CompactHookEvent::PreCompact, a});
    r.compact_hooks.push_back({0, CompactHookEvent::PreCompact, b});
  })});
  auto pre = runtime_.block_on(runner_->dispatch_compact_hooks(CompactHookEvent::PreCompact, CompactHookInput{}));
  ASSERT_TRUE(pre.has_value());
  // The texts come back as they were given, blanks included, so trimming them or dropping empty
  // ones is left to the caller.
  EXPECT_EQ(*pre, (CompactHookOutcome{CompactHookOutcome::Contributions{{"a", " b ", "  "}}}));
  auto post = runtime_.block_on(runner_->dispatch_compact_hooks(CompactHookEvent::PostCompact, CompactHookInput{}));
  // No handler is registered for PostCompact at this point, and that gives NoContribution, not an
  // empty list of contributions and not an error.
  EXPECT_EQ(*post, (CompactHookOutcome{CompactHookOutcome::NoContribution{}}));

  // A new runner is needed here: on the old one the hooks of the first extension would still run
  // before the blocker. The hook objects themselves can be registered again.
  use_timeout(50ms);
  register_all({std::make_shared<FakeExtension>("b", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.compact_hooks.push_back({0, CompactHookEvent::PreCompact, a});
    r.compact_hooks.push_back({0, CompactHookEvent::PreCompact, blocker});
    r.compact_hooks.push_back({0, CompactHookEvent::PreCompact, counter});
    r.compact_hooks.push_back({0, CompactHookEvent::PostCompact, slow});
    r.compact_hooks.push_back({0, CompactHookEvent::PostCompact, counter});
  })});
  pre = runtime_.block_on(runner_->dispatch_compact_hooks(CompactHookEvent::PreCompact, CompactHookInput{}));
  // "a" was contributed before the blocker ran, but the answer holds the block alone.
  EXPECT_EQ(*pre, (CompactHookOutcome{CompactHookOutcome::Blocked{"busy"}}));
  post = runtime_.block_on(runner_->dispatch_compact_hooks(CompactHookEvent::PostCompact, CompactHookInput{}));
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error(), ExtensionError::timeout(50));
  // Checked after both dispatches, so it covers the stop after a block and the stop after a
  // time-out.
  EXPECT_EQ(after_block, 0);
}

// A command source that gives one command with the chosen name after the chosen delay. The name is
// read after the sleep, so the object has to outlive a call that is under way; the registry holds
// it through a shared_ptr.
class SlowCommands : public CommandSource {
 public:
  explicit SlowCommands(std::chrono::milliseconds delay, std::string name) : delay_(delay), name_(std::move(name)) {}
  support::Awaitable<std::vector<DiscoveredCommand>> list_commands(CommandContext) override {
    // With a delay of zero the timer is skipped, so the quick source answers without sleeping.
    if (delay_.count() > 0) co_await support::sleep_for(delay_);
    co_return std::vector<DiscoveredCommand>{{core::extension::CommandDefinition{name_, "d", std::nullopt}, nullptr}};
  }

 private:
  std::chrono::milliseconds delay_;
  std::string name_;
};

// A source past the limit costs its own commands and a log entry, while the rest of the discovery
// goes on. The result is a plain list, so the log is where the time-out can be seen.
TEST_F(DispatchTest, CommandDiscoverySkipsASourcePastTheLimit) {
  use_timeout(50ms);
  ScopedCapture logs;
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.commands.push_back({core::extension::CommandDefinition{"static", "s", std::nullopt}, nullptr});
    // The slow source stands before the quick one, so finding "quick" proves that discovery moved
    // on after the time-out.
    r.command_providers.push_back(std::make_shared<SlowCommands>(2s, "slow"));
    r.command_providers.push_back(std::make_shared<SlowCommands>(0ms, "quick"));
  })});
  auto commands = runtime_.block_on(runner_->discover_commands(CommandContext{}));
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.definition.name);
  // Commands registered directly come before those from sources.
  EXPECT_EQ(names, (std::vector<std::string>{"static", "quick"}));
  EXPECT_EQ(logs->count("command discovery timed out"), 1u);
}

// Prompt contributions are joined field by field in handler order. Failure hooks can't change
// anything: a time-out or an error is logged and the next one is called.
TEST_F(DispatchTest, PromptContributionsMergeAndFailureHooksOnlyLog) {
  use_timeout(50ms);
  ScopedCapture logs;
  auto one = std::make_shared<FnHook>();
  one->prompt = [](const PromptBuildInput&) { return PromptContributions{{"sys1"}, {"add1"}, {}, {"agent"}}; };
  auto two = std::make_shared<FnHook>();
  two->prompt = [](const PromptBuildInput&) { return PromptContributions{{"sys2"}, {}, {"skill"}, {}}; };
  int failure_calls = 0;
  auto failing = std::make_shared<FnHook>();
  failing->failure = [&](const PostToolUseFailureInput&) -> ExtResult<void> {
    ++failure_calls;
    return std::unexpected(ExtensionError::internal("x"));
  };
  auto slow = std::make_shared<FnHook>();
  slow->delay = 2s;
  register_all({std::make_shared<FakeExtension>("a", std::vector<ExtensionCapability>{}, [&](ExtensionRegistry& r) {
    r.prompt_build_hooks.push_back({0, one});
    r.prompt_build_hooks.push_back({0, two});
    // The slow handler goes first, so the failing one is reached only if the dispatch carries on
    // after a time-out.
    r.reserved_hooks.push_back({0, 0, slow});
    r.reserved_hooks.push_back({0, 0, failing});
  })});
  auto merged = runtime_.block_on(runner_->dispatch_prompt_build(PromptBuildInput{}));
  ASSERT_TRUE(merged.has_value());
  // The first field joins "sys1" and "sys2" in dispatch order, and a field that one handler left
  // empty keeps what the other gave.
  EXPECT_EQ(*merged, (PromptContributions{{"sys1", "sys2"}, {"add1"}, {"skill"}, {"agent"}}));

  runtime_.block_on(runner_->dispatch_post_tool_use_failure(PostToolUseFailureInput{}));
  // One call shows that the failing handler still ran behind the one that timed out. The two log
  // counts below keep the cases apart, as each has its own message.
  EXPECT_EQ(failure_calls, 1);
  EXPECT_EQ(logs->count("post tool use failure handler timed out"), 1u);
  EXPECT_EQ(logs->count("post tool use failure handler failed"), 1u);
}

}  // namespace
}  // namespace quorvane::extensions
