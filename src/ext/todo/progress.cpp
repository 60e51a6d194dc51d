// The progress list (`progress.json`) and `todoWrite`: reading the arguments strictly,
// checking the items, replacing the stored list, and the result for model and front ends.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/tool_ui/ui_node.hpp"
#include "ext/todo/internal.hpp"
#include "ext/todo/todo.hpp"
#include "extensions/state_file.hpp"
#include "extensions/tool_arguments.hpp"

namespace quorvane::ext::todo {
namespace {

// Kept apart from ProgressItem because a call may not carry `metadata`: the field is missing here
// and its record refuses unknown ones.
struct TodoInputItem {
  std::string content;
  std::string active_form;
  TodoStatus status = TodoStatus::pending;
};
struct TodoWriteArgs {
  std::vector<TodoInputItem> todos;
};
// An item as written: the metadata left out when empty.
struct ProgressItemOut {
  std::string content;
  std::string active_form;
  TodoStatus status = TodoStatus::pending;
  // handle_todo_write leaves this unset for every item it stores. Metadata found in an earlier
  // file therefore shows up in the result's `oldTodos` but is not carried into the new file.
  std::optional<std::map<std::string, nlohmann::json>> metadata;
};
struct ProgressListOut {
  std::uint32_t schema_version = 1;
  std::vector<ProgressItemOut> items;
  std::string updated_at;
};

}  // namespace
}  // namespace quorvane::ext::todo

