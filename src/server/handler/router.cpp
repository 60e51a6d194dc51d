// The in-process requests on the active session: each operation resolves the actor's active
// session where it needs one, calls the handler that does the work and turns outcomes into
// client messages. The reply is only success or a handler failure; data travels as
// published messages.
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/shared_constants.hpp"
#include "extensions/runner.hpp"
#include "log/log.hpp"
#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/handler/model_selection.hpp"
#include "server/handler/slash.hpp"
#include "server/api/snapshot_view.hpp"
#include "server/session_manager.hpp"
#include "server/session_operations.hpp"
#include "server/turn_scheduler.hpp"
#include "session/session_setup.hpp"

namespace quorvane::server::handler {
namespace {

using Done = Handled<void>;

// Handlers also return this after publishing an error, when the request counts as dealt with;
// fail() is for failures that must reach the caller of the request.
Done ok() { return Done::now(HandlerResult<void>{}); }
Done fail(HandlerError error) { return Done::now(std::unexpected(std::move(error))); }

// Gives an unknown command its own code and every other failure the internal one. Immediate and
// deferred failures both use it, so the client sees the same code whichever way a command ended.
std::int32_t prompt_error_code(const HandlerError& error) {
  return std::holds_alternative<HandlerError::UnknownCommand>(error.value) ? core::kUnknownCommandCode : core::kInternalErrorCode;
}

// Converts the stored summaries to the client's type, keeping their order. The values are matched
// by position, so this list must follow the field order of core::SessionSummary.
std::vector<core::SessionSummary> session_list_items(const std::vector<storage::SessionSummary>& summaries) {
  std::vector<core::SessionSummary> items;
  items.reserve(summaries.size());
  for (const auto& s : summaries) {
    items.push_back(core::SessionSummary{s.session_id, s.created_at, s.updated_at, s.working_dir, s.parent_session_id,
                                         s.first_user_message});
  }
  return items;
}

// The option's callback wins when it is set. Otherwise the process directory is read through the
// error_code overload, so a directory that can't be read gives nullopt and not an exception.
std::optional<std::string> process_dir(const CommandActor& actor) {
  if (actor.options.current_dir) return actor.options.current_dir();
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return base::utf8_lossy(path.native());
}

}  // namespace

// Loads, repairs, reads and reloads the setup before it touches the actor. active_session changes
// only after all of these succeed, so a failed resume leaves the earlier session active. Failures
// are published, and the reply is still a success.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ResumeSession r) {
  std::string id = std::move(r.session_id);
  auto manager = actor->core.session_manager;
  auto loading = manager->get_or_load(id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    actor->publish_error(40401, fmt::format("Session not found: {}", loaded.error().to_string()));
    co_return ok();
  }
  // The repair must come before the model is read, or the snapshot sent to the client could still
  // show the stale turn as open.
  auto repairing = handle_repair_stale_turn(actor, id);
  auto repaired = co_await std::move(repairing);
  if (!repaired) {
    actor->publish_error(core::kInternalErrorCode, repaired.error().to_string());
    co_return ok();
  }
  auto reading = manager->read_model(id);
  auto model = co_await std::move(reading);
  if (!model) {
    actor->publish_error(40401, fmt::format("Session not found: {}", model.error().to_string()));
    co_return ok();
  }
  core::ResumeSnapshot snapshot = session_snapshot_view(*model);
  auto reloading = session::reload_setup(*loaded);
  auto reloaded = co_await std::move(reloading);
  if (!reloaded) {
    actor->publish_error(core::kInternalErrorCode, reloaded.error().to_string());
    co_return ok();
  }
  actor->active_session = id;
  actor->publish(core::ServerMessage{core::SessionResumedPayload{id, std::move(snapshot)}});
  co_return ok();
}

// Lets the scheduler clean up its side before the session is deleted; that cleanup is not undone
// if the delete then fails. A failure is both published and returned, which is why the
// op::DeleteSession handler can drop the result.
support::Awaitable<HandlerResult<void>> delete_session_request(std::shared_ptr<CommandActor> actor, std::string id) {
  auto cleaning = actor->core.scheduler->cleanup_session(id);
  co_await std::move(cleaning);
  auto deleting = actor->core.session_manager->delete_session(id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) {
    actor->publish_error(40401, fmt::format("Session not found: {}", deleted.error().to_string()));
    co_return std::unexpected(handler_error<HandlerError::SessionManager>(std::move(deleted.error())));
  }
  // Clears the active session only if it is the one deleted. After that, handlers that go through
  // ensure_active_session create a new one, while compact, reload and abort answer that there is
  // none.
  if (actor->active_session == id) actor->active_session.reset();
  co_return HandlerResult<void>{};
}

