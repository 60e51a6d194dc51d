// The skill extension object: the `Skill` tool, the skill commands and their provider, the
// listing hook, and the invocation text. Discovery runs on the blocking pool.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "ext/skill/internal.hpp"
#include "ext/skill/skill.hpp"
#include "extensions/builtin.hpp"
#include "extensions/extension.hpp"
#include "extensions/queued_hook.hpp"
#include "extensions/tool_arguments.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::ext::skill {
namespace {

// Declared in a namespace block of its own because the Record specialisation below needs the
// complete type, and must itself come before the tool handler uses it.
struct SkillToolArgs {
  std::string skill;
  std::optional<std::string> args;
};

}  // namespace
}  // namespace quorvane::ext::skill

namespace quorvane::core::json {

// Has to agree with the JSON schema in skill_definition: the same two names, `args` optional, and
// unknown fields refused as "additionalProperties" false announces. Change both together, or the
// model is told of a shape that the parser rejects.
template <>
struct Record<ext::skill::SkillToolArgs> {
  using A = ext::skill::SkillToolArgs;
  static constexpr std::string_view name = "SkillToolArgs";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("skill", &A::skill), field("args", &A::args));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::skill {

using extensions::ExtResult;

namespace {

const char* kDescription =
    "Load a named skill's instructions into the conversation. The skill's rules govern your subsequent behavior "
    "until the skill completes.\n\nWhen NOT to use:\n- No [Skills] entry matches the task\n- Simple one-shot work "
    "with no skill-specific workflow\n\nTips:\n- Task matches a [Skills] description or when_to_use\n- User invokes a "
    "slash command (e.g. `/commit`)\n\nUse the exact skill name from [Skills]. Optional `args` are forwarded to the "
    "skill.";

core::ToolDefinition skill_definition() {
  core::ToolDefinition d;
  d.name = "Skill";
  d.description = kDescription;
  d.parameters = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"skill"}},
      {"properties",
       {{"skill",
         {{"type", "string"},
          {"description", "Skill name, e.g. \"commit\" or \"/commit\". Must match an entry from [Skills]."}}},
        {"args", {{"type", "string"}, {"description", "Optional free-form arguments forwarded to the skill."}}}}}};
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

// The common way to the catalogue for the tool, the commands, the prompt hook and the warm-up. The
// parameters are taken by value because the coroutine may be suspended after the caller's own
// variables are gone.
support::Awaitable<ExtResult<std::vector<SkillDefinition>>> catalog_for(std::shared_ptr<SkillCatalogCache> cache,
                                                                        std::string working_dir) {
  // A catalogue built already needs no trip to the blocking pool.
  if (auto cached = cache->find(working_dir)) co_return std::move(*cached);
  // The job captures copies, so the cache and the path stay alive on the pool's thread whatever
  // happens to this coroutine.
  auto running = support::run_blocking([cache, working_dir] { return load_skill_catalog(*cache, working_dir); });
  auto ran = co_await std::move(running);
  // A failure of the pool job itself is passed on as an internal extension error; skills that
  // cannot be read are already left out by discovery and do not end up here.
  if (!ran) co_return std::unexpected(core::ExtensionError::internal(ran.error().message()));
  co_return std::move(*ran);
}

// `from` must not be empty, since an empty string is found at every position and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Steps over the inserted text, so a replacement that happens to contain `from` is not
    // expanded again.
    at += to.size();
  }
  return text;
}

class SkillToolHandler final : public extensions::ToolHandler {
 public:
  explicit SkillToolHandler(std::shared_ptr<SkillCatalogCache> cache) : cache_(std::move(cache)) {}

  // Problems the model can correct, such as bad arguments or an unknown skill, come back as an
  // ordinary tool result with the error flag set. A wrong tool name or a failed catalogue load is
  // an ExtensionError instead.
  support::Awaitable<ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments,
                                                       std::string working_dir,
                                                       extensions::ToolCallContext context) override {
    if (tool_name != "Skill") co_return std::unexpected(core::ExtensionError::not_found(tool_name));
    auto args = extensions::read_tool_arguments<SkillToolArgs>(arguments, context);
    if (!args) {
      std::string message = "invalid Skill input: " + args.error().to_string();
      core::ToolResult failed = core::ToolResult::create(std::move(message), true);
      co_return failed;
    }
    // Lets the model write "/Commit" for "commit"; catalogue names are already in the normalised
    // form, so a plain comparison is enough below.
    std::string wanted = normalize_skill_name(args->skill);
    auto loading = catalog_for(cache_, std::move(working_dir));
    auto catalog = co_await std::move(loading);
    if (!catalog) co_return std::unexpected(std::move(catalog.error()));
    // Names are unique in a catalogue, because discovery replaces duplicates, so the first match
    // is the only one.
    for (const SkillDefinition& skill : *catalog) {
      if (skill.name != wanted) continue;
      core::ToolResult found = core::ToolResult::create(
          build_skill_invocation(skill, args->args, context.session_id), false,
          {{"skill", skill.name}, {"source", std::string(source_label(skill.source))}});
      co_return found;
    }
    // Reached when no skill matched. The names go into both the message and the result data, so
    // that the model can choose an existing one; with an empty catalogue the list is empty.
    std::string available;
    for (const SkillDefinition& skill : *catalog) {
      if (!available.empty()) available += ", ";
      available += skill.name;
    }
    core::ToolResult missing = core::ToolResult::create(
        fmt::format("unknown skill '{}'. Available skills: {}", wanted, available), true,
        {{"availableSkills", available}});
    co_return missing;
  }

 private:
  std::shared_ptr<SkillCatalogCache> cache_;
};

