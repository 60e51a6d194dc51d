// Turn start for an idle session and the task that follows the turn, and every queued turn
// chained after it, to its end, posting each turn's clean-up back to the actor.
#include <fmt/format.h>

#include "log/log.hpp"
#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/task_utils.hpp"
#include "server/turn_scheduler.hpp"

namespace quorvane::server::handler {
namespace {

constexpr std::string_view kTurnTarget = "quorvane_server::handler::turn";

TurnOutcome outcome_of(std::expected<session::TurnCompletion, session::TurnDropped> ended) {
  if (!ended) return TurnOutcome{TurnOutcome::Dropped{}};
  if (!ended->result) return TurnOutcome{TurnOutcome::Failed{ended->result.error().to_string()}};
  return TurnOutcome{TurnOutcome::Completed{ended->result->finish_reason}};
}

support::Awaitable<void> turn_completion_watcher(std::optional<support::OneshotSender<TurnOutcome>> done,
                                                 std::string session_id, std::string turn_id,
                                                 session::TurnHandle handle, std::shared_ptr<TurnScheduler> scheduler,
                                                 std::weak_ptr<support::BoundedSender<ActorMessage>> actor) {
  for (;;) {
    auto waiting = session::TurnHandle::wait(std::move(handle));
    auto ended = co_await std::move(waiting);
    TurnOutcome outcome = outcome_of(std::move(ended));
    auto next_step = scheduler->submit_next_queued(session_id, turn_id);
    std::optional<SubmittedTurn> next = co_await std::move(next_step);
    if (done) {
      (void)done->send(outcome);
      done.reset();
    }
    bool posted = false;
    if (auto sender = actor.lock()) {
      auto posting = sender->send(ActorMessage{TurnCleanup{session_id, turn_id, outcome}});
      auto sent = co_await std::move(posting);
      posted = sent.has_value();
    }
    if (!posted) {
      // Once the core stops (the last client gone, a shutdown asked for) the actor is gone
      // by design and has nothing left to clean up; only an actor lost while the core runs
      // is worth a warning.
      if (scheduler->closing()) {
        log::debug(kTurnTarget, "command actor stopped; skipping turn cleanup message", {{"turn_id", turn_id}});
      } else {
        log::warn(kTurnTarget, "command actor queue closed; skipping turn cleanup message", {{"turn_id", turn_id}});
      }
    }
    if (!next) co_return;
    turn_id = next->turn_id;
    handle = std::move(next->handle);
  }
}

}  // namespace

support::Awaitable<HandlerResult<std::string>> start_turn(std::shared_ptr<CommandActor> actor, std::string session_id,
                                                          std::string text,
                                                          std::vector<core::MessageAttachment> attachments,
                                                          std::optional<support::OneshotSender<TurnOutcome>> done) {
  log::info(kTurnTarget, "start_turn",
            {{"session_id", session_id}, {"text_len", text.size()}, {"attachment_count", attachments.size()}});
  // A manual compaction rewrites the conversation the turn would read: no turn meanwhile.
  if (actor->background->compacting(session_id)) {
    co_return std::unexpected(handler_error<HandlerError::InvalidRequest>(fmt::format("session busy: {}", session_id)));
  }
  auto scheduler = actor->core.scheduler;
  auto starting = scheduler->start_turn_if_idle(session_id, std::move(text), std::move(attachments));
  auto started = co_await std::move(starting);
  if (!started) {
    if (std::holds_alternative<TurnSchedulerError::TurnAlreadyRunning>(started.error().value)) {
      actor->publish_error(40900, "A turn is already running");
    }
    co_return std::unexpected(HandlerError::from(std::move(started.error())));
  }
  std::string turn_id = started->turn_id;
  task_utils::spawn_logged("turn_completion_watcher",
                           turn_completion_watcher(std::move(done), session_id, turn_id, std::move(started->handle),
                                                   scheduler, actor->self));
  co_return turn_id;
}

}  // namespace quorvane::server::handler
