// Post-compaction context restore: collection on the blocking pool, budgeting and message
// assembly on the caller's task.
#include "session/post_compact.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "context/compaction/assemble.hpp"
#include "context/prompt_engine/tool_index.hpp"
#include "context/text.hpp"
#include "core/config/resolve.hpp"
#include "log/log.hpp"
#include "session/live_session.hpp"
#include "support/async/blocking.hpp"
#include "support/async/runtime.hpp"
#include "support/paths.hpp"

namespace quorvane::session::post_compact {

namespace {

namespace fs = std::filesystem;

// Restores context that a compaction summary leaves out: recently read files, plus notes on the
// plan file, skills, agent tasks and tool changes. `restore_context` hands its inputs to a job on
// the blocking pool, where `build_post_compact_context` gathers the material. Back in the
// coroutine, `render_post_compact_message` fits the files into the token budget and joins
// everything into one user message, which is appended to the summary messages. Notes are not
// charged to that budget; the longer ones are cut by fixed limits of their own.
constexpr const char* kLogTarget = "quorvane_session::post_compact";
constexpr std::string_view kFileNotice =
    "\n\n[... file content truncated after compaction; use read on this path if more detail is needed]";
constexpr std::string_view kNoteNotice = "\n\n[... post-compact context truncated]";

// Folds ASCII letters only, independent of the locale. The four-iterator `std::equal` also
// compares lengths, so "read" matches "Read" but not "reader".
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// An empty file gives an empty string; `nullopt` means that opening or reading failed.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

// Chooses paths from the successful reads in `messages`, then loads the files as they are on disk
// now, which may differ from what the model saw. `max_files` is applied before the disk checks, so
// a chosen file that has since vanished is not replaced by an older one.
std::vector<std::pair<std::string, std::string>> collect_files(const std::vector<LlmMessage>& messages,
                                                               const std::vector<LlmMessage>& kept_messages,
                                                               const std::string& working_dir,
                                                               std::uint64_t max_files) {
  // Files whose read call is among the kept messages are left out, as restoring them would repeat
  // them. Paths are compared as plain strings, so two spellings of one file count as different.
  std::set<std::string> kept_paths;
  for (const auto& [id, call] : context::index_tool_interactions(kept_messages).calls) {
    if (iequals(call.name, "read") && call.path) kept_paths.insert(*call.path);
  }
  auto index = context::index_tool_interactions(messages);
  std::vector<std::string> candidates;
  for (const auto& entry : index.results) {
    if (entry.is_error || !entry.tool_name || !iequals(*entry.tool_name, "read")) continue;
    auto call = index.calls.find(entry.tool_call_id);
    if (call == index.calls.end() || !call->second.path) continue;
    candidates.push_back(*call->second.path);
  }
  std::vector<std::string> selected;
  std::set<std::string> seen;
  // Walks backwards so that the newest read of each path counts. For reads a, b, a, c and
  // `max_files` 2 it picks c, then a; the reversal below turns that into a, c.
  for (auto it = candidates.rbegin(); it != candidates.rend() && selected.size() < max_files; ++it) {
    if (kept_paths.contains(*it) || seen.contains(*it)) continue;
    seen.insert(*it);
    selected.push_back(*it);
  }
  std::reverse(selected.begin(), selected.end());

  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& path : selected) {
    // The joined path serves disk access only; the result keeps the path as the call wrote it, and
    // that becomes the heading in the message.
    fs::path joined = path.starts_with("/") ? fs::path(path) : fs::path(working_dir) / path;
    // Absolute paths get the same check, so a file read from outside the working directory is not
    // restored.
    if (!support::path_is_within(joined, working_dir)) continue;
    std::error_code ec;
    if (!fs::is_regular_file(joined, ec)) continue;
    auto content = read_text(joined);
    if (!content || !base::utf8_valid(*content)) continue;
    files.emplace_back(path, std::move(*content));
  }
  return files;
}

// Returns the most recently modified Markdown file directly inside the plan directory, headed by
// its path. A missing directory is a normal case: the error code overload reports it without
// throwing and there is no note.
std::optional<std::string> plan_note(const std::string& project_data_dir) {
  fs::path dir = fs::path(project_data_dir) / "extension_data" / "quorvane-mode" / "plan";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the scan, but the best file found up to then is still used.
    if (ec) break;
    fs::path p = it->path();
    auto name = p.filename().string();
    // The length test drops a file named just ".md".
    if (name.size() <= 3 || !name.ends_with(".md")) continue;
    if (!support::path_is_within(p, dir)) continue;
    std::error_code e2;
    if (!fs::is_regular_file(p, e2)) continue;
    auto t = fs::last_write_time(p, e2);
    if (e2) continue;
    // With equal times the entry met later wins, and directory order is unspecified, so a tie has
    // no fixed outcome.
    if (!best || t >= best_time) {
      best = p;
      best_time = t;
    }
  }
  if (!best) return std::nullopt;
  auto content = read_text(*best);
  if (!content || !base::utf8_valid(*content)) return std::nullopt;
  return fmt::format("Path: {}\n\n{}", best->string(), context::truncate_post_compact_text(*content, 40000));
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Cuts the skills section out of the system prompt: everything after the first skills heading up
// to the next top-level heading or bracketed line. In "# Skills\na\n## b\n# Next" the result is
// "a\n## b", because "## b" does not start with "# ".
std::optional<std::string> skills_note(const std::string& prompt) {
  // Lines with their start offsets, split at "\n".
  std::vector<std::pair<std::size_t, std::string_view>> lines;
  std::size_t start = 0;
  std::string_view text = prompt;
  while (true) {
    auto nl = text.find('\n', start);
    // Offsets refer to the unstripped prompt, so the section can be cut from the original text
    // even where lines end in "\r\n".
    lines.emplace_back(start, strip_cr(text.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                                      : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::size_t heading = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto t = context::trim(lines[i].second);
    if (t == "# Skills" || t == "[Skills]") {
      heading = i;
      break;
    }
  }
  // Covers both a prompt without the heading and a heading on the last line, which has no body;
  // the access to the following line relies on this.
  if (heading == lines.size() || heading + 1 >= lines.size()) return std::nullopt;
  std::size_t from = lines[heading + 1].first;
  std::size_t to = text.size();
  for (std::size_t i = heading + 1; i < lines.size(); ++i) {
    auto t = context::trim(lines[i].second);
    // Any line wholly in brackets ends the section, so a body line such as "[note]" does too.
    if (t.starts_with("# ") || (t.starts_with("[") && t.ends_with("]"))) {
      to = lines[i].first;
      break;
    }
  }
  auto section = context::trim(text.substr(from, to - from));
  if (section.empty()) return std::nullopt;
  return context::truncate_with_notice(section, 25000, kNoteNotice);
}

// Reports agent results in the order the index lists them, failed ones included. Each result is
// shortened separately before joining, so one long answer cannot crowd out the others.
std::optional<std::string> agent_note(const std::vector<LlmMessage>& messages) {
  auto index = context::index_tool_interactions(messages);
  std::vector<std::string> lines;
  for (const auto& entry : index.results) {
    if (!entry.tool_name || !iequals(*entry.tool_name, "agent")) continue;
    std::string label = "agent task";
    if (auto call = index.calls.find(entry.tool_call_id); call != index.calls.end() && call->second.label)
      label = *call->second.label;
    lines.push_back(fmt::format("- {}: {}\n{}", label, entry.is_error ? "failed" : "completed",
                                context::truncate_post_compact_text(entry.content, 1200)));
  }
  if (lines.empty()) return std::nullopt;
  // Keeps the last five entries: with 7 lines `first` is 2 and entries 2 to 6 remain.
  std::size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += "\n\n";
    joined += lines[i];
  }
  return context::truncate_post_compact_text(joined, 20000);
}

std::optional<std::string> tool_delta_note(const std::vector<ToolDeltaEntry>& delta) {
  if (delta.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& entry : delta) lines.push_back(fmt::format("- {} ({})", entry.name, tool_source_text(entry.source)));
  // Sorting the finished lines makes the note independent of the order in which the delta arrived.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += lines[i];
  }
  return context::truncate_post_compact_text(joined, 16000);
}

// Clamps at the maximum instead of wrapping. A wrapped sum would look like a small cost and pass
// the budget check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Fills in only the three limits; the caller still has to set the messages, directories, prompt,
// tool delta and session id before `restore_context`.
RestoreRequest restore_request(const core::config::RuntimeConfig& settings) {
  RestoreRequest r;
  r.max_files = settings.post_compact_max_files;
  r.token_budget = settings.post_compact_token_budget;
  r.max_tokens_per_file = settings.post_compact_max_tokens_per_file;
  return r;
}

// Runs inside the blocking job because it reads files and scans a directory. Sources that yield
// nothing add no note, and the order of the calls below is the order in which the notes appear in
// the message.
PostCompactContext build_post_compact_context(const std::vector<LlmMessage>& messages,
                                              const std::vector<LlmMessage>& kept_messages,
                                              const std::string& working_dir,
                                              const std::optional<std::string>& system_prompt,
                                              const std::vector<ToolDeltaEntry>& tool_delta, std::uint64_t max_files,
                                              const std::optional<std::string>& project_data_dir) {
  PostCompactContext found;
  found.files = collect_files(messages, kept_messages, working_dir, max_files);
  if (project_data_dir) {
    if (auto body = plan_note(*project_data_dir)) found.notes.emplace_back("Plan File", std::move(*body));
  }
  if (system_prompt) {
    if (auto body = skills_note(*system_prompt)) found.notes.emplace_back("Loaded Skill Content", std::move(*body));
  }
  if (auto body = agent_note(messages)) found.notes.emplace_back("Agent Task Status", std::move(*body));
  if (auto body = tool_delta_note(tool_delta)) found.notes.emplace_back("Available Tool Delta", std::move(*body));
  return found;
}

std::optional<LlmMessage> render_post_compact_message(const PostCompactContext& found, std::uint64_t max_files,
                                                      std::uint64_t token_budget, std::uint64_t max_tokens_per_file) {
  std::vector<std::pair<std::string_view, std::string>> accepted;
  std::uint64_t used = 0;
  std::uint64_t considered = 0;
  for (const auto& [path, content] : found.files) {
    // Counts files looked at, not files accepted, so one skipped for its cost still uses up a
    // place.
    if (considered++ >= max_files) break;
    auto cut = context::truncate_with_notice(content, max_tokens_per_file, kFileNotice);
    // The path and the shortened text are charged; headings and code fences are not.
    auto cost = saturating_add(context::estimate_text_tokens(path), context::estimate_text_tokens(cut));
    // Skips just this file, so a smaller one later may still fit. With a budget of 100 and costs
    // 60, 50 and 30, the first is taken, the second would reach 110 and is skipped, and the third
    // brings the total to 90.
    if (saturating_add(used, cost) > token_budget) continue;
    used = saturating_add(used, cost);
    accepted.emplace_back(path, std::move(cut));
  }
  // Also reached when files were found but none fitted the budget and there are no notes.
  if (accepted.empty() && found.notes.empty()) return std::nullopt;

  std::vector<std::string> lines;
  lines.emplace_back(context::compaction::kPostCompactTag);
  lines.emplace_back(
      "The compact summary removed some operational context. The entries below were restored after compaction for "
      "continuity.");
  if (!accepted.empty()) {
    lines.emplace_back("");
    lines.emplace_back("## Recent Read Files");
    for (const auto& [path, content] : accepted) {
      lines.emplace_back("");
      lines.push_back(fmt::format("### {}", path));
      lines.emplace_back("```text");
      lines.push_back(context::normalize_text(content));
      lines.emplace_back("```");
    }
  }
  if (!found.notes.empty()) {
    lines.emplace_back("");
    lines.emplace_back("## Runtime Notes");
    for (const auto& [title, body] : found.notes) {
      lines.emplace_back("");
      lines.push_back(fmt::format("### {}", title));
      lines.push_back(context::normalize_text(body));
    }
  }
  lines.emplace_back("</post_compact_context>");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return LlmMessage::text(core::llm::LlmRole::User, std::move(text));
}

// `result` is used again after the wait, so the caller must keep it alive until this coroutine
// finishes.
support::Awaitable<void> restore_context(RestoreRequest request, context::compaction::CompactResult* result) {
  // The job owns its data, so the pool thread touches neither `request` nor `result`. The messages
  // are moved, leaving `request.messages` unusable afterwards; the limits needed for rendering
  // stay in `request`.
  auto job = [messages = std::move(request.messages), kept = result->kept_messages,
              working_dir = request.working_dir, prompt = request.system_prompt, delta = request.tool_delta,
              max_files = request.max_files, data_dir = request.project_data_dir]() {
    return build_post_compact_context(messages, kept, working_dir, prompt, delta, max_files, data_dir);
  };
  auto found = co_await support::run_blocking(std::move(job));
  // A failed collection is not passed on: `result` stays as it was and compaction goes on without
  // the restored context.
  if (!found) {
    log::warn(kLogTarget,
              fmt::format("post-compact context collection panicked, skipping enrichment: {}", found.error().message()),
              {{"session_id", request.session_id}});
    co_return;
  }
  auto message = render_post_compact_message(*found, request.max_files, request.token_budget,
                                             request.max_tokens_per_file);
  if (message) result->summary_messages.push_back(std::move(*message));
}

}  // namespace quorvane::session::post_compact
