// Session and model chat capabilities: state files per extension, the session API calls
// with their fields and refusals, and chats with the main and small model.
#include <gtest/gtest.h>

#include <filesystem>

#include "ai/provider.hpp"
#include "extensions/host_router.hpp"
#include "testing/temp_dir.hpp"
#include "tools/session_control.hpp"

namespace quorvane::extensions {
namespace {

using C = ExtensionCapability;
using quorvane::testing::TempDir;

// Sends the input as text, as a real invocation would. The default router has no model providers,
// and the temporary lives until the call returns, which is long enough as the result is returned
// by value.
HostResult call(std::string_view name, nlohmann::json input, const HostInvocationContext& context,
                const HostRouter& router = HostRouter{}) {
  return invoke_capability(router, name, input.dump(), context);
}

// Two extensions share one store directory and use the same keys, so a value appearing under the
// wrong id would be noticed.
TEST(SessionState, KeysAreSanitisedAndStoredPerExtension) {
  // Both "/" and "?" become "_", so different keys can name the same entry. The read of
  // "notes?today" further down relies on this.
  EXPECT_EQ(sanitize_state_key("notes/today"), "notes_today");
  EXPECT_EQ(sanitize_state_key("notes?today"), "notes_today");
  // Two bytes but one character, and one underscore: replacement goes by character, not by byte.
  EXPECT_EQ(sanitize_state_key("\xc3\xa9"), "_");
  EXPECT_EQ(sanitize_state_key("a-b.c_D9"), "a-b.c_D9");

  TempDir store;
  HostInvocationContext a;
  a.caller_extension_id = "ext-a";
  a.declared_capabilities = {C::SessionState};
  a.session_store_dir = store.path();
  // A copy that differs from `a` in the caller id alone.
  HostInvocationContext b = a;
  b.caller_extension_id = "ext-b";

  // A key that was never written reads as empty content, not as an error. This has to run before
  // the first write, since the next line checks that reading creates no directory.
  EXPECT_EQ(call("quorvane.session.state.read", {{"key", "never"}}, a).value(), (nlohmann::json{{"content", ""}}));
  EXPECT_FALSE(std::filesystem::exists(store / "extension_data"));
  EXPECT_EQ(call("quorvane.session.state.write", {{"key", "notes/today"}, {"content", "hello"}}, a).value(),
            (nlohmann::json{{"ok", true}}));
  // Content that is not a string is accepted but stored as empty, so b reads "" below while a
  // still has "hello".
  EXPECT_TRUE(call("quorvane.session.state.write", {{"key", "notes/today"}, {"content", 5}}, b).has_value());
  EXPECT_EQ(quorvane::testing::read_file(store / "extension_data/ext-a/notes_today"), "hello");
  EXPECT_EQ(call("quorvane.session.state.read", {{"key", "notes?today"}}, a).value()["content"], "hello");
  EXPECT_EQ(call("quorvane.session.state.read", {{"key", "notes/today"}}, b).value()["content"], "");
  // Only the value files are left behind: the temporary sibling was renamed over.
  std::size_t files = 0;
  // Each regular file adds 1. One write by `a` must leave exactly one file, whatever was read in
  // between.
  for (auto& entry : std::filesystem::directory_iterator(store / "extension_data/ext-a")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);

  // Dots are legal in keys, so ".." passes through sanitising unchanged and would name the parent
  // directory. Both writing and reading it end in io_error.
  auto dotdot_write = call("quorvane.session.state.write", {{"key", ".."}, {"content", "x"}}, a);
  ASSERT_FALSE(dotdot_write.has_value());
  EXPECT_EQ(dotdot_write.error().code, "io_error");
  EXPECT_EQ(call("quorvane.session.state.read", {{"key", ".."}}, a).error().code, "io_error");
  EXPECT_EQ(call("quorvane.session.state.read", {{"key", 1}}, a).error().message, "key required");

  // An id that could leave the store never becomes part of a path.
  HostInvocationContext bad = a;
  bad.caller_extension_id = "../escape";
  auto refused = call("quorvane.session.state.write", {{"key", "k"}, {"content", "x"}}, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "invalid_input");
  // Joined to extension_data, the id "../escape" would resolve to this path, so this is where a
  // stray write would land.
  EXPECT_FALSE(std::filesystem::exists(store / "escape"));
}

// Stands in for the session backend: it records what the router passes on and answers with fixed
// values. Just dispose_session can refuse, and only for the target "stranger".
class FakeControl : public tools::SessionControl {
 public:
  boost::asio::awaitable<std::expected<void, tools::SessionControlError>> deliver_input(std::string, std::string,
                                                                                      std::string) override {
    co_return std::expected<void, tools::SessionControlError>{};
  }
  boost::asio::awaitable<std::expected<std::string, tools::SessionControlError>> create_child_session(
      std::string parent, tools::ChildSessionRequest request) override {
    last_parent = parent;
    last_child = request;
    co_return std::string("child-1");
  }
  boost::asio::awaitable<std::expected<tools::SubmitTurnOutcome, tools::SessionControlError>> submit_turn(
      tools::SubmitTurnRequest request) override {
    last_submit = request;
    // Returns the target id it was given, so "kid" in the reply shows that the field made the
    // round trip.
    co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Backgrounded{"task-7", request.target_session_id}};
  }
  boost::asio::awaitable<std::expected<void, tools::SessionControlError>> dispose_session(std::string,
                                                                                        std::string target) override {
    if (target == "stranger") co_return std::unexpected(tools::SessionControlError::permission_denied("stranger"));
    co_return std::expected<void, tools::SessionControlError>{};
  }
  std::string last_parent;
  std::optional<tools::ChildSessionRequest> last_child;
  std::optional<tools::SubmitTurnRequest> last_submit;
};

// One context serves all calls, from the defaults of create through the checks of submit_turn to
// an error raised by the backend itself.
TEST(SessionControlCapabilities, PassFieldsAndRefusals) {
  auto control = std::make_shared<FakeControl>();
  HostInvocationContext context;
  context.caller_extension_id = "ext";
  context.declared_capabilities = {C::SessionControl};
  context.caller_session_id = "parent";
  context.session_control = control;
  // Marks the caller as blocked until the invocation returns. Waiting for a turn in that state
  // could deadlock, which is why submit_turn refuses it.
  context.peer_synchronous = true;

  EXPECT_EQ(call("quorvane.session.control.create", nlohmann::json::object(), context).value(),
            (nlohmann::json{{"session_id", "child-1"}}));
  // The input was an empty object, so these values come from elsewhere: the parent session and the
  // extension id from the context, the name "child" and the empty tool_call_id as defaults.
  EXPECT_EQ(control->last_parent, "parent");
  EXPECT_EQ(control->last_child->name, "child");
  EXPECT_EQ(control->last_child->tool_call_id, "");
  EXPECT_EQ(control->last_child->source_extension_id, "ext");

  // Waiting is refused from a synchronous peer call before anything else is looked at.
  auto waiting = call("quorvane.session.control.submit_turn", nlohmann::json::object(), context);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().code, "invalid_request");
  EXPECT_EQ(waiting.error().message,
            "wait_for_result cannot be used from peer synchronous host invokes (deadlock risk); set wait_for_result "
            "to false");
  // The empty object above was refused for waiting, so a missing wait_for_result counts as true.
  // Setting it to false gets past that check and reaches the next one, the missing target.
  EXPECT_EQ(call("quorvane.session.control.submit_turn", {{"wait_for_result", false}}, context).error().message,
            "target_session_id required");
  auto submitted = call("quorvane.session.control.submit_turn",
                        {{"wait_for_result", false}, {"target_session_id", "kid"}, {"user_prompt", "go"}}, context);
  EXPECT_EQ(submitted.value(),
            (nlohmann::json{{"status", "backgrounded"}, {"task_id", "task-7"}, {"session_id", "kid"}}));
  EXPECT_EQ(control->last_submit->caller_session_id, "parent");

