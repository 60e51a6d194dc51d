// Hook dispatch: lifecycle, tool, provider, continue-after-stop, prompt-build and
// compaction families, each walking its ready list of the current snapshot in dispatch
// order, plus the non-blocking task spawn and command and tool discovery.
#include "extensions/runner.hpp"

#include <fmt/format.h>

#include <utility>

#include "extensions/queued_hook.hpp"
#include "extensions/tool_rules.hpp"
#include "log/log.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::extensions {

namespace {

constexpr std::string_view kTarget = "quorvane_extensions::runner";

// The limit goes into the error as a bare count of milliseconds, so a limit of 5 s is reported as
// 5000. The cast expects a limit that is not negative; a negative one would wrap to a huge number.
ExtensionError timeout_error(std::chrono::milliseconds limit) {
  return ExtensionError::timeout(static_cast<std::uint64_t>(limit.count()));
}

// Awaits `work` for at most `limit`; a time-out becomes the extension's Timeout error.
template <class T>
support::Awaitable<ExtResult<T>> timed(std::chrono::milliseconds limit, support::Awaitable<ExtResult<T>> work) {
  // Two layers come back: the outer one is empty on a time-out, the inner one is the handler's own
  // result. An error that the handler returned in time thus passes through unchanged and is not
  // taken for a time-out.
  auto raced = co_await support::with_timeout(limit, std::move(work));
  if (!raced) co_return std::unexpected(timeout_error(limit));
  co_return std::move(*raced);
}

// A handler that bounds its own calls from when they are taken is not timed here as well, nor
// one whose calls end on their own in this process.
bool bounds_itself(const std::shared_ptr<HookHandler>& handler) {
  // The test looks at the dynamic type of the handler object itself. Wrapping one of these two
  // kinds in another handler class would hide it, and its calls would then be timed here as well.
  return dynamic_cast<const QueuedCallHook*>(handler.get()) != nullptr ||
         dynamic_cast<const DirectCallHook*>(handler.get()) != nullptr;
}

// `work` of `handler` under the hook time limit, unless the handler bounds it itself.
template <class T>
support::Awaitable<ExtResult<T>> limited(const std::shared_ptr<HookHandler>& handler, std::chrono::milliseconds limit,
                                         support::Awaitable<ExtResult<T>> work) {
  // A plain function, not a coroutine: `handler` is read before anything suspends, so the returned
  // awaitable keeps no reference to it. A handler that bounds itself gets its own awaitable back
  // without a timer around it.
  if (bounds_itself(handler)) return work;
  return timed(limit, std::move(work));
}

// The body of a non-blocking handler task: await without limit, log a failure.
template <class T>
support::Awaitable<void> non_blocking_body(support::Awaitable<ExtResult<T>> work, std::string failure_message) {
  // Both parameters are taken by value because this body can outlive the dispatch that spawned it.
  // An outcome that arrives successfully is dropped, so a non-blocking handler can neither change
  // nor stop the operation it was told about.
  ExtResult<T> answer = co_await std::move(work);
  if (!answer) log::warn(kTarget, failure_message, {{"error", answer.error().to_string()}});
}

}  // namespace

// Completes a handler's copy of the session context for one extension.
HookContext ExtensionRunner::handler_context(const RegistrySnapshot& snapshot, const std::string& extension_id,
                                             HookContext context, bool with_emitter) const {
  // `context` is this handler's own copy, so clearing the directory for an extension without
  // SessionState does not take it from the next one.
  if (!snapshot.has_capability(extension_id, ExtensionCapability::SessionState)) context.session_store_dir.reset();
  // The emitter is assigned in both cases, null when `with_emitter` is false. An emitter already
  // in the incoming context, perhaps made for another extension, therefore does not reach this
  // handler.
  context.event_emitter =
      with_emitter ? snapshot.event_emitter_for(extension_id, context.event_sender) : std::shared_ptr<ExtensionEventEmitter>{};
  name_model(context);
  return context;
}

