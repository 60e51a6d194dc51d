// The mode extension object and its handlers: the shared tool handler, the `mode` command,
// the tool gate and the transition injector. File work runs on the blocking pool.
#include <fmt/format.h>

#include "ext/mode/internal.hpp"
#include "ext/mode/mode.hpp"
#include "extensions/builtin.hpp"
#include "extensions/extension.hpp"
#include "extensions/queued_hook.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::ext::mode {

namespace fs = std::filesystem;
using extensions::ExtResult;

namespace {

// Connects the mode logic to the extension host: it describes the tools, wraps the blocking
// functions in coroutine handlers and registers them all. A call arrives with a context that names
// the session's store directory, the handler passes that path to a function that reads or changes
// the state file, and the result is turned into the host's own type. The handlers keep no session
// state of their own, so what one changes the others see through the file. Those that need mode
// rules share one constant catalogue.
core::ExtensionError no_session_state() { return core::ExtensionError::internal(std::string(kNoSessionState)); }

// Covers a failure of the task itself. Errors that the task's function returns arrive inside its
// value and are handled separately by the callers.
template <class T>
ExtResult<T> pool_failure(const support::TaskError& error) {
  return std::unexpected(core::ExtensionError::internal(error.message()));
}

// This text guides the model's choice of mode. Its last paragraph must agree with `switch_mode`,
// where `requireApproval` decides which exit text is queued later and defaults to false.
const char* kSwitchModeDescription =
    "Switch agent mode: \"code\" (default, full execution) or \"plan\" (read-only planning).\n\nWhen NOT to switch to "
    "plan:\n- Single-file fixes, bug fixes with clear cause, small config changes\n- Task scope and target files are "
    "already clear\n\nTips:\n- New feature or multi-file change\n- Ambiguous scope: unclear modules or approach\n- "
    "User says \"plan\", \"design\", \"how would you approach\", \"think about\", or describes work without \"just do "
    "it\"\n- Risky changes: shared infrastructure, migrations, public APIs\n\nSet `requireApproval: true` when the "
    "user explicitly asked for a plan. Default: false (proceed directly after planning).";

const char* kUpsertPlanDescription =
    "Create or update the session plan (plan mode only).\n\nProvide full plan markdown in `content`. Structure the "
    "plan so it is concrete, ordered, and executable for the current task.";

// The three escaped bytes are the UTF-8 form of a dash. The space after them matters, since a hex
// escape takes in every hex digit that follows it.
const char* kAskUserDescription =
    "Ask the user one to four multiple-choice questions to clarify requirements, choose between approaches, or "
    "confirm decisions.\n\nPlan mode: use BEFORE finalizing the plan to gather preferences. Do NOT use to ask \"is "
    "the plan ready?\" \xE2\x80\x94 present the plan via upsertSessionPlan, then confirm exit with askUser or "
    "switchMode to code.\n\nUsers can always pick Other (custom text). Use multiSelect for non-exclusive choices.";

// The schema mirrors `SwitchModeArgs` in tools.cpp: `mode` is required, `requireApproval` may be
// left out, and other keys are refused on both sides. A new argument has to be added in both
// places.
core::ToolDefinition switch_mode_definition() {
  core::ToolDefinition d;
  d.name = "switchMode";
  d.description = kSwitchModeDescription;
  d.parameters = {
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"mode", {{"type", "string"}, {"enum", {"code", "plan"}}, {"description", "Target mode."}}},
        {"requireApproval",
         {{"type", "boolean"},
          {"description",
           "Set to true when the user explicitly asked for a plan. When true, the plan must be presented to the user "
           "for review before implementation begins. Default: false."}}}}},
      {"required", {"mode"}}};
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

// Mirrors `UpsertPlanArgs`: `content` is the one key and must be present. It carries the full
// plan, because the handler replaces the file rather than merging into it.
core::ToolDefinition upsert_plan_definition() {
  core::ToolDefinition d;
  d.name = "upsertSessionPlan";
  d.description = kUpsertPlanDescription;
  d.parameters = {
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"content", {{"type", "string"}, {"description", "Full plan markdown for the current session task."}}}}},
      {"required", {"content"}}};
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

