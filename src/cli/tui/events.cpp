// Server messages folded into the front end's state: transcript cells, items queued for the
// scrollback, the status line, the current session, approvals, pickers, extension commands
// and the sub-agents of the running turn; the transcript rebuilt from a resume snapshot; and
// the pacing that releases streamed answer lines.
#include <algorithm>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/text.hpp"
#include "core/event.hpp"
#include "core/server_message.hpp"
#include "log/log.hpp"
#include "support/text.hpp"

namespace quorvane::cli::tui {

namespace payload = core::payload;

namespace {

constexpr std::string_view kLogTarget = "quorvane::tui::app::handle_event";
// Sessions the picker offers at most.
constexpr std::size_t kPickerSessions = 10;
// Progress lines shown per sub-agent before the rest is only counted.
constexpr std::size_t kAgentLinesShown = 5;
// Wrap width of a stream queue that has none.
constexpr std::size_t kDefaultStreamWidth = 120;

// Pacing thresholds of streamed answers.
constexpr std::size_t kCatchUpLines = 20;
// Outside catch-up mode, this many waiting lines start it, unless it ended less than kReentryHold
// ago.
constexpr std::size_t kBacklogLines = 8;
// A single line that has waited this long also starts catch-up, so a short backlog cannot linger.
constexpr auto kBacklogAge = std::chrono::milliseconds(300);
// Time after leaving catch-up during which only kCatchUpLines can start it again; it keeps the
// pace from flipping back and forth.
constexpr auto kReentryHold = std::chrono::milliseconds(500);
// In catch-up, a line older than this, or more than two waiting, means the stream is not calm yet.
constexpr auto kCalmAge = std::chrono::milliseconds(100);
// How long the stream must stay calm before catch-up ends.
constexpr auto kCalmHold = std::chrono::milliseconds(150);

std::string preview(std::string_view text, std::size_t n) { return support::first_line_preview(text, n); }

// Searches from the newest cell, so a reused key finds its latest holder. The pointer is meant for
// immediate use, before cells are added or removed.
TranscriptCell* find_cell_by_key(App& app, std::string_view key) {
  for (auto it = app.transcript.rbegin(); it != app.transcript.rend(); ++it)
    if (it->key && *it->key == key) return &*it;
  return nullptr;
}

void remove_last_cell_by_key(App& app, std::string_view key) {
  for (auto it = app.transcript.rbegin(); it != app.transcript.rend(); ++it) {
    if (it->key && *it->key == key) {
      // A reverse iterator's base() is one element past it, so next(it).base() is the forward
      // iterator to the matched cell.
      app.transcript.erase(std::next(it).base());
      return;
    }
  }
}

// Drops the other forms of the content too, so the cell cannot keep a rendering that belongs to
// the text it replaces.
void set_cell_body(TranscriptCell& cell, std::string text) {
  cell.body = std::move(text);
  cell.detail.reset();
  cell.render.reset();
  cell.value.reset();
}

// Adds a closed tool cell that carries a rendered node, which push_cell cannot do; otherwise it
// follows the same path, scrollback first and then transcript.
void push_finished_tool_cell(App& app, std::string title, core::tool_ui::UiNode node, std::string body) {
  TranscriptCell cell;
  cell.title = std::move(title);
  // plain_text() must be read before the node is moved into the cell below.
  cell.body = body.empty() ? node.plain_text() : std::move(body);
  cell.render = std::move(node);
  cell.kind = CellKind::Tool;
  app.pending_history.push_back(HistoryItem::of_cell(cell));
  app.transcript.push_back(std::move(cell));
}

// Renders complete source lines of an answer and appends each rendered line as a committed line.
void commit_text(StreamQueue& queue, std::string_view text, Clock::time_point now) {
  // Rendered lines are collected first and then stamped with the same time, since one source line
  // need not give exactly one screen line. The time is what run_stream_pacing measures a line's
  // age from.
  std::vector<StyledLine> rendered;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    std::string_view source = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (queue.markdown) queue.markdown->line(clean_terminal_text(source), rendered);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (auto& line : rendered) queue.committed.push_back({std::move(line), now});
}

// Only text up to the last line break is rendered; the unfinished line waits in the buffer, as its
// Markdown may still change. With "Hel" buffered, the delta "lo\nwor" commits "Hello" and keeps
// "wor".
void feed_stream_delta(StreamQueue& queue, std::string_view delta) {
  if (delta.empty()) return;
  queue.has_text = true;
  queue.buffer += delta;
  auto last = queue.buffer.rfind('\n');
  if (last == std::string::npos) return;
  std::string done = queue.buffer.substr(0, last);
  // Removes the line break as well, otherwise the next commit would begin with an empty line.
  queue.buffer.erase(0, last + 1);
  commit_text(queue, done, Clock::now());
}

// Moves the oldest committed line to the scrollback queue, so lines keep their order.
void release_line(App& app, StreamQueue& queue) {
  if (queue.committed.empty()) return;
  app.pending_history.push_back(HistoryItem::of_line(std::move(queue.committed.front().line)));
  queue.committed.pop_front();
}

void release_all(App& app, StreamQueue& queue) {
  app.pending_history.reserve(app.pending_history.size() + queue.committed.size());
  while (!queue.committed.empty()) release_line(app, queue);
}

// Flushes what is left of an answer, ignoring the pacing. `text` is used only when no delta
// arrived; then the header is still missing as well and is printed here. If deltas came, the text
// has already been fed in and using it again would print it twice.
void finish_stream(App& app, StreamQueue queue, std::string_view text) {
  bool header = !queue.has_text && !base::is_blank(text);
  if (!queue.has_text) queue.buffer += text;
  if (header) app.pending_history.push_back(HistoryItem::of_line(bullet_line("Quorvane", app.theme)));
  bool any = queue.has_text || header;
  // The last line usually has no line break, so feed_stream_delta never committed it.
  if (!base::is_blank(queue.buffer)) commit_text(queue, queue.buffer, Clock::now());
  queue.buffer.clear();
  release_all(app, queue);
  // A blank line separates the answer from what follows; a message that brought no text leaves no
  // gap.
  if (any) app.pending_history.push_back(HistoryItem::blank());
}

// Every answer still streaming is shown as far as it came, and its cell closed.
void finish_open_streams(App& app) {
  // The map is taken over and emptied first, so the loop works on queues the app no longer holds.
  // The empty text means an answer without any delta prints nothing.
  auto queues = std::move(app.stream_queues);
  app.stream_queues.clear();
  for (auto& [id, queue] : queues) {
    finish_stream(app, std::move(queue), "");
    if (TranscriptCell* cell = find_cell_by_key(app, id)) cell->open = false;
  }
}

std::size_t count_lines(std::string_view text) { return text_lines(text).size(); }

// Condenses a sub-agent's tool result to one short phrase. The content is trimmed first, so a
// trailing line break is not counted: shell output "a\nb\nc\n" gives "3 lines of output".
std::string child_tool_summary(std::string_view tool, const core::ToolResult& result) {
  // The error text is preferred; the content stands in when the result has none.
  if (result.is_error) return preview(base::trim_white_space(result.error ? *result.error : result.content), 60);
  std::string_view content = base::trim_white_space(result.content);
  if (tool == "read") return content.empty() ? "done" : fmt::format("{} line(s)", count_lines(content));
  if (tool == "glob") return fmt::format("{} file(s)", non_blank_line_count(content));
  if (tool == "grep") return fmt::format("{} match(es)", non_blank_line_count(content));
  if (tool == "edit" || tool == "write" || tool == "patch") return "done";
  if (tool == "shell") {
    std::size_t n = count_lines(content);
    if (content.empty()) return "done";
    if (n == 1) return preview(content, 50);
    return fmt::format("{} lines of output", n);
  }
  return content.empty() ? "done" : preview(content, 50);
}

// Called once the sub-agent's call is done. Eight finished tools give five lines and then "+3 more
// tool use(s)".
void flush_agent_progress(App& app, const AgentProgress& progress) {
  if (progress.hidden > 0) app.pending_history.push_back(HistoryItem::line(fmt::format("  … +{} more tool use(s)", progress.hidden), 2));
  if (progress.has_lines) app.pending_history.push_back(HistoryItem::blank());
}

void apply_child_event(App& app, const core::Event& event) {
  // The lookup goes from child session to the parent's tool call to its progress. operator[] would
  // insert a missing session, so the caller checks child_sessions first. Without a progress entry
  // the event is ignored.
  auto progress_it = app.agent_progress.find(app.child_sessions[event.session_id]);
  if (progress_it == app.agent_progress.end()) return;
  AgentProgress& progress = progress_it->second;
  if (const auto* started = std::get_if<payload::ToolCallStarted>(&event.payload)) {
    progress.last_tool = started->tool_name;
    app.status = fmt::format("● Task → {}", started->tool_name);
  } else if (const auto* completed = std::get_if<payload::ToolCallCompleted>(&event.payload)) {
    progress.last_tool.reset();
    // The limit keeps a busy sub-agent from flooding the scrollback; later tools still update the
    // status line.
    if (progress.shown < kAgentLinesShown) {
      app.pending_history.push_back(HistoryItem::line(
          fmt::format("  {} {}: {}", completed->result.is_error ? "✗" : "✓", completed->tool_name,
                      child_tool_summary(completed->tool_name, completed->result)),
          2));
      ++progress.shown;
      progress.has_lines = true;
    } else {
      ++progress.hidden;
    }
    app.status = fmt::format("● Agent: {} done", completed->tool_name);
  } else if (const auto* error = std::get_if<payload::ErrorOccurred>(&event.payload)) {
    // Errors are printed even past the line limit and do not count towards it.
    app.pending_history.push_back(HistoryItem::line(fmt::format("  ! {}", preview(error->message, 80)), 2));
  }
}

// Swaps the open cell of the call for a closed one, which is what finally puts the result into the
// scrollback. An "agent" call first closes its progress block.
void apply_tool_completed(App& app, const payload::ToolCallCompleted& done) {
  remove_last_cell_by_key(app, done.call_id);
  const core::ToolResult& result = done.result;
  if (done.tool_name == "agent") {
    if (auto it = app.agent_progress.find(done.call_id); it != app.agent_progress.end()) {
      // Copied out because erasing the entry destroys it, and the summary is printed afterwards.
      AgentProgress progress = it->second;
      app.agent_progress.erase(it);
      flush_agent_progress(app, progress);
    }
    // Forgets the sessions this call spawned; apply_event_to_transcript drops events that still
    // arrive from them.
    std::erase_if(app.child_sessions, [&](const auto& entry) { return entry.second == done.call_id; });
    std::string_view content = base::trim_white_space(result.content);
    if (!result.is_error) {
      push_cell(app, CellKind::Tool, "Task",
                content.empty() ? std::string("● Task completed") : fmt::format("● Task completed — {}", preview(content, 60)),
                false, std::nullopt);
    } else {
      push_cell(app, CellKind::Error, "Task", fmt::format("✗ Task failed: {}", preview(content, 80)), false, std::nullopt);
    }
    app.status = "Ready";
    return;
  }
  if (result.is_error) {
    // A blank error message says nothing, so the content is shown in its place.
    std::string text = result.error && !base::is_blank(*result.error) ? *result.error : result.content;
    push_cell(app, CellKind::Error, tool_display_name(done.tool_name), fmt::format("✗ {}", preview(text, 100)), false,
              std::nullopt);
    log::debug(kLogTarget, "tool_close", {{"call_id", done.call_id}, {"tool", done.tool_name}, {"is_error", "true"}});
    app.status = "Ready";
    return;
  }
  std::string title = tool_display_name(done.tool_name);
  std::string body = tool_result_summary(done.tool_name, result.content);
  std::optional<core::tool_ui::UiNode> node;
  // A tool may have no view, and a view may return no node; both cases fall back to the plain text
  // cell below.
  if (const ToolCallView* view = app.tool_views.find(done.tool_name)) node = view->render(result, done.tool_name);
  if (node) {
    push_finished_tool_cell(app, std::move(title), std::move(*node), std::move(body));
    log::debug(kLogTarget, "tool_rendered", {{"call_id", done.call_id}, {"tool", done.tool_name}});
  } else {
    push_cell(app, CellKind::Tool, std::move(title), std::move(body), false, std::nullopt);
    log::debug(kLogTarget, "tool_close", {{"call_id", done.call_id}, {"tool", done.tool_name}, {"is_error", "false"}});
  }
  app.status = "Ready";
}

// Applies one event to the current session's state. apply_event_to_transcript has already sorted
// out events of other sessions, so the id is not checked again here.
void apply_session_event(App& app, const core::Event& event) {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, payload::SessionStarted>) {
          // A started session becomes the current one, even if another was current before. Queues
          // of answers still streaming are dropped without being printed.
          app.session_id = event.session_id;
          app.working_dir = p.working_dir;
          app.model_id = p.model_id;
          app.stream_queues.clear();
          push_cell(app, CellKind::System, "Session", fmt::format("Created session {}", short_id(event.session_id)), false,
                    std::nullopt);
          app.status = "Ready";
        } else if constexpr (std::is_same_v<P, payload::ModelIdChanged>) {
          app.model_id = p.model_id;
        } else if constexpr (std::is_same_v<P, payload::SessionDeleted>) {
          app.session_id.reset();
          app.status = "Session deleted";
        } else if constexpr (std::is_same_v<P, payload::AgentSessionSpawned>) {
          push_cell(app, CellKind::System, fmt::format("Agent({})", p.agent_name), preview(p.task, 60), false, std::nullopt);
          app.status = fmt::format("● Agent: {}", p.agent_name);
          // Links the child session to the tool call that spawned it; apply_child_event needs this
          // link to find the progress entry.
          app.child_sessions[p.child_session_id] = p.tool_call_id;
        } else if constexpr (std::is_same_v<P, payload::AgentRunStarted>) {
          app.turn_active = true;
          app.status = "Agent running";
        } else if constexpr (std::is_same_v<P, payload::AgentRunCompleted>) {
          app.turn_active = false;
          app.status = ready_text(p.reason);
        } else if constexpr (std::is_same_v<P, payload::AgentSessionCompleted> ||
                             std::is_same_v<P, payload::AgentSessionFailed>) {
          auto child = app.child_sessions.find(p.child_session_id);
          // A tracked child belongs to an "agent" call whose own completion prints the outcome, so
          // a cell here would show it twice. Only an untracked one gets its cell now.
          bool tracked = child != app.child_sessions.end() && app.agent_progress.contains(child->second);
          if (!tracked) {
            if constexpr (std::is_same_v<P, payload::AgentSessionCompleted>) {
              push_cell(app, CellKind::Tool, "Agent", fmt::format("● Done — {}", preview(p.summary, 60)), false, std::nullopt);
            } else {
              push_cell(app, CellKind::Error, "Agent", fmt::format("✗ {}", preview(p.error, 80)), false, std::nullopt);
            }
          }
          app.child_sessions.erase(p.child_session_id);
          if constexpr (std::is_same_v<P, payload::AgentSessionCompleted>) app.status = "Ready";
        } else if constexpr (std::is_same_v<P, payload::TurnStarted>) {
          app.turn_active = true;
          app.last_error.reset();
          app.status = "Working";
        } else if constexpr (std::is_same_v<P, payload::TurnCompleted>) {
          app.turn_active = false;
          // A turn stopped mid-answer (Esc) still shows the part of the answer that came.
          finish_open_streams(app);
          // A turn that ended waits for nothing: an approval it left open would hold every key.
          app.pending_approval.reset();
          app.status = ready_text(p.finish_reason);
        } else if constexpr (std::is_same_v<P, payload::RecapGenerated>) {
          push_cell(app, CellKind::System, "Recap", p.text, false, std::nullopt);
          app.status = "Ready";
        } else if constexpr (std::is_same_v<P, payload::AssistantMessageStarted>) {
          StreamQueue queue;
          // The width and prefix a finished answer is printed with (render_history_item).
          queue.width = std::max<std::size_t>(app.screen_width, 3);
          // The same renderer serves the whole message, at the width fixed when it began. The
          // minimum of 3 columns leaves room for one character after the two-column prefix.
          queue.markdown = std::make_shared<MarkdownRenderer>(*queue.width, "  ", answer_styles(app.theme));
          app.stream_queues[p.message_id] = std::move(queue);
          // Open, so it is not sent to the scrollback; the message id as key lets the deltas and
          // the completion find it.
          push_cell(app, CellKind::Assistant, "Quorvane", "", true, p.message_id);
          app.status = "Thinking";
          log::debug(kLogTarget, "stream_open", {{"message_id", p.message_id}});
        } else if constexpr (std::is_same_v<P, payload::AssistantTextDelta>) {
          if (TranscriptCell* cell = find_cell_by_key(app, p.message_id)) {
            // The empty body marks the first real delta, so this test must come before the append.
            // The header goes out now, ahead of the lines that the queue releases later.
            if (cell->body.empty() && !p.delta.empty()) {
              app.pending_history.push_back(HistoryItem::of_line(bullet_line(cell->title, app.theme)));
              app.status = "Working";
            }
            cell->body += p.delta;
          }
          // The cell gets the text at once, while the queue holds it back for the paced
          // scrollback.
          if (auto it = app.stream_queues.find(p.message_id); it != app.stream_queues.end()) feed_stream_delta(it->second, p.delta);
        } else if constexpr (std::is_same_v<P, payload::AssistantMessageCompleted>) {
          auto it = app.stream_queues.find(p.message_id);
          if (it != app.stream_queues.end()) {
            // Moved out before the erase, which would otherwise destroy the lines still waiting.
            StreamQueue queue = std::move(it->second);
            app.stream_queues.erase(it);
            finish_stream(app, std::move(queue), p.text);
          } else if (!base::is_blank(p.text)) {
            // No queue is left, for instance because finish_open_streams closed it, so only the
            // separating blank line is added.
            app.pending_history.push_back(HistoryItem::blank());
          }
          if (TranscriptCell* cell = find_cell_by_key(app, p.message_id)) {
            // The complete text replaces what the deltas built up, so a missed delta does not
            // leave a gap in the transcript.
            set_cell_body(*cell, p.text.to_string());
            cell->open = false;
          }
          log::debug(kLogTarget, "stream_close", {{"message_id", p.message_id}});
        } else if constexpr (std::is_same_v<P, payload::ThinkingDelta>) {
          app.status = fmt::format("Thinking · {}", p.delta);
        } else if constexpr (std::is_same_v<P, payload::ToolCallStarted>) {
          // The arguments are not part of this event, hence the null; ToolCallRequested refreshes
          // the status with them.
          app.status = fmt::format("● {}", tool_call_summary(p.tool_name, nullptr));
          std::erase_if(app.pending_history, [&](const HistoryItem& item) {
            return item.kind == HistoryItem::Kind::Cell && item.cell.key && *item.cell.key == p.call_id;
          });
          push_cell(app, CellKind::Tool, tool_display_name(p.tool_name), "", true, p.call_id);
          if (p.tool_name == "agent") {
            // Must exist before the child's events arrive, as apply_child_event ignores a child
            // whose call has no entry.
            app.agent_progress[p.call_id] = AgentProgress{};
            app.pending_history.push_back(HistoryItem::blank());
          }
          log::debug(kLogTarget, "tool_open", {{"call_id", p.call_id}, {"tool", p.tool_name}});
        } else if constexpr (std::is_same_v<P, payload::ToolCallRequested>) {
          app.status = fmt::format("● {}", tool_call_summary(p.tool_name, &p.arguments));
        } else if constexpr (std::is_same_v<P, payload::ToolOutputDelta>) {
          app.status = "● Receiving output";
        } else if constexpr (std::is_same_v<P, payload::ToolApprovalRequested>) {
          std::string command;
          // Only a string argument named "command" is picked up; for other tools it stays empty
          // and the prompt stands alone.
          if (p.arguments.is_object()) {
            auto it = p.arguments.find("command");
            if (it != p.arguments.end() && it->is_string()) command = it->template get<std::string>();
          }
          app.pending_approval = PendingApproval{p.call_id, p.tool_name, p.prompt, std::move(command), std::nullopt};
          app.status = fmt::format("⚠ Approval required: {} — y/n", p.tool_name);
          // The whole command goes into the scrollback: the popup may show only part of it.
          std::string whole = p.prompt;
          // Appended only when the prompt does not already contain it: the prompt "Run ls?" with
          // the command "ls" stays as it is.
          if (!app.pending_approval->command.empty() && p.prompt.find(app.pending_approval->command) == std::string::npos)
            whole += fmt::format("\n$ {}", app.pending_approval->command);
          push_cell(app, CellKind::System, "Approval",
                    fmt::format("Tool `{}` requires approval:\n{}\nPress y to allow once, n to deny.", p.tool_name, whole),
                    false, std::nullopt);
        } else if constexpr (std::is_same_v<P, payload::ToolApprovalResolved>) {
          // The ids are compared so that the resolution of one call does not dismiss the approval
          // of another.
          if (app.pending_approval && app.pending_approval->call_id == p.call_id) app.pending_approval.reset();
        } else if constexpr (std::is_same_v<P, payload::ToolCallCompleted>) {
          apply_tool_completed(app, p);
        } else if constexpr (std::is_same_v<P, payload::CompactionStarted>) {
          app.compacting = true;
          // An open placeholder that lives in the transcript only. Its fixed key is how
          // CompactionCompleted finds and removes it.
          push_cell(app, CellKind::System, "Compacting", "Compacting context...", true, std::string("compaction"));
          app.status = "Compacting...";
        } else if constexpr (std::is_same_v<P, payload::CompactionCompleted>) {
          app.compacting = false;
          auto first = std::find_if(app.transcript.begin(), app.transcript.end(),
                                    [](const TranscriptCell& c) { return c.key && *c.key == "compaction"; });
          if (first != app.transcript.end()) app.transcript.erase(first);
          push_cell(app, CellKind::System, "Compacted", fmt::format("Compacted (removed {} messages)", p.messages_removed),
                    false, std::nullopt);
          app.status = "Ready";
        } else if constexpr (std::is_same_v<P, payload::ErrorOccurred>) {
          push_error_cell(app, p.message);
        } else if constexpr (std::is_same_v<P, payload::Custom>) {
          TranscriptCell cell;
          cell.title = p.name;
          cell.body = fmt::format("[{}] {}", p.name, support::single_line_preview(p.data.dump(), 80));
          cell.detail = p.name;
          // The cell keeps the whole value; only the body is cut to a preview.
          cell.value = p.data;
          cell.kind = CellKind::System;
          app.pending_history.push_back(HistoryItem::of_cell(cell));
          app.transcript.push_back(std::move(cell));
        }
      },
      event.payload);
}

