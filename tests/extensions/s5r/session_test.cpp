// The extension session over a socket pair: handshake answers, host capability refusals and
// the reentrancy bound, handler calls with continuations and their failures, the health
// check, and shutdown with a call in flight.
#include "extensions/s5r/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "extensions/s5r/adapter.hpp"
#include "extensions/s5r/fake_extension.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::extensions::s5r {
namespace {

using namespace std::chrono_literals;
using testing::FakeExtension;
using C = ExtensionCapability;

// Sets `ok` last, so it wins over an `ok` already in `extra`. The default is an empty object, and
// `extra` must be an object because a string key cannot be set on a JSON array.
nlohmann::json ok(nlohmann::json extra = nlohmann::json::object()) {
  extra["ok"] = true;
  return extra;
}

// Gives neither an input nor an effect: the name alone is enough for the chain to call
// `fake:tool:<name>`.
nlohmann::json tool_continuation(const std::string& name) { return {{"call", "tool"}, {"name", name}}; }

// `first` lists A and B, and A in turn lists the hook C. C runs before B, because a call's own
// continuations come ahead of its waiting siblings. A answers `ok` false, yet its continuation and
// B still run, and the chain's result stays that of `first`.
TEST(S5rSession, ContinuationsRunDepthFirstAndTheFirstResultIsReturned) {
  support::Runtime runtime;
  FakeExtension fake(runtime, {}, [](const std::string& id, const nlohmann::json&) -> nlohmann::json {
    if (id == "fake:tool:first") {
      return ok({{"data", {{"content", "first"}}},
                 {"continuations", {tool_continuation("A"), tool_continuation("B")}}});
    }
    if (id == "fake:tool:A") return {{"ok", false}, {"continuations", {{{"call", "hook"}, {"on", "C"}}}}};
    return ok();
  });
  auto result = runtime.block_on(fake.session->call_handler_chain("fake:tool:first", {}, HostInvocationContext{}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->data, (nlohmann::json{{"content", "first"}}));
  // The chain has already run the continuations of `first`, so the result handed back must not
  // list them again, or a caller could run them twice.
  EXPECT_TRUE(result->continuations.empty());
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"fake:tool:first", "fake:tool:A", "fake:hook:C", "fake:tool:B"}));
}