// Builds the schema from the inside out: `option` is placed in `question`, which is placed in the
// `questions` array. The bounds allow one to four questions with two to four options, so a single
// call offers at most 16 options.
core::ToolDefinition ask_user_definition() {
  // In these nested braces a list made up of pairs that start with a string becomes a JSON object,
  // and other lists become arrays. So `{"label", "description"}` under `required` is an array of
  // two names, while `{{"type", "string"}}` is an object.
  nlohmann::json option = {{"type", "object"},
                           {"additionalProperties", false},
                           {"required", {"label", "description"}},
                           {"properties",
                            {{"label", {{"type", "string"}}},
                             {"description", {{"type", "string"}}},
                             {"preview",
                              {{"type", "string"}, {"description", "Optional markdown preview (single-select only)."}}}}}};
  nlohmann::json question = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"question", "header", "options"}},
      {"properties",
       {{"question", {{"type", "string"}, {"description", "Full question text, clear and specific."}}},
        {"header", {{"type", "string"}, {"description", fmt::format("Short chip label (max {} chars).", 12)}}},
        {"options", {{"type", "array"}, {"minItems", 2}, {"maxItems", 4}, {"items", option}}},
        {"multiSelect", {{"type", "boolean"}, {"default", false}}}}}};
  core::ToolDefinition d;
  d.name = "askUser";
  d.description = kAskUserDescription;
  d.parameters = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"questions"}},
      {"properties",
       {{"questions",
         {{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"description", "Questions to ask (1-4)."}, {"items", question}}},
        {"metadata",
         {{"type", "object"}, {"additionalProperties", false}, {"properties", {{"source", {{"type", "string"}}}}}}}}}};
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

// Serves all three tools and tells them apart by name. Problems with a call's arguments or the
// session's files come back as a tool result marked as an error, while a missing store, an unknown
// name or a failed task becomes an `ExtensionError`.
class ModeToolHandler final : public extensions::ToolHandler {
 public:
  explicit ModeToolHandler(std::shared_ptr<const ModeCatalog> catalog) : catalog_(std::move(catalog)) {}

  support::Awaitable<ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments, std::string,
                                                       extensions::ToolCallContext context) override {
    if (!context.session_store_dir) co_return std::unexpected(no_session_state());
    // Answered in place, without the blocking pool and without the store path: the arguments are
    // checked and the awaiting-input result is built from them.
    if (tool_name == "askUser") {
      // A call without an id is passed on with an empty one.
      auto asked = handle_ask_user(arguments, context.tool_call_id.value_or(std::string()), context.arguments_text);
      if (!asked) co_return error_result(std::move(asked.error()));
      co_return std::move(*asked);
    }
    // Unknown names must be turned away before the task starts, because the choice inside it
    // treats whatever is not `switchMode` as `upsertSessionPlan`.
    if (tool_name != "switchMode" && tool_name != "upsertSessionPlan") {
      co_return std::unexpected(core::ExtensionError::not_found(tool_name));
    }
    fs::path store(*context.session_store_dir);
    // The task owns what it uses: the path, name and texts are captured by value, and the copied
    // shared pointer keeps the catalogue alive while the task runs. `arguments` is moved in and
    // must not be read here afterwards.
    auto running = support::run_blocking([catalog = catalog_, store, tool_name, arguments = std::move(arguments),
                                          text = context.arguments_text] {
      return tool_name == "switchMode" ? switch_mode(*catalog, store, arguments, text)
                                       : upsert_session_plan(store, arguments, text);
    });
    auto ran = co_await std::move(running);
    // This tests whether the task ran. Whether the tool succeeded is recorded in the `ToolResult`
    // returned below.
    if (!ran) co_return pool_failure<core::ToolResult>(ran.error());
    co_return std::move(*ran);
  }

 private:
  std::shared_ptr<const ModeCatalog> catalog_;
};

// Runs the `mode` command through `run_mode_command` and turns its answer into something to
// display.
class ModeCommandHandler final : public extensions::CommandHandler {
 public:
  explicit ModeCommandHandler(std::shared_ptr<const ModeCatalog> catalog) : catalog_(std::move(catalog)) {}

