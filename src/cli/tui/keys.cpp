// Key presses by mode: a pending approval takes every key but Ctrl+C and answers only to an
// explicit y or n typed after its prompt was on screen; an open question or session picker
// takes every key; otherwise the composer's key map.
#include <fmt/format.h>

#include "cli/tui/app.hpp"

namespace quorvane::cli::tui {

namespace op = server::handler::op;
using server::handler::Operation;

namespace {

bool is_ctrl_c(const KeyEvent& key) { return key.code == KeyCode::Char && key.ctrl && (key.ch == 'c' || key.ch == 'C'); }

// The first press only arms the quit and says so in the status line; a second press while armed
// sets `quit_requested`. The run loop checks that flag once the key is handled and then leaves its
// batch, so inputs queued behind the key are not handled.
void press_ctrl_c(App& app) {
  if (app.quit_armed) {
    app.quit_requested = true;
  } else {
    app.quit_armed = true;
    app.status = "Press Ctrl+C again to quit";
  }
}

// `shown_at` stays unset until `draw` has put out a frame with the prompt, and then holds the time
// just before that write began. If the write began at 100 ms, a key read at 99 ms is dropped and
// one read at 100 ms counts.
std::vector<Outgoing> approval_key(App& app, const KeyEvent& key, Clock::time_point read_at) {
  const PendingApproval& approval = *app.pending_approval;
  // A key typed before the prompt could be seen was meant for something else.
  if (!approval.shown_at || read_at < *approval.shown_at) return {};
  // Enter, Esc and chords such as Alt+Y fall out here, so none of them can approve a tool by
  // accident.
  if (key.code != KeyCode::Char || key.ctrl || key.alt) return {};
  // Left without a value on purpose: every path that goes on to use it has set it, and any other
  // character returns first.
  core::ApprovalDecision decision;
  if (key.ch == 'y' || key.ch == 'Y') {
    decision = core::ApprovalDecision::allow_once;
  } else if (key.ch == 'n' || key.ch == 'N') {
    decision = core::ApprovalDecision::deny_once;
  } else {
    return {};
  }
  std::string call_id = approval.call_id;
  // A copy, because the callback runs after this function has returned and clears
  // `pending_approval` before it formats the name.
  std::string tool = approval.tool_name;
  std::vector<Outgoing> out;
  // The prompt stays pending until the request has succeeded. The run loop awaits that before its
  // next input, so a quick second y cannot answer the same call twice.
  out.push_back({Operation{op::ToolApproval{std::move(call_id), decision}}, [tool](App& a) {
                   a.pending_approval.reset();
                   a.status = fmt::format("● Approval sent for {}", tool);
                 }});
  return out;
}

std::vector<Outgoing> question_key(App& app, const KeyEvent& key) {
  ToolQuestion& question = *app.tool_question;
  switch (key.code) {
    case KeyCode::Enter: {
      // Also keeps `size() - 1` below from wrapping round on an empty list.
      if (question.options.empty()) return {};
      // Clamped to the last option: `selected` 5 with three options picks index 2.
      std::string choice = question.options[std::min(question.selected, question.options.size() - 1)];
      server::handler::UiAnswer answer{server::handler::UiAnswer::Selected{std::move(choice)}};
      std::vector<Outgoing> out;
      out.push_back({Operation{op::UiResponse{question.request_id, std::move(answer)}}, [](App& a) {
                       a.tool_question.reset();
                       a.status = "Selection submitted";
                     }});
      return out;
    }
    case KeyCode::Up:
      if (question.selected > 0) --question.selected;
      return {};
    case KeyCode::Down:
      // Written as `selected + 1 < size()` so that an empty list leaves the selection alone; with
      // three options it stops at 2.
      if (question.selected + 1 < question.options.size()) ++question.selected;
      return {};
    case KeyCode::Esc:
      // Closes the question on this side only; no `UiResponse` goes out.
      app.tool_question.reset();
      app.status = "Ready";
      return {};
    default: return {};
  }
}

std::vector<Outgoing> picker_key(App& app, const KeyEvent& key) {
  SessionPicker& picker = *app.session_picker;
  switch (key.code) {
    case KeyCode::Enter: {
      std::optional<std::string> id;
      // The id is taken before the reset below, which destroys the picker that `picker` refers to.
      // With no entry under the selection, Enter just closes the picker.
      if (picker.selected < picker.entries.size()) id = picker.entries[picker.selected].id;
      app.session_picker.reset();
      if (!id) return {};
      std::vector<Outgoing> out;
      out.push_back({Operation{op::ResumeSession{std::move(*id)}}, [](App& a) { a.status = "Resuming session"; }});
      return out;
    }
    case KeyCode::Up:
      if (picker.selected > 0) --picker.selected;
      return {};
    case KeyCode::Down:
      if (picker.selected + 1 < picker.entries.size()) ++picker.selected;
      return {};
    case KeyCode::Esc: app.session_picker.reset(); return {};
    default: return {};
  }
}

std::vector<Outgoing> composer_key(App& app, const KeyEvent& key, std::size_t wrap_width) {
  if (!(key.code == KeyCode::Char && key.ctrl && key.ch == 'c') && app.quit_armed) {
    app.quit_armed = false;
    app.status = "Ready";
  }
  switch (key.code) {
    case KeyCode::Backspace:
      if (key.alt) {
        delete_word_back(app);
      } else {
        backspace(app);
      }
      return {};
    case KeyCode::Enter:
      if (key.shift || key.alt) {
        insert_char(app, '\n');
        return {};
      }
      // An open completion takes Enter first, so the prompt is not submitted by this branch.
      if (app.completion_active) return accept_completion_enter(app);
      return submit_composer(app);
    case KeyCode::Left: move_left(app); return {};
    case KeyCode::Right: move_right(app); return {};
    case KeyCode::Up:
      if (app.completion_active) {
        completion_prev(app);
      } else if (!move_vertical(app, wrap_width, true)) {
        history_prev(app);
      }
      return {};
    case KeyCode::Down:
      if (app.completion_active) {
        completion_next(app);
      } else if (!move_vertical(app, wrap_width, false)) {
        history_next(app);
      }
      return {};
    case KeyCode::Home: move_line_start(app); return {};
    case KeyCode::End: move_line_end(app); return {};
    case KeyCode::Tab:
      if (app.completion_active) {
        accept_completion(app);
        return {};
      }
      // Shift+Tab can arrive as Tab with shift set or as `BackTab`; both run the same binding.
      if (key.shift) return run_keybinding(app, "shift+tab");
      return {};
    case KeyCode::BackTab: return run_keybinding(app, "shift+tab");
    case KeyCode::Delete: delete_forward(app); return {};
    case KeyCode::Esc:
      // Stopping a running turn comes before closing the completion, which stays open on that
      // press.
      if (app.turn_active) {
        std::vector<Outgoing> out;
        out.push_back({Operation{op::Abort{}}, [](App& a) { a.status = "Stopping turn"; }});
        return out;
      }
      if (app.completion_active) {
        app.completion_active = false;
        app.completion_query.clear();
        app.completion_selected = 0;
      }
      return {};
    case KeyCode::Char: {
      if (key.ctrl) {
        switch (key.ch) {
          case 'a': case 'A': move_line_start(app); break;
          case 'c': case 'C': press_ctrl_c(app); break;
          case 'e': case 'E': move_line_end(app); break;
          case 'k': case 'K': kill_to_line_end(app); break;
          case 'u': case 'U': kill_to_line_start(app); break;
          case 'w': case 'W': delete_word_back(app); break;
          default: break;
        }
        // Ctrl chords without a binding end here too, so their letter is never inserted as text.
        return {};
      }
      if (key.alt) return {};
      insert_char(app, key.ch);
      refresh_completion(app);
      return {};
    }
    default: return {};
  }
}

}  // namespace

// Sends nothing itself: the run loop sends the returned requests in order and runs each
// `on_success` after its request succeeds.
std::vector<Outgoing> handle_key(App& app, const KeyEvent& key, Clock::time_point read_at, std::size_t wrap_width) {
  if (app.pending_approval) {
    // Tested first because `approval_key` ignores every key with ctrl held, which would leave no
    // way to quit from the prompt.
    if (is_ctrl_c(key)) {
      press_ctrl_c(app);
      return {};
    }
    return approval_key(app, key, read_at);
  }
  if (app.tool_question) return question_key(app, key);
  if (app.session_picker) return picker_key(app, key);
  // `input_width_for` gives 0 for a terminal of four columns or fewer, so the wrap width is raised
  // to 1 here.
  return composer_key(app, key, std::max<std::size_t>(wrap_width, 1));
}

}  // namespace quorvane::cli::tui