// The handler keeps naming itself, so nothing but the depth bound ends the chain. The opening call
// is depth 0 and the call at depth 16 is still made; its answer asks for depth 17, and that turns
// the whole chain into an error, even though the first call succeeded.
TEST(S5rSession, AChainEndsBeyondDepthSixteen) {
  support::Runtime runtime;
  FakeExtension fake(runtime, {}, [](const std::string&, const nlohmann::json&) -> nlohmann::json {
    return ok({{"continuations", {tool_continuation("again")}}});
  });
  auto result = runtime.block_on(fake.session->call_handler_chain("fake:tool:again", {}, HostInvocationContext{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "extension error: continuation depth exceeded (max 16)");
  EXPECT_EQ(fake.calls().size(), 17u);  // depths 0 to 16
}

// The depth bounds no breadth: the continuations waiting at once are bounded in number and
// in the bytes of their inputs (one answer's list, and the lists of the levels below it), so
// answers cannot make the host hold them by the hundred thousand. Within the bounds a wide
// chain runs whole.
TEST(S5rSession, AChainHoldsABoundedNumberOfWaitingContinuations) {
  // The first two cases sit on either side of the count bound: 1024 leaves run after `wide`,
  // making 1025 calls, while a list of 1025 is refused after the single call that returned it. The
  // nested cases test the bytes. With 2 MiB inputs, one `mid` waits (2 MiB) beside the two leaves
  // of the other (4 MiB), 6 MiB in all, so 1 + 2 + 4 calls run. With 3 MiB inputs the same moment
  // holds 3 + 6 = 9 MiB, over the 8 MiB bound.
  struct Case {
    std::size_t breadth;      // continuations each answer lists
    std::size_t input_bytes;  // the padding of each one's input
    bool nested;              // "wide" lists "mid"s that list leaves; else "wide" lists leaves
    std::size_t calls;        // handler calls made
    bool runs;
  };
  // The bounds are spelled out in this text, while the breadths below follow the constant, so a
  // change of either bound has to be repeated here.
  const std::string refused = "extension error: too many continuations waiting (max 1024 calls, 8388608 bytes of input)";
  const std::size_t mib = 1024 * 1024;
  // Each case gets a new runtime and a new fake, so the recorded calls start from none. The
  // handler takes its case by value and does not depend on the loop variable.
  for (const Case c : {Case{kMaxWaitingContinuations, 16, false, kMaxWaitingContinuations + 1, true},
                       Case{kMaxWaitingContinuations + 1, 16, false, 1, false},
                       Case{2, 2 * mib, true, 7, true}, Case{2, 3 * mib, true, 2, false}}) {
    support::Runtime runtime;
    FakeExtension fake(runtime, {}, [c](const std::string& id, const nlohmann::json&) -> nlohmann::json {
      // In a nested case `wide` lists `mid` and `mid` lists `leaf`; otherwise `wide` lists `leaf`
      // directly. A `leaf` gets a bare `ok` on the next line, which is what ends the chain.
      std::string next_name = id == "fake:tool:wide" && c.nested ? "mid" : "leaf";
      if (id != "fake:tool:wide" && id != "fake:tool:mid") return ok();
      nlohmann::json next = tool_continuation(next_name);
      next["input"] = std::string(c.input_bytes, 'p');
      return ok({{"continuations", std::vector<nlohmann::json>(c.breadth, next)}});
    });
    auto result = runtime.block_on(fake.session->call_handler_chain("fake:tool:wide", {}, HostInvocationContext{}));
    if (c.runs) {
      ASSERT_TRUE(result) << c.breadth << ": " << result.error().to_string();
    } else {
      ASSERT_FALSE(result) << c.breadth;
      EXPECT_EQ(result.error().to_string(), refused);
    }
    // For a refused chain the count also shows that no part of the oversized list was started: 1
    // call for the flat case, 2 (`wide` and the first `mid`) for the nested one.
    EXPECT_EQ(fake.calls().size(), c.calls) << c.breadth << " " << c.input_bytes;
  }
}

TEST(S5rSession, HandlerCallFailuresCarryTheirTexts) {
  support::Runtime runtime;
  SessionOptions options;
  // Shortens the wait for the handler that gives no answer; the three malformed replies come back
  // without needing the limit.
  options.call_timeout = 300ms;
  // The first three replies each break one rule of a handler result: not an object, no `ok`, and a
  // continuation without a name. Other handler ids get the plain string `never`, which in these
  // tests means that no answer is sent.
  FakeExtension fake(
      runtime, {},
      [](const std::string& id, const nlohmann::json&) -> nlohmann::json {
        if (id == "fake:tool:null") return nullptr;
        if (id == "fake:tool:no_ok") return {{"effect", "block"}};
        if (id == "fake:tool:bad_continuation") return ok({{"continuations", {{{"call", "tool"}, {"input", 1}}}}});
        return "never";
      },
      options);
  struct Case {
    std::string handler;
    std::string text;
  };
  // The `extension error: ` prefix comes from `to_string()`; the checks on `detail` further down
  // compare the text without it.
  for (const Case& c : {Case{"fake:tool:null", "extension error: parse HandlerResult: invalid type: null, expected struct HandlerResult"},
                        Case{"fake:tool:no_ok", "extension error: parse HandlerResult: missing field `ok`"},
                        Case{"fake:tool:bad_continuation", "extension error: parse HandlerResult: missing field `name`"}}) {
    auto result = runtime.block_on(fake.session->call_handler_chain(c.handler, {}, HostInvocationContext{}));
    ASSERT_FALSE(result) << c.handler;
    EXPECT_EQ(result.error().to_string(), c.text);
  }
  auto started = std::chrono::steady_clock::now();
  // Uses the single call instead of the chain. Two texts are accepted, so the test does not depend
  // on which time limit ends the call first. The 5 s ceiling is loose against the 300 ms limit,
  // leaving room for a slow machine.
  auto silent = runtime.block_on(fake.session->call_handler("fake:tool:silent", {}, HostInvocationContext{}));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().detail == "s5r handler invoke timed out" || silent.error().detail == "request timed out")
      << silent.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The session stays usable after a failed call.
  auto again = runtime.block_on(fake.session->call_handler("fake:tool:no_ok", {}, HostInvocationContext{}));
  EXPECT_FALSE(again);
}

// The health check is an ordinary call of a tool named `ping` with an empty input. The extension
// need not provide that tool: an answer with `ok` false still proves that the process reads and
// replies, so just a missing answer counts as unhealthy.
TEST(S5rSession, HealthCheckPingsAndReportsAClosedPeer) {
  support::Runtime runtime;
  SessionOptions options;
  options.call_timeout = 5s;
  FakeExtension fake(runtime, {}, [](const std::string& id, const nlohmann::json& event) -> nlohmann::json {
    EXPECT_EQ(id, "fake:tool:ping");
    EXPECT_EQ(event, (nlohmann::json{{"on", "tool"}, {"name", "ping"}, {"input", nlohmann::json::object()}}));
    return {{"ok", false}, {"error", "not well"}};
  }, options);
  // The adapter shares the fake's session, so closing the fake's end below is seen by the
  // adapter's next check.
  S5rExtension extension("fake", fake.session);
  auto healthy = runtime.block_on(extension.health_check());
  EXPECT_TRUE(healthy);  // any answer counts
  // The extension process ends: its end of the pipe closes.
  fake.extension->close();
  fake.extension.reset();
  // The host's peer notices the closed end on its own task, so the test polls for up to 500 times
  // 2 ms before checking again. The peer is passed as a parameter because the coroutine's frame
  // then owns a reference to it across its suspensions.
  runtime.block_on([](std::shared_ptr<extension_sdk::S5rPeer> peer) -> support::Awaitable<void> {
    for (int i = 0; i < 500 && !peer->is_closed(); ++i) {
      auto pausing = support::sleep_for(2ms);
      co_await std::move(pausing);
    }
  }(fake.session->peer()));
  auto closed = runtime.block_on(extension.health_check());
  ASSERT_FALSE(closed);
  // The prefix appears twice because the health check wraps the already formatted text of the
  // failed call in an extension error of its own.
  EXPECT_EQ(closed.error().to_string(), "extension error: extension error: peer closed");
}

// The handler gives no answer, so the call can end in no other way than through the shutdown.
TEST(S5rSession, ShutdownCancelsTheCallInFlight) {
  support::Runtime runtime;
  FakeExtension fake(runtime, {}, [](const std::string&, const nlohmann::json&) -> nlohmann::json { return "never"; });
  auto outcome = runtime.block_on([](std::shared_ptr<S5rSession> session) -> support::Awaitable<ExtResult<HandlerResult>> {
    // The call runs as a task of its own so that this coroutine can go on to shut the session
    // down. The pause gives the request time to reach the extension; without it there might be no
    // call in flight to cancel.
    auto call = support::spawn_named("call", session->call_handler("fake:tool:slow", {}, HostInvocationContext{}));
    auto pausing = support::sleep_for(100ms);
    co_await std::move(pausing);
    auto stopping = session->shutdown();
    co_await std::move(stopping);
    // Joined after the shutdown has finished: the call's failure is a result of the close, and
    // waiting for it earlier would hold up the shutdown that causes it.
    auto joining = call.join();
    auto joined = co_await std::move(joining);
    // The join has a wrapper of its own around the task's value; it is taken off here to return
    // the call's own result.
    co_return std::move(*joined);
  }(fake.session));
  // The extension saw the cancel before the peer closed; the call ended with the close.
  EXPECT_EQ(fake.cancels(), (std::vector<std::string>{"fake:tool:slow"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().detail, "peer closed");
}

TEST(S5rSession, HandshakeAnswers) {
  HandshakeManifest manifest;
  manifest.extension_id = "x";
  // Repeated capabilities are not merged. In this order they give 3 + 0 + 3 + 1 = 7 descriptors,
  // which puts the one for `MainModel` last, at index 6.
  manifest.capabilities = {C::SessionControl, C::ProcessSpawn, C::SessionControl, C::MainModel};
  auto out = host_initialize_output(manifest);
  EXPECT_EQ(out.peer.name, "quorvane-host");
  EXPECT_EQ(out.peer.role, "core");
  EXPECT_EQ(out.peer.version, "quorvane");
  EXPECT_EQ(out.protocol_version, "1.0");
  EXPECT_EQ(out.metadata, (nlohmann::json{{"wire_codec", "json"}}));
  ASSERT_EQ(out.capabilities.size(), 7u);  // three per session_control, none for process_spawn
  EXPECT_EQ(out.capabilities[6].name, "quorvane.llm.main_chat");
  EXPECT_TRUE(out.capabilities[6].supports_stream);

  support::Runtime runtime;
  // The handler writes an accepted manifest into this slot, which the test reads through the same
  // pointer.
  auto slot = std::make_shared<ManifestSlot>();
  auto handler = make_initialize_handler(slot);
  struct Case {
    nlohmann::json metadata;
    std::string refusal;  // empty: accepted
  };
  // The cases share one slot, so the accepted one has to come last: each refusal checks that the
  // slot is still empty. The version is compared exactly, so a trailing space or a number is
  // refused, while the id is trimmed first: three spaces count as missing and ` spaced ` is stored
  // as `spaced`.
  std::vector<Case> cases = {
      {{{"protocol", {{"s5r", "1.0 "}}}, {"extension_id", "x"}}, "initialize metadata protocol.s5r must be \"1.0\""},
      {{{"protocol", {{"s5r", 1}}}, {"extension_id", "x"}}, "initialize metadata protocol.s5r must be \"1.0\""},
      {{{"protocol", {{"s5r", "1.0"}}}, {"extension_id", "   "}}, "initialize manifest missing extension_id"},
      {{{"protocol", {{"s5r", "1.0"}}}, {"extension_id", " spaced "}}, ""},
  };
  for (const auto& c : cases) {
    extension_sdk::InitializeMsg message;
    message.metadata = c.metadata;
    auto answer = runtime.block_on(handler(message));
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      ASSERT_TRUE(slot->get());
      EXPECT_EQ(slot->get()->extension_id, "spaced");
    } else {
      ASSERT_FALSE(answer) << c.metadata.dump();
      EXPECT_EQ(answer.error().code, "invalid_manifest");
      EXPECT_EQ(answer.error().message, c.refusal);
      EXPECT_FALSE(slot->get());
    }
  }
}

TEST(S5rSession, HostCallRefusalsAndTheReentrancyBound) {
  support::Runtime runtime;
  quorvane::testing::TempDir store;
  // The handler is made while these slots are still empty. The test fills them later through the
  // shared pointers and reads the running-call count the same way, so the steps below depend on
  // their order.
  InvokeHandlerState state;
  state.router = std::make_shared<HostRouter>();
  state.manifest = std::make_shared<ManifestSlot>();
  state.call_context = std::make_shared<CallContextSlot>();
  auto handler = make_invoke_handler(state);
  // Blocks the calling thread until the host has answered, which is why the calls that hang
  // further down each need a thread. A cancelled call has its cancel state set before the handler
  // sees it.
  auto call = [&](std::string capability, nlohmann::json input, bool cancelled = false) {
    extension_sdk::InvokeMsg message{"req-1", std::move(capability), std::move(input), false, std::nullopt};
    extension_sdk::InvokeCancelState cancel;
    if (cancelled) cancel.cancel("host_cancel");
    return runtime.block_on(handler(message, cancel));
  };
  // Has to run before the manifest is set, as an extension without a completed handshake is
  // refused whatever it asks for.
  auto not_initialized = call("quorvane.session.state.read", {{"key", "k"}});
  ASSERT_FALSE(not_initialized);
  EXPECT_EQ(not_initialized.error().code, "not_initialized");
  EXPECT_EQ(not_initialized.error().message, "extension not initialized");

  HandshakeManifest manifest;
  manifest.extension_id = "fake";
  manifest.capabilities = {C::SessionState};
  state.manifest->set(manifest);
  // Supplies the store directory. State reads resolve to `extension_data/<extension id>/<key>`
  // below it, which is where the FIFO is placed later.
  HostInvocationContext running;
  running.session_store_dir = store.path();
  state.call_context->set(running);

  // The capability is granted and the key is fine, so the cancel is the sole cause of the refusal.
  // The reason given to the cancel becomes the message.
  auto cancelled = call("quorvane.session.state.read", {{"key", "k"}}, true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "cancelled");
  EXPECT_EQ(cancelled.error().message, "host_cancel");
  auto short_name = call("quorvane", {});
  ASSERT_FALSE(short_name);
  EXPECT_EQ(short_name.error().code, "unknown_capability");
  EXPECT_EQ(short_name.error().message, "host does not provide capability quorvane");

  // Eight calls that block (their state file is a FIFO nobody writes), then a ninth.
  std::filesystem::path dir = store.path() / "extension_data" / "fake";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::atomic<int> finished{0};
  std::vector<std::thread> blocked;
  // Opening a FIFO for reading blocks until a writer opens it, so each of these calls stays inside
  // the handler and keeps its place in the count.
  for (int i = 0; i < 8; ++i) {
    blocked.emplace_back([&] {
      auto answer = call("quorvane.session.state.read", {{"key", "fifo"}});
      EXPECT_TRUE(answer) << answer.error().message;
      ++finished;
    });
  }
  // The threads start at their own pace. The ninth call must wait until all eight are counted, or
  // it could be let in before the bound is reached.
  for (int i = 0; i < 500 && state.reentrancy->load() < 8; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(state.reentrancy->load(), 8u);
  // Reads a key that would not block, so the refusal comes from the count alone.
  auto ninth = call("quorvane.session.state.read", {{"key", "k"}});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code, "reentrancy_exceeded");
  EXPECT_EQ(ninth.error().message, "reentrancy depth exceeded");
  // Opening the write end releases the waiting readers, and closing it without writing gives them
  // end of file. `O_NONBLOCK` makes the open fail instead of hang when no reader is there. One
  // pass may not release all eight, so it repeats until each call has finished.
  while (finished.load() < 8) {
    int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(2ms);
  }
  for (auto& t : blocked) t.join();
  // Finished calls give their places back. If one were kept, later calls would meet the bound too
  // early.
  EXPECT_EQ(state.reentrancy->load(), 0u);
  // Shows that the session accepts calls again after a refusal, and that reading a key with no
  // stored state is a success, not an error.
  EXPECT_TRUE(call("quorvane.session.state.read", {{"key", "k"}}));
}

}  // namespace
}  // namespace quorvane::extensions::s5r

