// The terminal front end's state, `App`, and the small records it holds: transcript cells,
// the queue of items waiting to be printed above the viewport, the stream queues of answers
// being received, sub-agent progress, the session list, the slash-command rows, long pastes,
// pickers and a pending approval; with `Outgoing`, a client request the state asks the run
// loop to send. Terminal input (`TuiEvent`) is in tui_event.hpp and the clipboard a paste
// reads in clipboard.hpp. Everything here runs on the run loop's task and is changed only
// there.
//
// The operations on the state are grouped by concern: the composer (composer.cpp), the
// application of server messages (events.cpp), submission and slash commands (commands.cpp),
// keys (keys.cpp), paste (paste.cpp), the frame (frame.cpp) and printed items (items.cpp).
#pragma once

#include "core/tool_ui/ui_node.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/clipboard.hpp"
#include "cli/tui/style.hpp"
#include "cli/tui/text.hpp"
#include "cli/tui/theme.hpp"
#include "cli/tui/tool_views.hpp"
#include "cli/tui/tui_event.hpp"
#include "core/json/nlohmann.hpp"
#include "core/payload_turn.hpp"
#include "server/api/operations.hpp"

namespace quorvane::core {
struct ServerMessage;
struct Event;
}  // namespace quorvane::core

namespace quorvane::cli::tui {

/// Which kind of transcript cell.
enum class CellKind : std::uint8_t { User = 0, Assistant = 1, Tool = 2, System = 3, Error = 4 };

/// One entry of the transcript.
struct TranscriptCell {
  std::string title;
  std::string body;
  /// The event name of a `custom` cell.
  std::optional<std::string> detail;
  /// The rich view of a finished tool call.
  std::optional<core::tool_ui::UiNode> render;
  /// The data of a `custom` event.
  std::optional<nlohmann::json> value;
  /// The assistant message id, the tool call id, or "compaction".
  std::optional<std::string> key;
  bool open = false;
  CellKind kind = CellKind::System;
};

/// One item waiting to be printed above the viewport.
struct HistoryItem {
  enum class Kind { Cell, Line, Blank, Rendered };
  Kind kind = Kind::Blank;
  /// For `Cell`: a copy of a finished cell.
  TranscriptCell cell;
  /// For `Line`: the text and its style (1 an answer line, 2 a sub-agent line).
  std::string text;
  std::uint8_t style = 0;
  /// For `Rendered`: a line already rendered (a line of a streamed answer), printed as is.
  StyledLine rendered;

  static HistoryItem blank() { return {}; }
  static HistoryItem line(std::string text, std::uint8_t style) { return {Kind::Line, {}, std::move(text), style, {}}; }
  static HistoryItem of_cell(TranscriptCell cell) { return {Kind::Cell, std::move(cell), {}, 0, {}}; }
  static HistoryItem of_line(StyledLine line) { return {Kind::Rendered, {}, {}, 0, std::move(line)}; }
};

/// A committed line of a streamed answer and when it was committed.
struct CommittedLine {
  StyledLine line;
  Clock::time_point at;
};

/// An answer being streamed: complete lines waiting for release, and the partial last line.
/// Complete source lines are rendered as they arrive, by the renderer that draws the whole
/// answer once it is resumed, so a live answer prints as it will read later.
struct StreamQueue {
  std::optional<std::size_t> width;
  std::deque<CommittedLine> committed;
  bool has_text = false;
  std::string buffer;
  std::shared_ptr<MarkdownRenderer> markdown;
};

/// Progress of one running `agent` tool call.
struct AgentProgress {
  std::optional<std::string> last_tool;
  std::size_t shown = 0;
  std::size_t hidden = 0;
  bool has_lines = false;
};

/// One session of the session list and of the picker.
struct SessionListEntry {
  std::string id;
  std::string label;
  std::string working_dir;
  std::string last_active_at;
  bool is_child = false;
};

/// One row of the slash-command completion list.
struct SlashCommandEntry {
  std::string name;
  std::string label;
  std::string description;
  bool takes_args = false;
};

/// A long paste shown as a placeholder in the composer.
struct PastedBlock {
  std::string placeholder;
  std::string content;
};

/// An open session picker.
struct SessionPicker {
  std::vector<SessionListEntry> entries;
  std::string dir;
  std::size_t selected = 0;
};

/// An open question picker.
struct ToolQuestion {
  std::string request_id;
  std::string message;
  std::vector<std::string> options;
  std::size_t selected = 0;
};

/// A tool call waiting for the user's approval.
struct PendingApproval {
  std::string call_id;
  std::string tool_name;
  /// What the call will do, as the pipeline describes it.
  std::string prompt;
  /// The command of a shell-like call (its `command` argument), empty for others.
  std::string command;
  /// When a frame showing the prompt was first drawn; keys read before then never answer it.
  std::optional<Clock::time_point> shown_at;
};

/// A key binding the server announced.
struct KeybindingEntry {
  std::string key;
  std::string command;
  std::string arguments;
};

struct App;

/// A request for the run loop to send, and what to change once it succeeded.
struct Outgoing {
  server::handler::Operation request;
  std::function<void(App&)> on_success;
};

/// The front end's whole state.
struct App {
  // Composer.
  std::string input;
  std::size_t cursor = 0;
  std::vector<std::string> history;
  std::optional<std::size_t> history_index;
  std::vector<PastedBlock> pasted_blocks;
  std::vector<core::MessageAttachment> attachments;
  bool completion_active = false;
  std::string completion_query;
  std::size_t completion_selected = 0;