  // A refusal by the backend keeps its own text but is reported under the code session_error,
  // unlike the router's permission_denied.
  auto disposed = call("quorvane.session.control.dispose", {{"session_id", "stranger"}}, context);
  ASSERT_FALSE(disposed.has_value());
  EXPECT_EQ(disposed.error().code, "session_error");
  EXPECT_EQ(disposed.error().message, "permission denied: stranger");
}

// A provider that replays a fixed list of events, after an optional delay per event.
class ScriptedProvider : public ai::LlmProvider {
 public:
  explicit ScriptedProvider(std::vector<ai::LlmEvent> events) : events_(std::move(events)) {}
  // Queues the whole script before returning the receiver, so the reader finds the events waiting.
  // `seen` holds the messages of the latest call only.
  std::expected<ai::LlmEventReceiver, ai::LlmError> stream(std::vector<core::llm::LlmMessage> messages,
                                                           std::vector<core::ToolDefinition>) override {
    seen = std::move(messages);
    auto [tx, rx] = ai::make_event_queue();
    // Sends copies, so the script stays intact and a second call replays the same events.
    for (auto& event : events_) tx.send(event);
    // The explicit move is needed because `rx` is a structured binding, which a return statement
    // does not move by itself.
    if (!hold_open) return std::move(rx);
    // Keeps a sender alive after the call, so the receiver goes on waiting instead of seeing the
    // end of the queue.
    held_ = tx;
    return std::move(rx);
  }
  ai::ModelLimits model() const override { return {}; }
  std::vector<core::llm::LlmMessage> seen;
  bool hold_open = false;

