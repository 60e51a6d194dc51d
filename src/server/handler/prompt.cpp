// The handlers that turn a user's words into turns: a prompt (attachment limits, slash
// commands, turn start), the two injects, abort and stale-turn repair.
#include "server/child_session.hpp"
#include "server/handler/attachments.hpp"
#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/handler/slash.hpp"
#include "server/session_manager.hpp"
#include "server/turn_scheduler.hpp"

namespace quorvane::server::handler {

// Turns user text into a turn, an extension command or an injection, and stops or repairs turns
// that are still open. A prompt passes three gates in order: attachment limits, slash command,
// then start_turn, and the first that settles the request ends it. The injects and the aborts ask
// the scheduler for an active turn, and handle_abort_turn also consults the stored model when the
// scheduler has none. Failures come back as HandlerError values; some paths publish a 40400
// message as well, so a caller must know which ones have already told the client.
support::Awaitable<Handled<SlashCommandOutcome>> handle_prompt(std::shared_ptr<CommandActor> actor,
                                                               std::string session_id, std::string text,
                                                               std::vector<core::MessageAttachment> attachments) {
  auto limits = check_attachment_limits(attachments);
  if (!limits) {
    co_return Handled<SlashCommandOutcome>::now(
        std::unexpected(handler_error<HandlerError::InvalidRequest>(std::move(limits.error()))));
  }
  if (auto slash = parse_slash_prompt(text)) {
    // session_id and text are passed without a move because an unknown command falls through to
    // start_turn, which needs both, with the text whole and not just the arguments. Attachments
    // are not handed to the command.
    auto executing = execute_extension_command(actor, session_id, slash->name, slash->arguments, text);
    Handled<SlashCommandOutcome> handled = co_await std::move(executing);
    bool unknown = false;
    // Index 0 holds a result that is ready now. A deferred command has no result yet, so unknown
    // stays false and the deferred work is returned as it is.
    if (auto* result = std::get_if<0>(&handled.value)) {
      unknown = !*result && std::holds_alternative<HandlerError::UnknownCommand>(result->error().value);
    }
    // Text that looks like a command but names none is an ordinary prompt.
    if (!unknown) co_return std::move(handled);
  }
  auto starting = start_turn(actor, std::move(session_id), std::move(text), std::move(attachments), std::nullopt);
  auto started = co_await std::move(starting);
  // The error is returned without a message to the client: the op::Prompt handler looks for
  // TurnAlreadyRunning in it and injects the text instead.
  if (!started) co_return Handled<SlashCommandOutcome>::now(std::unexpected(std::move(started.error())));
  co_return Handled<SlashCommandOutcome>::now(SlashCommandOutcome::turn_started(std::move(*started)));
}

// Hands the text to the scheduler in Inject mode and publishes nothing itself, which is left to
// handle_inject_request.
support::Awaitable<HandlerResult<SlashCommandOutcome>> handle_inject(std::shared_ptr<CommandActor> actor,
                                                                     std::string session_id, std::string text) {
  auto scheduler = actor->core.scheduler;
  if (!scheduler->has_active_turn(session_id)) co_return std::unexpected(handler_error<HandlerError::NoActiveTurn>());
  auto delivering = scheduler->deliver_input(std::move(session_id), std::move(text), {}, DeliveryMode::Inject);
  auto delivered = co_await std::move(delivering);
  if (!delivered) co_return std::unexpected(HandlerError::from(std::move(delivered.error())));
  // The check above and the delivery are separate steps, so the outcome decides the reply: Started
  // gives the id of the turn that was begun, and anything else is reported as injected.
  if (auto* started = std::get_if<DeliveryOutcome::Started>(&delivered->value)) {
    co_return SlashCommandOutcome::turn_started(started->turn_id);
  }
  co_return SlashCommandOutcome::message("injected into active turn");
}

// Adds the client message to handle_inject. That method repeats the same check and returns the
// same error, but silently, so the check has to come first here for the 40400 to be published.
support::Awaitable<HandlerResult<SlashCommandOutcome>> handle_inject_request(std::shared_ptr<CommandActor> actor,
                                                                             std::string session_id,
                                                                             std::string text) {
  if (!actor->core.scheduler->has_active_turn(session_id)) {
    actor->publish_error(40400, "No active turn");
    co_return std::unexpected(handler_error<HandlerError::NoActiveTurn>());
  }
  auto injecting = handle_inject(actor, std::move(session_id), std::move(text));
  auto injected = co_await std::move(injecting);
  co_return std::move(injected);
}

support::Awaitable<HandlerResult<void>> handle_abort(std::shared_ptr<CommandActor> actor, std::string session_id) {
  auto aborting = child_session::cascade_abort(actor->core.scheduler, std::move(session_id));
  auto aborted = co_await std::move(aborting);
  if (aborted) co_return HandlerResult<void>{};
  // Only the missing turn is published here. Other scheduler errors are converted and returned,
  // and telling the client about them is up to the caller.
  if (std::holds_alternative<TurnSchedulerError::NoActiveTurn>(aborted.error().value)) {
    actor->publish_error(40400, "No active turn");
    co_return std::unexpected(handler_error<HandlerError::NoActiveTurn>());
  }
  co_return std::unexpected(HandlerError::from(std::move(aborted.error())));
}

// Refuses only when the scheduler, the stored phase and the child sessions all show nothing
// running. With a registered turn the model is not read at all and the abort goes ahead at once.
support::Awaitable<HandlerResult<void>> handle_abort_turn(std::shared_ptr<CommandActor> actor,
                                                         std::string session_id) {
  // Without a registered turn there is nothing to stop, unless the stored log says a turn is
  // still open (a run that ended without closing it): the cascade repairs that one.
  if (!actor->core.scheduler->has_active_turn(session_id)) {
    auto reading = actor->core.session_manager->read_model(session_id);
    auto model = co_await std::move(reading);
    if (!model) co_return std::unexpected(HandlerError{HandlerError::SessionNotFound{session_id}});
    const auto phase = model->phase;
    const bool open_turn = phase == core::SessionPhase::Thinking || phase == core::SessionPhase::Streaming ||
                           phase == core::SessionPhase::CallingTool || phase == core::SessionPhase::Compacting;
    // An idle parent whose children still run: the abort stops them.
    const auto& hub = actor->core.scheduler->child_sessions();
    // Either source is enough: the runs the hub holds, or a stored link marked Running. The hub
    // can be null, and then the links alone decide; with two links of which just the second is
    // Running, the loop ends with true.
    bool running_children = hub && !hub->runs_of(session_id).empty();
    for (const auto& link : model->agent_sessions) {
      running_children = running_children || link.status == storage::AgentSessionStatus::Running;
    }
    if (!open_turn && !running_children) {
      actor->publish_error(40400, "No active turn");
      co_return std::unexpected(handler_error<HandlerError::NoActiveTurn>());
    }
  }
  auto aborting = handle_abort(actor, std::move(session_id));
  auto aborted = co_await std::move(aborting);
  co_return aborted;
}

// Success also covers a session that was left alone because it is being compacted. The resume
// handler calls this before it reads its snapshot.
support::Awaitable<HandlerResult<void>> handle_repair_stale_turn(std::shared_ptr<CommandActor> actor,
                                                                 std::string session_id) {
  // A manual compaction runs outside any turn: its session shows it in progress, and it is
  // live work, not a stale turn.
  if (actor->background->compacting(session_id)) co_return HandlerResult<void>{};
  auto repairing = actor->core.scheduler->repair_stale(std::move(session_id));
  auto repaired = co_await std::move(repairing);
  if (!repaired) co_return std::unexpected(HandlerError::from(std::move(repaired.error())));
  co_return HandlerResult<void>{};
}

}  // namespace quorvane::server::handler
