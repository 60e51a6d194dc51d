// Child sessions after their start: the completion guard and watcher, the outcome events in
// the parent's log, the parent notification text and recycling.
#include "server/child_session.hpp"

#include "base/utf8.hpp"
#include "core/payload.hpp"
#include "log/log.hpp"
#include "server/task_utils.hpp"
#include "server/turn_scheduler.hpp"
#include "support/text.hpp"

namespace quorvane::server::child_session {

namespace {

// Carries a watched child turn from its end to its parent's log and input. The guard stores the
// status in the run and posts the parent's id; the watcher takes ids off that channel and has
// `notify_parent` take the finished runs from the hub, settle them and deliver the text. The
// status must be stored before the id is posted, because the hub hands out only runs whose status
// is set. Settling writes the outcome event first and releases the child second. The hub holds
// what is shared: the run lists, the channel and the recycling claims.
constexpr std::string_view kOutcomeTarget = "quorvane_server::child_session";
constexpr std::size_t kOutputTail = 16384;

}  // namespace

// ---- completion ----

support::Awaitable<void> run_completion_guard(session::TurnHandle handle, std::shared_ptr<ChildRun> run,
                                              support::BoundedSender<std::string> completion) {
  // Closes the publishing side on every way out, including destruction of the suspended coroutine,
  // so that a waiter gets an answer even when no status was stored.
  struct Closer {
    std::shared_ptr<ChildRun> run;
    ~Closer() { run->close_publisher(); }
  } closer{run};
  auto waiting = session::TurnHandle::wait(std::move(handle));
  auto ended = co_await std::move(waiting);
  // `Aborted` stands both when the wait gives no outcome and when the turn's own error is
  // `Aborted`; other turn errors become `Failed` with their text.
  ChildStatus status{ChildStatus::Aborted{}};
  if (ended) {
    if (ended->result) {
      status = ChildStatus{ChildStatus::Completed{ended->result->assistant_text.to_string()}};
    } else if (!std::holds_alternative<session::TurnError::Aborted>(ended->result.error().value)) {
      status = ChildStatus{ChildStatus::Failed{ended->result.error().to_string()}};
    }
  }
  // Has to come before the send: the watcher may run as soon as the id is in, and a run without a
  // status would stay listed until another id for the same parent arrived.
  run->publish_status(std::move(status));
  auto sending = completion.send(run->parent_session_id());
  // A failed send is ignored, since the status is already stored for whoever waits on the run
  // itself.
  auto sent = co_await std::move(sending);
  (void)sent;
}

namespace {

// Handles one id at a time. If two children of one parent end before the watcher runs, the first
// id takes both runs and the second finds nothing to do.
support::Awaitable<void> run_completion_watcher(support::Receiver<std::string> receiver,
                                                std::shared_ptr<ChildSessionHub> hub,
                                                std::weak_ptr<TurnScheduler> weak_scheduler) {
  for (;;) {
    auto receiving = receiver.recv();
    auto parent = co_await std::move(receiving);
    if (!parent) co_return;
    // Locked anew for each id, so the watcher keeps the scheduler alive only while it processes
    // one; the first id after the scheduler is gone ends the loop.
    auto scheduler = weak_scheduler.lock();
    if (!scheduler) co_return;
    auto notifying = notify_parent(hub, scheduler, std::move(*parent));
    co_await std::move(notifying);
  }
}

// Best effort: a parent that cannot be loaded is passed over silently and a failed append is only
// logged, so the caller goes on to release the child either way. `failure` is kept as a bare
// pointer across suspensions and must outlive the coroutine, as the string literals passed here
// do.
support::Awaitable<void> append_child_event(std::shared_ptr<SessionManager> manager, std::string parent_session_id,
                                            std::string child_session_id, core::EventPayload payload,
                                            const char* failure) {
  auto loading = manager->get_or_load(parent_session_id);
  auto parent = co_await std::move(loading);
  if (!parent) co_return;
  auto appending = (*parent)->append_payload(std::move(payload), std::nullopt);
  auto appended = co_await std::move(appending);
  if (!appended) {
    log::warn(kOutcomeTarget, failure,
              {{"parent_session_id", parent_session_id},
               {"child_session_id", child_session_id},
               {"error", appended.error().to_string()}});
  }
}

}  // namespace

void start_completion_watcher(std::shared_ptr<ChildSessionHub> hub, std::shared_ptr<TurnScheduler> scheduler) {
  // The hub gives its receiver out once, which is what limits it to one watcher; a second start
  // ends here.
  auto receiver = hub->take_receiver();
  if (!receiver) {
    log::debug(kOutcomeTarget, "child completion watcher already running");
    return;
  }
  // The watcher holds the scheduler weakly: the scheduler holds the hub, and the hub's own
  // sender keeps the channel open for as long as the hub lives.
  task_utils::spawn_logged("child_session_completion_watcher",
                           run_completion_watcher(std::move(*receiver), std::move(hub), scheduler));
}

support::Awaitable<void> record_child_completed(std::shared_ptr<SessionManager> manager, std::string parent_session_id,
                                                std::string child_session_id, std::string output) {
  // The parent's log gets a one-line preview with a limit of 159, not the whole output; the longer
  // tail goes into the notification text.
  core::payload::AgentSessionCompleted payload{child_session_id, child_session_id,
                                               support::single_line_preview(output, 159)};
  auto appending = append_child_event(manager, parent_session_id, child_session_id, std::move(payload),
                                      "failed to append AgentSessionCompleted event");
  co_await std::move(appending);
}

support::Awaitable<void> record_child_failed(std::shared_ptr<SessionManager> manager, std::string parent_session_id,
                                             std::string child_session_id, std::string error) {
  // Unlike a completed output, the error is recorded uncut.
  core::payload::AgentSessionFailed payload{child_session_id, child_session_id, std::move(error)};
  auto appending = append_child_event(manager, parent_session_id, child_session_id, std::move(payload),
                                      "failed to append AgentSessionFailed event");
  co_await std::move(appending);
}

std::pair<std::string, bool> notification_tail(const std::string& output) {
  if (output.size() <= kOutputTail) return {output, false};
  // The size check above keeps the subtraction from wrapping: 20000 bytes start at offset 3616,
  // while exactly 16384 are returned unchanged. The cut counts bytes and may split a multi-byte
  // character, hence the lenient decoding.
  return {base::utf8_lossy(std::string_view(output).substr(output.size() - kOutputTail)), true};
}

std::string render_child_notification(const std::string& child_session_id, const std::optional<std::string>& tool_call_id,
                                      std::string_view status_text, const std::optional<std::string>& error_text,
                                      const std::optional<std::string>& summary, const std::string& result_text,
                                      bool truncated) {
  std::string out = "<background-agent-notification>\n<child-session-id>" + child_session_id + "</child-session-id>";
  if (tool_call_id) out += "\n<tool-call-id>" + *tool_call_id + "</tool-call-id>";
  out += "\n<status>";
  out += status_text;
  out += "</status>";
  if (error_text) out += "\n<error>" + *error_text + "</error>";
  // A blank result leaves out the output element and the truncation note with it.
  if (!base::is_blank(result_text)) {
    std::string escaped;
    std::string_view rest = result_text;
    // The first "]]>" would end the CDATA section, so each one is split over two sections: `a]]>b`
    // becomes `a]]]]><![CDATA[>b`, which a parser joins back to `a]]>b`.
    for (auto at = rest.find("]]>"); at != std::string_view::npos; at = rest.find("]]>")) {
      escaped.append(rest.substr(0, at));
      escaped += "]]]]><![CDATA[>";
      // Steps past the three matched characters; otherwise the search would find the same ones
      // again.
      rest.remove_prefix(at + 3);
    }
    escaped.append(rest);
    out += "\n<output><![CDATA[\n" + escaped + "\n]]></output>";
    if (truncated) {
      out += "\n<output-truncated>Showing last " + std::to_string(kOutputTail) +
             " bytes; child session transcript may contain more.</output-truncated>";
    }
  }
  out += "\n<summary>";
  // Without a summary the status fills in, as in "Background agent task completed".
  if (summary) {
    out += *summary;
  } else {
    out += "Background agent task ";
    out += status_text;
  }
  out += "</summary>\n</background-agent-notification>";
  return out;
}

// Not meant for a completed status, which would fall through to "aborted"; both callers here test
// for `Completed` first.
std::string child_failure_text(const ChildStatus& status, std::string_view timed_out_text) {
  if (auto* failed = std::get_if<ChildStatus::Failed>(&status.value)) return failed->error;
  if (std::holds_alternative<ChildStatus::TimedOut>(status.value)) return std::string(timed_out_text);
  return "aborted";
}

support::Awaitable<void> settle_child_run(std::shared_ptr<ChildSessionHub> hub, std::shared_ptr<TurnScheduler> scheduler,
                                          std::shared_ptr<SessionManager> manager, std::shared_ptr<ChildRun> run,
                                          ChildStatus status, std::string timed_out_text) {
  // The outcome is recorded before the release, because recycling appends its own event to the
  // same parent and the log should show how the child ended first.
  if (auto* done = std::get_if<ChildStatus::Completed>(&status.value)) {
    auto recording = record_child_completed(manager, run->parent_session_id(), run->child_session_id(), done->output);
    co_await std::move(recording);
  } else {
    auto recording = record_child_failed(manager, run->parent_session_id(), run->child_session_id(),
                                         child_failure_text(status, timed_out_text));
    co_await std::move(recording);
  }
  // A kept session loses only its active turn and stays open; recycling clears the turn itself, so
  // that branch needs no call of its own.
  if (run->keep_session()) {
    scheduler->clear_active_turn(run->child_session_id());
  } else {
    auto recycling = recycle_child_session(hub, scheduler, run->parent_session_id(), run->child_session_id());
    co_await std::move(recycling);
  }
}

support::Awaitable<void> notify_parent(std::shared_ptr<ChildSessionHub> hub, std::shared_ptr<TurnScheduler> scheduler,
                                       std::string parent_session_id) {
  auto manager = hub->session_manager();
  // Taking the runs removes them from the hub, so a repeated id does not settle them twice.
  auto taken = hub->take_finished(parent_session_id);
  for (auto& run : taken) {
    // Each taken run already has its status, so this wait does not hold up the loop.
    auto waiting = run->wait_status();
    ChildStatus status = co_await std::move(waiting);
    // The status goes in as a copy because the notification below still reads it.
    auto settling = settle_child_run(hub, scheduler, manager, run, status, "timed out");
    co_await std::move(settling);
    // A run without a notice is settled all the same; only the message to the parent is skipped.
    if (!run->notice()) continue;
    std::optional<std::string> summary;
    // A blank description counts as none, which leaves the wording to the renderer.
    if (!base::is_blank(run->notice()->description)) summary = run->notice()->description;
    std::optional<std::string> error_text;
    std::string result_text;
    bool truncated = false;
    if (auto* done = std::get_if<ChildStatus::Completed>(&status.value)) {
      std::tie(result_text, truncated) = notification_tail(done->output);
    } else {
      error_text = child_failure_text(status, "timed out");
    }
    std::string text = render_child_notification(run->child_session_id(), run->notice()->tool_call_id,
                                                 status.status_text(), error_text, summary, result_text, truncated);
    auto delivering = scheduler->deliver_input(run->parent_session_id(), std::move(text), {}, DeliveryMode::Inject);
    auto delivered = co_await std::move(delivering);
    // Not retried: the run has already left the hub's list, so the parent's log is what remains of
    // the outcome.
    if (!delivered) {
      log::warn(kOutcomeTarget, "child completion notification dropped",
                {{"parent_session_id", run->parent_session_id()},
                 {"child_session_id", run->child_session_id()},
                 {"error", delivered.error().to_string()}});
    }
  }
}

support::Awaitable<void> recycle_child_session(std::shared_ptr<ChildSessionHub> hub,
                                               std::shared_ptr<TurnScheduler> scheduler, std::string parent_session_id,
                                               std::string child_session_id) {
  // Claimed before the first suspension, so two callers cannot both get through. The claim is not
  // given back when a later step fails.
  if (!hub->claim_recycle(child_session_id)) co_return;
  auto manager = hub->session_manager();
  scheduler->clear_active_turn(child_session_id);
  // Queued input is dropped together with the turn; the result only decides whether to log it.
  if (scheduler->take_pending_queue(child_session_id)) {
    log::debug("quorvane_server::turn_scheduler", "released pending message queue after completed turn",
               {{"session_id", child_session_id}});
  }
  // Each failure reported through this ends the recycling, so the session is then not closed and
  // the parent gets no recycled event.
  auto fail = [&](const std::string& error) {
    log::warn(kOutcomeTarget, "failed to recycle session", {{"session_id", child_session_id}, {"error", error}});
  };
  // Read before recycling, since the shutdown hook's context is filled from the stored session.
  auto reading = manager->repository()->load_read_model(child_session_id);
  auto model = co_await std::move(reading);
  if (!model) {
    fail(model.error().to_string());
    co_return;
  }
  session::HookContext context;
  context.session_id = child_session_id;
  context.working_dir = model->working_dir;
  context.model = model->model_id;
  context.has_parent = model->parent_session_id.has_value();
  // The hook runs while the session is still in storage, and its failure stops the recycling
  // before anything there changes.
  auto dispatching = manager->hooks()->dispatch_lifecycle(session::HookEvent::SessionShutdown, std::move(context));
  auto dispatched = co_await std::move(dispatching);
  if (!dispatched) {
    fail(session::SessionError::extension(dispatched.error()).to_string());
    co_return;
  }
  auto recycling = manager->repository()->recycle_session(child_session_id);
  auto recycled = co_await std::move(recycling);
  if (!recycled) {
    fail(recycled.error().to_string());
    co_return;
  }
  // Closed only once storage has recycled it. From here on the child is done, and trouble with the
  // parent no longer affects it.
  manager->close_session(child_session_id);
  auto loading = manager->get_or_load(parent_session_id);
  auto parent = co_await std::move(loading);
  if (!parent) co_return;
  auto appending = (*parent)->append_payload(core::payload::AgentSessionRecycled{child_session_id}, std::nullopt);
  auto appended = co_await std::move(appending);
  if (!appended) {
    log::warn(kOutcomeTarget, "failed to append AgentSessionRecycled event",
              {{"parent_session_id", parent_session_id},
               {"child_session_id", child_session_id},
               {"error", appended.error().to_string()}});
  }
  // Reached after a failed append too, which is only logged.
  auto syncing = scheduler->sync_durable_events(parent_session_id);
  co_await std::move(syncing);
}

}  // namespace quorvane::server::child_session