// Sorts the result of handle_prompt three ways: deferred work gets a callback, a ready success is
// acknowledged, and a ready failure is published, except that a turn already running turns the
// prompt into an injection.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Prompt r) {
  auto ensuring = ensure_active_session(actor);
  auto active = co_await std::move(ensuring);
  if (!active) co_return fail(std::move(active.error()));
  std::string id = *active;
  // Copied before r.text is moved into handle_prompt, because the injection below needs the text
  // again.
  std::string text = r.text;
  auto prompting = handle_prompt(actor, id, std::move(r.text), std::move(r.attachments));
  Handled<SlashCommandOutcome> handled = co_await std::move(prompting);
  if (handled.is_later()) {
    // The callback may run long after this handler has returned, so it keeps its own pointer to
    // the bus. It publishes the failure itself, since nothing after the return below could do so.
    auto bus = actor->bus;
    co_return map_handled<void>(std::move(handled), [bus](HandlerResult<SlashCommandOutcome> done) -> HandlerResult<void> {
      if (done) return {};
      bus->client_fanout()->publish(
          core::ServerMessage{core::ServerErrorPayload{prompt_error_code(done.error()), done.error().to_string()}});
      return std::unexpected(std::move(done.error()));
    });
  }
  auto& result = std::get<0>(handled.value);
  if (result) co_return ok();
  if (std::holds_alternative<HandlerError::TurnAlreadyRunning>(result.error().value)) {
    // The running turn takes the text; attachments are not injected.
    auto injecting = handle_inject_request(actor, id, std::move(text));
    auto injected = co_await std::move(injecting);
    // No message is published here: handle_inject_request has already reported a missing turn. The
    // request fails, and the prompt is not tried again as a new turn.
    if (!injected) co_return fail(std::move(injected.error()));
    co_return ok();
  }
  actor->publish_error(prompt_error_code(result.error()), result.error().to_string());
  co_return fail(std::move(result.error()));
}

// Parses the selection and applies it to the main model. A selection of the wrong form is answered
// with a usage hint and a successful reply; other failures go back to the caller without a
// message.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::SelectModel r) {
  auto spec = parse_model_spec(r.selection);
  std::expected<void, std::string> selected;
  if (!spec) {
    selected = std::unexpected(std::move(spec.error()));
  } else {
    auto selecting = select_model(actor->core, spec->profile, spec->model, ModelTarget::Main);
    selected = co_await std::move(selecting);
  }
  if (!selected) {
    // The kind of failure is recognised by the start of its text, so the wording of this prefix
    // must stay in step with the functions that produce it. A changed prefix would turn the usage
    // hint into a plain request failure.
    if (selected.error().starts_with("Invalid model selection:")) {
      actor->publish_error(core::kInternalErrorCode, "Invalid format. Use `profile/model` or `/model` for interactive selection.");
      co_return ok();
    }
    co_return fail(handler_error<HandlerError::InvalidRequest>(std::move(selected.error())));
  }
  // spec holds a value here: a failed parse puts its error into selected, and that case has
  // returned above.
  actor->publish(core::ServerMessage{model_selection_result(ModelTarget::Main, spec->profile, spec->model)});
  co_return ok();
}