  std::string status = "Ready";
  std::vector<SlashCommandEntry> commands;
  std::vector<std::string> command_names;
  std::vector<KeybindingEntry> keybindings;
  std::map<std::string, std::string> status_items;

  std::vector<TranscriptCell> transcript;
  std::vector<HistoryItem> pending_history;
  std::map<std::string, StreamQueue> stream_queues;
  std::map<std::string, AgentProgress> agent_progress;
  std::map<std::string, std::string> child_sessions;

  std::optional<std::string> session_id;
  std::string working_dir;
  std::string model_id;
  std::optional<std::string> last_error;
  std::vector<SessionListEntry> sessions;
  std::optional<SessionPicker> session_picker;
  std::optional<ToolQuestion> tool_question;
  std::optional<PendingApproval> pending_approval;

  Theme theme;
  ToolViewRegistry tool_views = default_tool_views();
  std::size_t input_width = 76;
  /// The terminal's width in columns, what printed items are wrapped at.
  std::size_t screen_width = 80;
  /// A `/resume <id prefix>` waiting for the session list it is resolved against.
  std::optional<std::string> resume_prefix;
  /// Requests the state asks for outside a key press (sent by the run loop after a batch).
  std::vector<Outgoing> queued_requests;
  bool turn_active = false;
  bool compacting = false;
  bool quit_requested = false;
  bool quit_armed = false;
  bool commands_stale = false;
};

/// The pacing of streamed answers, shared by all stream queues.
struct PacingState {
  bool catch_up = false;
  std::optional<Clock::time_point> calm_since;
  std::optional<Clock::time_point> left_catch_up_at;
};


// ---- Shared small rules ----------------------------------------------------------------

/// The short form of a session id: its first 8 bytes when that ends on a character
/// boundary, else the whole id.
std::string short_id(std::string_view id);

/// "Ready" for "stop", else "Ready · {reason}".
std::string ready_text(std::string_view reason);

// ---- Composer (composer.cpp) -------------------------------------------------------------

/// Built-in rows of the completion list, always first.
const std::vector<SlashCommandEntry>& builtin_slash_commands();

void insert_char(App& app, char32_t ch);
void insert_str(App& app, std::string_view text);
void set_input(App& app, std::string text);
void backspace(App& app);
void delete_forward(App& app);
void delete_word_back(App& app);
void kill_to_line_end(App& app);
void kill_to_line_start(App& app);
void delete_range(App& app, std::size_t start, std::size_t end);
void move_left(App& app);
void move_right(App& app);
void move_line_start(App& app);
std::size_t line_end_index(const App& app);
void move_line_end(App& app);
/// One visual line up or down at wrap width `width`; false, changing nothing, at the edge.
bool move_vertical(App& app, std::size_t width, bool up);
void push_history(App& app, std::string_view text);
void history_prev(App& app);
void history_next(App& app);
bool pop_attachment(App& app);
void refresh_completion(App& app);
/// The completion rows for `query`: built-ins, then `commands`, filtered by prefix.
std::vector<SlashCommandEntry> slash_command_matches(std::string_view query, const std::vector<SlashCommandEntry>& commands);
void completion_prev(App& app);
void completion_next(App& app);
/// The text for submission (placeholders expanded); the composer is cleared.
std::string take_input(App& app);

// ---- Server messages (events.cpp) --------------------------------------------------------

void handle_server_message(App& app, const core::ServerMessage& message);
void apply_event_to_transcript(App& app, const core::Event& event);
void push_cell(App& app, CellKind kind, std::string title, std::string body, bool open, std::optional<std::string> key);
void push_user_cell(App& app, std::string text);
void push_error_cell(App& app, std::string message);
void rebuild_session_picker(App& app);
/// Releases committed answer lines into `pending_history` by the pacing rules.
void run_stream_pacing(App& app, PacingState& pacing, Clock::time_point now);
/// Whether some stream queue still holds committed lines.
bool has_queued_stream_lines(const App& app);

// ---- Submission and slash commands (commands.cpp) ----------------------------------------

/// Submits the composer: a slash command, injected text, or a prompt.
std::vector<Outgoing> submit_composer(App& app);
/// Tab on an open completion list.
void accept_completion(App& app);
/// Enter on an open completion list.
std::vector<Outgoing> accept_completion_enter(App& app);
/// The command bound to `chord`, if any.
std::vector<Outgoing> run_keybinding(App& app, std::string_view chord);
/// The id of the first session whose id starts with the trimmed `text`, else that text.
std::string resolve_session_prefix(std::string_view text, const std::vector<SessionListEntry>& sessions);
/// The `/help` text.
std::string help_text(const App& app);
/// "shift+tab" forms compared: parts trimmed, lower-cased, "cmd"/"meta"/"command" as "ctrl".
std::string normalize_key_chord(std::string_view chord);

// ---- Keys and paste (keys.cpp, paste.cpp) ------------------------------------------------

/// Applies one key press; `wrap_width` is the composer's wrap width for visual-line moves.
std::vector<Outgoing> handle_key(App& app, const KeyEvent& key, Clock::time_point read_at, std::size_t wrap_width);

/// A paste: text goes into the composer (long text as a placeholder); an empty paste looks
/// for a clipboard image to attach.
void handle_paste(App& app, std::string_view text, Clipboard& clipboard);

/// The attachment made from a PNG's Base64 text.
core::MessageAttachment pasted_image_attachment(std::string base64_png);

}  // namespace quorvane::cli::tui