  support::Awaitable<ExtResult<extensions::ExtensionCommandResult>> call(std::string, std::string arguments,
                                                                         std::string,
                                                                         extensions::CommandContext context) override {
    if (!context.session_dir) co_return std::unexpected(no_session_state());
    fs::path store(*context.session_dir);
    auto running = support::run_blocking(
        [catalog = catalog_, store, arguments] { return run_mode_command(*catalog, store, arguments); });
    auto ran = co_await std::move(running);
    if (!ran) co_return pool_failure<extensions::ExtensionCommandResult>(ran.error());
    // The second of three levels of outcome: the task failed (above), the state file could not be
    // loaded or saved (here), or there is an answer. An unknown mode is such an answer, shown to
    // the user with `is_error` set.
    if (!*ran) co_return std::unexpected(core::ExtensionError::internal(std::move(ran->error())));
    extensions::ExtensionCommandResult result;
    result.kind = extensions::ExtensionCommandResult::Kind::Display;
    result.content = std::move((*ran)->content);
    result.is_error = (*ran)->is_error;
    // Updates the status item registered under the same "mode" key. With an unknown mode there is
    // no status text, so the item keeps showing the mode that is still in force.
    if ((*ran)->status_text) result.status_update = extensions::CommandStatusUpdate{"mode", *(*ran)->status_text};
    co_return result;
  }

 private:
  std::shared_ptr<const ModeCatalog> catalog_;
};

// Blocks the mutating tools in plan mode, whatever the approval mode: plan mode promises a
// read-only session, and a session without approvals (yolo) is the one where nothing else
// would stop a write. It fails closed: when the mode cannot be read, the call is blocked
// with the reason.
class ToolGate final : public extensions::HookHandler, public extensions::DirectCallHook {
 public:
  explicit ToolGate(std::shared_ptr<const ModeCatalog> catalog) : catalog_(std::move(catalog)) {}

  // Asks `gate_block_reason` about the tool and turns a reason into a block. In plan mode "shell"
  // is blocked with "Tool 'shell' is not available in Plan mode", while a tool that is not on the
  // list continues.
  support::Awaitable<ExtResult<extensions::PreToolUseOutcome>> call_pre_tool_use(
      extensions::PreToolUseInput input) override {
    using Outcome = extensions::PreToolUseOutcome;
    // Without a store the mode is unknown, so the call is blocked here, where the other handlers
    // return an error.
    if (!input.context.session_store_dir) co_return Outcome{Outcome::Block{std::string(kNoSessionState)}};
    fs::path store(*input.context.session_store_dir);
    // A read of the small mode state: in place, as a hop to the blocking pool costs more.
    auto ran = support::run_in_place(
        [catalog = catalog_, store, tool = input.tool_name] { return gate_block_reason(*catalog, store, tool); });
    // A check that failed to run has not shown that the tool is allowed, so it blocks as well.
    if (!ran) co_return Outcome{Outcome::Block{ran.error().message()}};
    // The outer level is the task's outcome and the inner one the optional reason; a reason that
    // is present blocks.
    if (*ran) co_return Outcome{Outcome::Block{std::move(**ran)}};
    co_return Outcome{Outcome::Continue{}};
  }

 private:
  std::shared_ptr<const ModeCatalog> catalog_;
};

// Hands a pending transition text to the next model request, once.
class TransitionInjector final : public extensions::HookHandler,
                                 public extensions::DirectCallHook,
                                 public extensions::MessagesUnreadHook {
 public:
  // Works in two steps, a cheap look and then the taking. The taking removes the text from the
  // state file before it is handed over, which is what keeps it from being sent again with a later
  // request.
  support::Awaitable<ExtResult<extensions::ProviderHookOutcome>> call_provider(
      extensions::ProviderHookPhase, extensions::ProviderHookInput input) override {
    using Outcome = extensions::ProviderHookOutcome;
    if (!input.context.session_store_dir) co_return std::unexpected(no_session_state());
    fs::path store(*input.context.session_store_dir);
    // Before every model request: a look at the state in place, and only when a transition
    // waits its taking (under the lock other processes share) on the blocking pool.
    auto looked = support::run_in_place([store] { return has_pending_transition(store); });
    if (!looked) co_return pool_failure<Outcome>(looked.error());
    // The usual case: nothing is waiting, so the request goes on without a lock or a hop to the
    // pool.
    if (!*looked) co_return Outcome{Outcome::Continue{}};
    auto running = support::run_blocking([store] { return take_pending_transition(store); });
    auto ran = co_await std::move(running);
    if (!ran) co_return pool_failure<Outcome>(ran.error());
    // Also the place where an unreadable state is reported, since the look answers "maybe pending"
    // in that case.
    if (!*ran) co_return std::unexpected(core::ExtensionError::internal(std::move(ran->error())));
    // The look held no lock, so another handler may have taken the text in between. Finding
    // nothing here is normal and not an error.
    if (!**ran) co_return Outcome{Outcome::Continue{}};
    std::vector<core::llm::LlmMessage> messages;
    // Three levels are unwrapped: the task's outcome, the state-file outcome and the optional
    // text. The text travels as a user message appended to the request.
    messages.push_back(core::llm::LlmMessage::text(core::llm::LlmRole::User, std::move(***ran)));
    co_return Outcome{Outcome::AppendMessages{std::move(messages)}};
  }
};