// Makes the resumed session current and rebuilds the transcript from its messages. Streams,
// sub-agent progress and child links are keyed by ids of the session being left, so they are
// cleared first.
void apply_resume_snapshot(App& app, const core::SessionResumedPayload& resumed) {
  app.session_id = resumed.session_id;
  app.working_dir = resumed.snapshot.working_dir;
  app.transcript.clear();
  app.stream_queues.clear();
  app.agent_progress.clear();
  app.child_sessions.clear();
  app.compacting = false;
  for (const auto& message : resumed.snapshot.messages) {
    std::string title;
    CellKind kind;
    switch (message.role) {
      case core::llm::LlmRole::User: title = "You", kind = CellKind::User; break;
      case core::llm::LlmRole::Assistant: title = "Quorvane", kind = CellKind::Assistant; break;
      case core::llm::LlmRole::Tool: title = "Tool", kind = CellKind::Tool; break;
      default: title = "System", kind = CellKind::System; break;
    }
    std::string_view lead = base::trim_start_white_space(message.content);
    // A message that opens with this tag is retitled so a summary is not taken for something the
    // user typed; its kind still follows the role.
    if (lead.size() > 16 && lead.starts_with("<compact_summary>")) title = "Compacted";
    // The cells are closed, so the old conversation is also printed to the scrollback.
    push_cell(app, kind, std::move(title), message.content, false, std::nullopt);
  }
  app.status = fmt::format("Resumed {}", short_id(resumed.session_id));
  log::debug(kLogTarget, "resume_snapshot",
             {{"session_id", resumed.session_id}, {"messages", std::to_string(resumed.snapshot.messages.size())}});
}