// Fills in the profile and provider names from the model through the configured lookup. It does
// nothing without a lookup, or when the caller has already given either name.
void ExtensionRunner::name_model(HookContext& context) const {
  ModelSelectionLookup lookup;
  {
    // The lookup is copied under the lock and called after its release, so a slow lookup does not
    // hold up other users of the settings, and one that needs the same mutex does not deadlock.
    std::lock_guard lock(settings_mutex_);
    lookup = model_lookup_;
  }
  // One given name is enough to leave both alone: a context with a profile name and an empty
  // provider kind keeps the empty provider kind. This avoids pairing a caller's name with one
  // looked up from elsewhere.
  if (!lookup || !context.profile_name.empty() || !context.provider_kind.empty()) return;
  auto names = lookup(context.model);
  context.profile_name = std::move(names.profile_name);
  context.provider_kind = std::move(names.provider_kind);
}

// Hands `task` to the extension's tracker and returns true only if the tracker took it. The
// dispatchers ignore the answer: a refused task costs a debug line and does not fail the hook.
bool ExtensionRunner::spawn_extension_task(const std::string& extension_id, std::string task_name,
                                           support::Awaitable<void> task) {
  // Holding the tracker by shared pointer keeps it alive through the checks below, even if the
  // extension is stopped meanwhile.
  std::shared_ptr<ExtensionTaskTracker> tracker = tracker_of(extension_id);
  if (!tracker) {
    log::debug(kTarget, "skip spawning task for stopped extension", {{"extension_id", extension_id}, {"task", task_name}});
    return false;
  }
  if (tracker->is_closed()) {
    log::debug(kTarget, "skip spawning extension task after shutdown", {{"extension_id", extension_id}});
    return false;
  }
  // The tracker may close between the check above and this call, so the answer of `spawn` decides.
  // `task_name` has been moved away by then, which is why the log line gives only the extension.
  if (!tracker->spawn(std::move(task_name), std::move(task))) {
    log::debug(kTarget, "skip spawning extension task after shutdown", {{"extension_id", extension_id}});
    return false;
  }
  return true;
}

// Shows the pattern the blocking families share. Handlers run one after another; a non-blocking
// one is spawned and not awaited, an advisory one is awaited but its failure is only logged, and a
// failure of any other mode ends the walk and goes to the caller, unless the extension has ended
// by itself.
support::Awaitable<ExtResult<void>> ExtensionRunner::dispatch_lifecycle(HookEvent event, HookContext input) {
  // This pointer lives in the coroutine frame and keeps the snapshot alive across every
  // `co_await`. Without it, a registry change during a wait could free the list and the `entry`
  // being walked.
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  auto list = snap->lifecycle_hooks.find(event);
  if (list == snap->lifecycle_hooks.end()) co_return ExtResult<void>{};
  for (const HookEntry& entry : list->second) {
    HookContext copy = handler_context(*snap, entry.extension_id, input, true);
    if (entry.mode == HookMode::NonBlocking) {
      // The call is made here, in dispatch order; only the waiting for its result moves to the
      // tracked task. The hook time limit is not applied to that task.
      auto work = entry.handler->call_lifecycle(event, std::move(copy));
      spawn_extension_task(entry.extension_id, "lifecycle",
                           non_blocking_body(std::move(work), "non-blocking lifecycle handler failed"));
      continue;
    }
    auto call = entry.handler->call_lifecycle(event, std::move(copy));
    ExtResult<void> answer = co_await limited(entry.handler, options_.hook_timeout, std::move(call));
    // Advisory means that the result has no weight, not that it costs no time: the handler was
    // awaited above, so it still delays those after it.
    if (entry.mode == HookMode::Advisory) {
      if (!answer) log::warn(kTarget, "advisory lifecycle handler failed", {{"error", answer.error().to_string()}});
      continue;
    }
    if (!answer) {
      // An error returned here leaves the remaining handlers uncalled. An extension that ended by
      // itself is passed over instead, so its departure does not fail the operation for everyone
      // else.
      if (!ended_by_itself(entry.extension_id)) co_return std::unexpected(answer.error());
      log::debug(kTarget, "hook of an extension that ended passed over", {{"extension_id", entry.extension_id}});
      continue;
    }
  }
  co_return ExtResult<void>{};
}