namespace quorvane::extensions::s5r {
namespace {

TEST(S5rExtensionAdapter, RegistrationFollowsTheManifest) {
  support::Runtime runtime;
  // Five of the seven hooks are expected in the registry. The unknown event `nope` and the unknown
  // mode `sometimes` are dropped without failing the registration of the rest. The second tool has
  // null parameters and the command has no description; both are still accepted.
  nlohmann::json manifest = {
      {"capabilities", {"session_state"}},
      {"tools",
       {{{"name", "par"}, {"description", "d"}, {"parameters", {{"type", "object"}}}, {"mode", "parallel"}},
        {{"name", "caps"}, {"description", "d"}, {"parameters", nullptr}, {"mode", "PARALLEL"}}}},
      {"commands", {{{"name", "hello"}}}},
      {"hooks",
       {{{"on", "prompt_build"}, {"mode", "advisory"}},
        {{"on", "pre_compact"}, {"mode", "blocking"}},
        {{"on", "after_provider_response"}, {"mode", "non_blocking"}},
        {{"on", "step_end"}, {"mode", "advisory"}},
        {{"on", "nope"}, {"mode", "blocking"}},
        {{"on", "turn_end"}, {"mode", "sometimes"}},
        {{"on", "pre_tool_use"}, {"mode", "blocking"}}}},
      {"extension_events", {{{"event_type", "seen"}}}}};
  FakeExtension fake(runtime, manifest, [](const std::string&, const nlohmann::json&) { return ok(); });
  S5rExtension extension("fake", fake.session);
  EXPECT_EQ(extension.required_capabilities(), (std::vector<C>{C::SessionState}));
  ExtensionRegistry registry = ExtensionRegistry::create();
  extension.register_into(registry);
  ASSERT_EQ(registry.tools.size(), 2u);
  for (const auto& tool : registry.tools) EXPECT_EQ(tool.definition.origin, core::ToolOrigin::Extension);
  // Exactly "parallel" makes the tool's execution mode parallel; the same word in capitals does not.
  EXPECT_TRUE(registry.tools[0].definition.read_only);
  EXPECT_FALSE(registry.tools[1].definition.read_only);
  EXPECT_TRUE(extension.tools()[0].parallel);
  EXPECT_FALSE(extension.tools()[1].parallel);
  ASSERT_EQ(registry.commands.size(), 1u);
  // A description left out of the manifest is registered as an empty string.
  EXPECT_EQ(registry.commands[0].definition.description, "");
  EXPECT_EQ(registry.prompt_build_hooks.size(), 1u);
  ASSERT_EQ(registry.compact_hooks.size(), 1u);
  EXPECT_EQ(registry.compact_hooks[0].event, CompactHookEvent::PreCompact);
  ASSERT_EQ(registry.provider_hooks.size(), 1u);
  EXPECT_EQ(registry.provider_hooks[0].phase, ProviderHookPhase::AfterResponse);
  EXPECT_EQ(registry.provider_hooks[0].mode, HookMode::NonBlocking);
  ASSERT_EQ(registry.lifecycle_hooks.size(), 1u);
  EXPECT_EQ(registry.lifecycle_hooks[0].event, HookEvent::StepEnd);
  EXPECT_EQ(registry.lifecycle_hooks[0].mode, HookMode::Advisory);
  EXPECT_EQ(registry.pre_tool_use_hooks.size(), 1u);
  ASSERT_EQ(registry.extension_events.size(), 1u);
  // The manifest gives just the event type; the other three values are the defaults filled in for
  // an event declared that way.
  EXPECT_EQ(registry.extension_events[0],
            (core::extension::ExtensionEventDeclaration{"seen", 65536, 1, true}));
}

// One fake serves all hook kinds: each step sets the reply, makes the call, then inspects the
// outcome and the event that was sent. The checks on `seen_event` and `seen_id` must directly
// follow the call they belong to, since the next call overwrites both.
TEST(S5rHookCalls, RepliesMapOntoOutcomes) {
  support::Runtime runtime;
  nlohmann::json reply;
  nlohmann::json seen_event;
  std::string seen_id;
  // Captures the locals by reference. They are declared before the fake, so they are destroyed
  // after it.
  FakeExtension fake(runtime, {}, [&](const std::string& id, const nlohmann::json& event) {
    seen_id = id;
    seen_event = event;
    return reply;
  });
  S5rHookHandler handler("fake", fake.session);
  auto pre = [&](nlohmann::json answer) {
    reply = std::move(answer);
    PreToolUseInput input;
    input.context.session_id = "s1";
    input.tool_name = "shell";
    input.tool_input = {{"command", "ls"}};
    return runtime.block_on(handler.call_pre_tool_use(input));
  };
  using Pre = PreToolUseOutcome;
  EXPECT_EQ(*pre(ok()), Pre{Pre::Continue{}});
  EXPECT_EQ(seen_id, "fake:hook:pre_tool_use");
  EXPECT_EQ(seen_event["on"], "pre_tool_use");
  EXPECT_EQ(seen_event["input"]["tool_input"], (nlohmann::json{{"command", "ls"}}));
  // The input's model was left unset, and its three fields are sent as empty strings.
  EXPECT_EQ(seen_event["input"]["model"], (nlohmann::json{{"profile_name", ""}, {"model", ""}, {"provider_kind", ""}}));
  // A guard that answers `ok` false fails closed.
  EXPECT_EQ(*pre({{"ok", false}, {"error", "linter down"}}), Pre{Pre::Block{"linter down"}});
  // A reason that is not a string does not weaken the block: it still blocks, with an empty
  // reason.
  EXPECT_EQ(*pre(ok({{"effect", "block"}, {"data", {{"reason", 5}}}})), Pre{Pre::Block{""}});
  // Effect names are matched with their case. `Block` is not a known effect, and an `ok` reply
  // with an unknown effect lets the tool run.
  EXPECT_EQ(*pre(ok({{"effect", "Block"}})), Pre{Pre::Continue{}});
  // The presence of `tool_input` is what counts, not its value: an explicit null replaces the
  // input with null, while leaving the key out is an error.
  EXPECT_EQ(*pre(ok({{"effect", "modified_input"}, {"data", {{"tool_input", nullptr}}}})),
            Pre{Pre::ModifyInput{nullptr}});
  EXPECT_EQ(pre(ok({{"effect", "modified_input"}})).error().detail, "effect=modified_input but data.tool_input missing");
  // A reply that is no handler result blocks with the failure's text.
  EXPECT_EQ(*pre(nullptr), Pre{Pre::Block{"extension error: parse HandlerResult: invalid type: null, expected struct HandlerResult"}});

  auto provider = [&](nlohmann::json answer) {
    reply = std::move(answer);
    return runtime.block_on(handler.call_provider(ProviderHookPhase::BeforeRequest, ProviderHookInput{}));
  };
  // An empty list is a valid replacement, distinct from the two failures below: a value that is
  // not a list fails to parse, and a missing one is named as missing.
  EXPECT_EQ(*provider(ok({{"effect", "replace_messages"}, {"data", {{"messages", nlohmann::json::array()}}}})),
            ProviderHookOutcome{ProviderHookOutcome::ReplaceMessages{}});
  EXPECT_EQ(seen_id, "fake:hook:before_provider_request");
  EXPECT_TRUE(provider(ok({{"effect", "append_messages"}, {"data", {{"messages", "x"}}}})).error().detail.starts_with(
      "parse messages: "));
  EXPECT_EQ(provider(ok({{"effect", "append_messages"}})).error().detail,
            "effect=append_messages but data.messages missing");

  // For a lifecycle hook `ok` false means blocked, not a broken call. With no `error` field the
  // text is empty.
  reply = {{"ok", false}};
  auto lifecycle = runtime.block_on(handler.call_lifecycle(HookEvent::StepEnd, HookContext{}));
  ASSERT_FALSE(lifecycle);
  EXPECT_EQ(lifecycle.error(), ExtensionError::blocked(""));
  EXPECT_EQ(seen_id, "fake:hook:step_end");

  // Unknown fields such as `extra` are ignored, so an extension may send more than the host reads.
  reply = ok({{"effect", "prompt_contributions"}, {"data", {{"skills", {"s"}}, {"extra", 1}}}});
  auto prompt = runtime.block_on(handler.call_prompt_build(PromptBuildInput{}));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->skills, (std::vector<std::string>{"s"}));
  EXPECT_EQ(seen_event["input"].size(), 3u);  // session_id, working_dir, model only
  // The effect promises contributions but brings no data; that fails the parse and is not taken as
  // an empty contribution.
  reply = ok({{"effect", "prompt_contributions"}});
  EXPECT_TRUE(runtime.block_on(handler.call_prompt_build(PromptBuildInput{})).error().detail.starts_with(
      "parse PromptContributions: "));

