// The mode state file: its JSON form (written keys in snake_case, camelCase accepted when
// reading), loading and saving.
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "ext/mode/mode.hpp"
#include "extensions/state_file.hpp"

namespace quorvane::ext::mode {
namespace {

// The file as read: each key under both of its names, so that a key given under both is
// found out as given twice.
struct ModeStateWire {
  // Optional even though the key is required, so that `parse_state` can tell a missing key from a
  // given one and accept it under either name.
  std::optional<std::string> current_mode;
  std::optional<std::string> current_mode_alias;
  std::optional<std::string> previous_mode;
  std::optional<std::string> previous_mode_alias;
  std::optional<std::string> pending_transition_context;
  std::optional<std::string> pending_transition_context_alias;
  // Has a single name and so needs no alias check. When it is absent, `parse_state` takes it as
  // false.
  std::optional<bool> user_initiated;
};

// tools.cpp builds its lock path from a constant of the same value. The two must stay equal, or
// the lock would no longer belong to the file that is loaded and saved here.
constexpr std::string_view kStateFile = "mode-state.json";

}  // namespace
}  // namespace quorvane::ext::mode

namespace quorvane::core::json {

// The written form, in snake_case. The two optional fields are written as null when empty, so the
// file shows the same four keys whatever the state.
template <>
struct Record<ext::mode::ModeState> {
  using S = ext::mode::ModeState;
  static constexpr std::string_view name = "ModeState";
  static constexpr auto fields = std::make_tuple(
      field("current_mode", &S::current_mode), field("previous_mode", &S::previous_mode, null_when_none),
      field("pending_transition_context", &S::pending_transition_context, null_when_none),
      field("user_initiated", &S::user_initiated, defaulted));
};

// The reading form, which lists both spellings as separate fields. A key added to the written form
// must be added here and in `parse_state` too, or its value is lost on the next load and save.
template <>
struct Record<ext::mode::ModeStateWire> {
  using S = ext::mode::ModeStateWire;
  static constexpr std::string_view name = "ModeState";
  static constexpr auto fields = std::make_tuple(
      field("current_mode", &S::current_mode), field("currentMode", &S::current_mode_alias),
      field("previous_mode", &S::previous_mode), field("previousMode", &S::previous_mode_alias),
      field("pending_transition_context", &S::pending_transition_context),
      field("pendingTransitionContext", &S::pending_transition_context_alias),
      field("user_initiated", &S::user_initiated));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::mode {
namespace {

// One key under either of its names; both given is a duplicate.
std::expected<std::optional<std::string>, std::string> either(std::optional<std::string>& name,
                                                              std::optional<std::string>& alias,
                                                              std::string_view key) {
  // Refused rather than letting one spelling win, since the two could disagree: `current_mode`
  // "plan" beside `currentMode` "code" gives "duplicate field `current_mode`".
  if (name && alias) return std::unexpected(fmt::format("duplicate field `{}`", key));
  if (name) return std::move(name);
  // Also covers the case where neither was given: the result is then an empty optional and not an
  // error, and the caller decides whether the key was required.
  return std::move(alias);
}

// Turns the file's text into a state, or into a message saying what is wrong with it. For example,
// `{"currentMode": "plan"}` gives plan mode with no previous mode, no pending text and
// `user_initiated` false. The mode name is not checked against the catalogue here; `switch_mode`
// does that.
std::expected<ModeState, std::string> parse_state(std::string_view text) {
  auto wire = core::json::read<ModeStateWire>(text);
  if (!wire) return std::unexpected(wire.error().to_string());
  ModeState state;
  auto current = either(wire->current_mode, wire->current_mode_alias, "current_mode");
  if (!current) return std::unexpected(current.error());
  // The one key without a fallback. Guessing a mode could turn a plan session into a code session
  // unnoticed.
  if (!*current) return std::unexpected(std::string("missing field `current_mode`"));
  state.current_mode = std::move(**current);
  auto previous = either(wire->previous_mode, wire->previous_mode_alias, "previous_mode");
  if (!previous) return std::unexpected(previous.error());
  state.previous_mode = std::move(*previous);
  auto pending =
      either(wire->pending_transition_context, wire->pending_transition_context_alias, "pending_transition_context");
  if (!pending) return std::unexpected(pending.error());
  state.pending_transition_context = std::move(*pending);
  state.user_initiated = wire->user_initiated.value_or(false);
  return state;
}

}  // namespace

// Returns the directory, not the file: `load_mode_state` and `save_mode_state` append the file
// name themselves, and so do callers that need a lock path.
std::filesystem::path mode_dir(const std::filesystem::path& session_store_dir) {
  return session_store_dir / "extension_data" / std::string(kExtensionId) / "mode";
}

std::filesystem::path plan_dir(const std::filesystem::path& session_store_dir) {
  return session_store_dir / "extension_data" / std::string(kExtensionId) / "plan";
}

std::expected<ModeState, std::string> load_mode_state(const std::filesystem::path& dir) {
  // `parse_state` is passed in as the judge of the content, so a duplicate key or a missing
  // `current_mode` counts as a parse failure just as broken JSON does.
  return extensions::state_file::load_or_set_aside<ModeState>(dir / kStateFile, "mode state", parse_state);
}

std::string mode_state_text(const ModeState& state) {
  std::string out;
  core::json::write_pretty(out, state);
  return out;
}

std::expected<void, std::string> save_mode_state(const std::filesystem::path& dir, const ModeState& state) {
  std::string text;
  // The text is complete before the disk is touched, so a state that cannot be serialized leaves
  // the existing file as it was.
  if (auto written = core::json::write_checked(text, state, true); !written) {
    return std::unexpected("serialize mode state: " + written.error().message);
  }
  auto saved = extensions::state_file::save_text(dir / kStateFile, text);
  if (!saved) {
    // The three phrases stand for the steps of a save, and the one for the step that failed starts
    // the message.
    return std::unexpected(
        extensions::state_file::describe(saved.error(), "create mode directory", "write mode state", "save mode state"));
  }
  return {};
}

}  // namespace quorvane::ext::mode
