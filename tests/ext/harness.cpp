// The extension harness: registration and the calls of registered handlers.
#include "ext/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::ext::testing {

namespace ex = extensions;

// Drives one registered extension so that tests can use its tools, commands and hooks as plain
// blocking functions. The constructor fills `registry`; later calls look up an entry there by name
// or walk a hook family by descending priority, and `runtime.block_on` runs the handler to its
// end. Short overloads build a default context and hand over to the full ones. A handler's error
// is returned to the caller, while an unknown name also fails the running test. Two free functions
// turn files set aside and model messages into texts that are easy to compare.
std::vector<std::string> set_aside_texts(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> copies;
  std::error_code ec;
  // For `state.json` the prefix is `state.json.damaged-`, so `state.json.damaged-1` matches and
  // the file itself does not.
  const std::string prefix = file.filename().string() + ".damaged-";
  // With `ec` a missing directory gives an end iterator instead of an exception, so the result is
  // then empty.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec))
    if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
  // Directory iteration has no specified order; without the sort, tests that index the texts would
  // depend on the file system.
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> texts;
  for (const auto& copy : copies) texts.push_back(read_file(copy));
  return texts;
}

// Registration runs in the body, after the member initializers, so the home variable, the
// directories and the runtime already exist. `ext` is moved from by then, hence the use of the
// member.
Harness::Harness(std::shared_ptr<ex::Extension> ext) : extension(std::move(ext)) {
  registry = ex::ExtensionRegistry::create();
  extension->register_into(registry);
}

ex::ToolCallContext Harness::tool_context() const {
  ex::ToolCallContext context;
  context.session_id = "s1";
  context.tool_call_id = "call_1";
  context.session_store_dir = store.path().string();
  return context;
}

ex::CommandContext Harness::command_context() const {
  ex::CommandContext context;
  context.session_id = "s1";
  context.working_dir = project.path().string();
  context.session_dir = store.path().string();
  return context;
}

ex::HookContext Harness::hook_context() const {
  ex::HookContext context;
  context.session_id = "s1";
  context.working_dir = project.path().string();
  context.session_store_dir = store.path().string();
  return context;
}

ex::ExtResult<core::ToolResult> Harness::call_tool(const std::string& name, nlohmann::json arguments) {
  return call_tool(name, std::move(arguments), tool_context());
}

// Takes the first entry with exactly this name from the directly registered tools; tools listed by
// a tool provider are not searched. Without `working_dir` the call runs in the project directory.
ex::ExtResult<core::ToolResult> Harness::call_tool(const std::string& name, nlohmann::json arguments,
                                                   ex::ToolCallContext context, std::optional<std::string> working_dir) {
  for (const auto& entry : registry.tools) {
    if (entry.definition.name != name) continue;
    std::string dir = working_dir.value_or(project.path().string());
    return runtime.block_on(entry.handler->call(name, std::move(arguments), std::move(dir), std::move(context)));
  }
  // `ADD_FAILURE` does not leave the function, so a not-found error is returned for the caller to
  // handle.
  ADD_FAILURE() << "no tool " << name;
  return std::unexpected(core::ExtensionError::not_found(name));
}

ex::ExtResult<ex::ExtensionCommandResult> Harness::run_command(const std::string& name, std::string arguments) {
  return run_command(name, std::move(arguments), command_context());
}

ex::ExtResult<ex::ExtensionCommandResult> Harness::run_command(const std::string& name, std::string arguments,
                                                               ex::CommandContext context) {
  // Copied out first because `context` is moved in the same call that passes the directory, and
  // the evaluation order of arguments is not fixed.
  std::string dir = context.working_dir;
  for (const auto& entry : registry.commands) {
    if (entry.definition.name != name) continue;
    return runtime.block_on(entry.handler->call(name, std::move(arguments), dir, std::move(context)));
  }
  // Providers are asked only when no registered command matched, so a registered command wins over
  // a provided one of the same name. They list with the default context, not with the caller's
  // `context`.
  for (auto& command : provided_commands()) {
    if (command.definition.name != name) continue;
    return runtime.block_on(command.handler->call(name, std::move(arguments), dir, std::move(context)));
  }
  ADD_FAILURE() << "no command " << name;
  return std::unexpected(core::ExtensionError::not_found(name));
}

std::vector<ex::DiscoveredCommand> Harness::provided_commands() {
  std::vector<ex::DiscoveredCommand> all;
  for (const auto& source : registry.command_providers) {
    auto listed = runtime.block_on(source->list_commands(command_context()));
    for (auto& c : listed) all.push_back(std::move(c));
  }
  return all;
}

namespace {
// Sorts a copy, highest priority first, and leaves the registry in registration order. The stable
// sort keeps that order among equals: A, B, C with priorities 0, 10, 0 run as B, A, C.
template <class Hooks>
std::vector<typename Hooks::value_type> by_priority(const Hooks& hooks) {
  std::vector<typename Hooks::value_type> sorted(hooks.begin(), hooks.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.priority > b.priority; });
  return sorted;
}
}  // namespace

