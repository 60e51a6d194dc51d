// What the parts of the mode extension share: the fixed mode catalogue, the transition
// texts, the tool handler behaviour and `handle_ask_user`.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/tool_result.hpp"

namespace quorvane::ext::mode {

/// One mode of the catalogue.
struct ModeSpec {
  std::string name;
  std::string label;
  std::string description;
  std::vector<std::string> allowed_transitions;
  /// The tools the gate withholds in this mode, in the catalogue's order.
  std::vector<std::string> restricted_tools;
  /// `switchMode` leaves this mode only once the plan file exists.
  bool requires_plan_artifact = false;
};

/// The two modes, built once; lookups compare names byte for byte.
class ModeCatalog {
 public:
  ModeCatalog();
  const std::vector<ModeSpec>& modes() const { return modes_; }
  /// The mode named exactly `name`, or null.
  const ModeSpec* find(std::string_view name) const;

 private:
  std::vector<ModeSpec> modes_;
  std::map<std::string, std::size_t, std::less<>> index_;
};


/// The text queued on entering plan mode, naming the session's real plan file.
std::string plan_entry_text(const std::filesystem::path& plan_file);
/// The text queued on leaving plan mode when the user did not ask for the plan.
std::string_view plan_exit_text();
/// The text queued on leaving plan mode when the user asked for the plan, followed by the
/// plan itself (after a blank line).
std::string plan_exit_approval_text(std::string_view plan);

/// "session state capability not available".
inline constexpr std::string_view kNoSessionState = "session state capability not available";

/// Runs `switchMode` with `arguments` for the session store `store`. Blocking.
/// (`arguments_text`: the call's own text, when it still reads as `arguments`.)
core::ToolResult switch_mode(const ModeCatalog& catalog, const std::filesystem::path& store,
                             const nlohmann::json& arguments, const std::optional<std::string>& arguments_text = {});
/// Runs `upsertSessionPlan`. Blocking.
core::ToolResult upsert_session_plan(const std::filesystem::path& store, const nlohmann::json& arguments,
                                     const std::optional<std::string>& arguments_text = {});
/// The `mode` command's answer for `arguments`: the new mode name and whether it changed, or
/// an unknown-mode message; errors are state-file texts. Blocking.
struct ModeCommandAnswer {
  std::string content;
  bool is_error = false;
  /// The status item's new text (absent for an unknown mode).
  std::optional<std::string> status_text;
};
std::expected<ModeCommandAnswer, std::string> run_mode_command(const ModeCatalog& catalog,
                                                               const std::filesystem::path& store,
                                                               std::string_view arguments);
/// The gate's reason to block `tool_name`, if any; a state-file error is also a reason
/// (the gate fails closed). Blocking.
std::optional<std::string> gate_block_reason(const ModeCatalog& catalog, const std::filesystem::path& store,
                                             const std::string& tool_name);
/// Whether a transition text may be pending: true when the state says so or cannot be read
/// (the taking then tells why). Reads the state file without the lock.
bool has_pending_transition(const std::filesystem::path& store);
/// Takes the pending transition text out of the state (saving it), if any. Blocking.
std::expected<std::optional<std::string>, std::string> take_pending_transition(const std::filesystem::path& store);

/// Checks the `askUser` arguments and builds the awaiting-input result, or the message.
std::expected<core::ToolResult, std::string> handle_ask_user(const nlohmann::json& arguments, std::string call_id,
                                                             const std::optional<std::string>& arguments_text = {});

/// An error result whose content and `error` are `message`, metadata {error}.
core::ToolResult error_result(std::string message);

}  // namespace quorvane::ext::mode