 private:
  std::vector<ai::LlmEvent> events_;
  std::optional<ai::LlmEventSender> held_;
};

// The script puts a thinking delta before the text and a text delta after the stop. Neither may
// appear in the answer, so "Hello" is built from the two deltas in between.
TEST(ModelChat, CollectsTextUntilTheFinishAndStreamsChunks) {
  using E = ai::LlmEvent;
  auto provider = std::make_shared<ScriptedProvider>(std::vector<E>{
      {E::ThinkingDelta{"hm"}}, {E::TextDelta{"Hel"}}, {E::TextDelta{"lo"}}, {E::Stop{"stop"}}, {E::TextDelta{"late"}}});
  HostRouter router;
  router.main_provider = provider;
  HostInvocationContext context;
  context.declared_capabilities = {C::MainModel, C::SmallModel, C::WorkspaceRead};
  // Four entries, of which two reach the provider. "System" is sent as a user message and the
  // missing content becomes "". The entry without a role and the number 7 are skipped.
  nlohmann::json input = {
      {"messages", {{{"role", "System"}, {"content", "a"}}, {{"role", "assistant"}}, {{"content", "no role"}}, 7}}};

  auto unary = call("quorvane.llm.main_chat", input, context, router);
  EXPECT_EQ(unary.value(), (nlohmann::json{{"content", "Hello"}, {"model", "main_llm"}}));
  ASSERT_EQ(provider->seen.size(), 2u);
  EXPECT_EQ(provider->seen[0], core::llm::LlmMessage::text(core::llm::LlmRole::User, "a"));
  EXPECT_EQ(provider->seen[1], core::llm::LlmMessage::text(core::llm::LlmRole::Assistant, ""));

  auto stream = invoke_capability_stream(router, "quorvane.llm.main_chat", input.dump(), "inv-1", context);
  ASSERT_TRUE(stream.has_value());
  // Started, the two text deltas and Completed: thinking and late text produce no chunk of their
  // own.
  ASSERT_EQ(stream->size(), 4u);
  EXPECT_EQ((*stream)[0].phase, extension_sdk::StreamPhase::Started);
  EXPECT_EQ((*stream)[1].data, (nlohmann::json{{"delta", "Hel"}}));
  EXPECT_EQ((*stream)[2].data, (nlohmann::json{{"delta", "lo"}}));
  EXPECT_EQ((*stream)[3].phase, extension_sdk::StreamPhase::Completed);
  EXPECT_EQ((*stream)[3].output["content"], "Hello");
  EXPECT_EQ((*stream)[3].id, "inv-1");

  // No small provider is set. The stream has already begun by then, so the failure arrives as its
  // last chunk, not as a failed call. A capability that cannot stream, tested next, fails the call
  // itself; workspace_read is declared so that permission is not the cause.
  auto small = invoke_capability_stream(router, "quorvane.llm.small_chat", input.dump(), "inv-2", context);
  ASSERT_EQ(small->size(), 2u);
  EXPECT_EQ((*small)[1].phase, extension_sdk::StreamPhase::Failed);
  EXPECT_EQ((*small)[1].error->code, "backend_unavailable");
  EXPECT_EQ(invoke_capability_stream(router, "quorvane.workspace.read", "{}", "inv-3", context).error().code,
            "stream_not_supported");
  // The one entry has no role and is skipped, which leaves an empty list and the same refusal as a
  // missing array.
  EXPECT_EQ(call("quorvane.llm.main_chat", {{"messages", {{{"content", "x"}}}}}, context, router).error().message,
            "messages array is empty or missing");
}

TEST(ModelChat, SlowModelTimesOutAndCancelStops) {
  auto provider = std::make_shared<ScriptedProvider>(std::vector<ai::LlmEvent>{});
  // With no events and the queue held open, the chat cannot finish by itself, so just the timeout
  // or the cancellation can end it.
  provider->hold_open = true;
  HostRouter router;
  router.main_provider = provider;
  router.chat_timeout = std::chrono::milliseconds(50);
  HostInvocationContext context;
  context.declared_capabilities = {C::MainModel};
  nlohmann::json input = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  auto slow = call("quorvane.llm.main_chat", input, context, router);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().code, "timeout");
  EXPECT_EQ(slow.error().message, "main_llm.chat timed out");

  // Far longer than the 50 ms before the cancellation, so a "timeout" code here would mean that
  // the token was ignored.
  router.chat_timeout = std::chrono::milliseconds(5000);
  support::CancellationToken token;
  context.cancel = token;
  // The thread captures its own copy of the token; copies share their state, so cancelling this
  // one reaches the context. The cancellation must come from another thread because the call below
  // blocks this one.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  auto cancelled = call("quorvane.llm.main_chat", input, context, router);
  // Join before the assertions: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, "cancelled");
}

}  // namespace
}  // namespace quorvane::extensions