// Moves the model dialogue on by one answer. The first answer names the target and leads to a
// second question; the second names the model and applies it. The step kept in the actor is the
// only memory between the two requests.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::UiResponse r) {
  ModelSelectionStep step = actor->model_selection_step;
  // Reset before anything is checked, so each failure below ends the dialogue unless the step is
  // put back. A second answer to a finished question then finds Idle and is refused.
  actor->model_selection_step = ModelSelectionStep::Idle;
  if (step == ModelSelectionStep::Idle) {
    co_return fail(handler_error<HandlerError::InvalidRequest>(fmt::format("No pending UI request: {}", r.request_id)));
  }
  // Both model steps share one request id, so the id alone does not tell the main model from the
  // small one; the step does.
  std::string_view expected = step == ModelSelectionStep::AwaitingTarget ? "model.target" : "model.model";
  if (r.request_id != expected) {
    // An answer to some other question must not end this dialogue, so the pending step is restored
    // and the right answer can still arrive.
    actor->model_selection_step = step;
    co_return fail(handler_error<HandlerError::InvalidRequest>(
        fmt::format("Unexpected UI response request ID: {}", r.request_id)));
  }
  if (step == ModelSelectionStep::AwaitingTarget) {
    auto target = parse_model_target(r.answer);
    if (!target) co_return fail(handler_error<HandlerError::InvalidRequest>(std::move(target.error())));
    auto question = model_choice_request(*actor->core.config_manager, *target);
    if (!question) co_return fail(handler_error<HandlerError::InvalidRequest>(std::move(question.error())));
    // The target is stored in the step because the next answer carries only the model. Choosing
    // the small target sets AwaitingSmallModel, and the next request reads that back as
    // ModelTarget::Small.
    actor->model_selection_step = *target == ModelTarget::Main ? ModelSelectionStep::AwaitingMainModel
                                                               : ModelSelectionStep::AwaitingSmallModel;
    actor->publish(core::ServerMessage{std::move(*question)});
    co_return ok();
  }
  ModelTarget target = step == ModelSelectionStep::AwaitingMainModel ? ModelTarget::Main : ModelTarget::Small;
  const auto* selected = std::get_if<UiAnswer::Selected>(&r.answer.value);
  auto spec = parse_model_spec(selected ? selected->text : std::string());
  if (!spec) co_return fail(handler_error<HandlerError::InvalidRequest>(std::move(spec.error())));
  auto selecting = select_model(actor->core, spec->profile, spec->model, target);
  auto done = co_await std::move(selecting);
  if (!done) co_return fail(handler_error<HandlerError::InvalidRequest>(std::move(done.error())));
  actor->publish(core::ServerMessage{model_selection_result(target, spec->profile, spec->model)});
  co_return ok();
}

// Lists commands for the active session's stored directory, or for the process directory when no
// session is active. It does not create a session just to show a list.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ListCommands) {
  std::string working_dir;
  if (actor->active_session) {
    auto reading = actor->core.session_manager->read_model(*actor->active_session);
    auto model = co_await std::move(reading);
    if (!model) {
      actor->publish_error(40400, fmt::format("read session {}: {}", *actor->active_session, model.error().to_string()));
      co_return ok();
    }
    working_dir = model->working_dir;
  } else {
    working_dir = process_dir(*actor).value_or(std::string());
  }
  auto building = build_slash_commands(actor->core.runner, working_dir);
  std::vector<SlashCommandEntry> catalogue = co_await std::move(building);
  core::ExtensionCommandListPayload list;
  for (auto& entry : catalogue) {
    list.commands.push_back(core::CommandDescriptor{std::move(entry.name), std::move(entry.description),
                                                    entry.needs_argument, std::move(entry.source)});
  }
  // The runner can be null. The commands collected above are still sent then, with keybindings and
  // status items left empty.
  if (actor->core.runner) {
    list.keybindings = actor->core.runner->list_keybindings();
    for (auto& item : actor->core.runner->list_status_items()) {
      list.status_items.push_back(core::StatusItem{item.id, item.text, item.priority});
    }
  }
  actor->publish(core::ServerMessage{std::move(list)});
  co_return ok();
}

support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ExecuteCommand r) {
  auto ensuring = ensure_active_session(actor);
  auto active = co_await std::move(ensuring);
  if (!active) co_return fail(std::move(active.error()));
  // The line is built before r.name is moved into the call below, and from the arguments as they
  // came. The command itself gets them trimmed, so "  a b " reaches it as "a b".
  std::string line = command_line_for(r.name, r.arguments);
  std::string arguments(base::trim_white_space(r.arguments));
  auto executing = execute_extension_command(actor, *active, std::move(r.name), std::move(arguments), std::move(line));
  Handled<SlashCommandOutcome> handled = co_await std::move(executing);
  auto bus = actor->bus;
  // Failures are reported to the front end only; the request itself succeeds.
  co_return map_handled<void>(std::move(handled), [bus](HandlerResult<SlashCommandOutcome> done) -> HandlerResult<void> {
    if (!done) {
      bus->client_fanout()->publish(
          core::ServerMessage{core::ServerErrorPayload{prompt_error_code(done.error()), done.error().to_string()}});
    }
    return {};
  });
}

