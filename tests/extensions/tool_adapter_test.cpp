// The extension tool adapter: failure results per error kind, outcome unpacking, resource
// claims and the context trimmed to the extension's grants.
#include "extensions/tool_adapter.hpp"

#include <gtest/gtest.h>

#include "extensions/fakes.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::extensions {
namespace {

using C = ExtensionCapability;
using testing::ScopedCapture;

// A handler that answers from a function and keeps the context it was given.
class FnTool : public ToolHandler {
 public:
  // Run anew on every call, so a test can change the next result by changing a variable that the
  // function captured by reference.
  std::function<ExtResult<core::ToolResult>()> answer;
  // Empty until the first call and overwritten by each later one, so a test may look inside only
  // after it has run the tool.
  std::optional<ToolCallContext> seen;
  std::string seen_dir;
  support::Awaitable<ExtResult<core::ToolResult>> call(std::string, nlohmann::json, std::string working_dir,
                                                       ToolCallContext context) override {
    // Recorded before the answer is produced, so the context is kept even when the answer is a
    // failure.
    seen = context;
    seen_dir = working_dir;
    co_return answer();
  }
};

// The tool name "x", the directory "/work" and the id "ext" are fixed here, and the expected
// texts, metadata and directory in the tests rely on them.
ExtensionToolAdapter adapter(std::shared_ptr<FnTool> handler, std::vector<C> caps,
                             std::vector<ManifestExtensionEvent> events = {}) {
  return ExtensionToolAdapter(core::ToolDefinition{"x", "d"}, "/work", "ext", std::move(caps), std::move(events),
                              std::nullopt, std::move(handler));
}

TEST(ExtensionToolAdapter, HandlerFailuresBecomeResultsWithSuggestions) {
  support::Runtime runtime(2);
  struct Case {
    ExtensionError error;
    std::string text;
    std::string suggestion;
  };
  std::vector<Case> cases = {
      {ExtensionError::not_found("x"), "Tool `x` is not available.",
       "This tool may have been unregistered. Try `tool_search_tool` to discover available tools, or proceed without "
       "it."},
      {ExtensionError::timeout(120000), "Tool `x` timed out after 120000ms.",
       "The extension is still processing. Try again with a simpler request, or proceed without this tool."},
      {ExtensionError::blocked("policy: no writes"), "Tool `x` was blocked: policy: no writes",
       "A hook policy prevented this. Read the reason and adjust your approach."},
      {ExtensionError::internal("disk full"), "Tool `x` failed: disk full",
       "Try different arguments or use a builtin tool as an alternative. Do not retry the identical call."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto handler = std::make_shared<FnTool>();
    // Capturing the case by reference is fine because the tool runs to its end within the same
    // loop pass.
    handler->answer = [&] { return ExtResult<core::ToolResult>(std::unexpected(c.error)); };
    auto tool = adapter(handler, {});
    auto outcome = runtime.block_on(tool.execute(nlohmann::json::object(), tools::ToolContext{}));
    // A handler failure still arrives as a value: the adapter turns it into a tool result marked
    // as an error. The check also guards the dereferences below.
    ASSERT_TRUE(outcome.has_value());
    // The suggestion follows the message on its own line, so the last case starts "Tool `x`
    // failed: disk full", then a newline and "Suggestion: Try different arguments".
    std::string content = c.text + "\nSuggestion: " + c.suggestion;
    EXPECT_EQ(outcome->content, content);
    // The error field repeats the whole content, suggestion included.
    EXPECT_EQ(outcome->error, content);
    EXPECT_TRUE(outcome->is_error);
    EXPECT_TRUE(outcome->call_id.empty());
    EXPECT_FALSE(outcome->duration_ms.has_value());
    std::map<std::string, nlohmann::json> metadata = {
        {"extensionId", "ext"}, {"toolName", "x"}, {"suggestion", c.suggestion}};
    // Only the timeout case gains a key, holding as a number the same 120000 that its message
    // prints.
    if (c.error.kind == ExtensionError::Kind::Timeout) metadata["timeoutMs"] = 120000;
    // Comparing the whole map means an unexpected extra key fails the test too.
    EXPECT_EQ(outcome->metadata, metadata);
  }
}

TEST(ExtensionToolAdapter, UnpacksTheStructuredOutcome) {
  support::Runtime runtime(2);
  ScopedCapture logs;
  auto handler = std::make_shared<FnTool>();
  nlohmann::json outcome_value = {{"kind", "text"}, {"content", "done"}, {"is_error", true}};
  // The outcome is captured by reference, so assigning a new one further down changes what the
  // same handler returns on its second call.
  handler->answer = [&] {
    // The plain result is empty and not an error, so "done" and the error flag seen below can only
    // have come from the structured outcome in its metadata.
    return ExtResult<core::ToolResult>(
        core::ToolResult::create("", false, {{kExtensionToolOutcomeKey, outcome_value}, {"other", 1}}));
  };
  auto tool = adapter(handler, {});
  auto result = runtime.block_on(tool.execute(nlohmann::json::object(), tools::ToolContext{}));
  EXPECT_EQ(result->content, "done");
  EXPECT_TRUE(result->is_error);
  // The outcome's key is taken out once it is unpacked, and unrelated metadata stays.
  EXPECT_EQ(result->metadata, (std::map<std::string, nlohmann::json>{{"other", 1}}));

  // This outcome cannot be parsed, so the handler's own empty content and false flag stand. Its
  // key is still removed from the metadata.
  outcome_value = {{"kind", "image"}};
  result = runtime.block_on(tool.execute(nlohmann::json::object(), tools::ToolContext{}));
  EXPECT_EQ(result->content, "");
  EXPECT_FALSE(result->is_error);
  EXPECT_EQ(result->metadata, (std::map<std::string, nlohmann::json>{{"other", 1}}));
  // The capture spans both calls, so a count of 1 also shows that the first outcome was parsed
  // without this message.
  EXPECT_EQ(logs->count("failed to parse ExtensionToolOutcome, treating as plain result"), 1u);
}

TEST(ExtensionToolAdapter, ContextAndResourcesFollowTheGrants) {
  support::Runtime runtime(2);
  auto handler = std::make_shared<FnTool>();
  handler->answer = [] { return ExtResult<core::ToolResult>(core::ToolResult::create("ok", false)); };
  // The context gets a real event sender, and the session directory and model ids are filled in as
  // well, so whatever the handler finds absent was held back by the adapter and not missing from
  // the start.
  auto [tx, rx] = support::unbounded_queue<core::EventPayload>();
  tools::ToolContext context;
  context.session_dir = "/store/s1";
  context.main_model_profile = "main-profile";
  context.main_model_id = "main-model";
  context.small_model_profile = "small-profile";
  context.small_model_id = "small-model";
  context.event_sender = tx;

  auto bare = adapter(handler, {});
  // With no grants the tool claims everything exclusively, while the four grants used further down
  // bring the claim to an empty list.
  EXPECT_EQ(bare.resource_accesses(nlohmann::json::object(), context).value(),
            std::vector<tools::ResourceAccess>{tools::ResourceAccess::exclusive_all()});
  runtime.block_on(bare.execute(nlohmann::json::object(), context));
  EXPECT_EQ(handler->seen_dir, "/work");
  EXPECT_FALSE(handler->seen->session_store_dir.has_value());
  EXPECT_FALSE(handler->seen->main_model_id.has_value());
  EXPECT_FALSE(handler->seen->small_model_profile.has_value());
  EXPECT_EQ(handler->seen->event_emitter, nullptr);

  // The small model is left out of the grants on purpose: its id must stay absent although the
  // context has one and the main model's id comes through.
  auto granted = adapter(handler, {C::SessionState, C::SessionControl, C::MainModel, C::EmitEvents},
                         {{"note", 10, 1, false}});
  EXPECT_TRUE(granted.resource_accesses(nlohmann::json::object(), context).value().empty());
  runtime.block_on(granted.execute(nlohmann::json::object(), context));
  EXPECT_EQ(handler->seen->session_store_dir, std::optional<std::string>("/store/s1"));
  EXPECT_EQ(handler->seen->main_model_id, std::optional<std::string>("main-model"));
  EXPECT_FALSE(handler->seen->small_model_id.has_value());
  // An emitter needs both the grant and a declared event, here "note".
  ASSERT_NE(handler->seen->event_emitter, nullptr);

  // emit_events without declared events: no emitter.
  auto undeclared = adapter(handler, {C::EmitEvents});
  // This run replaces the recorded context, so the null emitter below belongs to this call and not
  // to the granted one before it.
  runtime.block_on(undeclared.execute(nlohmann::json::object(), context));
  EXPECT_EQ(handler->seen->event_emitter, nullptr);
}

}  // namespace
}  // namespace quorvane::extensions