// Passes the tool arguments through the handlers as a chain: each blocking handler sees the
// changes of those before it, and the caller gets one combined outcome.
support::Awaitable<ExtResult<PreToolUseOutcome>> ExtensionRunner::dispatch_pre_tool_use(PreToolUseInput input) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  bool modified = false;
  for (const HookEntry& entry : snap->pre_tool_use_hooks) {
    // The last handler takes the input (the tool list is the bulk of it); only the arguments
    // are read after it.
    bool last = &entry == &snap->pre_tool_use_hooks.back();
    PreToolUseInput copy = last ? std::move(input) : input;
    // The move above emptied the arguments, and the final return may still need them. If the first
    // of two handlers changes them to A and the last answers Continue, A is returned only because
    // it is put back here.
    if (last) input.tool_input = copy.tool_input;
    copy.context = handler_context(*snap, entry.extension_id, std::move(copy.context), true);
    if (entry.mode == HookMode::NonBlocking) {
      auto work = entry.handler->call_pre_tool_use(std::move(copy));
      spawn_extension_task(entry.extension_id, "pre_tool_use",
                           non_blocking_body(std::move(work), "non-blocking pre_tool_use handler failed"));
      continue;
    }
    auto call = entry.handler->call_pre_tool_use(std::move(copy));
    ExtResult<PreToolUseOutcome> answer = co_await limited(entry.handler, options_.hook_timeout, std::move(call));
    // The advisory check comes before the outcome is looked at, so even a Block or ModifyInput
    // from an advisory handler has no effect.
    if (entry.mode == HookMode::Advisory) {
      if (!answer) log::warn(kTarget, "advisory pre_tool_use handler failed", {{"error", answer.error().to_string()}});
      continue;
    }
    if (!answer) {
      if (!ended_by_itself(entry.extension_id)) co_return std::unexpected(answer.error());
      log::debug(kTarget, "hook of an extension that ended passed over", {{"extension_id", entry.extension_id}});
      continue;
    }
    if (std::holds_alternative<PreToolUseOutcome::Continue>(answer->value)) continue;
    if (auto* modify = std::get_if<PreToolUseOutcome::ModifyInput>(&answer->value)) {
      // Written back to `input` so that the next copy carries the new arguments. When several
      // handlers modify them, the last change is the one returned.
      input.tool_input = std::move(modify->tool_input);
      modified = true;
      continue;
    }
    // These outcomes end the walk at once: later handlers are not called, and argument changes
    // collected from earlier ones are dropped.
    co_return std::move(*answer);  // Block, Reject, RequireApproval
  }
  if (modified) co_return PreToolUseOutcome{PreToolUseOutcome::ModifyInput{std::move(input.tool_input)}};
  co_return PreToolUseOutcome{PreToolUseOutcome::Continue{}};
}

// Works like the pre-tool chain, but on the result's content: a replacement is seen by the
// handlers after it, and a Block ends the walk.
support::Awaitable<ExtResult<PostToolUseOutcome>> ExtensionRunner::dispatch_post_tool_use(PostToolUseInput input) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  bool replaced = false;
  for (const HookEntry& entry : snap->post_tool_use_hooks) {
    // The last handler takes the input unless an earlier one replaced the content, which is
    // the only part read after it.
    bool last = &entry == &snap->post_tool_use_hooks.back();
    // Once the content has been replaced, the last handler gets a copy, because the final return
    // reads the content from `input`. While nothing is replaced, that return does not touch
    // `input`, so moving it out is harmless.
    PostToolUseInput copy = last && !replaced ? std::move(input) : input;
    copy.context = handler_context(*snap, entry.extension_id, std::move(copy.context), true);
    if (entry.mode == HookMode::NonBlocking) {
      auto work = entry.handler->call_post_tool_use(std::move(copy));
      spawn_extension_task(entry.extension_id, "post_tool_use",
                           non_blocking_body(std::move(work), "non-blocking post_tool_use handler failed"));
      continue;
    }
    auto call = entry.handler->call_post_tool_use(std::move(copy));
    ExtResult<PostToolUseOutcome> answer = co_await limited(entry.handler, options_.hook_timeout, std::move(call));
    if (entry.mode == HookMode::Advisory) {
      if (!answer) log::warn(kTarget, "advisory post_tool_use handler failed", {{"error", answer.error().to_string()}});
      continue;
    }
    if (!answer) {
      if (!ended_by_itself(entry.extension_id)) co_return std::unexpected(answer.error());
      log::debug(kTarget, "hook of an extension that ended passed over", {{"extension_id", entry.extension_id}});
      continue;
    }
    if (auto* replace = std::get_if<PostToolUseOutcome::ReplaceContent>(&answer->value)) {
      input.result.content = replace->content;
      // Keeps the two texts of the result in step for the next handler: a failed result shows the
      // new content as its error too, and a successful one carries no error text.
      if (input.result.is_error) {
        input.result.error = replace->content;
      } else {
        input.result.error.reset();
      }
      replaced = true;
      continue;
    }
    // Only Block stops here; any other outcome falls through to the next handler.
    if (std::holds_alternative<PostToolUseOutcome::Block>(answer->value)) co_return std::move(*answer);
  }
  if (replaced) co_return PostToolUseOutcome{PostToolUseOutcome::ReplaceContent{std::move(input.result.content)}};
  co_return PostToolUseOutcome{PostToolUseOutcome::Continue{}};
}

