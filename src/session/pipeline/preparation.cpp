// Tool-call preparation: one plan per call, decided in call order, each call's
// `tool_call_requested` stored before the next one is prepared.
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "log/log.hpp"
#include "session/pipeline/deduplicator.hpp"
#include "session/pipeline/failure_hint.hpp"
#include "session/pipeline/json_repair.hpp"
#include "session/pipeline/permissions.hpp"
#include "session/pipeline/tool_pipeline.hpp"
#include "session/pipeline/tool_registry.hpp"
#include "session/pipeline/turn_permissions.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"

namespace quorvane::session::pipeline {

namespace {

constexpr std::string_view kPreparationTarget = "quorvane_session::tool_pipeline";

// The cases go from most to least specific: a registered tool that was not offered this turn, a
// known alias of another tool, then a general text with the names on offer. The first one wins, so
// a registered name is never explained as an alias.
std::string unknown_tool_text(const std::string& name, const ToolMap& tools,
                              const std::vector<core::ToolDefinition>& exposed) {
  // The caller has already found the name missing from the exposed list, so a hit in the registry
  // means registered but not offered.
  if (tools && tools->find(name)) {
    return fmt::format(
        "Tool `{}` is registered but not loaded for this turn yet. For external MCP tools, call `tool_search_tool` "
        "with a keyword from the tool name, then call the matching `mcp__...` tool using the returned schema.",
        name);
  }
  if (auto target = resolve_tool_alias(name)) {
    return fmt::format(
        "Tool `{}` does not exist in this session. Use `{}` instead and read its schema from the provider tool list.",
        name, *target);
  }
  std::string text = fmt::format("Tool `{}` is not available in this session.", name);
  if (!exposed.empty()) {
    // Up to 12 names are listed in full; beyond that the first 10 and the total are given, so 13
    // tools read as ten names and "(13 total)".
    const std::size_t listed = exposed.size() <= 12 ? exposed.size() : 10;
    std::string names;
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) names += ", ";
      names += exposed[i].name;
    }
    if (exposed.size() <= 12) {
      text += fmt::format(" Available tools: {}.", names);
    } else {
      text += fmt::format(" Available tools include: {} ({} total).", names, exposed.size());
    }
  }
  text += " Use exact tool names from the provider tool list.";
  return text;
}

// Ends a plan without running the tool: `content` becomes the body of the result and `error` its
// separate error text. The call id is read from `plan` before the plan is returned.
ToolCallPlan completed(ToolCallPlan plan, std::string content, std::string error) {
  core::ToolResult result = error_result(plan.call_id, std::move(content));
  result.error = std::move(error);
  plan.kind = PlanKind::Completed;
  plan.result = std::move(result);
  return plan;
}

/// The resources a call touches; one exclusive access when the tool is not registered or
/// cannot read its arguments. `resolved_working_dir` is `absolute_working_dir(env.working_dir)`.
std::vector<tools::ResourceAccess> accesses_of(const ToolStepEnv& env, const std::string& tool_name,
                                               const nlohmann::json& arguments, const std::string& resolved_working_dir) {
  const ToolRegistryEntry* entry = env.tools ? env.tools->find(tool_name) : nullptr;
  std::string error;
  if (entry && entry->tool) {
    // A copy is adjusted, because `env` is shared by all calls of the step.
    tools::ToolContext context = env.tool_context;
    context.session_id = env.session_id;
    // Keys made against the absolute directory: a relative one (older sessions stored ".")
    // would lose the leading ".." of a path that climbs out of it.
    context.working_dir = resolved_working_dir;
    auto accesses = entry->tool->resource_accesses(arguments, context);
    if (accesses) return std::move(*accesses);
    error = accesses.error().to_string();
  } else {
    error = core::ToolError::not_found(tool_name).to_string();
  }
  // Both failures, an unregistered tool and unreadable arguments, end here and are treated as
  // touching everything, the widest claim, instead of stopping the check.
  log::debug(kPreparationTarget, "resource_accesses parse failed during permission check; treating as exclusive lock",
             {{"tool_name", tool_name}, {"error", error}});
  return {tools::ResourceAccess::exclusive_all()};
}