  CompactHookInput compact;
  compact.trigger = "manual_command";
  // A null where a list is expected is an error, unlike an absent field. The event was sent before
  // the reply was parsed, so the checks below can still inspect it.
  reply = ok({{"effect", "compact_contributions"}, {"data", {{"instructions", nullptr}}}});
  EXPECT_TRUE(runtime.block_on(handler.call_compact(CompactHookEvent::PreCompact, compact)).error().detail.starts_with(
      "parse CompactContributions: "));
  EXPECT_EQ(seen_event["input"]["trigger"], "manual_command");
  EXPECT_TRUE(seen_event["input"]["pre_tokens"].is_null());
  EXPECT_TRUE(seen_event["input"]["summary"].is_null());

  // `ok` false outweighs the effect: although the reply asks for one more step, the answer is no.
  reply = {{"ok", false}, {"effect", "continue_one_step"}};
  EXPECT_FALSE(*runtime.block_on(handler.call_continue_after_stop(ContinueAfterStopInput{})));
  reply = ok({{"effect", "continue_one_step"}});
  EXPECT_TRUE(*runtime.block_on(handler.call_continue_after_stop(ContinueAfterStopInput{})));
}

// A hook call that is never answered ends at the hook time limit with a cancel to the
// process, and frees it: a call queued behind it gets its own full limit from when it is
// taken, instead of failing with the first.
TEST(S5rHookCalls, AHookThatNeverAnswersIsCancelledAtItsLimitAndDelaysOnlyItself) {
  // Traced with the 800 ms limit: `turn_start` goes out at about 0 ms and the second hook queues
  // behind it at about 100 ms. At about 800 ms the first is cancelled and the second is taken,
  // with a limit of its own running to about 1600 ms, and it is answered at once.
  support::Runtime runtime;
  SessionOptions options;
  options.hook_time_limit = 800ms;
  FakeExtension fake(runtime, {}, [](const std::string& id, const nlohmann::json&) -> nlohmann::json {
    if (id == "fake:hook:turn_start") return "never";
    return ok();
  }, options);
  auto handler = std::make_shared<S5rHookHandler>("fake", fake.session);
  // A timer kept outside the handler would start when the call is queued and would count the wait
  // behind the first hook against the second.
  EXPECT_TRUE(std::dynamic_pointer_cast<QueuedCallHook>(handler)) << "the dispatcher must leave its timer off";
  struct Outcomes {
    ExtResult<void> hung;
    ExtResult<void> queued;
  };
  auto outcomes = runtime.block_on([](std::shared_ptr<S5rHookHandler> handler) -> support::Awaitable<Outcomes> {
    HookContext context;
    context.session_id = "s1";
    auto first = support::spawn_named("hung_hook", handler->call_lifecycle(HookEvent::TurnStart, context));
    // Lets the first hook reach the process before the second is made; the order checked in
    // `fake.calls()` depends on it.
    auto pausing = support::sleep_for(100ms);
    co_await std::move(pausing);
    auto second = handler->call_lifecycle(HookEvent::UserPromptSubmit, context);
    ExtResult<void> queued = co_await std::move(second);
    auto joining = first.join();
    auto joined = co_await std::move(joining);
    co_return Outcomes{std::move(*joined), std::move(queued)};
  }(handler));
  ASSERT_FALSE(outcomes.hung);
  EXPECT_EQ(outcomes.hung.error().to_string(), "Hook timed out after 800ms");
  EXPECT_TRUE(outcomes.queued) << outcomes.queued.error().to_string();
  // The host's call returns at its limit without waiting for the extension to see the cancel, so
  // the cancel may arrive slightly later. It is polled for up to 500 times 10 ms.
  for (int i = 0; i < 500 && fake.cancels().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.cancels(), (std::vector<std::string>{"fake:hook:turn_start"}));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"fake:hook:turn_start", "fake:hook:user_prompt_submit"}));
}

