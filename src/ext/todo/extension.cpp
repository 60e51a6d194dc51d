// The todo extension object: the `todoWrite` handler, running its file work on the blocking
// pool, and the two reminder hooks, which run theirs in place: a stat of the reminder state
// and, when it changed, a small write and rename, under this process's lock of the file.
#include "ext/todo/internal.hpp"
#include "ext/todo/todo.hpp"
#include "extensions/builtin.hpp"
#include "extensions/extension.hpp"
#include "extensions/queued_hook.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::ext::todo {

namespace fs = std::filesystem;
using extensions::ExtResult;

namespace {

// Both hooks and the tool handler answer with this internal error when the context carries no
// session store directory, before they touch a file.
constexpr std::string_view kNoStoreDir = "session_store_dir not injected";

const char* kDescription =
    "Update the session todo list to track multi-step task progress.\n\nWhen NOT to use:\n- Simple Q&A or single "
    "straightforward task\n- One file, one edit, no progress tracking needed\n\nTips:\n- Multi-step work, task lists, "
    "or when progress tracking helps\n- `agent` steps: note serial/parallel in `content` if it matters\n\nRules:\n- "
    "Send the full list every time (not a patch). Keep exactly one `in_progress`.\n- Mark `in_progress` BEFORE "
    "starting work. Mark `completed` only when fully done (tests pass, implementation complete).\n- After receiving "
    "new instructions, immediately add them as todos.\n- Each item: `content` (imperative: \"Fix auth bug\") + "
    "`activeForm` (continuous: \"Fixing auth bug\").";

const char* kExample =
    "{ todos: [{ content: \"分析现有代码结构\", status: \"in_progress\", activeForm: \"正在分析现有代码结构\" }, { "
    "content: \"设计优化方案\", status: \"pending\", activeForm: \"准备设计优化方案\" }, { content: \"验证优化效果\", "
    "status: \"pending\", activeForm: \"准备验证优化效果\" }] }";

core::ToolDefinition todo_write_definition() {
  core::ToolDefinition d;
  d.name = "todoWrite";
  d.description = kDescription;
  d.parameters = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"todos"}},
      {"properties",
       {{"todos",
         {{"type", "array"},
          {"description", "The full replacement progress todo list."},
          {"items",
           {{"type", "object"},
            {"additionalProperties", false},
            {"required", {"content", "activeForm", "status"}},
            {"properties",
             {{"content", {{"type", "string"}, {"description", "Imperative form. Note serial/parallel `agent` if relevant."}}},
              {"activeForm",
               {{"type", "string"}, {"description", "Present continuous form shown while the item is in_progress."}}},
              {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}}}}}}}}}}};
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

core::ExtensionError internal(std::string text) { return core::ExtensionError::internal(std::move(text)); }

// Failures leave by two ways. A wrong tool name, a missing store directory or a blocking task that
// did not run becomes an ExtensionError; a message from handle_todo_write, such as a blank
// `content`, becomes an ordinary tool result marked as an error, so that the model can read it and
// try again.
class TodoWriteHandler final : public extensions::ToolHandler {
 public:
  support::Awaitable<ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments, std::string,
                                                       extensions::ToolCallContext context) override {
    if (tool_name != "todoWrite") co_return std::unexpected(core::ExtensionError::not_found(tool_name));
    if (!context.session_store_dir) co_return std::unexpected(internal(std::string(kNoStoreDir)));
    fs::path dir = todo_dir(*context.session_store_dir);
    // The closure owns all it needs: `dir` and the argument text are copied and the arguments
    // moved in, so the work does not lean on this coroutine's locals. `arguments` must not be used
    // after this line.
    auto running = support::run_blocking([dir, arguments = std::move(arguments), text = context.arguments_text] {
      return handle_todo_write(arguments, dir, text);
    });
    auto ran = co_await std::move(running);
    // Two results are nested: the outer one says whether the task ran at all, the inner one is
    // what handle_todo_write returned.
    if (!ran) co_return std::unexpected(internal(ran.error().message()));
    if (!*ran) {
      std::string message = std::move(ran->error());
      // The metadata copies the message first; the next line moves it away, so the order matters.
      std::map<std::string, nlohmann::json> metadata{{"error", message}};
      co_return core::ToolResult::create(std::move(message), true, std::move(metadata));
    }
    co_return std::move(**ran);
  }
};

