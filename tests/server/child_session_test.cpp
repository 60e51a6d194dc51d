// Child sessions: the parent notification text, creation limits, the session control
// service's caller checks (answers to approvals included), completion and cascade abort.
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/server_fixture.hpp"
#include "server/session_operations.hpp"

namespace quorvane::server {
namespace {

using testing::ControlledTurns;
using testing::ServerHarness;

constexpr const char* kSource = "quorvane-agent-tools";

// Without a working_dir the field stays nullopt, so the child gets whatever directory creation
// settles on. The agent name and call id are fixed because the link event is later expected to
// repeat exactly these two values.
ChildSessionSpec spec(std::optional<std::string> working_dir = std::nullopt) {
  ChildSessionSpec s;
  s.agent_name = "explorer";
  s.tool_call_id = "call-7";
  s.working_dir = std::move(working_dir);
  s.source_extension = kSource;
  return s;
}

// The whole text is compared, so a moved element or a changed line break fails. Pieces given as
// nullopt leave out their entire line, except the summary, which falls back to "Background agent
// task" plus the status.
TEST(ChildNotification, TextIsExact) {
  using child_session::notification_tail;
  using child_session::render_child_notification;
  EXPECT_EQ(render_child_notification("c1", std::string("t1"), "completed", std::nullopt, std::string("Find bugs"),
                                      "done", false),
            "<background-agent-notification>\n<child-session-id>c1</child-session-id>\n<tool-call-id>t1</tool-call-id>"
            "\n<status>completed</status>\n<output><![CDATA[\ndone\n]]></output>\n<summary>Find bugs</summary>\n"
            "</background-agent-notification>");
  // A terminator inside the output opens a new section; blank output has no output piece.
  EXPECT_EQ(render_child_notification("c1", std::nullopt, "failed", std::string("boom"), std::nullopt, "a]]>b", false),
            "<background-agent-notification>\n<child-session-id>c1</child-session-id>\n<status>failed</status>"
            "\n<error>boom</error>\n<output><![CDATA[\na]]]]><![CDATA[>b\n]]></output>\n"
            "<summary>Background agent task failed</summary>\n</background-agent-notification>");
  // Output of nothing but white space counts as no output: the output element is dropped
  // altogether instead of being written with an empty section.
  EXPECT_EQ(render_child_notification("c1", std::nullopt, "aborted", std::string("aborted"), std::nullopt, " \n ", false),
            "<background-agent-notification>\n<child-session-id>c1</child-session-id>\n<status>aborted</status>"
            "\n<error>aborted</error>\n<summary>Background agent task aborted</summary>\n"
            "</background-agent-notification>");

  // The limit is inclusive: exactly 16384 bytes come back unchanged and not marked as cut.
  std::string exact(16384, 'x');
  EXPECT_EQ(notification_tail(exact), std::make_pair(exact, false));
  // 3616 bytes of 'a' followed by 16384 of 'z', 20000 in all. Keeping the last 16384 leaves only
  // 'z', so a cut one byte too early would show up as an 'a'.
  std::string long_output = std::string(20000 - 16384, 'a') + std::string(16384, 'z');
  auto [tail, cut] = notification_tail(long_output);
  EXPECT_TRUE(cut);
  EXPECT_EQ(tail, std::string(16384, 'z'));
  // The renderer does not measure the output itself. It relies on the flag handed on from
  // notification_tail to add the truncation notice, which stands between output and summary.
  auto text = render_child_notification("c1", std::nullopt, "completed", std::nullopt, std::nullopt, tail, cut);
  EXPECT_NE(text.find("\n]]></output>\n<output-truncated>Showing last 16384 bytes; child session transcript may "
                      "contain more.</output-truncated>\n<summary>Background agent task completed</summary>"),
            std::string::npos);
  // The kept tail begins inside a two-byte character: it starts with one replacement character.
  std::string multibyte = "\xc3\xa9" + std::string(16383, 'y');
  // 2 + 16383 bytes is one over the limit, so the cut takes away 0xC3 and leaves 0xA9 alone. That
  // stray byte becomes the three bytes of the replacement character, which makes the result 16386
  // bytes, slightly longer than the limit itself.
  auto [lenient, cut2] = notification_tail(multibyte);
  EXPECT_TRUE(cut2);
  EXPECT_EQ(lenient, "\xef\xbf\xbd" + std::string(16383, 'y'));
}

// Depth counts from the root: parent 0, child 1, grandchild 2. The error's "current" is the depth
// of the session that asked for a child, not that of the child it would have got.
TEST(ChildSessions, DepthLimitWorkingDirectoryAndLinkEvent) {
  ServerHarness h;
  auto parent = h.create();
  auto child = h.run(child_session::create_child_session(h.manager, parent, spec()));
  // The text after << is evaluated only when the assertion fails. That matters here, since error()
  // may not be called on a result that holds a value.
  ASSERT_TRUE(child) << child.error().to_string();
  auto grandchild = h.run(child_session::create_child_session(h.manager, *child, spec()));
  ASSERT_TRUE(grandchild) << grandchild.error().to_string();
  auto too_deep = h.run(child_session::create_child_session(h.manager, *grandchild, spec()));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "max depth exceeded: current=2, max=2");