// Keeps the skill's name and not its definition. Each call looks the skill up again, so the body
// comes from the catalogue of the directory the command runs in.
class SkillCommandHandler final : public extensions::CommandHandler {
 public:
  SkillCommandHandler(std::string skill_name, std::shared_ptr<SkillCatalogCache> cache)
      : skill_name_(std::move(skill_name)), cache_(std::move(cache)) {}

  // The unnamed first parameter is the command name, which is not needed because the handler is
  // bound to one skill when it is made.
  support::Awaitable<ExtResult<extensions::ExtensionCommandResult>> call(std::string, std::string arguments,
                                                                         std::string working_dir,
                                                                         extensions::CommandContext context) override {
    auto loading = catalog_for(cache_, std::move(working_dir));
    auto catalog = co_await std::move(loading);
    if (!catalog) co_return std::unexpected(std::move(catalog.error()));
    std::string wanted = normalize_skill_name(skill_name_);
    for (const SkillDefinition& skill : *catalog) {
      if (skill.name != wanted) continue;
      extensions::ExtensionCommandResult result;
      // The invocation text is handed back as the content of a new turn, where the tool returns
      // the same text as its result.
      result.kind = extensions::ExtensionCommandResult::Kind::StartTurn;
      // `arguments` is a plain string, so the optional is set even when the user typed nothing;
      // build_skill_invocation treats blank arguments as absent.
      result.content = build_skill_invocation(skill, arguments, context.session_id);
      co_return result;
    }
    // Happens when the catalogue loaded now lacks the skill that was listed, for example because
    // the command runs in another working directory.
    co_return std::unexpected(core::ExtensionError::not_found(skill_name_));
  }

 private:
  std::string skill_name_;
  std::shared_ptr<SkillCatalogCache> cache_;
};

// Offers each skill of the working directory as a command with the same summary text as the prompt
// listing. The handlers share the provider's cache.
class SkillCommandProvider final : public extensions::CommandSource {
 public:
  explicit SkillCommandProvider(std::shared_ptr<SkillCatalogCache> cache) : cache_(std::move(cache)) {}

  support::Awaitable<std::vector<extensions::DiscoveredCommand>> list_commands(
      extensions::CommandContext context) override {
    auto loading = catalog_for(cache_, context.working_dir);
    auto catalog = co_await std::move(loading);
    std::vector<extensions::DiscoveredCommand> commands;
    // The return type has no room for an error, so a failed load shows up as an empty command
    // list.
    if (!catalog) co_return commands;
    for (const SkillDefinition& skill : *catalog) {
      commands.push_back({{skill.name, skill_summary(skill), std::nullopt},
                          std::make_shared<SkillCommandHandler>(skill.name, cache_)});
    }
    co_return commands;
  }

 private:
  std::shared_ptr<SkillCatalogCache> cache_;
};

// Adds the skill listing to the prompt. It uses the same cache as the tool, so what is listed and
// what can be called come from one source.
class SkillPromptHook final : public extensions::HookHandler, public extensions::DirectCallHook {
 public:
  explicit SkillPromptHook(std::shared_ptr<SkillCatalogCache> cache) : cache_(std::move(cache)) {}

  support::Awaitable<ExtResult<extensions::PromptContributions>> call_prompt_build(
      extensions::PromptBuildInput input) override {
    extensions::PromptContributions contributions;
    // Without the Skill tool in the request the model could not act on the listing, so neither the
    // catalogue load nor the prompt text is spent on it.
    bool offered = std::any_of(input.tools.begin(), input.tools.end(),
                               [](const core::ToolDefinition& d) { return d.name == "Skill"; });
    if (!offered) co_return contributions;
    auto loading = catalog_for(cache_, input.context.working_dir);
    auto catalog = co_await std::move(loading);
    // A failed load leaves the listing out but lets the prompt be built.
    if (!catalog) co_return contributions;
    // An empty catalogue still contributes a line, the one saying that no skills are configured.
    contributions.skills.push_back(render_skill_listing(*catalog));
    co_return contributions;
  }

 private:
  std::shared_ptr<SkillCatalogCache> cache_;
};