// Makes two spellings of one directory compare equal. An existing path is resolved through links
// and ".."; any other only loses its trailing slashes, so "/gone/x//" becomes "/gone/x". An empty
// path and "/" both give "/".
std::string normalize_dir(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p{std::string(path)};
  if (!path.empty() && std::filesystem::exists(p, ec)) {
    auto canonical = std::filesystem::canonical(p, ec);
    if (!ec) return canonical.string();
  }
  std::string text(path);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text.empty() ? "/" : text;
}

}  // namespace

// The first eight bytes: "0123456789ab" becomes "01234567". An id of eight bytes or fewer is
// returned whole.
std::string short_id(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  auto ninth = static_cast<unsigned char>(id[8]);
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting here would split it; the
  // id is then returned whole.
  if ((ninth & 0xC0) == 0x80) return std::string(id);
  return std::string(id.substr(0, 8));
}

// The normal ending "stop" is not worth mentioning; another reason is shown, so "length" gives
// "Ready · length".
std::string ready_text(std::string_view reason) {
  return reason == "stop" ? std::string("Ready") : fmt::format("Ready · {}", reason);
}

// A closed cell goes to the transcript and the scrollback queue, an open one to the transcript
// alone. Whoever opens a cell must therefore queue its final content later, and needs the key to
// find it again.
void push_cell(App& app, CellKind kind, std::string title, std::string body, bool open, std::optional<std::string> key) {
  TranscriptCell cell;
  cell.title = std::move(title);
  cell.body = std::move(body);
  cell.key = std::move(key);
  cell.open = open;
  cell.kind = kind;
  // Must come before the move below, which empties the cell.
  if (!open) app.pending_history.push_back(HistoryItem::of_cell(cell));
  app.transcript.push_back(std::move(cell));
}

