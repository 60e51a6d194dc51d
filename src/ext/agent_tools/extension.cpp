// The agent-tools extension object: the `agent` tool (choose a definition, make an
// ephemeral child session, submit its turn, wait or leave it in the background) and the
// hook that lists the agents in the system prompt.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/tool_ui/ui_node.hpp"
#include "ext/agent_tools/internal.hpp"
#include "ext/mode/mode.hpp"
#include "extensions/builtin.hpp"
#include "extensions/extension.hpp"
#include "extensions/queued_hook.hpp"
#include "extensions/tool_arguments.hpp"
#include "log/log.hpp"
#include "support/async/blocking.hpp"
#include "support/async/task.hpp"
#include "support/shell.hpp"
#include "support/text.hpp"
#include "tools/session_control.hpp"

namespace quorvane::ext::agent_tools {
namespace {

// Runs one subagent per `agent` call and tells the model which agents exist. A call loads the
// catalogue, reads its arguments, picks a definition and a small model, collects the tools to
// deny, then creates a child session and submits the prompt to it. A waiting call disposes of the
// child itself; a background call returns a task id and leaves the child to the system. Until one
// of these takes over, a guard owns the child. The tool, the prompt hook and the warm-up at start
// share one catalogue cache, so registration must come before the start for the warm-up to happen.
struct AgentArgs {
  std::string description;
  std::string prompt;
  // Absent and empty differ: without the field the call fails with the list of agents, while an
  // empty string selects the first agent in the catalogue.
  std::optional<std::string> subagent_type;
  bool wait_for_result = true;
};

}  // namespace
}  // namespace quorvane::ext::agent_tools

