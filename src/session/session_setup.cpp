// Tool discovery, the system prompt at set-up, and the set-up and lifecycle operations.
#include "session/session_setup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/live_config/live_config.hpp"
#include "context/prompt_engine/prompt_engine.hpp"
#include "context/prompt_engine/rule_files.hpp"
#include "context/text.hpp"
#include "log/log.hpp"
#include "session/extension_hooks.hpp"
#include "session/live_session.hpp"
#include "session/tool_map.hpp"
#include "storage/read_model.hpp"
#include "support/async/runtime.hpp"
#include "support/shell.hpp"
#include "support/text.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/process/shell_tool.hpp"
#include "tools/process/terminal_tool.hpp"

namespace quorvane::session {

namespace pe = context::prompt_engine;

namespace {
// Gives a session its tools and its system prompt, and sends lifecycle hooks with a context taken
// from the read model. Discovery stores a tool map in the session, and the prompt build reads it
// back from there, so tools have to be discovered before the prompt is built. The prompt then goes
// through the refresh step, which compares fingerprints and appends an event when the text is new.
// Storage and extension failures come back as a SessionError, and the steps after a failed one do
// not run.
constexpr const char* kSetupTarget = "quorvane_session::setup";
}  // namespace

support::Awaitable<ToolMap> discover_tools(std::shared_ptr<Session> session, std::string working_dir) {
  const auto shell_timeout = session->settings()->shell_timeout_secs;
  const auto policy = session->tool_policy();

  ToolRegistry registry;
  // Built-in tools take the working directory from each call's context.
  registry.register_tool(std::make_shared<tools::files::ReadTool>());
  registry.register_tool(std::make_shared<tools::files::WriteTool>());
  registry.register_tool(std::make_shared<tools::files::EditTool>());
  registry.register_tool(std::make_shared<tools::files::PatchTool>());
  registry.register_tool(std::make_shared<tools::files::GlobTool>());
  registry.register_tool(std::make_shared<tools::files::GrepTool>());
  registry.register_tool(std::make_shared<tools::process::ShellTool>(shell_timeout));
  registry.register_tool(std::make_shared<tools::process::TerminalTool>());

  auto tool_collect = session->hooks()->collect_tools(session->id(), working_dir);
  auto collected = co_await std::move(tool_collect);
  // A collected tool never replaces a built-in one or one collected before it (the extension
  // runner refuses those already; this keeps it so whatever the hooks hand over).
  for (const auto& tool : collected) {
    // Null entries are skipped before the definition is read from them.
    if (!tool) continue;
    const std::string name = tool->definition().name;
    // The lookup sees the built-in tools and the extension tools registered so far, so of two
    // collected tools with one name the first stays and the second is logged and dropped.
    if (registry.find(name)) {
      log::warn(kSetupTarget, fmt::format("extension tool {} refused: a tool of this name is registered already", name));
      continue;
    }
    registry.register_tool(tool);
  }

  // Applied after the last registration, so the policy sees extension tools as well as built-in
  // ones. Without a policy the registry stays as collected.
  if (policy) registry = apply_tool_policy(registry, policy);
  auto map = std::make_shared<const ToolRegistry>(std::move(registry));
  // Set-up callers discard the returned map and rely on this store: build_system_prompt and
  // reload_setup both look at the session's tools, not at a map passed to them.
  session->store_tools(map);
  co_return map;
}

support::Awaitable<std::expected<SystemPromptText, SessionError>> build_system_prompt(
    std::shared_ptr<Session> session, std::optional<std::string> extra_system_prompt, std::string working_dir,
    std::string model_id, bool has_parent_session) {
  // The second argument is true only for a session without a parent, so child sessions preload
  // their rule files with different settings.
  auto rule_preload = pe::preload_rule_files(working_dir, !has_parent_session);
  auto rules = co_await std::move(rule_preload);

  auto tool_map = session->tools();
  pe::PromptContext ctx;
  ctx.working_dir = working_dir;
  ctx.os = pe::current_os_name();
  ctx.shell = support::detect_shell().program;
  ctx.github_cli = support::gh_on_path();
  ctx.identity = std::move(rules.identity);
  ctx.user_rules = std::move(rules.user_rules);
  ctx.project_rules = std::move(rules.project_rules);
  ctx.extra_instructions = extra_system_prompt;
  // Each tool adds its definition, but only tools that declare capabilities get an entry in the
  // map, so a lookup there by tool name can miss.
  for (const auto& [name, entry] : tool_map->entries()) {
    ctx.tools.push_back(entry.definition);
    if (entry.capabilities) ctx.tool_capabilities.emplace(name, *entry.capabilities);
  }

  PromptBuildInput input;
  input.context.session_id = session->id();
  input.context.working_dir = working_dir;
  input.context.model = model_id;
  input.context.has_parent = has_parent_session;
  // Copied after the loop above has filled the list, so the prompt hooks are given the same tool
  // definitions that the prompt is rendered from.
  input.tools = ctx.tools;
  auto prompt_build_hooks = session->hooks()->dispatch_prompt_build(std::move(input));
  auto contributions = co_await std::move(prompt_build_hooks);
  // Leaves before the cache slot is touched, so a failed hook keeps the session's cached prompt as
  // it was.
  if (!contributions) co_return std::unexpected(SessionError::extension(std::move(contributions.error())));
  // Moves the texts out of the hook result and tags each with its kind. The calls below fix the
  // order of the contributions: system prompts, additional instructions, skills, then agents.
  auto add = [&ctx](std::vector<std::string>& texts, pe::ContributionKind kind) {
    for (auto& text : texts) ctx.contributions.push_back(pe::PromptContribution{std::move(text), kind});
  };
  add(contributions->system_prompts, pe::ContributionKind::system_prompt);
  add(contributions->additional_instructions, pe::ContributionKind::additional_instructions);
  add(contributions->skills, pe::ContributionKind::skills);
  add(contributions->agents, pe::ContributionKind::agents);

  // The engine renders against a slot; the session keeps the slot's content between builds.
  pe::PromptCacheSlot slot;
  // A first build has nothing cached and starts with an empty slot.
  if (auto cached = session->cached_system_prompt()) slot.set(cached->text, cached->fingerprint);
  auto built = pe::build_cached_prompt(ctx, slot);
  auto [base, input_fingerprint] = slot.get();
  // What is kept is the slot's base text with the fingerprint of its inputs. These are separate
  // from the built text and fingerprint returned below, which are the pair that
  // refresh_system_prompt compares and records.
  if (base) session->set_cached_system_prompt(CachedSystemPrompt{std::move(*base), std::move(input_fingerprint)});
  co_return SystemPromptText{std::move(built.text), std::move(built.fingerprint)};
}

support::Awaitable<std::expected<bool, SessionError>> refresh_system_prompt(
    std::shared_ptr<Session> session, std::optional<std::string> extra_override, std::string working_dir,
    std::string model_id, std::optional<std::string> current_fingerprint,
    std::optional<storage::SessionReadModel> read_model) {
  // An override blank after trimming counts as none.
  if (extra_override && context::trim(*extra_override).empty()) extra_override.reset();
  // The first source that has a value wins: the override, then the session's own extra prompt,
  // then the one in the read model.
  std::optional<std::string> extra = extra_override ? extra_override : session->extra_system_prompt();
  bool has_parent = false;
  // A read model handed in by the caller saves the read below; both branches have to settle the
  // extra prompt and the parent flag.
  if (read_model) {
    if (!extra) extra = read_model->extra_system_prompt;
    has_parent = read_model->parent_session_id.has_value();
  } else {
    auto reading = session->read_model();
    auto loaded = co_await std::move(reading);
    if (!loaded) co_return std::unexpected(SessionError::storage(std::move(loaded.error())));
    if (!extra) extra = loaded->extra_system_prompt;
    has_parent = loaded->parent_session_id.has_value();
  }
  auto prompt_build = build_system_prompt(session, extra, working_dir, model_id, has_parent);
  auto built = co_await std::move(prompt_build);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Set only once the build has succeeded, so a failed build leaves the session's extra prompt
  // alone. It is also set when the prompt turns out unchanged, so that later refreshes start from
  // the same text.
  session->set_extra_system_prompt(extra);
  // With no current fingerprint there is nothing to compare, and the prompt is recorded even if
  // its text is the same as before.
  if (current_fingerprint && *current_fingerprint == built->fingerprint) co_return false;
  core::payload::SystemPromptConfigured configured{std::move(built->text), std::move(built->fingerprint),
                                                   std::move(extra)};
  auto config_store = session->append_payload(std::move(configured), std::nullopt);
  auto stored = co_await std::move(config_store);
  if (!stored) co_return std::unexpected(SessionError::storage(std::move(stored.error())));
  co_return true;
}

// The two overloads take their optional strings in different places: here the second argument is
// the current fingerprint, in the other it is the extra prompt. The number of arguments picks the
// overload, five for this one and six for the other, so adding or dropping an argument at a call
// can silently change what a string means.
support::Awaitable<std::expected<void, SessionError>> refresh_system_prompt(
    std::shared_ptr<Session> session, std::optional<std::string> current_fingerprint, std::string working_dir,
    std::string model_id, std::optional<storage::SessionReadModel> read_model) {
  auto op = refresh_system_prompt(std::move(session), std::nullopt, std::move(working_dir), std::move(model_id),
                                  std::move(current_fingerprint), std::move(read_model));
  auto refreshed = co_await std::move(op);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return std::expected<void, SessionError>{};
}

support::Awaitable<std::expected<void, SessionError>> configure_system_prompt(std::shared_ptr<Session> session,
                                                                              std::string working_dir) {
  auto model_id = session->model_id();
  // Five arguments select the overload above, so the first nullopt means no fingerprint, which
  // forces the recording, and the last makes the refresh load the read model itself.
  auto prompt_refresh = refresh_system_prompt(session, std::nullopt, std::move(working_dir), std::move(model_id),
                                                  std::nullopt);
  auto refreshed = co_await std::move(prompt_refresh);
  co_return refreshed;
}

support::Awaitable<std::expected<void, SessionError>> prepare_session(std::shared_ptr<Session> session,
                                                                      std::string working_dir) {
  // The directory is copied here because the prompt set-up below still needs it and takes it by
  // move.
  auto tool_discovery = discover_tools(session, working_dir);
  auto tools = co_await std::move(tool_discovery);
  (void)tools;
  auto prompt_setup = configure_system_prompt(session, std::move(working_dir));
  auto configured = co_await std::move(prompt_setup);
  co_return configured;
}

support::Awaitable<std::expected<void, SessionError>> reload_setup(std::shared_ptr<Session> session) {
  auto reading = session->read_model();
  auto model = co_await std::move(reading);
  if (!model) co_return std::unexpected(SessionError::storage(std::move(model.error())));
  // Tools live in the session object, while the prompt is looked up in the read model, so each is
  // checked on its own. A session with a recorded prompt but an empty tool map gets discovery
  // only, and its prompt is not rebuilt.
  if (session->tools()->empty()) {
    auto tool_discovery = discover_tools(session, model->working_dir);
    auto tools = co_await std::move(tool_discovery);
    (void)tools;
  }
  // Comes after discovery, so a prompt built here lists the tools just found.
  if (!model->system_prompt) {
    auto prompt_setup = configure_system_prompt(session, model->working_dir);
    auto configured = co_await std::move(prompt_setup);
    co_return configured;
  }
  co_return std::expected<void, SessionError>{};
}

support::Awaitable<std::expected<void, SessionError>> dispatch_lifecycle(std::shared_ptr<ExtensionHooks> hooks,
                                                                         std::string session_id,
                                                                         storage::SessionReadModel model,
                                                                         HookEvent hook) {
  // A null hooks pointer counts as success, so callers need not check for it.
  if (!hooks) co_return std::expected<void, SessionError>{};
  HookContext context;
  context.session_id = std::move(session_id);
  context.working_dir = model.working_dir;
  context.model = model.model_id;
  context.has_parent = model.parent_session_id.has_value();
  auto lifecycle_hooks = hooks->dispatch_lifecycle(hook, std::move(context));
  auto outcome = co_await std::move(lifecycle_hooks);
  if (!outcome) co_return std::unexpected(SessionError::extension(std::move(outcome.error())));
  co_return std::expected<void, SessionError>{};
}

support::Awaitable<std::expected<void, SessionError>> dispatch_session_lifecycle(std::shared_ptr<ExtensionHooks> hooks,
                                                                                 std::shared_ptr<Session> session,
                                                                                 storage::SessionReadModel model,
                                                                                 HookEvent hook) {
  // Only the id is taken from the live session; the directory, model and parent flag in the hook's
  // context come from the read model.
  auto op = dispatch_lifecycle(std::move(hooks), session->id(), std::move(model), hook);
  auto outcome = co_await std::move(op);
  co_return outcome;
}

support::Awaitable<std::expected<void, SessionError>> fire_lifecycle(std::shared_ptr<Session> session,
                                                                     HookEvent hook) {
  auto reading = session->read_model();
  auto model = co_await std::move(reading);
  // If the read model cannot be loaded, the hook is not dispatched and the caller gets a storage
  // error.
  if (!model) co_return std::unexpected(SessionError::storage(std::move(model.error())));
  auto lifecycle_dispatch = dispatch_session_lifecycle(session->hooks(), session, std::move(*model), hook);
  auto outcome = co_await std::move(lifecycle_dispatch);
  co_return outcome;
}

}  // namespace quorvane::session