void push_user_cell(App& app, std::string text) { push_cell(app, CellKind::User, "You", std::move(text), false, std::nullopt); }

// Treats an error as the end of the turn. The pending approval goes too, since nothing is left to
// approve and it would keep waiting for an answer.
void push_error_cell(App& app, std::string message) {
  // Copied here because the message is moved into the cell further down.
  app.last_error = message;
  app.turn_active = false;
  app.pending_approval.reset();
  push_cell(app, CellKind::Error, "Error", std::move(message), false, std::nullopt);
  app.status = "Error";
}

// Lists sessions from the current working directory, leaving out sub-agent sessions and the one
// already open. It replaces an open picker completely.
void rebuild_session_picker(App& app) {
  std::string dir = app.working_dir;
  // Before a session has started there is no working directory yet, so the one of the process is
  // used.
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
  }
  dir = normalize_dir(dir);
  std::vector<SessionListEntry> candidates;
  for (const auto& entry : app.sessions) {
    if (entry.is_child) continue;
    if (app.session_id && entry.id == *app.session_id) continue;
    if (normalize_dir(entry.working_dir) != dir) continue;
    candidates.push_back(entry);
  }
  // Newest activity first; the stable sort keeps the server's order among equal times. The cut
  // follows the sort, so the most recent sessions are the ones kept.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SessionListEntry& a, const SessionListEntry& b) { return a.last_active_at > b.last_active_at; });
  if (candidates.size() > kPickerSessions) candidates.resize(kPickerSessions);
  app.session_picker = SessionPicker{std::move(candidates), dir, 0};
}