// Returns nothing, so no handler failure reaches the caller; each is logged and the walk goes on.
// Handlers are awaited in turn, so their times add up: with a limit of 2 s, three timed handlers
// that hang take about 6 s.
support::Awaitable<void> ExtensionRunner::dispatch_post_tool_use_failure(PostToolUseFailureInput input) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  for (const PlainHookEntry& entry : snap->post_tool_use_failure_hooks) {
    PostToolUseFailureInput copy = input;
    copy.context = handler_context(*snap, entry.extension_id, input.context, true);
    auto call = entry.handler->call_post_tool_use_failure(std::move(copy));
    ExtResult<void> answer = co_await limited(entry.handler, options_.hook_timeout, std::move(call));
    if (!answer && answer.error().kind == ExtensionError::Kind::Timeout) {
      log::warn(kTarget, "post tool use failure handler timed out");
    } else if (!answer) {
      log::warn(kTarget, "post tool use failure handler failed", {{"error", answer.error().to_string()}});
    }
  }
}

// Runs the handlers of one phase over the message list, each working on the list as the previous
// ones left it. The contexts given out here have no event emitter.
support::Awaitable<ExtResult<ProviderHookOutcome>> ExtensionRunner::dispatch_provider(ProviderHookPhase phase,
                                                                                      ProviderHookInput input) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  auto list = snap->provider_hooks.find(phase);
  if (list == snap->provider_hooks.end()) co_return ProviderHookOutcome{ProviderHookOutcome::Continue{}};
  bool changed = false;
  for (const HookEntry& entry : list->second) {
    // Built up member by member, not copied from `input`, so that the message list, which can be
    // long, is copied only for a handler that reads it. A MessagesUnreadHook gets an empty list.
    ProviderHookInput copy;
    copy.context = handler_context(*snap, entry.extension_id, input.context, false);
    if (dynamic_cast<const MessagesUnreadHook*>(entry.handler.get()) == nullptr) copy.messages = input.messages;
    if (entry.mode == HookMode::NonBlocking) {
      auto work = entry.handler->call_provider(phase, std::move(copy));
      spawn_extension_task(entry.extension_id, "provider",
                           non_blocking_body(std::move(work), "non-blocking provider handler failed"));
      continue;
    }
    auto call = entry.handler->call_provider(phase, std::move(copy));
    ExtResult<ProviderHookOutcome> answer = co_await limited(entry.handler, options_.hook_timeout, std::move(call));
    if (entry.mode == HookMode::Advisory) {
      if (!answer) log::warn(kTarget, "advisory provider handler failed", {{"error", answer.error().to_string()}});
      continue;
    }
    if (!answer) {
      if (!ended_by_itself(entry.extension_id)) co_return std::unexpected(answer.error());
      log::debug(kTarget, "hook of an extension that ended passed over", {{"extension_id", entry.extension_id}});
      continue;
    }
    if (auto* replace = std::get_if<ProviderHookOutcome::ReplaceMessages>(&answer->value)) {
      // A replacement discards what earlier handlers appended. Starting from [a, b], appending c
      // and then replacing with [d] gives [d]; the other way round gives [d, c].
      input.messages = std::move(replace->messages);
      changed = true;
    } else if (auto* append = std::get_if<ProviderHookOutcome::AppendMessages>(&answer->value)) {
      for (auto& message : append->messages) input.messages.push_back(std::move(message));
      changed = true;
    } else if (std::holds_alternative<ProviderHookOutcome::Block>(answer->value)) {
      co_return std::move(*answer);
    }
  }
  // Appended messages are reported as a replacement as well: the outcome holds the full list, so
  // the caller must swap its list for this one and not add to it.
  if (changed) co_return ProviderHookOutcome{ProviderHookOutcome::ReplaceMessages{std::move(input.messages)}};
  co_return ProviderHookOutcome{ProviderHookOutcome::Continue{}};
}