// Owns the wiring: register_into makes one cache and gives it to the tool, the command provider
// and the prompt hook, and start fills it early. Registration has to come first, because until
// then there is no cache to warm.
class SkillExtension final : public extensions::Extension {
 public:
  std::string id() const override { return std::string(descriptor().id); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return descriptor().capabilities;
  }
  void register_into(extensions::ExtensionRegistry& registry) override {
    // One cache for all handlers, so a catalogue built for one of them serves the others.
    // Registering again would make a fresh cache for the new handlers.
    auto cache = std::make_shared<SkillCatalogCache>();
    registry.tools.push_back({skill_definition(), std::make_shared<SkillToolHandler>(cache)});
    core::ToolCapabilities guidance = core::ToolCapabilities::of_kind(3);
    guidance.caveats = {"Users may also refer to skills as slash commands, e.g. `/commit`.",
                        "If the skill was not found, pick from the listed [Skills] names \xE2\x80\x94 do not retry with "
                        "a guessed name."};
    guidance.examples = {"Task matches `/commit` in [Skills] \xE2\x86\x92 Skill(\"commit\"), not ad-hoc prose."};
    registry.merge_tool_guidance({{"Skill", std::move(guidance)}});
    registry.command_providers.push_back(std::make_shared<SkillCommandProvider>(cache));
    registry.prompt_build_hooks.push_back({0, std::make_shared<SkillPromptHook>(cache)});
    // Must stay last: the pointer is moved from here, and a handler created after this line would
    // receive a null cache.
    cache_ = std::move(cache);
  }

  // The catalogue of the load's directory (the session's, in the one-session modes) is built
  // beside the rest of the start, so that the first prompt's hook finds it made or waits
  // only for the rest of that build.
  support::Awaitable<ExtResult<void>> start(extensions::ExtensionContext context) override {
    // Warming is optional. Without a cache, a directory or a task group, start still succeeds and
    // the catalogue is built on first use. The task is spawned and not awaited, so a slow disk
    // does not hold up the start.
    if (cache_ && context.context_dir && context.tasks) {
      (void)context.tasks->spawn("skill-catalog-warm", warm(cache_, *context.context_dir));
    }
    co_return ExtResult<void>{};
  }

 private:
  // Static, with its own share of the cache, so the background task does not depend on the
  // extension object staying alive. The catalogue it gets is thrown away: filling the cache is the
  // purpose, and a failure here is not reported.
  static support::Awaitable<void> warm(std::shared_ptr<SkillCatalogCache> cache, std::string working_dir) {
    auto loading = catalog_for(std::move(cache), std::move(working_dir));
    (void)co_await std::move(loading);
  }

  std::shared_ptr<SkillCatalogCache> cache_;
};

}  // namespace

// Builds the text for both the Skill tool and the skill commands, so a skill reads the same
// however it is called. Parts are collected first and joined at the end, which lets optional ones
// drop out without leaving extra blank lines.
std::string build_skill_invocation(const SkillDefinition& skill, const std::optional<std::string>& args,
                                   const std::string& session_id) {
  // Blank arguments become an empty string, which leaves out both the tag and the "Invocation
  // arguments" line.
  std::string a = args ? std::string(base::trim_white_space(*args)) : std::string();
  const std::string dir = skill_path_text(skill.dir);
  std::vector<std::string> parts;
  parts.push_back(fmt::format("<skill-name>{}</skill-name>", skill.name));
  if (!a.empty()) parts.push_back(fmt::format("<skill-args>{}</skill-args>", a));
  parts.push_back(fmt::format("Skill: {}", skill.name));
  parts.push_back(fmt::format("Description: {}", base::trim_white_space(skill.description)));
  if (!a.empty()) parts.push_back(fmt::format("Invocation arguments: {}", a));
  parts.push_back(fmt::format("Base directory for this skill: {}", dir));
  // With the directory "/s/fix", "${SKILL_DIR}/run.sh" becomes "/s/fix/run.sh". The two CLAUDE
  // spellings below get the same values, so skills written with either set of names work. The
  // arguments have no placeholder; they appear only in the parts above.
  std::string body = replace_all(skill.body, "${SKILL_DIR}", dir);
  body = replace_all(std::move(body), "${SESSION_ID}", session_id);
  body = replace_all(std::move(body), "${CLAUDE_SKILL_DIR}", dir);
  body = replace_all(std::move(body), "${CLAUDE_SESSION_ID}", session_id);
  parts.push_back(std::string(base::trim_white_space(body)));
  // The paths are relative to the base directory given above, and only names are listed; the
  // contents of these files are not loaded.
  if (!skill.files.empty()) {
    std::string list;
    for (const auto& file : skill.files) {
      if (!list.empty()) list += "\n";
      list += "- " + file;
    }
    parts.push_back("Available skill files:\n" + list);
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += parts[i];
  }
  return text;
}

std::shared_ptr<extensions::Extension> create_skill_extension() { return std::make_shared<SkillExtension>(); }

// Built on the first call and kept for the rest of the program, so the reference stays valid and
// concurrent first calls are handled by the language. The descriptor is shared, but its factory
// creates a new extension, and so later a separate cache, each time it is run.
const extensions::BuiltinDescriptor& descriptor() {
  using C = extensions::ExtensionCapability;
  static const extensions::BuiltinDescriptor kDescriptor{
      kExtensionId, true, {C::WorkspaceRead}, {"Skill"}, [] {
        return create_skill_extension();
      }};
  return kDescriptor;
}

}  // namespace quorvane::ext::skill