ex::ExtResult<ex::PreToolUseOutcome> Harness::pre_tool_use(const std::string& tool_name,
                                                      core::config::ApprovalMode approval_mode) {
  ex::PreToolUseInput input;
  input.context = hook_context();
  input.tool_name = tool_name;
  input.tool_input = nlohmann::json::object();
  input.approval_mode = approval_mode;
  return pre_tool_use(std::move(input));
}

// The first error or the first outcome other than Continue ends the chain and becomes the result;
// lower-priority hooks then do not run. `input` is not moved, as the next hook needs it too.
ex::ExtResult<ex::PreToolUseOutcome> Harness::pre_tool_use(ex::PreToolUseInput input) {
  for (const auto& hook : by_priority(registry.pre_tool_use_hooks)) {
    auto answer = runtime.block_on(hook.handler->call_pre_tool_use(input));
    if (!answer) return answer;
    if (!std::holds_alternative<ex::PreToolUseOutcome::Continue>(answer->value)) return answer;
  }
  return ex::PreToolUseOutcome{ex::PreToolUseOutcome::Continue{}};
}

ex::ExtResult<ex::PostToolUseOutcome> Harness::post_tool_use(const std::string& tool_name) {
  ex::PostToolUseInput input;
  input.context = hook_context();
  input.tool_name = tool_name;
  return post_tool_use(std::move(input));
}

// Unlike the pre-tool chain, an outcome other than Continue neither stops the loop nor reaches the
// caller; only an error does.
ex::ExtResult<ex::PostToolUseOutcome> Harness::post_tool_use(ex::PostToolUseInput input) {
  for (const auto& hook : by_priority(registry.post_tool_use_hooks)) {
    auto answer = runtime.block_on(hook.handler->call_post_tool_use(input));
    if (!answer) return answer;
  }
  return ex::PostToolUseOutcome{ex::PostToolUseOutcome::Continue{}};
}

ex::ExtResult<std::vector<core::llm::LlmMessage>> Harness::before_request() { return before_request(hook_context()); }

ex::ExtResult<std::vector<core::llm::LlmMessage>> Harness::before_request(ex::HookContext context) {
  std::vector<core::llm::LlmMessage> appended;
  for (const auto& hook : by_priority(registry.provider_hooks)) {
    if (hook.phase != ex::ProviderHookPhase::BeforeRequest) continue;
    ex::ProviderHookInput input;
    // Copied, not moved, because a further hook in the loop needs the same context.
    input.context = context;
    auto answer = runtime.block_on(hook.handler->call_provider(ex::ProviderHookPhase::BeforeRequest, std::move(input)));
    // The error is wrapped anew since the hook's result type differs from this one; messages
    // gathered from earlier hooks are dropped.
    if (!answer) return std::unexpected(answer.error());
    if (auto* append = std::get_if<ex::ProviderHookOutcome::AppendMessages>(&answer->value)) {
      for (auto& m : append->messages) appended.push_back(std::move(m));
    }
  }
  return appended;
}

ex::ExtResult<ex::PromptContributions> Harness::prompt_build(const std::vector<std::string>& tool_names) {
  ex::PromptContributions merged;
  for (const auto& hook : by_priority(registry.prompt_build_hooks)) {
    // Built afresh for each hook because the input is moved into the call. The definitions carry
    // nothing but a name.
    ex::PromptBuildInput input;
    input.context = hook_context();
    for (const auto& name : tool_names) {
      core::ToolDefinition d;
      d.name = name;
      input.tools.push_back(std::move(d));
    }
    auto answer = runtime.block_on(hook.handler->call_prompt_build(std::move(input)));
    if (!answer) return answer;
    // Each list grows in hook order, so contributions of higher-priority hooks come first.
    for (auto& t : answer->system_prompts) merged.system_prompts.push_back(t);
    for (auto& t : answer->additional_instructions) merged.additional_instructions.push_back(t);
    for (auto& t : answer->skills) merged.skills.push_back(t);
    for (auto& t : answer->agents) merged.agents.push_back(t);
  }
  return merged;
}

const core::ToolDefinition& Harness::definition(const std::string& name) const {
  for (const auto& entry : registry.tools) {
    if (entry.definition.name == name) return entry.definition;
  }
  ADD_FAILURE() << "no tool " << name;
  // Static, so that the returned reference stays valid after a failed lookup and the test can go
  // on.
  static const core::ToolDefinition none;
  return none;
}

std::vector<std::string> message_texts(const std::vector<core::llm::LlmMessage>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    // Text parts are joined without a separator and other parts are skipped. A message without
    // text still gives an empty string, which keeps indexes equal to those of `messages`.
    std::string text;
    for (const auto& part : m.content) {
      if (auto* t = std::get_if<core::llm::LlmContent::Text>(&part.value)) text += t->text;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace quorvane::ext::testing
