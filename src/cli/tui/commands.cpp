// Submitting the composer: the front end's own slash commands, extension commands, text
// injected into a running turn, or a prompt; accepting a completion row; `/help`; the
// Shift+Tab key binding.
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/app.hpp"

namespace quorvane::cli::tui {

namespace op = server::handler::op;
using server::handler::Operation;

namespace {

// None also covers a slash word that is neither built in nor listed by an extension, so such text
// goes on as an ordinary prompt.
enum class Command { None, New, Resume, Compact, Recap, Quit, Help, Extension };

struct Parsed {
  // The strings are owned copies, because submit_composer reads them after take_input has emptied
  // the input they were parsed from.
  Command command = Command::None;
  // Filled only for Extension; the built-in commands are told apart by the enum alone.
  std::string name;
  std::string argument;
};

// The first white-space-delimited word of `text` and what follows it.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    auto c = base::utf8_decode(text, end);
    if (c.valid && base::is_white_space(c.code_point)) break;
    // A decoded length of zero still advances one byte, otherwise the loop would never end.
    // Malformed bytes count as part of the word.
    end += c.length == 0 ? 1 : c.length;
  }
  return {text.substr(0, end), text.substr(end)};
}

// Built-in words are tested before the extension names, so an extension that reuses one, such as
// "new", cannot be reached by typing it. "/resume  ab12" gives the word "resume" and the argument
// "ab12".
Parsed parse_command(const App& app, std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  if (!trimmed.starts_with("/")) return {};
  // One slash is dropped, so "//help" yields the word "/help", which is no built-in.
  auto [word, rest] = split_word(trimmed.substr(1));
  Parsed parsed;
  // Everything after the white-space character that ends the word.
  if (!rest.empty()) {
    auto c = base::utf8_decode(rest, 0);
    parsed.argument = std::string(base::trim_white_space(rest.substr(c.length == 0 ? 1 : c.length)));
  }
  if (word == "?" || word == "help") {
    parsed.command = Command::Help;
  } else if (word == "q" || word == "quit" || word == "exit") {
    parsed.command = Command::Quit;
  } else if (word == "r" || word == "resume") {
    parsed.command = Command::Resume;
  } else if (word == "new") {
    parsed.command = Command::New;
  } else if (word == "recap") {
    parsed.command = Command::Recap;
  } else if (word == "compact") {
    parsed.command = Command::Compact;
  } else if (std::find(app.command_names.begin(), app.command_names.end(), word) != app.command_names.end()) {
    parsed.command = Command::Extension;
    parsed.name = std::string(word);
  }
  return parsed;
}

// The error_code overload does not throw; when the directory cannot be read, a new session gets
// "." instead.
std::string current_dir_text() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string(".") : dir.string();
}

// Builds the request and hands it back; nothing goes out until the caller passes on the returned
// Outgoing.
Outgoing send(Operation::Variant request, std::function<void(App&)> on_success = {}) {
  return Outgoing{Operation{std::move(request)}, std::move(on_success)};
}

// The text is captured by value, so it outlives the submit call; the status changes when the
// callback runs, not when the request is built.
std::function<void(App&)> set_status(std::string text) {
  return [text = std::move(text)](App& app) { app.status = text; };
}

}  // namespace

std::string help_text(const App& app) {
  std::string text =
      "/new                 create a fresh session\n"
      "/resume              resume a session (picker)\n"
      "/resume <id>         resume a session by id\n"
      "/help                show this help\n"
      "/quit                exit quorvane";
  // Each extension line starts with its own newline, since the fixed text ends without one.
  for (const auto& entry : app.commands) text += fmt::format("\n/{}{}", entry.name, entry.takes_args ? " <args>" : "");
  return text;
}

// The first session in list order wins when several share the prefix: "ab1" against "ab12" and
// "ab19" gives "ab12". Text that matches nothing is returned trimmed, so a full id missing from
// the list can still be tried. An empty prefix would match the first session; submit_composer
// stores only a non-empty one.
std::string resolve_session_prefix(std::string_view text, const std::vector<SessionListEntry>& sessions) {
  std::string_view trimmed = base::trim_white_space(text);
  for (const auto& session : sessions)
    if (session.id.starts_with(trimmed)) return session.id;
  return std::string(trimmed);
}