// Needs a session that is already active and creates none. run_manual_compact returns without
// being awaited, with a result that is ready or deferred, and map_handled applies the same
// reporting to both.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Compact r) {
  if (!actor->active_session) {
    actor->publish_error(40400, "No active session");
    co_return ok();
  }
  Handled<CompactOutcome> handled = run_manual_compact(actor, *actor->active_session, r.keep_recent_turns);
  auto bus = actor->bus;
  co_return map_handled<void>(std::move(handled), [bus](HandlerResult<CompactOutcome> done) -> HandlerResult<void> {
    auto publish = [&](std::int32_t code, std::string text) {
      bus->client_fanout()->publish(core::ServerMessage{core::ServerErrorPayload{code, std::move(text)}});
    };
    if (!done) {
      // The refusal during a turn was already published by the compaction itself.
      if (!std::holds_alternative<HandlerError::CompactWhileRunning>(done.error().value)) {
        publish(core::kInternalErrorCode, done.error().to_string());
      }
      // Unlike the callback of op::ExecuteCommand, this one passes the failure on after publishing
      // it, so the request fails too.
      return std::unexpected(std::move(done.error()));
    }
    // A skipped compaction is a success for the request; the client learns the reason from the
    // message with code 40000.
    if (auto* skipped = std::get_if<CompactOutcome::Skipped>(&done->value)) publish(40000, skipped->reason);
    return {};
  });
}

// Sends the same message as a resume, but reads the model from the repository and neither repairs
// the turn nor reloads the setup. The active session stays as it was.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ReloadSession) {
  if (!actor->active_session) {
    actor->publish_error(40400, "No active session");
    co_return ok();
  }
  std::string id = *actor->active_session;
  auto loading = actor->core.session_manager->repository()->load_read_model(id);
  auto model = co_await std::move(loading);
  if (!model) {
    actor->publish_error(40401, fmt::format("Session not found: {}", model.error().to_string()));
    co_return ok();
  }
  actor->publish(core::ServerMessage{core::SessionResumedPayload{id, session_snapshot_view(*model)}});
  co_return ok();
}

support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ToolApproval r) {
  auto ensuring = ensure_active_session(actor);
  auto active = co_await std::move(ensuring);
  if (!active) co_return fail(std::move(active.error()));
  auto answering = handle_tool_answer(actor, ToolAnswer{*active, std::move(r.tool_call_id), r.decision});
  auto answered = co_await std::move(answering);
  // The request succeeds for all three kinds: a refusal, or operations that are unavailable, reach
  // the client only as a published message.
  switch (answered.kind) {
    case ToolAnswerOutcome::Kind::taken: break;
    case ToolAnswerOutcome::Kind::refused: actor->publish_error(40400, answered.refusal); break;
    case ToolAnswerOutcome::Kind::unavailable: actor->publish_error(core::kInternalErrorCode, "session operations unavailable"); break;
  }
  co_return ok();
}

support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::DeleteSession r) {
  // A failure is reported to the front end by its message; the request itself succeeds.
  auto deleting = delete_session_request(actor, std::move(r.session_id));
  auto deleted = co_await std::move(deleting);
  (void)deleted;
  co_return ok();
}

// Works without an active session. The client gets either the list or an error message, and the
// reply is a success both times.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::ListSessions) {
  auto listing = actor->core.session_manager->list_sessions();
  auto listed = co_await std::move(listing);
  if (!listed) {
    actor->publish_error(core::kInternalErrorCode, listed.error().to_string());
  } else {
    actor->publish(core::ServerMessage{core::SessionListPayload{session_list_items(*listed)}});
  }
  co_return ok();
}

// Follows the same path as op::ResumeSession, so the order of steps and the error messages there
// hold here too.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::LoadSession r) {
  auto resuming = handle_request(std::move(actor), op::ResumeSession{std::move(r.session_id)});
  co_return co_await std::move(resuming);
}

// With no active session, one is created first, and the injection then depends on a turn being
// active in it.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Inject r) {
  auto ensuring = ensure_active_session(actor);
  auto active = co_await std::move(ensuring);
  if (!active) co_return fail(std::move(active.error()));
  auto injecting = handle_inject_request(actor, *active, std::move(r.text));
  auto injected = co_await std::move(injecting);
  if (!injected) co_return fail(std::move(injected.error()));
  co_return ok();
}

// Passes the result on untouched, so deferred work stays deferred. generate_recap publishes its
// own refusals for a running turn or a busy session.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Recap) {
  auto recapping = generate_recap(actor);
  Done done = co_await std::move(recapping);
  co_return done;
}

// Goes straight to handle_abort and not to handle_abort_turn, so the stored phase is not
// consulted. Without a session the client is told and the request succeeds; without a turn
// handle_abort publishes the message and the request fails.
support::Awaitable<Handled<void>> handle_request(std::shared_ptr<CommandActor> actor, op::Abort) {
  if (!actor->active_session) {
    actor->publish_error(40400, "No active turn");
    co_return ok();
  }
  auto aborting = handle_abort(actor, *actor->active_session);
  auto aborted = co_await std::move(aborting);
  if (!aborted) co_return fail(std::move(aborted.error()));
  co_return ok();
}

}  // namespace quorvane::server::handler
