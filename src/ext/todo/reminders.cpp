// The todo reminders: two counters per session in `.reminder-state.json`, advanced before
// every model request and reset by `todoWrite`; a reminder with the current list once both
// reach the threshold. The file is the truth and is written at every change, without a
// flush; the hooks keep what they last wrote, so that a request reads the file only when
// someone else changed it.
#include <fmt/format.h>

#include <sys/stat.h>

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
constexpr std::size_t kMaxKeptDirectories = 4096;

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
  // Rewritten before every model request: nothing is flushed (the rename alone keeps a reader
  // from seeing half a file); a crash of the machine at worst starts the counters again.
  auto saved = state_file::save_text(dir / kReminderFile, text, state_file::Durability::None);
  if (saved) return {};
  return std::unexpected(state_file::describe(saved.error(), fmt::format("create todo reminder directory {}", dir.string()),
                                              "write reminder state", "save reminder state"));
}

KeptReminders::Stamp KeptReminders::stamp_of(const fs::path& file) {
  struct ::stat st{};
  if (::stat(file.c_str(), &st) != 0) return {};
  auto ns = [](const ::timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          ns(st.st_mtim),
          ns(st.st_ctim)};
}

std::optional<ReminderState> KeptReminders::find(const fs::path& file, const Stamp& stamp) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(file.lexically_normal().string());
  if (found == entries_.end() || found->second.stamp != stamp) return std::nullopt;
  return found->second.state;
}

void KeptReminders::keep(const fs::path& file, const Stamp& stamp, ReminderState state) {
  std::lock_guard lock(mutex_);
  // A long-lived server meets many sessions; what is dropped is read from its file again.
  if (entries_.size() >= kMaxKeptDirectories) entries_.clear();
  entries_.insert_or_assign(file.lexically_normal().string(), Entry{stamp, state});
}

namespace {

// The counters of `dir`: the kept ones while the file looks as it did when they were kept,
// else the file's. The caller holds the file's lock.
std::expected<ReminderState, std::string> current_state(const fs::path& dir, const KeptReminders& kept) {
  const fs::path file = dir / kReminderFile;
  if (auto state = kept.find(file, KeptReminders::stamp_of(file))) return *state;
  return load_reminder_state(dir);
}

// Saves `state` and keeps it with the file's new look.
std::expected<void, std::string> save_and_keep(const fs::path& dir, ReminderState state, KeptReminders& kept) {
  if (auto saved = save_reminder_state(dir, state); !saved) return saved;
  const fs::path file = dir / kReminderFile;
  kept.keep(file, KeptReminders::stamp_of(file), state);
  return {};
}

}  // namespace

std::expected<void, std::string> note_todo_write(const fs::path& dir, KeptReminders& kept) {
  state_file::FileLock lock(dir / kReminderFile);
  auto state = current_state(dir, kept);
  if (!state) return std::unexpected(state.error());
  // Already reset (or never counted): the file would be written with what it holds.
  if (state->cycles_since_todo_write == 0) return {};
  state->cycles_since_todo_write = 0;
  return save_and_keep(dir, *state, kept);
}

std::expected<std::optional<std::string>, std::string> inject_todo_reminder(const fs::path& dir, KeptReminders& kept) {
  state_file::FileLock lock(dir / kReminderFile);
  auto state = current_state(dir, kept);
  if (!state) return std::unexpected(state.error());
  ReminderState next{advance(state->cycles_since_todo_write), advance(state->cycles_since_reminder)};
  // The list is read at every request, so that one damaged beside the session is set aside
  // at the next request, whether a reminder is due or not.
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
  if (auto saved = save_and_keep(dir, next, kept); !saved) return std::unexpected(saved.error());
  return reminder;
}

}  // namespace quorvane::ext::todo