namespace quorvane::core::json {

// A specialization has to stand in the template's own namespace, which is why the extension's
// namespace is closed above and opened again below. Only waitForResult is marked as defaulted;
// subagentType may be absent because its member is an optional.
template <>
struct Record<ext::agent_tools::AgentArgs> {
  using A = ext::agent_tools::AgentArgs;
  static constexpr std::string_view name = "AgentArgs";
  // Read in this order: a call without either text is told about `prompt` first.
  static constexpr auto fields = std::make_tuple(field("prompt", &A::prompt), field("description", &A::description),
                                                 field("subagentType", &A::subagent_type),
                                                 field("waitForResult", &A::wait_for_result, defaulted));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::agent_tools {

using extensions::ExtResult;
using core::tool_ui::UiNode;
using core::tool_ui::UiTone;

namespace {

constexpr std::string_view kExtensionTarget = "quorvane_extension_agent_tools";
// Shortens only the preview shown in the interface; the child receives the prompt in full.
constexpr std::size_t kPromptPreviewChars = 180;

// The [Agents] section named here is what AgentPromptHook fills. The promise about background
// completion must agree with the text that a background call returns.
const char* kDescription =
    "Launch a specialized subagent. Types: [Agents].\n\nWhen NOT to use:\n- Simple or needle tasks; known path \xE2\x86\x92 "
    "`read`; symbol/pattern \xE2\x86\x92 `grep`/`glob`; few direct tool calls enough\n\nTips:\n- One focused subtask "
    "per `agent` call; include all context in `prompt`\n- Multiple agents can run concurrently; call `agent` multiple "
    "times in one turn for parallel execution\n- `waitForResult` (default true): when false, the agent runs in the "
    "background and completion arrives as `<background-agent-notification>` with `<output>` in a later turn (do not "
    "poll or re-run the task)";

// The platform the program runs on, as the child's prompt states it.
constexpr std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unix";
#endif
}

// The schema's property names must match those in Record<AgentArgs>, which reads the same object.
// subagentType is not listed as required, yet the handler refuses a call without it, in order to
// answer with the available agents.
core::ToolDefinition agent_definition() {
  core::ToolDefinition d;
  d.name = "agent";
  d.description = kDescription;
  d.parameters = {
      {"type", "object"},
      {"properties",
       {{"description", {{"type", "string"}, {"description", "3-5 word task summary."}}},
        {"prompt", {{"type", "string"}, {"description", "Full task description for the subagent, with all context it needs."}}},
        {"subagentType", {{"type", "string"}, {"description", "Agent name from [Agents] section."}}},
        {"waitForResult",
         {{"type", "boolean"},
          {"default", true},
          {"description", "true: block until done. false: run in background, continue immediately."}}}}},
      {"required", {"prompt", "description"}}};
  d.read_only = true;  // parallel
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

// Fixed advice for the model on when to delegate. The examples mention `explore` and `execute` by
// name and do not follow the catalogue, so renaming such agents means editing this text as well.
core::ToolCapabilities agent_guidance() {
  core::ToolCapabilities caps = core::ToolCapabilities::of_kind(4);
  caps.guide =
      "For multi-step work that is not simple or local, pick the right approach:\n- Quick single lookup \xE2\x86\x92 use "
      "`read`/`grep`/`glob` directly, no agent needed\n- Scoped multi-step task \xE2\x86\x92 single agent (carries "
      "context across steps)\n- Multiple independent areas \xE2\x86\x92 parallel agents (faster than serial)\n\nWhen "
      "complexity warrants it, use `todoWrite` then delegate to agents; skip both for trivial edits.";
  caps.caveats = {"Unknown `subagentType` \xE2\x86\x92 pick from [Agents].", "Don't parallel `execute` on overlapping files."};
  caps.examples = {
      "Add logging to 3 files in one module \xE2\x86\x92 `todoWrite` to plan, single `execute` agent.",
      "Compare auth implementation vs test coverage \xE2\x86\x92 two parallel `explore` agents with focused prompts.",
      "Fix a crash with unclear cause \xE2\x86\x92 serial: `explore` traces the issue, `execute` applies the fix."};
  return caps;
}

core::ExtensionError internal(std::string text) { return core::ExtensionError::internal(std::move(text)); }

// Parameters are taken by value because a coroutine may suspend: the frame then owns the cache
// pointer and the path, whatever becomes of the caller's copies.
support::Awaitable<std::vector<AgentDefinition>> catalog_for(std::shared_ptr<AgentCatalogCache> cache,
                                                             std::string working_dir) {
  // A catalogue built already needs no trip to the blocking pool.
  if (auto cached = cache->find(working_dir)) co_return std::move(*cached);
  // Building reads directories and files, so it runs on the blocking pool and does not hold up the
  // async threads. The lambda copies its captures, which keeps the cache alive while it runs.
  auto running = support::run_blocking([cache, working_dir] { return load_agent_catalog(*cache, working_dir); });
  auto ran = co_await std::move(running);
  // A blocking run that fails gives an empty catalogue instead of an error; the tool and the
  // prompt then report that no agents are configured.
  if (!ran) co_return std::vector<AgentDefinition>{};
  co_return std::move(*ran);
}

// Puts the definition's prompt first, then a rule, the general notes and the environment. The
// prompt is passed as an argument, not as part of the format string, so braces in it are kept as
// plain text.
std::string build_child_system_prompt(const AgentDefinition& def, const std::string& working_dir) {
  return fmt::format(
      "{}\n\n---\n\nNotes:\n- Agent threads always have their cwd reset between bash calls; please only use absolute "
      "file paths.\n- In your final response, share file paths (always absolute, never relative) that are relevant to "
      "the task. Include code snippets only when the exact text is load-bearing.\n- For clear communication with the "
      "user, avoid using emojis.\n- Do not use a colon before tool calls.\n\nEnvironment: working directory is {}, OS "
      "is {}, shell is {}.",
      base::trim_white_space(def.prompt), working_dir, platform_name(), support::detect_shell().name);
}

// Disposes of a child the call no longer hands on: when the call is dropped while the child
// runs (its turn aborted), the child's turn is stopped with it and the child recycled, so no
// child session is left behind.
class ChildGuard {
 public:
  // Takes charge of a child that exists already, so it starts armed and is built only after the
  // creation has succeeded.
  ChildGuard(std::shared_ptr<tools::SessionControl> control, std::string caller, std::string child)
      : control_(std::move(control)), caller_(std::move(caller)), child_(std::move(child)) {}
  // A copy would be armed as well, and both would dispose of the same child.
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // A destructor can't await, so the disposal goes to a task of its own. This also covers the case
  // where the coroutine's frame is destroyed while suspended, since the guard lives in that frame.
  ~ChildGuard() {
    if (!armed_) return;
    support::spawn_named("agent_child_cleanup", cleanup(control_, caller_, child_));
  }
  /// The child is handed on (disposed by the call, or left to the system).
  void release() { armed_ = false; }

 private:
  // Static and with parameters by value, because the task outlives the guard that started it and
  // must not touch its members.
  static support::Awaitable<void> cleanup(std::shared_ptr<tools::SessionControl> control, std::string caller,
                                          std::string child) {
    auto disposing = control->dispose_session(caller, child);
    auto disposed = co_await std::move(disposing);
    // An abort of the caller's turn may have recycled the child already.
    if (!disposed && disposed.error().kind != core::SessionControlError::Kind::SessionNotFound) {
      log::warn(kExtensionTarget, "failed to recycle child session of a cancelled agent call",
                {{"child_session_id", child}, {"error", disposed.error().to_string()}});
    }
  }

  std::shared_ptr<tools::SessionControl> control_;
  std::string caller_;
  std::string child_;
  bool armed_ = true;
};

// Holds nothing but the shared cache; what belongs to one call lives in that call's coroutine
// frame.
class AgentToolHandler final : public extensions::ToolHandler {
 public:
  explicit AgentToolHandler(std::shared_ptr<AgentCatalogCache> cache) : cache_(std::move(cache)) {}

  support::Awaitable<ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments,
                                                       std::string working_dir,
                                                       extensions::ToolCallContext context) override {
    if (tool_name != "agent") co_return std::unexpected(core::ExtensionError::not_found(tool_name));
    // Loaded before the arguments are checked, since the errors about subagentType print the list
    // of agents.
    auto loading = catalog_for(cache_, working_dir);
    std::vector<AgentDefinition> catalog = co_await std::move(loading);
    auto args = extensions::read_tool_arguments<AgentArgs>(arguments, context);
    if (!args) co_return std::unexpected(internal("invalid agent args: " + args.error().to_string()));

    // Points into the local catalogue, which lives in the coroutine frame. It stays valid across
    // the awaits below as long as the catalogue is neither changed nor moved from.
    const AgentDefinition* chosen = nullptr;
    if (!args->subagent_type) {
      co_return std::unexpected(internal("subagentType is required.\n\n" + render_agent_list(catalog)));
    }
    if (args->subagent_type->empty()) {
      if (catalog.empty()) co_return std::unexpected(internal("no agents configured"));
      // The catalogue's order decides: built-in definitions are added first, but one that was
      // overridden has moved behind the others.
      chosen = &catalog.front();
    } else {
      for (const AgentDefinition& def : catalog) {
        // Either form matches exactly: for a definition named "Code Reviewer", both that and
        // "code-reviewer" work, while "code reviewer" does not. When several entries match, the
        // first one wins.
        if (def.name == *args->subagent_type || def.id == *args->subagent_type) {
          chosen = &def;
          break;
        }
      }
      if (!chosen) {
        co_return std::unexpected(
            internal(fmt::format("agent '{}' not found.\n\n{}", *args->subagent_type, render_agent_list(catalog))));
      }
    }

    // The model id is preferred and the profile is the fallback. With neither, the call ends here,
    // before a child session exists that would need disposal.
    std::optional<std::string> small_model = context.small_model_id ? context.small_model_id : context.small_model_profile;
    if (!small_model) {
      co_return std::unexpected(internal(
          "子 Agent 需要已配置的小模型（activeSmallProfile + activeSmallModel）。请在设置中配置 Small LLM 后重试。"));
    }

    // Built before the child runs, from the arguments and the chosen agent alone. Both outcomes
    // attach the same summary to their metadata.
    UiNode render = UiNode::box(
        std::nullopt,
        {UiNode::key_value({{"task", args->description, UiTone::Accent},
                            {"agent", chosen->name, UiTone::Accent},
                            {"model", *small_model, UiTone::Muted},
                            {"mode", args->wait_for_result ? "sync" : "async", UiTone::Muted}}),
         UiNode::text(fmt::format("prompt: {}", support::single_line_preview(args->prompt, kPromptPreviewChars)),
                      UiTone::Muted)});
    nlohmann::json render_value = render.to_json_value();

    std::shared_ptr<tools::SessionControl> control = context.session_control;
    if (!control) co_return std::unexpected(internal("session operations not available"));

    // A child works under the caller's mode: from a session that plans, it gets no tool
    // that the plan withholds from the caller (whatever its definition asks for).
    std::vector<std::string> withheld = mode::mutating_tool_names();
    if (context.session_store_dir) {
      // Reading the session store may touch the disk, so it goes to the blocking pool. The path is
      // copied into the lambda and does not depend on the context.
      auto reading = support::run_blocking(
          [store = std::filesystem::path(*context.session_store_dir)] { return mode::withheld_tools(store); });
      auto read = co_await std::move(reading);
      if (read) withheld = std::move(*read);
    }
    tools::ChildSessionRequest spec;
    // Denying the tool itself keeps a child from starting children of its own, so delegation is
    // one level deep.
    spec.denied_tools = {"agent"};
    for (auto& name : withheld) spec.denied_tools.push_back(std::move(name));
    spec.name = chosen->name;
    spec.tool_call_id = context.tool_call_id.value_or(std::string());
    spec.system_prompt = build_child_system_prompt(*chosen, working_dir);
    spec.model_preference = *small_model;
    // Follows the profile alone: when only small_model_id is set, the preference above holds that
    // id and this flag is false.
    spec.small_model = context.small_model_profile.has_value();
    spec.source_extension_id = std::string(kExtensionId);
    spec.ephemeral = true;
    auto creating = control->create_child_session(context.session_id, std::move(spec));
    // Nothing has to be undone if this fails, because there is no child yet.
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(internal("create_session: " + created.error().to_string()));
    const std::string child_id = *created;
    // Created before the next await, so that from here on an early return, an exception or a
    // dropped call still leads to the child's disposal. The exits that hand the child on must call
    // release() first.
    ChildGuard guard(control, context.session_id, child_id);

    tools::SubmitTurnRequest request;
    request.caller_session_id = context.session_id;
    request.target_session_id = child_id;
    request.user_prompt = args->prompt;
    if (!args->wait_for_result) {
      // Set only for a background call, since a waiting caller gets the answer as the result of
      // its own call. The description tells several background agents apart.
      request.notify_parent_on_complete =
          std::string(base::trim_white_space(fmt::format("Background agent \"{}\" completed", args->description)));
    }
    request.tool_call_id = context.tool_call_id;
    request.wait_for_result = args->wait_for_result;
    // The opposite of waiting: for a background turn nobody here is left to dispose of the child,
    // whereas a waiting call does it below. Setting it in both cases would have the child disposed
    // of twice.
    request.recycle_on_complete = !args->wait_for_result;
    auto submitting = control->submit_turn(std::move(request));
    auto submitted = co_await std::move(submitting);

    if (!submitted) {
      // The guard disposes of the child in a task of its own: when the caller's turn was
      // aborted, this call is being cancelled too, and a dispose awaited here could stop
      // half-way and leave the child neither recycled nor free for the abort to recycle.
      co_return std::unexpected(internal("submit_turn: " + submitted.error().to_string()));
    }

    // Common to both outcomes; the background branch adds its own keys. render_value is moved from
    // here and can't be used afterwards.
    std::map<std::string, nlohmann::json> metadata = {{"child_session_id", child_id},
                                                      {core::kUiRenderKey, std::move(render_value)}};
    if (auto* done = std::get_if<tools::SubmitTurnOutcome::Completed>(&submitted->value)) {
      // Released before the dispose below, so that the guard does not start a second one for the
      // same child.
      guard.release();
      auto disposing = control->dispose_session(context.session_id, child_id);
      auto disposed = co_await std::move(disposing);
      // A failed disposal is only logged: the child's answer is already there and is still
      // returned to the caller.
      if (!disposed) {
        log::warn(kExtensionTarget, "failed to recycle ephemeral child session",
                  {{"child_session_id", child_id}, {"error", disposed.error().to_string()}});
      }
      co_return core::ToolResult::create(std::move(done->content), false, std::move(metadata));
    }
    // Assumes that an outcome other than Completed is Backgrounded. std::get throws on a mismatch,
    // so a third kind of outcome needs its own branch before this line.
    auto& background = std::get<tools::SubmitTurnOutcome::Backgrounded>(submitted->value);
    guard.release();  // the system recycles it once its turn has ended
    metadata["backgrounded"] = true;
    metadata["task_id"] = background.task_id;
    // The same ids go into the text for the model and into the metadata for the program. The
    // closing instruction keeps the model from starting the task again while it is still running.
    std::string content = fmt::format(
        "task_id: {}\nstatus: running\nchild_session_id: {}\nautomatic_notification: true\n\ndescription: {}\n\n"
        "next_step: Completion arrives automatically in a later turn as `<background-agent-notification>` with "
        "`<output>` \xE2\x80\x94 do not poll or re-run the task.",
        background.task_id, background.session_id, base::trim_white_space(args->description));
    co_return core::ToolResult::create(std::move(content), false, std::move(metadata));
  }

 private:
  std::shared_ptr<AgentCatalogCache> cache_;
};

// Lists the agents from the cache that the tool handler also uses, so the names shown in the
// prompt come from the same source that the tool's lookup searches.
class AgentPromptHook final : public extensions::HookHandler, public extensions::DirectCallHook {
 public:
  explicit AgentPromptHook(std::shared_ptr<AgentCatalogCache> cache) : cache_(std::move(cache)) {}

  support::Awaitable<ExtResult<extensions::PromptContributions>> call_prompt_build(
      extensions::PromptBuildInput input) override {
    auto loading = catalog_for(cache_, input.context.working_dir);
    std::vector<AgentDefinition> catalog = co_await std::move(loading);
    extensions::PromptContributions contributions;
    // One entry is added even for an empty catalogue, in which case it says that no agents are
    // configured.
    contributions.agents.push_back(render_agent_list(catalog));
    co_return contributions;
  }

 private:
  std::shared_ptr<AgentCatalogCache> cache_;
};

// Connects the parts to the host. The id and the capabilities are both read from descriptor(), so
// they can't differ from what is declared there.
class AgentToolsExtension final : public extensions::Extension {
 public:
  std::string id() const override { return std::string(descriptor().id); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return descriptor().capabilities;
  }
  void register_into(extensions::ExtensionRegistry& registry) override {
    // One cache for the handler, the hook and the warm-up. With separate ones the same directory
    // would be scanned again for each of them.
    auto cache = std::make_shared<AgentCatalogCache>();
    registry.tools.push_back({agent_definition(), std::make_shared<AgentToolHandler>(cache)});
    registry.merge_tool_guidance({{"agent", agent_guidance()}});
    registry.prompt_build_hooks.push_back({0, std::make_shared<AgentPromptHook>(cache)});
    // Moved only after the handler and the hook have taken their copies; start() needs this one.
    cache_ = std::move(cache);
  }

  // The catalogue of the load's directory (the session's, in the one-session modes) is built
  // beside the rest of the start, so that the first prompt's hook finds it made or waits
  // only for the rest of that build.
  support::Awaitable<ExtResult<void>> start(extensions::ExtensionContext context) override {
    // Each condition guards a value that the warm-up uses, and cache_ is null until register_into
    // has run. If one is missing, the first call or prompt builds the catalogue instead.
    if (cache_ && context.context_dir && context.tasks) {
      (void)context.tasks->spawn("agent-catalog-warm", warm(cache_, *context.context_dir));
    }
    // Returns without waiting for the spawned task, so a slow scan does not delay the start.
    co_return ExtResult<void>{};
  }

 private:
  // Static, with its own share of the cache, so the task does not depend on the extension object.
  // The catalogue it gets is dropped, as only the filled cache matters.
  static support::Awaitable<void> warm(std::shared_ptr<AgentCatalogCache> cache, std::string working_dir) {
    auto loading = catalog_for(std::move(cache), std::move(working_dir));
    (void)co_await std::move(loading);
  }

  std::shared_ptr<AgentCatalogCache> cache_;
};

}  // namespace

std::shared_ptr<extensions::Extension> create_agent_tools_extension() {
  return std::make_shared<AgentToolsExtension>();
}

// The function-local static is built on first use and lives until the program ends, so the
// returned reference stays valid. The factory in it calls create_agent_tools_extension, and a new
// object is made each time.
const extensions::BuiltinDescriptor& descriptor() {
  using C = extensions::ExtensionCapability;
  // Session state: the caller's mode, which its children inherit.
  static const extensions::BuiltinDescriptor kDescriptor{
      kExtensionId,
      true,
      {C::SessionControl, C::SmallModel, C::SessionState},
      {"agent"},
      [] { return create_agent_tools_extension(); }};
  return kDescriptor;
}

}  // namespace quorvane::ext::agent_tools