// Asks the handlers in order whether to run one more step. The first blocking handler that says
// true settles it; with none, the answer is false.
support::Awaitable<ExtResult<bool>> ExtensionRunner::dispatch_continue_after_stop(ContinueAfterStopInput input) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  // Done once before the loop because every handler here is called with `input` itself, not with a
  // context completed per extension.
  name_model(input.context);
  for (const HookEntry& entry : snap->continue_after_stop_hooks) {
    if (entry.mode == HookMode::NonBlocking) {
      auto work = entry.handler->call_continue_after_stop(input);
      spawn_extension_task(entry.extension_id, "continue_after_stop",
                           non_blocking_body(std::move(work), "non-blocking continue_after_stop failed"));
      continue;
    }
    auto call = entry.handler->call_continue_after_stop(input);
    ExtResult<bool> answer = co_await limited(entry.handler, options_.hook_timeout, std::move(call));
    if (entry.mode == HookMode::Advisory) {
      if (!answer) {
        log::warn(kTarget, "advisory continue_after_stop handler failed", {{"error", answer.error().to_string()}});
      }
      continue;
    }
    if (!answer) {
      if (!ended_by_itself(entry.extension_id)) co_return std::unexpected(answer.error());
      log::debug(kTarget, "hook of an extension that ended passed over", {{"extension_id", entry.extension_id}});
      continue;
    }
    // Later entries are not asked, and later non-blocking ones are not spawned either. A true from
    // an advisory or non-blocking handler does not get this far.
    if (*answer) {
      log::debug(kTarget, "ContinueAfterStop: extension requested one more step", {{"extension_id", entry.extension_id}});
      co_return true;
    }
  }
  co_return false;
}

// Collects the prompt parts of the handlers into one record. These entries have no mode to
// consult, so a failure of an extension that has not ended by itself discards everything merged so
// far.
support::Awaitable<ExtResult<PromptContributions>> ExtensionRunner::dispatch_prompt_build(PromptBuildInput input) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  PromptContributions merged;
  for (const PlainHookEntry& entry : snap->prompt_build_hooks) {
    PromptBuildInput copy = input;
    copy.context = handler_context(*snap, entry.extension_id, input.context, false);
    auto call = entry.handler->call_prompt_build(std::move(copy));
    ExtResult<PromptContributions> answer = co_await limited(entry.handler, options_.hook_timeout, std::move(call));
    if (!answer) {
      if (!ended_by_itself(entry.extension_id)) co_return std::unexpected(answer.error());
      log::debug(kTarget, "hook of an extension that ended passed over", {{"extension_id", entry.extension_id}});
      continue;
    }
    // Moves the texts over in order and removes no duplicates: skills [a] and then [b, c] become
    // [a, b, c]. The answer is left with emptied strings, which is fine as it is not read again.
    auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
      for (auto& text : from) to.push_back(std::move(text));
    };
    append(merged.system_prompts, answer->system_prompts);
    append(merged.additional_instructions, answer->additional_instructions);
    append(merged.skills, answer->skills);
    append(merged.agents, answer->agents);
  }
  co_return merged;
}