  // The link lands in the parent's log, with an empty task; the child is registered.
  auto events = h.stored(parent);
  // back() finds the first child's link because the grandchild's link belongs in the child's log
  // and the refused creation adds nothing here. Were either written to the root's log, the ids
  // below would differ.
  const auto& link = std::get<core::payload::AgentSessionSpawned>(events.back().payload);
  EXPECT_EQ(link.child_session_id, *child);
  EXPECT_EQ(link.agent_name, "explorer");
  // The spec carries no task; the work text arrives later, with submit.
  EXPECT_EQ(link.task, "");
  EXPECT_EQ(link.tool_call_id, "call-7");
  EXPECT_TRUE(h.manager->is_registered(*child));

  // A child's working directory lies inside its parent's.
  std::filesystem::create_directories(h.work / "sub");
  EXPECT_TRUE(h.run(child_session::create_child_session(h.manager, parent, spec((h.work / "sub").string()))));
  auto outside = h.run(child_session::create_child_session(h.manager, parent, spec(h.dir.path().string())));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, core::SessionControlError::Kind::PermissionDenied);
  // As plain text this path starts with the parent's directory, so a mere prefix comparison would
  // let it through. It has to be resolved before it is compared.
  auto dotted = h.run(child_session::create_child_session(h.manager, parent, spec((h.work / "..").string())));
  ASSERT_FALSE(dotted);
  // The file system would read only up to the NUL and find "sub" there; the stored
  // directory would say something else.
  auto cut = h.run(child_session::create_child_session(h.manager, parent,
                                                       spec((h.work / "sub").string() + std::string("\0x", 2))));
  // The explicit length 2 in the string above keeps both the NUL and the 'x'. Built from the
  // literal alone, the string would end at the NUL and the path would be an ordinary "sub".
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, core::SessionControlError::Kind::PermissionDenied);
  // A relative directory is the parent's, never the server's current one, and is stored absolute.
  for (const char* relative : {"sub", "./sub/", "sub/../sub"}) {
    SCOPED_TRACE(relative);
    auto inside = h.run(child_session::create_child_session(h.manager, parent, spec(relative)));
    ASSERT_TRUE(inside) << inside.error().to_string();
    // The comparison is on the exact string, so the leading "./", the trailing slash and the
    // "sub/.." detour must all be gone from what is stored.
    EXPECT_EQ(h.run(h.manager->read_model(*inside))->working_dir, (h.work / "sub").string());
  }
  // Resolved against the parent's directory this lands beside it. The test does not create that
  // directory, and the answer is still a refusal of permission, not a complaint that it is
  // missing.
  auto climbing = h.run(child_session::create_child_session(h.manager, parent, spec("../elsewhere")));
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().kind, core::SessionControlError::Kind::PermissionDenied);

  auto missing = h.run(child_session::create_child_session(h.manager, "nope", spec()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "session not found: parent: Storage error: Session not found: nope");
}