// Gathers what the policies look at. Without turn permissions it falls back to manual approval, no
// child tool policy and not a child session.
PermissionRequest request_for(const ToolStepEnv& env, const std::string& tool_name, const nlohmann::json& arguments) {
  const auto& perms = env.permissions;
  // The working directory's links are resolved once for the keys and the paths alike.
  std::string resolved_working_dir = absolute_working_dir(env.working_dir);
  // This must come before the request is built, since building it moves `resolved_working_dir`
  // away.
  auto accesses = accesses_of(env, tool_name, arguments, resolved_working_dir);
  PermissionRequest request =
      make_permission_request(tool_name, env.working_dir, std::move(accesses),
                              perms ? perms->tool_policy : std::nullopt, arguments, perms ? perms->approval_mode : core::config::ApprovalMode::manual,
                              perms && perms->child_session, std::move(resolved_working_dir));
  const ToolRegistryEntry* entry = env.tools ? env.tools->find(tool_name) : nullptr;
  // The tool words its own question from the arguments; an unregistered tool leaves it unset.
  if (entry && entry->tool) request.access_question = entry->tool->access_question(arguments);
  return request;
}

/// The plan the permission rules and the approval memory give a call.
ToolCallPlan judge(const ToolStepEnv& env, ToolCallPlan plan) {
  // With no policies to ask, the call is refused, not run.
  if (!env.permissions || !env.permissions->policies) {
    return completed(std::move(plan), "no permission policy matched", "no permission policy matched");
  }
  const auto request = request_for(env, plan.tool_name, plan.arguments);
  auto decision = check_permission(*env.permissions->policies, request);
  switch (decision.kind) {
    case PermissionDecision::Kind::Allow:
    case PermissionDecision::Kind::Abstain: plan.kind = PlanKind::Run; return plan;
    case PermissionDecision::Kind::Deny: {
      std::string reason = decision.text;
      return completed(std::move(plan), reason, reason);
    }
    case PermissionDecision::Kind::Ask: break;
  }
  // Remembered answers are looked up here only after the policies chose to ask, so in this step
  // they cannot lift a `Deny`. Allowed is tested before denied, so a key held as both would run.
  const auto& memory = env.permissions->memory;
  if (memory && memory->is_allowed(decision.rule_key)) {
    plan.kind = PlanKind::Run;
    return plan;
  }
  if (memory && memory->is_denied(decision.rule_key)) {
    std::string reason = fmt::format("Denied by session approval memory ({})", decision.rule_key);
    return completed(std::move(plan), reason, reason);
  }
  plan.kind = PlanKind::NeedsApproval;
  plan.prompt = std::move(decision.text);
  plan.rule_key = std::move(decision.rule_key);
  // The source tells `judge_again` that this question came from the rules and may be judged anew;
  // a hook's question carries `extension` and is left as it is.
  plan.source = core::ApprovalSource::core;
  return plan;
}

/// A hook sent the call to the user: the refusing rules still apply first.
ToolCallPlan judge_hook_approval(const ToolStepEnv& env, ToolCallPlan plan, PreToolUseOutcome::RequireApproval ask) {
  // Without policies there is nothing that could refuse, and the hook's question still goes to the
  // user.
  if (env.permissions && env.permissions->policies) {
    const auto request = request_for(env, plan.tool_name, plan.arguments);
    // Only the refusing policies are consulted. An allow rule or a remembered answer must not skip
    // the question the hook demanded, so the full check and the memory stay out of this path.
    auto denied = check_deny_rules(*env.permissions->policies, request);
    if (denied.kind == PermissionDecision::Kind::Deny) {
      std::string reason = denied.text;
      return completed(std::move(plan), reason, reason);
    }
  }
  plan.kind = PlanKind::NeedsApproval;
  plan.prompt = std::move(ask.prompt);
  plan.rule_key = std::move(ask.rule_key);
  plan.source = core::ApprovalSource::extension;
  return plan;
}

}  // namespace