// Owns the catalogue and hands the same instance to the tool handler, the gate and the command
// handler, so they judge modes by the same rules.
class ModeExtension final : public extensions::Extension {
 public:
  ModeExtension() : catalog_(std::make_shared<const ModeCatalog>()) {}

  // Taken from the descriptor, as the capabilities below are, so that the two descriptions of the
  // extension cannot drift apart.
  std::string id() const override { return std::string(descriptor().id); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return descriptor().capabilities;
  }

  void register_into(extensions::ExtensionRegistry& registry) override {
    // One handler stands behind the three definitions. Their names must match the ones its `call`
    // compares against, or the call ends as not found.
    auto tools = std::make_shared<ModeToolHandler>(catalog_);
    registry.tools.push_back({switch_mode_definition(), tools});
    registry.tools.push_back({upsert_plan_definition(), tools});
    registry.tools.push_back({ask_user_definition(), tools});
    registry.merge_tool_ui_specs({{"askUser", core::extension::ToolUiSpec{"questionnaire"}}});
    std::map<std::string, core::ToolCapabilities> guidance;
    // The same three names as in the definitions and the descriptor. A tool that is added or
    // renamed has to be changed in this list too.
    for (const char* name : {"switchMode", "upsertSessionPlan", "askUser"}) {
      guidance.emplace(name, core::ToolCapabilities::of_kind(2));
    }
    registry.merge_tool_guidance(std::move(guidance));
    registry.pre_tool_use_hooks.push_back({100, extensions::HookMode::Blocking, std::make_shared<ToolGate>(catalog_)});
    // Registered for the phase before a request, which is why `call_provider` can ignore its phase
    // argument. It needs no catalogue, as the finished text is already in the state.
    registry.provider_hooks.push_back({50, extensions::ProviderHookPhase::BeforeRequest, extensions::HookMode::Blocking,
                                       std::make_shared<TransitionInjector>()});
    registry.keybindings.push_back({"shift+tab", "mode", "", "Toggle plan/code mode"});
    // The initial text "code" matches the default of `ModeState::current_mode`, so a session
    // without a state file shows the right mode.
    registry.status_items.push_back({"mode", "code", "Current working mode (Shift+Tab to toggle)", 0});
    registry.commands.push_back(
        {{"mode", "Toggle or set working mode (plan/code). Shift+Tab to toggle.", std::nullopt},
         std::make_shared<ModeCommandHandler>(catalog_)});
  }

 private:
  std::shared_ptr<const ModeCatalog> catalog_;
};

}  // namespace

std::shared_ptr<extensions::Extension> create_mode_extension() { return std::make_shared<ModeExtension>(); }

// Builds the descriptor once and returns the same object afterwards. The constructor function is
// only stored here and not called, so `ModeExtension` can read its id from this descriptor without
// a cycle.
const extensions::BuiltinDescriptor& descriptor() {
  using C = extensions::ExtensionCapability;
  static const extensions::BuiltinDescriptor kDescriptor{
      kExtensionId,
      true,
      {C::SessionState},
      {"switchMode", "upsertSessionPlan", "askUser"},
      [] { return create_mode_extension(); }};
  return kDescriptor;
}

}  // namespace quorvane::ext::mode