// Tries a command first, then injection into a running turn, then a new prompt. Commands therefore
// work while a turn is active.
std::vector<Outgoing> submit_composer(App& app) {
  std::vector<Outgoing> out;
  if (base::is_blank(app.input) && app.attachments.empty()) return out;
  std::string_view text = base::trim_end_white_space(app.input);
  Parsed parsed = parse_command(app, text);
  if (parsed.command != Command::None) {
    // This clears app.input, which `text` points into; from here on only `parsed` and `taken` may
    // be used.
    std::string taken = take_input(app);
    push_history(app, taken);
    switch (parsed.command) {
      case Command::New:
        out.push_back(send(op::CreateSession{current_dir_text()}, set_status("Creating session")));
        break;
      case Command::Resume:
        if (!parsed.argument.empty()) {
          // A short id is resolved against a fresh session list, picker or not.
          app.resume_prefix = parsed.argument;
          out.push_back(send(op::ListSessions{}));
        } else {
          // The picker opens once the list arrives; it is rebuilt from it then.
          out.push_back(send(op::ListSessions{}, [](App& a) { rebuild_session_picker(a); }));
        }
        break;
      case Command::Compact: out.push_back(send(op::Compact{std::nullopt}, set_status("Compacting session"))); break;
      case Command::Recap: out.push_back(send(op::Recap{}, set_status("Generating recap..."))); break;
      case Command::Quit: app.quit_requested = true; break;
      case Command::Help: push_cell(app, CellKind::System, "Help", help_text(app), false, std::nullopt); break;
      case Command::Extension:
        out.push_back(send(op::ExecuteCommand{parsed.name, parsed.argument}, set_status("Executing command")));
        break;
      case Command::None: break;
    }
    return out;
  }
  if (app.turn_active) {
    std::string taken = take_input(app);
    // With attachments but no text there is nothing to inject; the attachments wait for the next
    // prompt.
    if (base::is_blank(taken)) return out;
    app.status = app.attachments.empty() ? "Injected into active turn"
                                         : "Injected text only; attachments kept until turn completes";
    push_history(app, taken);
    push_user_cell(app, taken);
    out.push_back(send(op::Inject{std::move(taken)}));
    return out;
  }
  // Only a prompt carries attachments. A prompt may consist of them alone: push_history skips the
  // blank text, while the user cell is still shown.
  std::vector<core::MessageAttachment> attachments = std::move(app.attachments);
  app.attachments.clear();
  std::string taken = take_input(app);
  push_history(app, taken);
  push_user_cell(app, taken);
  out.push_back(send(op::Prompt{std::move(taken), std::move(attachments)}));
  return out;
}

// Replaces the input with the selected row and does not submit it. Anything typed after the
// command word is dropped, and a command that takes arguments gets a trailing blank to type them
// after.
void accept_completion(App& app) {
  auto rows = slash_command_matches(app.completion_query, app.commands);
  if (rows.empty()) return;
  // The selection is not reset when the query narrows, so it is clamped: selected 4 with 2 rows
  // left picks row 1.
  const auto& row = rows[std::min(app.completion_selected, rows.size() - 1)];
  std::string label_word(split_word(base::trim_start_white_space(row.label)).first);
  set_input(app, row.takes_args ? label_word + " " : row.label);
}

// Completes and, where possible, submits. "/res" becomes "/resume" and runs; a command that takes
// arguments but has none is only completed, leaving the user to type them.
std::vector<Outgoing> accept_completion_enter(App& app) {
  auto rows = slash_command_matches(app.completion_query, app.commands);
  if (rows.empty()) {
    // No command by that name: the text is what the user means to send.
    app.completion_active = false;
    app.completion_query.clear();
    app.completion_selected = 0;
    return submit_composer(app);
  }
  const auto row = rows[std::min(app.completion_selected, rows.size() - 1)];
  std::string label_word(split_word(base::trim_start_white_space(row.label)).first);
  // Read before set_input replaces the text they come from.
  std::string args(base::trim_white_space(split_word(base::trim_start_white_space(app.input)).second));
  // Typed arguments survive even on a row that declares none, which is how "/resume ab12" reaches
  // the server although the built-in row has no arguments.
  if (row.takes_args || !args.empty()) {
    if (args.empty()) {
      set_input(app, label_word + " ");
      return {};
    }
    set_input(app, label_word + " " + args);
    return submit_composer(app);
  }
  set_input(app, row.label);
  return submit_composer(app);
}

// "Cmd + K" becomes "ctrl+k". Only ASCII letters are lowered, the parts keep their order, and
// empty parts are kept, so "ctrl++" stays "ctrl++".
std::string normalize_key_chord(std::string_view chord) {
  std::string out;
  std::string_view rest = chord;
  bool first = true;
  for (;;) {
    auto plus = rest.find('+');
    std::string part(base::trim_white_space(rest.substr(0, plus)));
    for (auto& c : part)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (part == "cmd" || part == "meta" || part == "command") part = "ctrl";
    if (!first) out += '+';
    out += part;
    first = false;
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return out;
}

// Both sides are normalized, so spelling differences in the binding do not matter. The first
// matching binding wins; an unbound chord yields no request.
std::vector<Outgoing> run_keybinding(App& app, std::string_view chord) {
  std::string wanted = normalize_key_chord(chord);
  for (const auto& binding : app.keybindings)
    if (normalize_key_chord(binding.key) == wanted) return {send(op::ExecuteCommand{binding.command, binding.arguments})};
  return {};
}

}  // namespace quorvane::cli::tui