// Gathers the texts that handlers contribute to a compaction, in dispatch order, or reports the
// first block.
support::Awaitable<ExtResult<CompactDispatchResult>> ExtensionRunner::dispatch_compact_hooks(CompactHookEvent event,
                                                                                             CompactHookInput input) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  auto list = snap->compact_hooks.find(event);
  if (list == snap->compact_hooks.end()) co_return CompactHookOutcome{CompactHookOutcome::NoContribution{}};
  std::vector<std::string> collected;
  for (const PlainHookEntry& entry : list->second) {
    CompactHookInput copy = input;
    copy.context = handler_context(*snap, entry.extension_id, input.context, false);
    auto call = entry.handler->call_compact(event, std::move(copy));
    ExtResult<CompactHookOutcome> answer = co_await limited(entry.handler, options_.hook_timeout, std::move(call));
    if (!answer) {
      if (!ended_by_itself(entry.extension_id)) co_return std::unexpected(answer.error());
      log::debug(kTarget, "hook of an extension that ended passed over", {{"extension_id", entry.extension_id}});
      continue;
    }
    if (auto* blocked = std::get_if<CompactHookOutcome::Blocked>(&answer->value)) {
      // A block wins over contributions: texts already collected are dropped and the remaining
      // handlers are not called.
      co_return CompactHookOutcome{CompactHookOutcome::Blocked{std::move(blocked->reason)}};
    }
    if (auto* texts = std::get_if<CompactHookOutcome::Contributions>(&answer->value)) {
      for (auto& text : texts->texts) collected.push_back(std::move(text));
    }
  }
  // Decided by the texts and not by the kind of answer, so handlers that return Contributions with
  // empty lists also end up as NoContribution.
  if (collected.empty()) co_return CompactHookOutcome{CompactHookOutcome::NoContribution{}};
  co_return CompactHookOutcome{CompactHookOutcome::Contributions{std::move(collected)}};
}

// Lists the registered commands first, then those of the command sources in order. Names are not
// compared, so two commands with the same name both stay in the list.
support::Awaitable<std::vector<CommandEntry>> ExtensionRunner::discover_commands(CommandContext context) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  std::vector<CommandEntry> result = snap->commands;
  for (const CommandSourceEntry& entry : snap->command_sources) {
    auto listing = entry.source->list_commands(context);
    // The sources are asked one after another, each with its own full limit. One that runs out of
    // time loses its whole listing, while the other entries are kept.
    auto listed = co_await support::with_timeout(options_.hook_timeout, std::move(listing));
    if (!listed) {
      log::warn(kTarget, "command discovery timed out", {{"extension_id", entry.extension_id}});
      continue;
    }
    for (auto& command : *listed) {
      result.push_back(CommandEntry{entry.extension_id, std::move(command.definition), std::move(command.handler)});
    }
  }
  co_return result;
}

support::Awaitable<std::vector<ToolEntry>> ExtensionRunner::discover_tools(ToolSourceContext context) {
  std::shared_ptr<const RegistrySnapshot> snap = snapshot();
  // A copy, since the snapshot is shared and constant: tools listed below belong to this answer
  // and are not added to the registry.
  std::vector<ToolEntry> result = snap->tools;
  // Listed tools follow the rules of registered ones: none replaces a built-in tool or one
  // that an extension registered or listed before it.
  TakenToolNames taken;
  // Registered names go in before any source is asked, so a registered tool wins over a listed one
  // whatever the source order.
  for (const ToolEntry& tool : result) taken.emplace(tool.definition.name, tool.extension_id);
  for (const ToolSourceEntry& entry : snap->tool_sources) {
    auto listing = entry.source->list_tools(context);
    // A source may set its own limit, longer or shorter than the hook limit, which serves only as
    // the fallback.
    auto limit = entry.source->discovery_timeout().value_or(options_.hook_timeout);
    auto listed = co_await support::with_timeout(limit, std::move(listing));
    if (!listed) {
      log::warn(kTarget, "tool discovery timed out", {{"extension_id", entry.extension_id}});
      continue;
    }
    for (auto& tool : *listed) {
      if (auto refusal = tool_name_refusal(tool.definition.name, taken)) {
        // Only the refused tool is left out; the rest of the same listing is still considered.
        refuse_tool(entry.extension_id, tool.definition.name, std::move(*refusal));
        continue;
      }
      // Must come before the next statement, which moves the definition and its name away. If two
      // sources list `search`, the first one takes the name here and the second is refused.
      taken.emplace(tool.definition.name, entry.extension_id);
      // The granted capabilities come from the source's entry and the tool's own capabilities from
      // its listing; they are kept apart in the result.
      result.push_back(ToolEntry{std::move(tool.definition), entry.extension_id, std::move(tool.handler),
                                 entry.granted_capabilities, std::move(tool.capabilities)});
    }
  }
  co_return result;
}

}  // namespace quorvane::extensions