class ReminderHooks final : public extensions::HookHandler,
                            public extensions::DirectCallHook,
                            public extensions::MessagesUnreadHook {
 public:
  ReminderHooks() : kept_(std::make_shared<KeptReminders>()) {}

  support::Awaitable<ExtResult<extensions::PostToolUseOutcome>> call_post_tool_use(
      extensions::PostToolUseInput input) override {
    using Outcome = extensions::PostToolUseOutcome;
    // Checked before the store directory, so that calls of other tools pass even in a context
    // without one.
    if (input.tool_name != "todoWrite") co_return Outcome{Outcome::Continue{}};
    if (!input.context.session_store_dir) co_return std::unexpected(internal(std::string(kNoStoreDir)));
    fs::path dir = todo_dir(*input.context.session_store_dir);
    auto ran = support::run_in_place([dir, kept = kept_] { return note_todo_write(dir, *kept); });
    if (!ran) co_return std::unexpected(internal(ran.error().message()));
    if (!*ran) co_return std::unexpected(internal(std::move(ran->error())));
    co_return Outcome{Outcome::Continue{}};
  }

  support::Awaitable<ExtResult<extensions::ProviderHookOutcome>> call_provider(
      extensions::ProviderHookPhase, extensions::ProviderHookInput input) override {
    using Outcome = extensions::ProviderHookOutcome;
    if (!input.context.session_store_dir) co_return std::unexpected(internal(std::string(kNoStoreDir)));
    fs::path dir = todo_dir(*input.context.session_store_dir);
    // The result has three layers: `ran` tells whether the body ran, `*ran` whether it succeeded,
    // and `**ran` holds a reminder or nothing. `***ran` below is the text itself.
    auto ran = support::run_in_place([dir, kept = kept_] { return inject_todo_reminder(dir, *kept); });
    if (!ran) co_return std::unexpected(internal(ran.error().message()));
    if (!*ran) co_return std::unexpected(internal(std::move(ran->error())));
    if (!**ran) co_return Outcome{Outcome::Continue{}};
    std::vector<core::llm::LlmMessage> messages;
    // The reminder goes to the model as a user message; its preamble asks the model not to mention
    // it.
    messages.push_back(core::llm::LlmMessage::text(core::llm::LlmRole::User, std::move(***ran)));
    co_return Outcome{Outcome::AppendMessages{std::move(messages)}};
  }

 private:
  std::shared_ptr<KeptReminders> kept_;
};

class TodoExtension final : public extensions::Extension {
 public:
  std::string id() const override { return std::string(descriptor().id); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return descriptor().capabilities;
  }
  void register_into(extensions::ExtensionRegistry& registry) override {
    registry.tools.push_back({todo_write_definition(), std::make_shared<TodoWriteHandler>()});
    core::ToolCapabilities guidance = core::ToolCapabilities::of_kind(2);
    guidance.examples = {kExample};
    registry.merge_tool_guidance({{"todoWrite", std::move(guidance)}});
    // The same object is registered twice on purpose. With one object for each hook, each would
    // take the other's writes for a foreign change and read the file again.
    auto hooks = std::make_shared<ReminderHooks>();
    registry.provider_hooks.push_back(
        {0, extensions::ProviderHookPhase::BeforeRequest, extensions::HookMode::Blocking, hooks});
    registry.post_tool_use_hooks.push_back({0, extensions::HookMode::Blocking, hooks});
  }
};

}  // namespace

std::shared_ptr<extensions::Extension> create_todo_extension() { return std::make_shared<TodoExtension>(); }

const extensions::BuiltinDescriptor& descriptor() {
  using C = extensions::ExtensionCapability;
  static const extensions::BuiltinDescriptor kDescriptor{
      kExtensionId, true, {C::SessionState}, {"todoWrite"}, [] {
        return create_todo_extension();
      }};
  return kDescriptor;
}

}  // namespace quorvane::ext::todo
