// Hook dispatch through the extension runner, and the answers of a session without one.
#include "session/extension_hooks.hpp"

#include "core/extension/vocabulary.hpp"
#include "extensions/runner.hpp"
#include "extensions/tool_adapter.hpp"

namespace quorvane::session {

// Forwards a session's hook dispatches to the extension runner and hands the runner's answer back
// unchanged, errors included. Each operation tests `runner_` first, because default construction
// or a null argument leaves it empty, and then gives the answer that lets the caller go on:
// success, false, Continue, or nothing contributed. `runner_` is the only state, and nothing here
// reassigns it after construction.
ExtensionHooks::ExtensionHooks(std::shared_ptr<extensions::ExtensionRunner> runner) : runner_(std::move(runner)) {}

support::Awaitable<std::expected<void, core::ExtensionError>> ExtensionHooks::dispatch_lifecycle(HookEvent event,
                                                                                                HookContext context) {
  if (!runner_) co_return std::expected<void, core::ExtensionError>{};
  auto dispatching = runner_->dispatch_lifecycle(event, std::move(context));
  auto outcome = co_await std::move(dispatching);
  co_return outcome;
}

support::Awaitable<std::expected<bool, core::ExtensionError>> ExtensionHooks::dispatch_continue_after_stop(
    ContinueAfterStopInput input) {
  // This false is a success value meaning that no further step is wanted; a caller still has to
  // tell it apart from the error branch of the expected.
  if (!runner_) co_return false;
  auto dispatching = runner_->dispatch_continue_after_stop(std::move(input));
  auto outcome = co_await std::move(dispatching);
  co_return outcome;
}

bool ExtensionHooks::has_provider_request_handlers() const {
  if (!runner_) return false;
  // The local snapshot is held while `it` points into its map, so the lookup and the emptiness
  // test below see the same registrations.
  auto snapshot = runner_->snapshot();
  if (!snapshot) return false;
  auto it = snapshot->provider_hooks.find(extensions::ProviderHookPhase::BeforeRequest);
  // A phase can be missing from the map or be present with an empty handler list. Both mean there
  // is nobody to call, so both are tested.
  return it != snapshot->provider_hooks.end() && !it->second.empty();
}

support::Awaitable<std::expected<ProviderHookOutcome, core::ExtensionError>>
ExtensionHooks::dispatch_before_provider_request(ProviderHookInput input) {
  if (!runner_) co_return ProviderHookOutcome{ProviderHookOutcome::Continue{}};
  // The phase must stay the one that has_provider_request_handlers looks up; otherwise that check
  // would answer for a different set of handlers than the one dispatched to here.
  auto dispatching = runner_->dispatch_provider(extensions::ProviderHookPhase::BeforeRequest, std::move(input));
  auto outcome = co_await std::move(dispatching);
  co_return outcome;
}

support::Awaitable<std::expected<PromptContributions, core::ExtensionError>> ExtensionHooks::dispatch_prompt_build(
    PromptBuildInput input) {
  if (!runner_) co_return PromptContributions{};
  auto dispatching = runner_->dispatch_prompt_build(std::move(input));
  auto outcome = co_await std::move(dispatching);
  co_return outcome;
}

// Works in two steps: the runner discovers the entries, then each is wrapped in an adapter that
// the session can use as a tool. The result has no error branch, so a caller sees only a list,
// possibly empty.
support::Awaitable<std::vector<std::shared_ptr<tools::Tool>>> ExtensionHooks::collect_tools(std::string session_id,
                                                                                            std::string working_dir) {
  std::vector<std::shared_ptr<tools::Tool>> out;
  if (!runner_) co_return out;
  // `session_id` is moved because this is its last use, while `working_dir` is copied because
  // every adapter built below needs it again.
  auto discovering = runner_->discover_tools(extensions::ToolSourceContext{std::move(session_id), working_dir});
  auto entries = co_await std::move(discovering);
  auto snapshot = runner_->snapshot();
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    out.push_back(extensions::ExtensionToolAdapter::from_entry(entry, *snapshot, working_dir));
  }
  co_return out;
}

support::Awaitable<std::expected<PreToolUseOutcome, core::ExtensionError>> ExtensionHooks::dispatch_pre_tool_use(
    PreToolUseInput input) {
  if (!runner_) co_return PreToolUseOutcome{PreToolUseOutcome::Continue{}};
  auto dispatching = runner_->dispatch_pre_tool_use(std::move(input));
  auto outcome = co_await std::move(dispatching);
  co_return outcome;
}

support::Awaitable<std::expected<PostToolUseOutcome, core::ExtensionError>> ExtensionHooks::dispatch_post_tool_use(
    PostToolUseInput input) {
  if (!runner_) co_return PostToolUseOutcome{PostToolUseOutcome::Continue{}};
  auto dispatching = runner_->dispatch_post_tool_use(std::move(input));
  auto outcome = co_await std::move(dispatching);
  co_return outcome;
}

support::Awaitable<void> ExtensionHooks::dispatch_post_tool_use_failure(PostToolUseFailureInput input) {
  if (!runner_) co_return;
  auto dispatching = runner_->dispatch_post_tool_use_failure(std::move(input));
  // The await makes the caller wait until the runner's dispatch is done, although there is no
  // outcome to pass on.
  co_await std::move(dispatching);
}

support::Awaitable<std::expected<CompactHookOutcome, core::ExtensionError>> ExtensionHooks::dispatch_compact_hooks(
    CompactHookEvent event, CompactHookInput input) {
  if (!runner_) co_return CompactHookOutcome{CompactHookOutcome::NoContribution{}};
  auto dispatching = runner_->dispatch_compact_hooks(event, std::move(input));
  auto outcome = co_await std::move(dispatching);
  co_return outcome;
}

}  // namespace quorvane::session