// Routes an event by its session. SessionStarted passes whatever its id, because it is what
// changes the current session. Events of known children go to the progress display and those of
// other sessions are dropped. While no session is current, nothing is filtered.
void apply_event_to_transcript(App& app, const core::Event& event) {
  if (!std::holds_alternative<payload::SessionStarted>(event.payload) && app.session_id &&
      *app.session_id != event.session_id) {
    if (app.child_sessions.contains(event.session_id)) apply_child_event(app, event);
    return;
  }
  apply_session_event(app, event);
}

// Entry point for a message from the server. It only changes state: a follow-up request is left in
// queued_requests instead of being sent from here.
void handle_server_message(App& app, const core::ServerMessage& message) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, core::Event>) {
          apply_event_to_transcript(app, m);
        } else if constexpr (std::is_same_v<M, core::SessionResumedPayload>) {
          apply_resume_snapshot(app, m);
        } else if constexpr (std::is_same_v<M, core::SessionListPayload>) {
          app.sessions.clear();
          for (const auto& s : m.sessions) {
            // A blank title would leave an empty row, so the short id stands in for it.
            std::string label = s.title && !base::is_blank(*s.title) ? support::single_line_preview(*s.title, 60)
                                                                     : short_id(s.session_id);
            app.sessions.push_back({s.session_id, std::move(label), s.working_dir, s.last_active_at,
                                    s.parent_session_id.has_value()});
          }
          app.status = fmt::format("{} session(s)", app.sessions.size());
          // An open picker holds copies of the old entries and has to be rebuilt from the new
          // list.
          if (app.session_picker) rebuild_session_picker(app);
          if (app.resume_prefix) {
            // Runs after the list was replaced, so the prefix typed with "/resume" is matched
            // against current sessions.
            std::string id = resolve_session_prefix(*app.resume_prefix, app.sessions);
            // Cleared so that the next session list does not resume the same session again.
            app.resume_prefix.reset();
            app.queued_requests.push_back(
                {server::handler::Operation{server::handler::op::ResumeSession{std::move(id)}},
                 [](App& a) { a.status = "Resuming session"; }});
          }
        } else if constexpr (std::is_same_v<M, core::UiRequest>) {
          // Only a selection with at least one option can be answered as a question; other
          // requests just show their message in the status line.
          if (m.kind == core::UiRequestKind::Select && m.options && !m.options->empty())
            app.tool_question = ToolQuestion{m.request_id, m.message, *m.options, 0};
          app.status = m.message;
        } else if constexpr (std::is_same_v<M, core::ServerErrorPayload>) {
          push_error_cell(app, m.message);
        } else if constexpr (std::is_same_v<M, core::ExtensionCommandListPayload>) {
          // Both lists are rebuilt together: parse_command looks up command_names, while
          // completion and help read commands. If they differed, a command could be offered but
          // not recognized.
          app.commands.clear();
          app.command_names.clear();
          for (const auto& c : m.commands) {
            app.commands.push_back({c.name, "/" + c.name, c.description, c.needs_argument});
            app.command_names.push_back(c.name);
          }
          app.keybindings.clear();
          for (const auto& k : m.keybindings) app.keybindings.push_back({k.key, k.command, k.arguments});
          // Merged by id, so items that are missing from this message stay as they were.
          for (const auto& item : m.status_items) app.status_items[item.id] = item.text;
          app.status = fmt::format("{} extension command(s) loaded", m.commands.size());
        } else if constexpr (std::is_same_v<M, core::ExtensionCommandResultPayload>) {
          if (m.is_error) {
            push_cell(app, CellKind::Error, "Error", m.content, false, std::nullopt);
          } else {
            push_cell(app, CellKind::System, m.command_name, m.content, false, std::nullopt);
          }
        } else if constexpr (std::is_same_v<M, core::StatusItemUpdatePayload>) {
          // An empty text is the signal to remove the item.
          if (m.text.empty()) {
            app.status_items.erase(m.id);
          } else {
            app.status_items[m.id] = m.text;
          }
        } else if constexpr (std::is_same_v<M, core::ExtensionRegistryChanged>) {
          // Emptied at once, so a command that may no longer exist is neither completed nor run.
          // commands_stale records that the lists are out of date and not simply empty.
          app.commands.clear();
          app.command_names.clear();
          app.keybindings.clear();
          app.status_items.clear();
          app.commands_stale = true;
          app.status = "Extension registry changed";
        }
      },
      message.value);
}