// In these operations the first argument is the caller and the second the target. The tree is
// parent over child and sibling, with grandchild under child; outsider is unrelated to all of
// them.
TEST(SessionControl, TargetsAndAnswersAreCheckedAgainstTheCaller) {
  ControlledTurns turns;
  ServerHarness h(turns.options());
  SessionOperations ops(h.manager, h.scheduler, h.hub);
  auto parent = h.create();
  auto outsider = h.create();
  auto child = *h.run(ops.create_child(parent, spec()));
  auto sibling = *h.run(ops.create_child(parent, spec()));
  auto grandchild = *h.run(ops.create_child(child, spec()));

  // A session counts as allowed to ask about itself.
  EXPECT_TRUE(h.run(ops.status(parent, parent)));
  auto status = h.run(ops.status(parent, grandchild));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (SessionStatus{std::nullopt, 0, true, false}));
  auto upward = h.run(ops.status(child, parent));
  ASSERT_FALSE(upward);
  // The text names the target first and the caller second, the reverse of the argument order.
  EXPECT_EQ(upward.error().to_string(), "permission denied: session " + parent + " is not a descendant of " + child);
  EXPECT_FALSE(h.run(ops.status(child, sibling)));

  // A tool approval waiting in the grandchild: a sibling may not answer it, an ancestor may, once.
  auto grand = *h.run(h.manager->get_or_load(grandchild));
  auto [tx, rx] = support::oneshot<core::ApprovalDecision>();
  {
    // The mutex guards the pending map. The inner scope releases it before the calls below, which
    // take the entry out of the same map.
    std::lock_guard lock(grand->live()->approvals_mutex);
    grand->live()->pending_approvals.emplace("c1", std::move(tx));
  }
  // The refusal must also leave the entry where it is, otherwise the parent's answer that follows
  // would find nothing to answer.
  auto refused = h.run(ops.respond_tool_approval(sibling, grandchild, "c1", core::ApprovalDecision::allow_once));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::SessionControlError::Kind::PermissionDenied);
  ASSERT_TRUE(h.run(ops.respond_tool_approval(parent, grandchild, "c1", core::ApprovalDecision::allow_always)));
  // try_recv does not wait, so the decision must have been delivered by the time the call
  // returned.
  EXPECT_EQ(rx.try_recv(), core::ApprovalDecision::allow_always);
  // The first answer used up the entry. An unknown call id is reported with the "session not
  // found" wording although the session itself exists.
  auto twice = h.run(ops.respond_tool_approval(parent, grandchild, "c1", core::ApprovalDecision::allow_once));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "session not found: no pending approval for call_id c1");
  {
    // gone_rx dies at the end of this block while its sender stays in the map, so the answer has
    // an entry but nobody to receive it. That is reported as busy, not as not found.
    auto [gone_tx, gone_rx] = support::oneshot<session::ToolUiAnswers>();
    std::lock_guard lock(grand->live()->tool_ui_mutex);
    grand->live()->pending_tool_ui.emplace("c2", std::move(gone_tx));
  }
  auto dropped = h.run(ops.respond_tool_ui(grandchild, grandchild, "c2", {{"q", "a"}}));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().to_string(), "session busy: tool UI response receiver dropped for call_id c2");
  // No entry "c3" was ever made, yet the error is the permission one: the relation is checked
  // before the pending call is looked up.
  auto outsider_ui = h.run(ops.respond_tool_ui(outsider, grandchild, "c3", {}));
  ASSERT_FALSE(outsider_ui);
  EXPECT_EQ(outsider_ui.error().kind, core::SessionControlError::Kind::PermissionDenied);

  // A corrupted link that makes the chain loop ends the walk instead of hanging it.
  h.view->rewrite = [&](storage::SessionReadModel& m) {
    if (m.session_id == parent) m.parent_session_id = grandchild;
  };
  // Going up from child now gives parent, grandchild, child and so on, and never meets outsider.
  // The walk has to notice this by itself and treats it like any missing relation.
  auto looped = h.run(ops.status(outsider, child));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, core::SessionControlError::Kind::PermissionDenied);
  // Removed before the next part, in which parent must again be a root and not appear to hang
  // under its own grandchild.
  h.view->rewrite = nullptr;

  // A session is never its own child: its own background turn records nothing in itself
  // and recycles nothing; disposing of itself is refused.
  tools::SubmitTurnRequest self{parent, parent, "work", std::nullopt, std::nullopt, false, true};
  auto submitted = h.run(ops.submit(self));
  ASSERT_TRUE(submitted) << submitted.error().to_string();
  auto& background = std::get<tools::SubmitTurnOutcome::Backgrounded>(submitted->value);
  EXPECT_TRUE(h.hub->runs_of(parent).empty());
  turns.finish(background.task_id);
  // Waits for all trailing work, so that a late recycling or a late event would be there to be
  // seen by the checks below.
  h.run(h.scheduler->join_detached_tasks());
  EXPECT_TRUE(h.manager->is_registered(parent));
  for (const auto& kind : h.kinds(parent)) EXPECT_FALSE(kind.starts_with("agent_session_c")) << kind;
  EXPECT_FALSE(h.run(ops.dispose(parent, parent)));
}

