// The plan tools (`switchMode`, `upsertSessionPlan`), the `mode` command, the tool gate and
// the transition injector: each one read-change-save of the session's files under the
// state file's lock.
#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/tool_ui/ui_node.hpp"
#include "ext/mode/internal.hpp"
#include "ext/mode/mode.hpp"
#include "extensions/state_file.hpp"
#include "extensions/tool_arguments.hpp"

namespace quorvane::ext::mode {
namespace {

// Carries out the mode rules on a session's files: changing the mode, writing the plan, judging
// whether a tool may run and passing on the transition text. The functions have no memory between
// calls; they meet in the state file, where `switch_mode` stores a text that
// `take_pending_transition` later removes, and in the plan file, which `upsert_session_plan`
// writes and `switch_mode` needs for the way out. Changes to the state load it, alter it in memory
// and save it under one lock, while the checks read it without.
struct SwitchModeArgs {
  std::string mode;
  bool require_approval = false;
};
struct UpsertPlanArgs {
  std::string content;
};

}  // namespace
}  // namespace quorvane::ext::mode

namespace quorvane::core::json {

template <>
struct Record<ext::mode::SwitchModeArgs> {
  using A = ext::mode::SwitchModeArgs;
  static constexpr std::string_view name = "SwitchModeArgs";
  // A misspelled key such as `requireApprovel` fails the call instead of being dropped, which
  // would quietly leave approval off.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::make_tuple(field("mode", &A::mode), field("requireApproval", &A::require_approval, defaulted));
};

template <>
struct Record<ext::mode::UpsertPlanArgs> {
  static constexpr std::string_view name = "UpsertPlanArgs";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("content", &ext::mode::UpsertPlanArgs::content));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::mode {

namespace fs = std::filesystem;
namespace state_file = extensions::state_file;

namespace {

// Used here for the lock path; loading and saving take the name from state.cpp, and both must be
// the same.
constexpr std::string_view kToolsStateFile = "mode-state.json";
constexpr std::string_view kPlanFile = "plan.md";

core::ToolResult error_with(std::string message, std::map<std::string, nlohmann::json> metadata) {
  return core::ToolResult::create(std::move(message), true, std::move(metadata));
}

core::ToolResult success(std::string content, std::map<std::string, nlohmann::json> metadata) {
  return core::ToolResult::create(std::move(content), false, std::move(metadata));
}

// Has three outcomes: an error when reading fails, an empty optional when there is no plan yet,
// and otherwise the text. Callers must test both levels, as a missing plan is not a failure.
std::expected<std::optional<std::string>, std::string> read_plan_artifact(const fs::path& dir) {
  auto text = state_file::read_text(dir / kPlanFile);
  if (!text) return std::unexpected("read plan artifact: " + text.error());
  return std::move(*text);
}

// Falls back to the raw name, because the state file may hold a mode the catalogue does not know.
std::string label_or_name(const ModeCatalog& catalog, const std::string& name) {
  const ModeSpec* spec = catalog.find(name);
  return spec ? spec->label : name;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    // The separator goes in front of an item once something has been written, so "a" and "b" give
    // "a, b" with nothing at the end. This relies on items not being empty.
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

core::ToolResult error_result(std::string message) {
  // The metadata copies the message and so must be built before the message is moved away on the
  // next line.
  std::map<std::string, nlohmann::json> metadata{{"error", message}};
  return error_with(std::move(message), std::move(metadata));
}

// Checks everything first and changes the state last, so a refused switch leaves the file
// untouched. On success it records the new mode and the text for the model in the same save, so
// one is not stored without the other.
core::ToolResult switch_mode(const ModeCatalog& catalog, const fs::path& store, const nlohmann::json& arguments,
                             const std::optional<std::string>& arguments_text) {
  auto args = extensions::read_tool_arguments<SwitchModeArgs>(arguments, arguments_text);
  if (!args) return error_result(fmt::format("invalid args for {}: {}", "switchMode", args.error().to_string()));
  const fs::path dir = mode_dir(store);
  // Held until the function returns, so that no other holder of the lock can save between the load
  // and the save below and have its change overwritten.
  state_file::FileLock lock(dir / kToolsStateFile, state_file::Sharing::Processes);
  auto state = load_mode_state(dir);
  if (!state) return error_result(state.error());
  // A copy, not a reference: `current_mode` is overwritten below, while the old name is still
  // needed for choosing the text and for the answer.
  const std::string from = state->current_mode;
  const std::string& to = args->mode;
  // Comes before the catalogue checks and counts as success. Nothing is saved, so a text already
  // waiting and the approval choice stay as they are.
  if (from == to) {
    return success(fmt::format("Already in {} mode.", label_or_name(catalog, to)),
                   {{"currentMode", from}, {"targetMode", to}});
  }
  // The name comes from a file, and loading does not check it against the catalogue.
  const ModeSpec* source = catalog.find(from);
  if (!source) return error_result(fmt::format("unknown source mode '{}'", from));
  const ModeSpec* target = catalog.find(to);
  if (!target) return error_result(fmt::format("unknown target mode '{}'", to));
  if (std::find(source->allowed_transitions.begin(), source->allowed_transitions.end(), to) ==
      source->allowed_transitions.end()) {
    return error_result(fmt::format("transition from '{}' to '{}' is not allowed", from, to));
  }
  std::optional<std::string> plan;
  if (source->requires_plan_artifact) {
    auto read = read_plan_artifact(plan_dir(store));
    if (!read) return error_result(read.error());
    // Leaving plan mode without a plan is refused while the state is still unchanged, so the
    // session stays in plan mode. The `gateBlocked` entry sets this refusal apart from a plain
    // error.
    if (!*read) {
      return error_with(fmt::format("Cannot exit {} mode: no plan artifact found. Create one with {} first.",
                                    source->label, "upsertSessionPlan"),
                        {{"gateBlocked", "no_plan_artifact"}});
    }
    plan = std::move(*read);
  }
  state->previous_mode = from;
  state->current_mode = to;
  // Set on entering plan mode and left alone on the way out, where it picks the text. Entering
  // with `requireApproval` true thus leads to the approval text later, whatever the leaving call
  // passes. Entering without it clears an older true.
  if (to == "plan") state->user_initiated = args->require_approval;
  if (from == "code" && to == "plan") {
    state->pending_transition_context = plan_entry_text(plan_dir(store) / kPlanFile);
  } else if (from == "plan" && to == "code") {
    // With approval wanted, the text carries the plan read above, so the model can present it
    // without reading the file. Otherwise a short text tells it to proceed.
    state->pending_transition_context = state->user_initiated
                                            ? plan_exit_approval_text(plan.value_or(std::string()))
                                            : std::string(plan_exit_text());
  } else {
    state->pending_transition_context.reset();
  }
  // Until here the changes were in memory. If saving fails, the caller gets an error and not a
  // report of a switch.
  if (auto saved = save_mode_state(dir, *state); !saved) return error_result(saved.error());
  std::string suffix;
  if (!target->restricted_tools.empty()) {
    suffix = fmt::format(" Restricted tools: {}.", join(target->restricted_tools, ", "));
  }
  // The old mode appears by name and the new one by label. Entering plan mode gives "Switched from
  // code to Plan mode. Restricted tools: write, edit, patch, shell, terminal."; going back gives
  // "Switched from plan to Code mode." with no suffix, as code mode restricts nothing.
  return success(fmt::format("Switched from {} to {} mode.{}", from, target->label, suffix),
                 {{"fromMode", from}, {"toMode", to}});
}

// Replaces the whole plan file with `content`, after checking that the session is in plan mode.
// The mode state is read but not changed.
core::ToolResult upsert_session_plan(const fs::path& store, const nlohmann::json& arguments,
                                     const std::optional<std::string>& arguments_text) {
  auto args = extensions::read_tool_arguments<UpsertPlanArgs>(arguments, arguments_text);
  if (!args) return error_result(fmt::format("invalid args for {}: {}", "upsertSessionPlan", args.error().to_string()));
  auto state = load_mode_state(mode_dir(store));
  if (!state) return error_result(state.error());
  if (state->current_mode != "plan") {
    return error_with(fmt::format("{} is only available in plan mode. Current mode: {}.", "upsertSessionPlan",
                                  state->current_mode),
                      {{"currentMode", state->current_mode}});
  }
  const fs::path dir = plan_dir(store);
  const fs::path file = dir / kPlanFile;
  // Locks the plan file, not the state file. The lock spans the look for an existing plan and the
  // save, so that "create" or "update" matches what was on disk among writers that take the same
  // lock.
  state_file::FileLock lock(file, state_file::Sharing::Processes);
  auto existing = read_plan_artifact(dir);
  if (!existing) return error_result(existing.error());
  const bool existed = existing->has_value();
  auto saved = state_file::save_text(file, args->content);
  if (!saved) {
    return error_result(
        state_file::describe(saved.error(), "create plan directory", "write plan artifact", "save plan artifact"));
  }
  const std::string operation = existed ? "update" : "create";
  const std::string path = base::utf8_lossy(file.native());
  auto render = core::tool_ui::UiNode::box(fmt::format("Plan {}", operation),
                                           {core::tool_ui::UiNode::markdown(args->content)},
                                           core::tool_ui::UiTone::Success);
  std::string content = existed ? fmt::format("Plan artifact updated at {}.", path)
                                : fmt::format("Plan artifact created at {}.", path);
  // The plan is returned twice: as raw text in `planContent` and as a rendered box under the UI
  // key. The content itself names just the path.
  return success(std::move(content),
                 {{"path", path},
                  {"operation", operation},
                  {"planContent", args->content},
                  {core::kUiRenderKey, render.to_json_value()}});
}

// The user's way to change mode, without the catalogue's transition rules or the demand for a plan
// file that `switch_mode` applies. An unknown mode is an answer marked as an error, while the
// error side of the result is kept for the state file.
std::expected<ModeCommandAnswer, std::string> run_mode_command(const ModeCatalog& catalog, const fs::path& store,
                                                               std::string_view arguments) {
  const fs::path dir = mode_dir(store);
  state_file::FileLock lock(dir / kToolsStateFile, state_file::Sharing::Processes);
  auto state = load_mode_state(dir);
  if (!state) return std::unexpected(state.error());
  std::string trimmed(base::trim_white_space(arguments));
  // A blank argument toggles: plan goes to code, and any other current mode goes to plan.
  // Surrounding white space is dropped first, so " plan " names plan mode.
  std::string target = trimmed.empty() ? (state->current_mode == "plan" ? "code" : "plan") : trimmed;
  if (!catalog.find(target)) {
    return ModeCommandAnswer{fmt::format("Unknown mode '{}'. Available: code, plan", target), true, std::nullopt};
  }
  // Nothing needs saving, but the status text is still returned, so the display is brought in line
  // with the file.
  if (target == state->current_mode) return ModeCommandAnswer{fmt::format("Already in {} mode", target), false, target};
  state->current_mode = target;
  // Entering by command counts as the user asking for a plan, so a later `switchMode` to code
  // queues the approval text.
  if (target == "plan") state->user_initiated = true;
  if (auto saved = save_mode_state(dir, *state); !saved) return std::unexpected(saved.error());
  return ModeCommandAnswer{fmt::format("Switched to {} mode", target), false, target};
}

// Reads the state anew for each call, so a mode change takes effect with the next tool call.
std::optional<std::string> gate_block_reason(const ModeCatalog& catalog, const fs::path& store,
                                             const std::string& tool_name) {
  auto state = load_mode_state(mode_dir(store));
  // A damaged state was set aside and reads as code mode; one that still cannot be read
  // (the file could not be moved, or reading failed for a passing reason) could be plan
  // mode: the call does not run.
  if (!state) return state.error();
  const ModeSpec* spec = catalog.find(state->current_mode);
  if (!spec || spec->restricted_tools.empty()) return std::nullopt;
  const auto& restricted = spec->restricted_tools;
  // Names are compared exactly, so an entry in the catalogue must be spelled as the tool is
  // registered.
  if (std::find(restricted.begin(), restricted.end(), tool_name) == restricted.end()) return std::nullopt;
  return fmt::format("Tool '{}' is not available in {} mode", tool_name, spec->label);
}

std::vector<std::string> withheld_tools(const fs::path& session_store_dir) {
  // Callers pass just a path, so the function keeps its own catalogue, built on first use. It has
  // the same content as the extension's, since the constructor takes no input.
  static const ModeCatalog catalog;
  auto state = load_mode_state(mode_dir(session_store_dir));
  // As the gate does: a state that still cannot be read could be plan mode.
  if (!state) return mutating_tool_names();
  const ModeSpec* spec = catalog.find(state->current_mode);
  if (!spec) return {};
  return spec->restricted_tools;
}

bool has_pending_transition(const fs::path& store) {
  // Read without the lock: the file is replaced whole. A state that cannot be read leaves
  // the answer to the taking, which reads it again under the lock and reports the failure.
  auto state = load_mode_state(mode_dir(store));
  // The order matters: the state may be looked into only when the load succeeded.
  return !state || state->pending_transition_context.has_value();
}

std::expected<std::optional<std::string>, std::string> take_pending_transition(const fs::path& store) {
  const fs::path dir = mode_dir(store);
  state_file::FileLock lock(dir / kToolsStateFile, state_file::Sharing::Processes);
  auto state = load_mode_state(dir);
  if (!state) return std::unexpected(state.error());
  // Nothing is waiting, so the file is not written. This also happens when another handler took
  // the text first.
  if (!state->pending_transition_context) return std::optional<std::string>{};
  std::optional<std::string> text = std::move(state->pending_transition_context);
  // Moving out of an optional leaves it engaged with an emptied string. Without the reset, the
  // saved state would still count as having a text pending.
  state->pending_transition_context.reset();
  // The removal is saved before the text is handed over. If saving fails, the error is returned in
  // place of the text, so a text is not delivered while the file may still list it as waiting.
  if (auto saved = save_mode_state(dir, *state); !saved) return std::unexpected(saved.error());
  return text;
}

}  // namespace quorvane::ext::mode
