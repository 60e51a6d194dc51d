// The todo reminders: two counters per session in `.reminder-state.json`, advanced before
// every model request and reset by `todoWrite`; a reminder with the current list once both
// reach the threshold.
#include <fmt/format.h>

#include <limits>

#include "core/json/json.hpp"
#include "ext/todo/internal.hpp"
#include "ext/todo/todo.hpp"
#include "extensions/state_file.hpp"

namespace quorvane::core::json {

template <>
struct Record<ext::todo::ReminderState> {
  using S = ext::todo::ReminderState;
  static constexpr std::string_view name = "ProgressReminderState";
  static constexpr auto fields = std::make_tuple(field("assistantCyclesSinceTodoWrite", &S::cycles_since_todo_write),
                                                 field("assistantCyclesSinceReminder", &S::cycles_since_reminder));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::todo {

namespace fs = std::filesystem;
namespace state_file = extensions::state_file;

namespace {

constexpr std::string_view kReminderFile = ".reminder-state.json";

constexpr std::string_view kReminderPreamble =
    "The todoWrite tool has not been used recently. If this work benefits from progress tracking, update the todo "
    "list. Ignore this reminder if the task is simple or the list is already irrelevant. Never mention this reminder "
    "to the user.\n\nCurrent todo list:\n";

std::uint32_t advance(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

std::string reminder_text(const std::vector<ProgressItem>& items) {
  std::string text(kReminderPreamble);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += "\n";
    text += fmt::format("{}. [{}] {}", i + 1, status_word(items[i].status), items[i].content);
  }
  return text;
}

}  // namespace

std::expected<ReminderState, std::string> load_reminder_state(const fs::path& dir) {
  auto parse = [](std::string_view text) -> std::expected<ReminderState, std::string> {
    auto state = core::json::read<ReminderState>(text);
    if (!state) return std::unexpected(state.error().to_string());
    return *state;
  };
  return state_file::load_or_set_aside<ReminderState>(dir / kReminderFile, "reminder state", parse);
}

std::expected<void, std::string> save_reminder_state(const fs::path& dir, ReminderState state) {
  std::string text;
  if (auto written = core::json::write_checked(text, state, true); !written) {
    return std::unexpected("serialize reminder state: " + written.error().message);
  }
  // Rewritten before every model request: the temporary sibling is flushed before the rename
  // (the file is always one whole state), the directory is not, so a crash can at worst
  // take the counters back by one request.
  auto saved = state_file::save_text(dir / kReminderFile, text, state_file::Durability::File);
  if (saved) return {};
  return std::unexpected(state_file::describe(saved.error(), fmt::format("create todo reminder directory {}", dir.string()),
                                              "write reminder state", "save reminder state"));
}

std::expected<void, std::string> note_todo_write(const fs::path& dir) {
  state_file::FileLock lock(dir / kReminderFile);
  auto state = load_reminder_state(dir);
  if (!state) return std::unexpected(state.error());
  // Already reset (or never counted): the file would be written with what it holds.
  if (state->cycles_since_todo_write == 0) return {};
  state->cycles_since_todo_write = 0;
  return save_reminder_state(dir, *state);
}

std::expected<std::optional<std::string>, std::string> inject_todo_reminder(const fs::path& dir) {
  state_file::FileLock lock(dir / kReminderFile);
  auto state = load_reminder_state(dir);
  if (!state) return std::unexpected(state.error());
  ReminderState next{advance(state->cycles_since_todo_write), advance(state->cycles_since_reminder)};
  auto list = load_progress_list(dir);
  if (!list) return std::unexpected(list.error());
  std::optional<std::string> reminder;
  if (!list->items.empty() && next.cycles_since_todo_write >= kReminderThreshold &&
      next.cycles_since_reminder >= kReminderThreshold) {
    reminder = reminder_text(list->items);
    next.cycles_since_reminder = 0;
  }
  // Both counters saturated and no reminder due: the state is what the file holds already.
  if (next == *state) return reminder;
  if (auto saved = save_reminder_state(dir, next); !saved) return std::unexpected(saved.error());
  return reminder;
}

}  // namespace quorvane::ext::todo