// Repeats the rule check on a plan prepared earlier, with the permissions `env` holds now. Hooks,
// deduplication and the stored event are not repeated. Completed plans, duplicates and questions
// raised by a hook come back unchanged.
ToolCallPlan judge_again(const ToolStepEnv& env, ToolCallPlan plan) {
  const bool judged_by_rules = plan.kind == PlanKind::Run ||
                               (plan.kind == PlanKind::NeedsApproval && plan.source == core::ApprovalSource::core);
  if (!judged_by_rules) return plan;
  // Saved before the plan is moved into `judge` and replaced by its answer.
  const bool joins_batch = plan.joins_batch;
  // The old question is cleared because `judge` sets these fields only when it asks; a plan that
  // now runs would otherwise still carry them.
  plan.prompt.clear();
  plan.rule_key.reset();
  plan = judge(env, std::move(plan));
  // Batch membership can be lost here but not gained: a plan that waited for approval and may now
  // run does not join, and one that no longer runs drops out.
  plan.joins_batch = plan.kind == PlanKind::Run && joins_batch;
  return plan;
}

// A coroutine that takes the calls strictly one after another: repair the arguments, refuse what
// cannot run, ask the hooks, apply the rules, detect duplicates, store the event. The shared
// pointers and values are taken by value so that they outlive each suspension. On success there is
// one plan per call, in the same order.
PipelineResult<std::vector<ToolCallPlan>> prepare_tool_calls(std::shared_ptr<ToolStepHost> host,
                                                             std::shared_ptr<const ToolStepEnv> env,
                                                             ToolStepState state, std::vector<ToolCallEntry> calls,
                                                             std::shared_ptr<const std::vector<core::ToolDefinition>> exposed) {
  std::vector<ToolCallPlan> plans;
  plans.reserve(calls.size());
  for (std::size_t index = 0; index < calls.size(); ++index) {
    ToolCallEntry& call = calls[index];
    ToolCallPlan plan;
    plan.call_id = call.call_id;
    plan.tool_name = call.tool_name;
    // The key is the call's position in the step, so two calls stay distinct even if tool and
    // arguments are equal.
    plan.plan_key = index;
    RepairedArguments repaired = repair_tool_json(call.tool_name, call.arguments);
    plan.arguments = repaired.value;
    // The original text is kept only when it stands for the value unchanged; after a repair the
    // value alone counts.
    if (repaired.as_sent) plan.arguments_text = call.arguments;

    bool known = false;
    // The exposed definitions decide, not the registry: a tool that is registered but was not
    // offered this turn is refused.
    for (const auto& definition : *exposed) {
      if (definition.name == call.tool_name) known = true;
    }
    // Tells whether the call may enter the deduplicator. The three refusals below clear it, and
    // they also come before the hook, which therefore never sees such a call. A call that a hook
    // or a rule refuses keeps it set.
    bool registered = known;
    if (!known) {
      std::string content = unknown_tool_text(call.tool_name, env->tools, *exposed);
      plan = completed(std::move(plan), std::move(content), fmt::format("tool '{}' is not available", call.tool_name));
      registered = false;
    } else if (repaired.too_deep) {
      // Stored with the call's events, such a value could not be read back: refused here,
      // the turn goes on.
      plan = completed(std::move(plan),
                       fmt::format("The arguments of this `{}` call nest deeper than {} levels of arrays and objects, "
                                   "so the call was not executed. Send the call again with flatter arguments.",
                                   call.tool_name, core::json::kMaxFreeValueDepth),
                       "tool call arguments nest too deeply");
      registered = false;
    } else if (repaired.truncated) {
      // The text was cut off and only read after closing it: the value is not what the
      // model meant to send (a command or file content may be missing its end).
      plan = completed(std::move(plan),
                       fmt::format("The arguments of this `{}` call were truncated (the JSON text ended before it "
                                   "was complete), so the call was not executed. Send the call again with complete "
                                   "arguments; split very large content into several smaller calls.",
                                   call.tool_name),
                       "tool call arguments were truncated");
      registered = false;
    } else {
      PreToolUseInput input;
      input.context.session_id = env->session_id;
      input.context.working_dir = env->working_dir;
      input.context.model = env->model_id;
      if (env->storage_dir) input.context.session_store_dir = env->storage_dir->string();
      input.tool_name = call.tool_name;
      // The hook gets the arguments while the plan keeps its own, which are judged and stored
      // later unless the hook replaces them.
      input.tool_input = plan.arguments;
      input.available_tools = exposed;
      input.approval_mode = env->permissions ? env->permissions->approval_mode : core::config::ApprovalMode::manual;
      auto dispatching = host->pre_tool_use(std::move(input));
      auto outcome = co_await std::move(dispatching);
      if (!outcome) {
        // A guard that fails or runs out of time fails closed: the call does not run, and the
        // model reads why.
        std::string reason = outcome.error().to_string();
        plan = completed(std::move(plan), fmt::format("Tool execution blocked by hook: {}", reason), reason);
      } else if (auto* block = std::get_if<PreToolUseOutcome::Block>(&outcome->value)) {
        std::string reason = block->reason;
        plan = completed(std::move(plan), fmt::format("Tool execution blocked by hook: {}", reason), reason);
      } else if (auto* reject = std::get_if<PreToolUseOutcome::Reject>(&outcome->value)) {
        // The call is refused without running; the extension's texts are what the model reads.
        std::string message = reject->message;
        // The content is put together before `message` is moved into the error text. With a
        // detail, the model reads both on separate lines, while the error holds the message alone.
        std::string content = reject->detail ? fmt::format("{}\n{}", message, *reject->detail) : message;
        plan = completed(std::move(plan), std::move(content), std::move(message));
      } else if (auto* ask = std::get_if<PreToolUseOutcome::RequireApproval>(&outcome->value)) {
        plan = judge_hook_approval(*env, std::move(plan), std::move(*ask));
      } else {
        // Set when a refusal for size has already completed the plan; judging it afterwards could
        // turn that refusal into a run.
        bool oversized = false;
        if (auto* modify = std::get_if<PreToolUseOutcome::ModifyInput>(&outcome->value)) {
          // Arguments a hook wrote are held to the same limit as the model's own.
          auto size_ok = check_argument_size(modify->tool_input.dump().size());
          if (!size_ok) {
            std::string reason = size_ok.error().to_string();
            plan = completed(std::move(plan), reason, reason);
            oversized = true;
          } else {
            // Replaced before `judge` runs, so the rules, the deduplicator and the stored event
            // all see the arguments the tool would really get.
            plan.arguments = std::move(modify->tool_input);
            // The text the model sent no longer matches the arguments.
            plan.arguments_text.reset();
          }
        }
        // A hook that lets the call pass or rewrites it does not stand in for the permission
        // rules; they are applied in either case.
        if (!oversized) plan = judge(*env, std::move(plan));
      }
    }

    // This comes after the hook and the rules so that the final arguments are compared. A true
    // answer overrides whatever was decided above, including a refusal or a question, and hence
    // the result, prompt and key are dropped.
    if (registered && state.dedup && state.dedup->register_call(plan.call_id, plan.tool_name, plan.arguments)) {
      plan.kind = PlanKind::Duplicate;
      plan.result.reset();
      plan.prompt.clear();
      plan.rule_key.reset();
    }
    // Decided after deduplication, so that only calls that will run at once are considered. A tool
    // joins the batch when its definition says it is read-only; calls that wait for approval do
    // not join here.
    if (plan.kind == PlanKind::Run) {
      const ToolRegistryEntry* entry = env->tools ? env->tools->find(plan.tool_name) : nullptr;
      plan.joins_batch = entry && entry->definition.read_only;
    }

    // Refused and duplicate calls are recorded as well, with the arguments as they stand after
    // repair and any rewriting by a hook.
    core::payload::ToolCallRequested requested{plan.call_id, plan.tool_name, plan.arguments};
    auto stored_op = host->publish_durable(core::EventPayload{std::move(requested)});
    auto stored = co_await std::move(stored_op);
    // A failed store ends the preparation and no plans are returned, although the events of
    // earlier calls are already stored.
    if (!stored) co_return std::unexpected(PipelineError::from_session(std::move(stored.error())));
    plans.push_back(std::move(plan));
  }
  co_return plans;
}

std::string PipelineError::to_string() const {
  switch (kind) {
    case Kind::Aborted: return "turn aborted";
    case Kind::Extension: return "Extension error: " + extension.to_string();
    // The session error is held through something that may be empty; the text is then empty too.
    case Kind::Session: return session ? session->to_string() : std::string();
    case Kind::TaskJoin: return "tool task join failed: " + join;
  }
  // Reached only when `kind` holds none of the values listed above.
  return {};
}

}  // namespace quorvane::session::pipeline
