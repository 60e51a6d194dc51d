// The fixed mode catalogue and the transition texts queued by `switchMode`.
#include <fmt/format.h>

#include <string>

#include "base/utf8.hpp"
#include "ext/mode/internal.hpp"
#include "ext/mode/mode.hpp"

namespace quorvane::ext::mode {

// Holds the data behind the session's modes: the catalogue of mode specs, the names of the tools
// withheld in plan mode, and the texts that tell the model a mode has changed. The catalogue is
// filled in its constructor and then only read, so handlers can share one instance. `switch_mode`
// looks up the modes here, picks one of the texts and stores it in the state file, from where it
// goes to the next model request.
const std::vector<std::string>& mutating_tool_names() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The order here is the order shown in the "Restricted tools" message.
  static const std::vector<std::string> names = {"write", "edit", "patch", "shell", "terminal"};
  return names;
}

ModeCatalog::ModeCatalog() {
  modes_.push_back(ModeSpec{"code", "Code", "Default execution mode with full capabilities.", {"code", "plan"}, {},
                            false});
  // The last two values drive the plan rules: the gate blocks the listed tools, and `true` makes
  // `switch_mode` demand a plan file before leaving.
  modes_.push_back(ModeSpec{"plan", "Plan", "Planning mode with full tool access for producing a structured plan.",
                            {"code", "plan"}, mutating_tool_names(), true});
  // Runs after both modes are in place and stores positions, not pointers: "code" gives 0 and
  // "plan" gives 1. A mode added above is indexed without further work.
  for (std::size_t i = 0; i < modes_.size(); ++i) index_.emplace(modes_[i].name, i);
}

const ModeSpec* ModeCatalog::find(std::string_view name) const {
  auto found = index_.find(name);
  // The pointer leads into `modes_`, so it must not outlive the catalogue.
  return found == index_.end() ? nullptr : &modes_[found->second];
}

std::string plan_entry_text(const std::filesystem::path& plan_file) {
  std::string path = base::utf8_lossy(plan_file.native());
  // The text is a format string with two placeholders, filled in order: the plan path, then a row
  // of 23 dashes above the guidelines. A literal brace added to the text must be doubled.
  std::string text = fmt::format(
      R"(The session has entered plan mode.

You are in plan mode.

Your job is to maintain one executable session plan before implementation begins.

# State contract

- A session owns exactly one canonical plan artifact: `{}`.
- `upsertSessionPlan` is the only valid writer.
- Keep the plan scoped to one concrete task.
- When the task changes, overwrite the plan rather than adding a second one.
- Critical: Do not start implementation while plan mode is active.

# Reconnaissance phase (before drafting)

Gather the context the plan needs before drafting it: the code involved, its callers, its tests and its configuration.

Consider the `agent` tool with `subagentType=explore` when exploration would help.

- A focused change in one area: one agent.
- A change that spans several concerns: several agents split by concern, in parallel when they are independent, serially when one needs another's findings.

Example splits:
- one agent for the implementation, one for its tests;
- one agent for the call chain, one for analogous features;
- one agent for the data flow, one for the configuration;
- one agent per module boundary.

In each agent's `prompt`, name what it must find: symbols, patterns, call sites, conventions.

Review and verify the findings, then draft. When unknowns remain, launch more targeted agents.

# Operational workflow

1. Reconnaissance: gather the context above.
2. Reuse discovery: look for existing code, helpers and patterns to build on. Can existing code already do this without adding new primitives?
3. Draft: write the plan with `upsertSessionPlan`.
4. Review: check the plan for gaps, risks and missing verification.
5. Refine: update the plan with `upsertSessionPlan` until nothing is open.
6. Exit: `switchMode("code")` only after the plan is complete.

# Behavioral constraints

- Do not implement anything in plan mode.
- Do not exit while ambiguity, risk or missing information remains.
- Keep every step concrete, ordered and verifiable.
- Fit the verification steps to the change.

# Transition contract

- `switchMode("code")` is the only valid exit.
- Implementation requires explicit user approval after mode transition.

# Output contract

- The plan artifact is the primary output.
- Do not restate the full plan in assistant messages.
- Write the plan in the user's language.

{}

# Plan Guidelines

Structure the plan so another engineer can execute it without guessing. Cover the task goal, scope, concrete steps, verification, and major risks as needed for the change at hand.)",
      path, std::string(23, '-'));
  return std::string(base::trim_white_space(text));
}

std::string_view plan_exit_text() {
  return "The session has exited plan mode and is now back in code mode.\n\nProceed with implementing the plan "
         "directly. No user approval is needed.";
}

// The plan goes in as a format argument, not as part of the format string, so braces in its
// markdown, as in `{x}`, come out unchanged.
std::string plan_exit_approval_text(std::string_view plan) {
  constexpr std::string_view kText =
      "The session has exited plan mode and is now back in code mode.\n\nA plan was produced during plan mode. You "
      "MUST follow this sequence:\n\n1. Present the plan clearly.\n2. Ask whether it should change or whether you "
      "should proceed.\n3. Wait for the user's response.\n4. Do not implement until the user approves the plan.\n\nIf "
      "the user requests changes, update the plan artifact with `upsertSessionPlan` and present the revised plan "
      "again.\n\n---\n\nThe plan content is attached below. Present it and ask for feedback.You must not implement "
      "until the user approves the plan.";
  // The text says the plan follows it; it does.
  return fmt::format("{}\n\n{}", kText, plan);
}

}  // namespace quorvane::ext::mode