bool has_queued_stream_lines(const App& app) {
  for (const auto& [id, queue] : app.stream_queues)
    if (!queue.committed.empty()) return true;
  return false;
}

// Releases committed answer lines to the scrollback. Normally each call lets one line per queue
// through, which looks like steady typing; in catch-up mode it lets all of them through. The mode
// and its timers are shared by the queues, so a backlog in one also speeds up the others.
void run_stream_pacing(App& app, PacingState& pacing, Clock::time_point now) {
  for (auto& [id, queue] : app.stream_queues) {
    // An empty queue does not touch the timers, so catch-up lasts through a pause and can end only
    // when a line arrives.
    if (queue.committed.empty()) continue;
    std::size_t n = queue.committed.size();
    auto oldest = queue.committed.front().at;
    // Lines are stamped with their own clock reading, which may be later than the `now` passed in;
    // such a line counts as having no age.
    auto age = oldest > now ? Clock::duration::zero() : now - oldest;
    if (!pacing.catch_up) {
      bool enter = false;
      // A backlog this large starts catch-up even within the hold. Twenty waiting lines are
      // released together, where nineteen during the hold still go one per call.
      if (n >= kCatchUpLines) {
        enter = true;
      } else if (pacing.left_catch_up_at && now - *pacing.left_catch_up_at < kReentryHold) {
        release_line(app, queue);
        continue;
      } else {
        // The hold is over, so the lower thresholds apply again: eight lines, or one that has
        // waited 300 ms.
        pacing.left_catch_up_at.reset();
        if (n >= kBacklogLines || age >= kBacklogAge) {
          enter = true;
        } else {
          release_line(app, queue);
          continue;
        }
      }
      if (enter) {
        // Both timers restart with the mode, otherwise a calm period from an earlier run could end
        // this one too soon.
        pacing.catch_up = true;
        pacing.calm_since.reset();
        pacing.left_catch_up_at.reset();
        release_all(app, queue);
      }
    } else {
      // Still behind: three lines, or one older than 100 ms, restart the calm period.
      if (n > 2 || age > kCalmAge) {
        pacing.calm_since.reset();
        release_all(app, queue);
      } else if (!pacing.calm_since) {
        // First calm call: the time is noted, and the mode stays on until 150 ms have passed
        // without a relapse.
        pacing.calm_since = now;
        release_all(app, queue);
      } else if (now - *pacing.calm_since < kCalmHold) {
        release_all(app, queue);
      } else {
        pacing.catch_up = false;
        pacing.calm_since.reset();
        // Starts the hold of 500 ms, during which a moderate backlog goes out line by line.
        pacing.left_catch_up_at = now;
        release_line(app, queue);
      }
    }
  }
}

}  // namespace quorvane::cli::tui
