// Keys by mode: quitting with Ctrl+C, approvals answered only by an explicit key after the
// prompt was shown, and the pickers.
#include <gtest/gtest.h>

#include "cli/tui/app.hpp"

namespace quorvane::cli::tui {
namespace {

namespace op = server::handler::op;

// Sends key events to handle_key through press and checks the App and the requests returned.
// Nothing goes to a server: a test looks at the request's variant and then calls on_success itself
// to play the accepted answer, which is the step that clears the approval or question. press uses
// the current time unless it is given one, which matters because an approval compares the key's
// time with the time its prompt was shown.
KeyEvent ch(char32_t c, bool ctrl = false, bool alt = false) { return {KeyCode::Char, c, ctrl, alt, false}; }
KeyEvent code(KeyCode k) { return {k, 0, false, false, false}; }

std::vector<Outgoing> press(App& app, KeyEvent key, Clock::time_point at = Clock::now()) { return handle_key(app, key, at, 76); }

TEST(Keys, CtrlCTwiceQuitsAndAnyOtherKeyDisarms) {
  App app;
  press(app, ch('c', true));
  EXPECT_EQ(app.status, "Press Ctrl+C again to quit");
  press(app, ch('x'));
  EXPECT_EQ(app.status, "Ready");
  EXPECT_EQ(app.input, "x");
  // The x has disarmed the first press, so this one only arms again and it takes another to quit.
  press(app, ch('c', true));
  EXPECT_FALSE(app.quit_requested);
  press(app, ch('c', true));
  EXPECT_TRUE(app.quit_requested);
}

TEST(Keys, ApprovalTakesOnlyYOrNTypedAfterThePromptWasShown) {
  App app;
  app.input = "ye";
  app.cursor = 2;
  auto before = Clock::now();
  // Without a shown_at time the prompt counts as not drawn, so no key can answer it. Below it is
  // shown at 10 ms: a key read at 0 ms is still ignored, one at 20 ms counts.
  app.pending_approval = PendingApproval{"call-1", "shell", "run ls", "ls", std::nullopt};
  EXPECT_TRUE(press(app, ch('y'), before).empty()) << "not drawn yet";
  app.pending_approval->shown_at = before + std::chrono::milliseconds(10);
  EXPECT_TRUE(press(app, ch('y'), before).empty()) << "read before the prompt was on screen";
  auto later = before + std::chrono::milliseconds(20);
  // Y with ctrl or alt is not an answer, and neither is Enter; a plain capital Y is.
  for (KeyEvent other : {ch('s'), ch('y', true), ch('y', false, true), code(KeyCode::Enter), code(KeyCode::Backspace)})
    EXPECT_TRUE(press(app, other, later).empty());
  EXPECT_EQ(app.input, "ye") << "no key reaches the composer while an approval waits";

  auto out = press(app, ch('Y'), later);
  ASSERT_EQ(out.size(), 1u);
  const auto& approval = std::get<op::ToolApproval>(out[0].request.value);
  EXPECT_EQ(approval.tool_call_id, "call-1");
  EXPECT_EQ(approval.decision, core::ApprovalDecision::allow_once);
  out[0].on_success(app);
  EXPECT_FALSE(app.pending_approval);
  EXPECT_EQ(app.status, "● Approval sent for shell");

  // shown_at is already in the past here, so a key pressed now is accepted.
  app.pending_approval = PendingApproval{"call-2", "shell", "", "", before};
  out = press(app, ch('n'));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<op::ToolApproval>(out[0].request.value).decision, core::ApprovalDecision::deny_once);
}

TEST(Keys, CtrlCStillQuitsWhileAnApprovalWaits) {
  App app;
  app.pending_approval = PendingApproval{"call-1", "shell", "", "", Clock::now()};
  press(app, ch('c', true));
  press(app, ch('c', true));
  EXPECT_TRUE(app.quit_requested);
}

TEST(Keys, QuestionPickerIgnoresTypingAndSubmitsTheSelection) {
  App app;
  app.tool_question = ToolQuestion{"req-1", "Pick", {"one", "two"}, 0};
  press(app, ch('z'));
  EXPECT_EQ(app.input, "");
  // The second Down is one more than the list has room for: the selection stays on "two" and does
  // not wrap round to "one".
  press(app, code(KeyCode::Down));
  press(app, code(KeyCode::Down));
  auto out = press(app, code(KeyCode::Enter));
  ASSERT_EQ(out.size(), 1u);
  const auto& answer = std::get<op::UiResponse>(out[0].request.value);
  EXPECT_EQ(std::get<server::handler::UiAnswer::Selected>(answer.answer.value).text, "two");
  out[0].on_success(app);
  EXPECT_FALSE(app.tool_question);
  EXPECT_EQ(app.status, "Selection submitted");
}

TEST(Keys, EscAbortsARunningTurnAndUpRecallsHistoryOnTheFirstLine) {
  App app;
  app.turn_active = true;
  auto out = press(app, code(KeyCode::Esc));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<op::Abort>(out[0].request.value));
  app.turn_active = false;
  app.history = {"earlier"};
  app.input = "ab\ncd";
  // Between c and d, column 1 of the second line. Up keeps the column and lands at offset 1 of the
  // first line; only from there does the next Up replace the input with the history entry.
  app.cursor = 4;
  press(app, code(KeyCode::Up));
  EXPECT_EQ(app.cursor, 1u) << "a lower line only moves the cursor";
  press(app, code(KeyCode::Up));
  EXPECT_EQ(app.input, "earlier");
}

}  // namespace
}  // namespace quorvane::cli::tui