TEST(S5rToolCalls, RepliesBecomeToolResultsAndCommandResults) {
  support::Runtime runtime;
  nlohmann::json reply;
  nlohmann::json seen_event;
  FakeExtension fake(runtime, {}, [&](const std::string&, const nlohmann::json& event) {
    seen_event = event;
    return reply;
  });
  S5rToolHandler tool("fake", fake.session);
  auto call_tool = [&](nlohmann::json answer) {
    reply = std::move(answer);
    ToolCallContext context;
    context.session_id = "s1";
    return runtime.block_on(tool.call("probe", {{"a", 1}}, "/work", context));
  };
  auto plain = call_tool(ok({{"data", {{"content", "text"}}}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->content, "text");
  EXPECT_FALSE(plain->is_error);
  // The whole event is compared, so a field added to the tool input has to be added here too. The
  // context has no tool call id, which is sent as null.
  EXPECT_EQ(seen_event, (nlohmann::json{{"on", "tool"},
                                        {"name", "probe"},
                                        {"input",
                                         {{"tool_name", "probe"},
                                          {"arguments", {{"a", 1}}},
                                          {"working_dir", "/work"},
                                          {"session_id", "s1"},
                                          {"tool_call_id", nullptr}}}}));
  // A tool that answers `ok` false still yields a result: its error text becomes the content and
  // is marked as an error. The call itself does not fail.
  auto refused = call_tool({{"ok", false}, {"error", "no"}});
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(refused->content, "no");
  // The outcome object is passed on unchanged under its own metadata key; without data the same
  // effect is a parse failure.
  auto outcome = call_tool(ok({{"effect", "tool_outcome"},
                               {"data", {{"outcome", {{"kind", "text"}, {"content", "c"}, {"is_error", true}}}}}}));
  EXPECT_EQ(outcome->metadata.at("extension_tool_outcome"),
            (nlohmann::json{{"kind", "text"}, {"content", "c"}, {"is_error", true}}));
  EXPECT_TRUE(call_tool(ok({{"effect", "tool_outcome"}})).error().detail.starts_with("parse tool_outcome: "));

  S5rCommandHandler command("fake", fake.session);
  auto call_command = [&](nlohmann::json answer) {
    reply = std::move(answer);
    CommandContext context;
    context.session_id = "s1";
    context.profile = "p";
    context.model = "m";
    context.provider_kind = "openai";
    return runtime.block_on(command.call("hello", "world", "/work", context));
  };
  auto display = call_command(ok({{"data", {{"kind", "display"}, {"content", "Done"}, {"is_error", false},
                                            {"status_update", {{"id", "i"}, {"text", "t"}}}}}}));
  ASSERT_TRUE(display) << display.error().to_string();
  EXPECT_EQ(display->kind, ExtensionCommandResult::Kind::Display);
  EXPECT_EQ(display->content, "Done");
  EXPECT_EQ(display->status_update, (CommandStatusUpdate{"i", "t"}));
  // The context's `profile` travels under the name `profile_name`, inside the same `model` object
  // that the hooks send.
  EXPECT_EQ(seen_event["input"]["model"], (nlohmann::json{{"profile_name", "p"}, {"model", "m"}, {"provider_kind", "openai"}}));
  EXPECT_EQ(seen_event["input"]["arguments"], "world");
  // Unlike a tool, a command that answers `ok` false becomes a failed call carrying the error
  // text.
  EXPECT_EQ(call_command({{"ok", false}, {"error", "bad"}}).error(), ExtensionError::internal("bad"));
  // A bare `ok` is not enough for a command: the result is read from `data`, and its `kind` is
  // required.
  EXPECT_TRUE(call_command(ok()).error().detail.starts_with("parse command result: missing field `kind`"));
}

}  // namespace
}  // namespace quorvane::extensions::s5r