TEST(ChildCompletion, NotifiesTheParentAndRecyclesOnlyChildrenNotKept) {
  ControlledTurns turns;
  ServerHarness h(turns.options());
  child_session::start_completion_watcher(h.hub, h.scheduler);
  {
    // A second watcher would handle each completion once more and upset the counts further down,
    // so a repeated start does no more than log.
    log::ScopedCapture capture;
    child_session::start_completion_watcher(h.hub, h.scheduler);
    EXPECT_TRUE(capture.sink().contains(log::Level::debug, "child completion watcher already running"));
  }
  SessionOperations ops(h.manager, h.scheduler, h.hub);
  auto parent = h.create();
  auto recycled = *h.run(ops.create_child(parent, spec()));
  auto kept = *h.run(ops.create_child(parent, spec()));
  // The last flag asks for the child to be recycled afterwards: true here, false for the second.
  // The second also has a blank title and no call id, which leads to the fallback summary checked
  // below.
  auto first = h.run(ops.submit({parent, recycled, "task one", std::string("Find bugs"), std::string("t1"), false, true}));
  auto second = h.run(ops.submit({parent, kept, "task two", std::string(" "), std::nullopt, false, false}));
  ASSERT_TRUE(first && second);
  turns.finish(std::get<tools::SubmitTurnOutcome::Backgrounded>(first->value).task_id);
  turns.finish(std::get<tools::SubmitTurnOutcome::Backgrounded>(second->value).task_id);

  // Both notifications reach the parent: the first starts a turn, the second joins it.
  ASSERT_TRUE(ServerHarness::eventually([&] {
    auto kinds = h.kinds(parent);
    return std::count(kinds.begin(), kinds.end(), "user_message") == 2;
  }));
  auto seen = turns.seen();
  // Two child turns plus the one turn the first notification started in the parent. A fourth would
  // mean that the second notification had not joined it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2].starts_with("<background-agent-notification>\n<child-session-id>")) << seen[2];
  std::vector<std::string> notes;
  for (const auto& e : h.stored(parent)) {
    if (auto* m = std::get_if<core::payload::UserMessage>(&e.payload)) notes.push_back(m->text);
  }
  ASSERT_EQ(notes.size(), 2u);
  // The children finish independently, so the order of the notes is open; each is told apart by
  // the id of the child it names.
  std::string one = notes[0].find(recycled) != std::string::npos ? notes[0] : notes[1];
  std::string two = notes[0].find(recycled) != std::string::npos ? notes[1] : notes[0];
  EXPECT_EQ(one, "<background-agent-notification>\n<child-session-id>" + recycled +
                     "</child-session-id>\n<tool-call-id>t1</tool-call-id>\n<status>completed</status>\n<output><!"
                     "[CDATA[\nreply to task one\n]]></output>\n<summary>Find bugs</summary>\n"
                     "</background-agent-notification>");
  EXPECT_NE(two.find("<summary>Background agent task completed</summary>"), std::string::npos);

  auto kinds = h.kinds(parent);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "agent_session_completed"), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "agent_session_recycled"), 1);
  EXPECT_FALSE(h.manager->is_registered(recycled));
  EXPECT_TRUE(h.manager->is_registered(kept));
  // A kept child stays registered but idle, and so can take further work.
  EXPECT_FALSE(h.scheduler->has_active_turn(kept));
  // The turn started by the notification is still open and ends only when told to; joining before
  // this would wait for it.
  turns.finish(*h.scheduler->active_turn_id(parent));
  h.run(h.scheduler->join_detached_tasks());
}