namespace quorvane::core::json {

template <>
struct EnumNames<ext::todo::TodoStatus> {
  static constexpr std::array<std::string_view, 3> names{"pending", "in_progress", "completed"};
};
template <>
struct Record<ext::todo::TodoInputItem> {
  using I = ext::todo::TodoInputItem;
  static constexpr std::string_view name = "TodoInputItem";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("content", &I::content), field("activeForm", &I::active_form),
                                                 field("status", &I::status));
};
template <>
struct Record<ext::todo::TodoWriteArgs> {
  static constexpr std::string_view name = "TodoWriteArgs";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("todos", &ext::todo::TodoWriteArgs::todos));
};
// Unlike the argument records, this one does not ask for unknown fields to be denied. `metadata`
// is defaulted because the writer leaves the key out when there is none, and such an item must
// still read back.
template <>
struct Record<ext::todo::ProgressItem> {
  using I = ext::todo::ProgressItem;
  static constexpr std::string_view name = "ProgressItem";
  static constexpr auto fields = std::make_tuple(field("content", &I::content), field("activeForm", &I::active_form),
                                                 field("status", &I::status), field("metadata", &I::metadata, defaulted));
};
template <>
struct Record<ext::todo::ProgressList> {
  using L = ext::todo::ProgressList;
  static constexpr std::string_view name = "ProgressList";
  static constexpr auto fields = std::make_tuple(field("schemaVersion", &L::schema_version),
                                                 field("items", &L::items), field("updatedAt", &L::updated_at));
};
template <>
struct Record<ext::todo::ProgressItemOut> {
  using I = ext::todo::ProgressItemOut;
  static constexpr std::string_view name = "ProgressItem";
  static constexpr auto fields = std::make_tuple(field("content", &I::content), field("activeForm", &I::active_form),
                                                 field("status", &I::status), field("metadata", &I::metadata));
};
// The keys here and in the item record above must match those of ProgressList and ProgressItem,
// since load_progress_list reads back what is written through these.
template <>
struct Record<ext::todo::ProgressListOut> {
  using L = ext::todo::ProgressListOut;
  static constexpr std::string_view name = "ProgressList";
  static constexpr auto fields = std::make_tuple(field("schemaVersion", &L::schema_version),
                                                 field("items", &L::items), field("updatedAt", &L::updated_at));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::todo {

namespace fs = std::filesystem;
namespace state_file = extensions::state_file;
using core::tool_ui::UiNode;
using core::tool_ui::UiTone;

namespace {

constexpr std::string_view kProgressFile = "progress.json";

constexpr std::string_view kDoneText =
    "Todos have been modified successfully. Continue to use the todo list to track your progress. Proceed with the "
    "current task if applicable.";
constexpr std::string_view kNudgeText =
    "\n\nNOTE: You just completed a multi-step todo list without an explicit verification step. Before final "
    "response, run the relevant verification or explain why it cannot be run.";

// RFC 3339 in UTC with "+00:00", and 3, 6 or 9 fraction digits as the time needs.
std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For ns =
  // -1, secs is 0 and frac is -1; the correction gives second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  // The reentrant form fills our own `tm`, so calls on several pool threads do not share a buffer.
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The shortest group that loses nothing is taken: 5000000 gives ".005", 123456000 gives
    // ".123456" and 123456789 gives all nine digits. A whole second gets no fraction.
    if (frac % 1000000 == 0) out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

nlohmann::json items_value(const std::vector<ProgressItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const ProgressItem& item : items) {
    nlohmann::json value = {{"content", item.content}, {"activeForm", item.active_form},
                            {"status", std::string(status_word(item.status))}};
    if (!item.metadata.empty()) value["metadata"] = item.metadata;
    out.push_back(std::move(value));
  }
  return out;
}

// Looks for "verif", "test" or "check" anywhere in either text, also inside a word: "Verify
// login", "retested" and "checklist" all count. Only ASCII letters are lower-cased, which leaves
// the bytes of other UTF-8 characters intact.
bool is_verification(const ProgressItem& item) {
  std::string text = item.content + " " + item.active_form;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find("verif") != std::string::npos || text.find("test") != std::string::npos ||
         text.find("check") != std::string::npos;
}

struct Counts {
  std::size_t pending = 0, in_progress = 0, completed = 0;
};

Counts count(const std::vector<ProgressItem>& items) {
  Counts c;
  for (const auto& item : items) {
    if (item.status == TodoStatus::pending) ++c.pending;
    else if (item.status == TodoStatus::in_progress) ++c.in_progress;
    else ++c.completed;
  }
  return c;
}

// Draws the list for the front ends. The fractions 0, 0.5 and 1 merely stand for the three
// statuses; no progress is measured. It is given the stored list, so a fully completed one shows a
// total of 0 and no rows.
UiNode render(const std::vector<ProgressItem>& items) {
  Counts c = count(items);
  std::vector<core::tool_ui::UiKeyValueEntry> entries = {
      {"总计", std::to_string(items.size()), UiTone::Default},
      {"待处理", std::to_string(c.pending), UiTone::Default},
      {"进行中", std::to_string(c.in_progress), UiTone::Accent},
      {"已完成", std::to_string(c.completed), UiTone::Success},
  };
  std::vector<UiNode> rows;
  for (const auto& item : items) {
    // There is no default case: a new status would get no row here, while count would add it to
    // the completed ones.
    switch (item.status) {
      case TodoStatus::pending: rows.push_back(UiNode::progress(item.content, "待处理", 0.0f, UiTone::Muted)); break;
      case TodoStatus::in_progress: rows.push_back(UiNode::progress(item.content, "进行中", 0.5f, UiTone::Accent)); break;
      case TodoStatus::completed: rows.push_back(UiNode::progress(item.content, "已完成", 1.0f, UiTone::Success)); break;
    }
  }
  return UiNode::box("Todo List", {UiNode::key_value(std::move(entries)), UiNode::list(false, std::move(rows))});
}

std::string summary(const std::vector<ProgressItem>& items) {
  if (items.empty()) return "todoWrite · no items";
  Counts c = count(items);
  std::string out = "todoWrite";
  if (c.pending > 0) out += fmt::format(" · {} pending", c.pending);
  if (c.in_progress > 0) out += fmt::format(" · {} in-progress", c.in_progress);
  if (c.completed > 0) out += fmt::format(" · {} done", c.completed);
  return out;
}

}  // namespace

std::string_view status_word(TodoStatus status) {
  return core::json::EnumNames<TodoStatus>::names[static_cast<std::size_t>(status)];
}

// The extension's id is part of the path, so changing the id would leave existing lists and
// reminder counters behind.
fs::path todo_dir(const fs::path& session_store_dir) {
  return session_store_dir / "extension_data" / std::string(kExtensionId) / "todos";
}

std::expected<ProgressList, std::string> load_progress_list(const fs::path& dir) {
  auto parse = [](std::string_view text) -> std::expected<ProgressList, std::string> {
    auto list = core::json::read<ProgressList>(text);
    if (!list) return std::unexpected(list.error().to_string());
    // Returned as a parse failure, so another schema version takes the same way as unreadable
    // JSON: the file is set aside and the list starts empty.
    if (list->schema_version != 1)
      return std::unexpected(fmt::format("unsupported progress list schema version {}", list->schema_version));
    return std::move(*list);
  };
  return state_file::load_or_set_aside<ProgressList>(dir / kProgressFile, "progress list", parse);
}

// Replaces the whole list in a fixed order: check the arguments, take the lock, read the old list,
// save the new one, build the result. Every argument error returns before the lock, so a refused
// call leaves the stored list as it was.
std::expected<core::ToolResult, std::string> handle_todo_write(const nlohmann::json& arguments, const fs::path& dir,
                                                               const std::optional<std::string>& arguments_text) {
  auto args = extensions::read_tool_arguments<TodoWriteArgs>(arguments, arguments_text);
  if (!args) return std::unexpected(fmt::format("invalid args for {}: {}", "todoWrite", args.error().to_string()));
  std::vector<ProgressItem> items;
  for (auto& input : args->todos) {
    // The texts are moved out of `args`, which must not be read for them afterwards.
    items.push_back(ProgressItem{std::move(input.content), std::move(input.active_form), input.status, {}});
  }
  std::size_t in_progress = 0;
  for (const auto& item : items) {
    // White space alone counts as empty, but the trimming serves only this check: the text is
    // stored as it was sent. The first offending item decides the message, `content` before
    // `activeForm`.
    if (base::trim_white_space(item.content).empty()) return std::unexpected(fmt::format("{} must not be empty", "content"));
    if (base::trim_white_space(item.active_form).empty()) {
      return std::unexpected(fmt::format("{} must not be empty", "activeForm"));
    }
    if (item.status == TodoStatus::in_progress) ++in_progress;
  }
  // A list with no item in progress is accepted, although the tool's description asks for exactly
  // one; otherwise a list of only pending or completed items could not be sent.
  if (in_progress > 1) return std::unexpected(std::string("at most one todo can be in_progress"));

  const fs::path file = dir / kProgressFile;
  // Held until the function returns, so that no other holder of this lock replaces the list
  // between the read and the save. `oldTodos` is thereby the list this call really replaced.
  state_file::FileLock lock(file, state_file::Sharing::Processes);
  auto previous = load_progress_list(dir);
  if (!previous) return std::unexpected(previous.error());

  // An empty list also counts as all completed, since all_of is true for no items; it is simply
  // stored empty.
  bool all_completed = std::all_of(items.begin(), items.end(),
                                   [](const ProgressItem& i) { return i.status == TodoStatus::completed; });
  // Asks for a verification step when at least three items are all completed and none looks like
  // one. "Add parser", "Wire CLI" and "Update docs" trigger it; with "Run tests" among them, or
  // with only two items, it stays off. It must look at `items`, because `stored` is already empty
  // in this case.
  bool nudge = items.size() >= 3 && all_completed && std::none_of(items.begin(), items.end(), is_verification);
  // A finished list is cleared, not kept. inject_todo_reminder gives no reminder for an empty
  // list, so finished work is not brought up again.
  std::vector<ProgressItem> stored = all_completed ? std::vector<ProgressItem>{} : items;

  ProgressListOut out;
  // The schema version keeps its default of 1, the only one load_progress_list accepts.
  out.updated_at = now_rfc3339();
  for (const auto& item : stored) out.items.push_back({item.content, item.active_form, item.status, std::nullopt});
  std::string text;
  if (auto written = core::json::write_checked(text, out, true); !written) {
    return std::unexpected(fmt::format("serialize {}: {}", kProgressFile, written.error().message));
  }
  auto saved = state_file::save_text(file, text);
  if (!saved) {
    return std::unexpected(state_file::describe(saved.error(), fmt::format("create todo directory {}", dir.string()),
                                                fmt::format("write {}", kProgressFile),
                                                fmt::format("save {}", kProgressFile)));
  }

  std::string content(kDoneText);
  if (nudge) content += kNudgeText;
  // The model's text does not repeat the list; both lists and the display data travel as metadata.
  // `newTodos` is what was stored, so it is empty after a finished list even though the call sent
  // items.
  std::map<std::string, nlohmann::json> metadata = {
      {"oldTodos", items_value(previous->items)},
      {"newTodos", items_value(stored)},
      {"verificationNudgeNeeded", nudge},
      {core::kUiRenderKey, render(stored).to_json_value()},
      {core::kUiSummaryKey, summary(stored)},
  };
  return core::ToolResult::create(std::move(content), false, std::move(metadata));
}

}  // namespace quorvane::ext::todo