TEST(CascadeAbort, KeepsFinishedOutcomesRecyclesOnlyUnkeptAndReportsAStuckTurn) {
  ControlledTurns turns;
  ServerHarness h(turns.options(std::chrono::milliseconds(100)));
  SessionOperations ops(h.manager, h.scheduler, h.hub);
  auto parent = h.create();
  auto done = *h.run(ops.create_child(parent, spec()));
  auto running = *h.run(ops.create_child(parent, spec()));
  // This child is submitted as kept and the next one as to be recycled, which decides who is still
  // registered at the end.
  auto finished = h.run(ops.submit({parent, done, "quick", std::nullopt, std::nullopt, false, false}));
  auto busy = h.run(ops.submit({parent, running, "slow", std::nullopt, std::nullopt, false, true}));
  ASSERT_TRUE(finished && busy);
  turns.finish(std::get<tools::SubmitTurnOutcome::Backgrounded>(finished->value).task_id);
  // front() is the run submitted first. Its outcome must be settled before the abort, or the abort
  // could catch it still running and record "aborted" for it.
  ASSERT_TRUE(ServerHarness::eventually([&] { return h.hub->runs_of(parent).front()->status().has_value(); }));

  // No completion watcher is started in this test, so both outcomes must reach the parent's log
  // without one.
  ASSERT_TRUE(h.run(child_session::cascade_abort(h.scheduler, parent)));
  std::vector<std::pair<std::string, std::string>> outcomes;
  for (const auto& e : h.stored(parent)) {
    if (auto* c = std::get_if<core::payload::AgentSessionCompleted>(&e.payload)) outcomes.emplace_back(c->child_session_id, "completed");
    if (auto* f = std::get_if<core::payload::AgentSessionFailed>(&e.payload)) outcomes.emplace_back(f->child_session_id, f->error);
  }
  // Exactly two: the finished child is not reported a second time as aborted. The order is open,
  // hence the searches that follow.
  EXPECT_EQ(outcomes.size(), 2u);
  EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), std::make_pair(done, std::string("completed"))), outcomes.end());
  EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), std::make_pair(running, std::string("aborted"))), outcomes.end());
  EXPECT_TRUE(h.manager->is_registered(done));
  EXPECT_FALSE(h.manager->is_registered(running));
  h.run(h.scheduler->join_detached_tasks());

  // The session's own turn ignores the stop and outlives the deadline: that is a failure.
  turns.honour_cancel = false;
  ServerHarness stuck(turns.options(std::chrono::milliseconds(5000)));
  auto id = stuck.create();
  auto turn = stuck.run(stuck.scheduler->start_turn_if_idle(id, "hang", {}));
  ASSERT_TRUE(turn);
  child_session::CascadeOptions quick;
  // With a look every 10 ms the turn gets about ten chances to end before the 100 ms are over and
  // the abort gives up.
  quick.self_deadline = std::chrono::milliseconds(100);
  quick.poll_interval = std::chrono::milliseconds(10);
  auto result = stuck.run(child_session::cascade_abort(stuck.scheduler, id, quick));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "A turn is already running");
  // Cleaning up closes even a turn that ignores the stop, so the log ends with its completion
  // event instead of an open turn.
  stuck.run(stuck.scheduler->cleanup_session(id));
  EXPECT_EQ(stuck.kinds(id).back(), "turn_completed");
}

}  // namespace
}  // namespace quorvane::server
