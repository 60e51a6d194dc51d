// Running one slash command for a session: `model` starts the interactive model selection,
// `compact` a manual compaction, and any other name goes to the extension that provides
// it, whose answer becomes client messages, a reply text or a new turn.
#include "ai/live_config/live_config.hpp"
#include "base/utf8.hpp"
#include "extensions/runner.hpp"
#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/handler/slash.hpp"
#include "server/session_manager.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::server::handler {
namespace {

// Runs a slash command by name, testing the two built-ins before it looks among the extensions.
// Model selection is answered at once, and a compaction is handed on with its result translated.
// An extension command goes through two stages: the look-up is awaited and yields a FoundCommand,
// then the handler call is returned as later work that consumes it. Failures travel as
// HandlerError values at each stage. The question built here is what the model branch publishes.
core::UiRequest model_target_question() {
  core::UiRequest request;
  request.request_id = "model.target";
  request.kind = core::UiRequestKind::Select;
  request.message = "Select which model to change:";
  request.options = std::vector<std::string>{"Main model", "Small model"};
  request.timeout_secs = 300;
  return request;
}

// The extension command a session's slash text names: the handler and what to call it with.
struct FoundCommand {
  // The entry is kept whole because the call needs its handler, while the extension id has already
  // served the capability check.
  extensions::CommandEntry entry;
  extensions::CommandContext context;
};

// Reads the session first, so an unreadable session is reported before any unknown command. It
// then fills the context, discovers the commands for it and keeps those with the wanted name. A
// missing runner and an empty match give the same UnknownCommand error.
support::Awaitable<HandlerResult<FoundCommand>> find_extension_command(std::shared_ptr<CommandActor> actor,
                                                                       std::string session_id, std::string name) {
  auto manager = actor->core.session_manager;
  auto reading = manager->read_model(session_id);
  auto model = co_await std::move(reading);
  if (!model) co_return std::unexpected(handler_error<HandlerError::SessionManager>(std::move(model.error())));

  extensions::CommandContext context;
  context.session_id = session_id;
  context.working_dir = model->working_dir;
  auto config = actor->core.live_config ? actor->core.live_config->current_config() : nullptr;
  // Without a live configuration the model name stays empty and the look-up goes on.
  context.model = config ? config->main.model_id : std::string();
  auto locating = manager->repository()->locate_session(session_id);
  auto located = co_await std::move(locating);
  // The session directory is optional: when locating fails or finds nothing, the context goes on
  // without it.
  if (located && *located) context.session_dir = base::utf8_lossy((*located)->native());

  auto runner = actor->core.runner;
  if (!runner) co_return std::unexpected(handler_error<HandlerError::UnknownCommand>(name));
  auto snapshot = runner->snapshot();
  auto discovering = runner->discover_commands(context);
  std::vector<extensions::CommandEntry> commands = co_await std::move(discovering);
  std::erase_if(commands, [&](const extensions::CommandEntry& c) { return c.definition.name != name; });
  // Uses the same ordering as the catalogue, so the front entry is the one the catalogue lists
  // under that name: with a skill command and an extension command both left, the extension's is
  // chosen.
  skill_commands_last(commands);
  if (commands.empty()) co_return std::unexpected(handler_error<HandlerError::UnknownCommand>(name));
  extensions::CommandEntry chosen = std::move(commands.front());
  // The handler is told the session directory only if its extension holds the SessionState
  // capability. With no snapshot the capability can't be confirmed, so the directory is withheld
  // as well.
  if (!snapshot || !snapshot->has_capability(chosen.extension_id, extensions::ExtensionCapability::SessionState)) {
    context.session_dir.reset();
  }
  co_return FoundCommand{std::move(chosen), std::move(context)};
}

// Calls the found handler and turns its answer into client messages, a reply text or a new
// turn. Runs off the actor (it touches none of the actor's own state).
support::Awaitable<HandlerResult<SlashCommandOutcome>> call_extension_command(std::shared_ptr<CommandActor> actor,
                                                                              std::string session_id, std::string name,
                                                                              std::string arguments,
                                                                              std::string command_line,
                                                                              FoundCommand found) {
  // Copied out before the call because the whole context is moved in the same argument list, where
  // the order of evaluation is not fixed.
  std::string working_dir = found.context.working_dir;
  // A handler that never answers must not hold its caller forever.
  const auto limit = actor->options.extension_command_timeout;
  auto calling = support::with_timeout(
      limit, found.entry.handler->call(name, arguments, std::move(working_dir), std::move(found.context)));
  auto raced = co_await std::move(calling);
  // Two results are nested here: the outer one fails when the time limit passes, the inner one
  // when the handler itself reports an error.
  if (!raced) {
    co_return std::unexpected(handler_error<HandlerError::Extension>(
        core::ExtensionError::timeout(static_cast<std::uint64_t>(limit.count()))));
  }
  auto answered = std::move(*raced);
  if (!answered) {
    if (answered.error().kind == core::ExtensionError::Kind::NotFound) {
      // Leading slashes are stripped from the detail, so "/foo" is reported as the unknown command
      // "foo". The view points into the error, which stays alive until the string is built.
      std::string_view text = answered.error().detail;
      while (!text.empty() && text.front() == '/') text.remove_prefix(1);
      co_return std::unexpected(handler_error<HandlerError::UnknownCommand>(std::string(text)));
    }
    co_return std::unexpected(handler_error<HandlerError::Extension>(std::move(answered.error())));
  }
  extensions::ExtensionCommandResult result = std::move(*answered);
  switch (result.kind) {
    case extensions::ExtensionCommandResult::Kind::Handled:
      co_return SlashCommandOutcome::message(std::move(result.content));
    case extensions::ExtensionCommandResult::Kind::Display: {
      // The status item goes out before the command's result, and only when the handler supplied
      // one.
      if (result.status_update) {
        actor->publish(core::ServerMessage{core::StatusItemUpdatePayload{result.status_update->id,
                                                                         result.status_update->text}});
      }
      actor->publish(core::ServerMessage{core::ExtensionCommandResultPayload{name, result.content, result.is_error}});
      // An error shown by the handler still counts as a successful outcome here; the "Error: "
      // prefix and the published flag carry the failure.
      if (result.is_error) co_return SlashCommandOutcome::message("Error: " + result.content);
      co_return SlashCommandOutcome::message(std::move(result.content));
    }
    case extensions::ExtensionCommandResult::Kind::StartTurn: {
      // A blank answer starts the turn with the command line as the user gave it.
      std::string text = base::is_blank(result.content) ? command_line : result.content;
      // No completion sender is passed, so the outcome reports the turn's id once it has started
      // and does not wait for its end. A refusal, such as a session that is being compacted, comes
      // back as the error.
      auto starting = start_turn(actor, session_id, std::move(text), {}, std::nullopt);
      auto started = co_await std::move(starting);
      if (!started) co_return std::unexpected(std::move(started.error()));
      co_return SlashCommandOutcome::turn_started(std::move(*started));
    }
  }
  co_return SlashCommandOutcome::message(std::move(result.content));
}

}  // namespace

support::Awaitable<Handled<SlashCommandOutcome>> execute_extension_command(std::shared_ptr<CommandActor> actor,
                                                                           std::string session_id, std::string name,
                                                                           std::string arguments,
                                                                           std::string command_line) {
  if (name == "model") {
    // The step is set before the question is published, so the actor already expects a target when
    // an answer arrives.
    actor->model_selection_step = ModelSelectionStep::AwaitingTarget;
    actor->publish(core::ServerMessage{model_target_question()});
    co_return Handled<SlashCommandOutcome>::now(SlashCommandOutcome::message("model selection started"));
  }
  if (name == "compact") {
    // The argument is checked before any compaction begins; a bad one ends in InvalidRequest with
    // the refusal text.
    auto count = parse_compact_argument(arguments);
    if (!count) {
      co_return Handled<SlashCommandOutcome>::now(
          std::unexpected(handler_error<HandlerError::InvalidRequest>(std::move(count.error()))));
    }
    // The compaction is not awaited here: its Handled value is passed on, and the function below
    // converts the result. The count inside is empty for a blank argument.
    Handled<CompactOutcome> compacting = run_manual_compact(actor, std::move(session_id), *count);
    co_return map_handled<SlashCommandOutcome>(
        std::move(compacting), [](HandlerResult<CompactOutcome> done) -> HandlerResult<SlashCommandOutcome> {
          if (!done) return std::unexpected(std::move(done.error()));
          // A skipped compaction is no error; its reason becomes the reply text.
          if (auto* skipped = std::get_if<CompactOutcome::Skipped>(&done->value)) {
            return SlashCommandOutcome::message(skipped->reason);
          }
          return SlashCommandOutcome::message("compact accepted");
        });
  }
  // The id and name are passed as copies because both are needed again for the call below.
  auto finding = find_extension_command(actor, session_id, name);
  auto found = co_await std::move(finding);
  if (!found) co_return Handled<SlashCommandOutcome>::now(std::unexpected(std::move(found.error())));
  // The handler may take up to its time-out: the call runs as tracked background work, so
  // the actor (and every front end behind it) goes on meanwhile.
  co_return Handled<SlashCommandOutcome>::later(call_extension_command(actor, std::move(session_id), std::move(name),
                                                                       std::move(arguments), std::move(command_line),
                                                                       std::move(*found)));
}

// The session is read for its working directory, which decides where commands are discovered. An
// unreadable session gives an error instead of a list of built-ins.
support::Awaitable<HandlerResult<std::vector<SlashCommandEntry>>> list_session_commands(
    std::shared_ptr<CommandActor> actor, std::string session_id) {
  auto reading = actor->core.session_manager->read_model(session_id);
  auto model = co_await std::move(reading);
  if (!model) co_return std::unexpected(handler_error<HandlerError::SessionManager>(std::move(model.error())));
  auto building = build_slash_commands(actor->core.runner, model->working_dir);
  auto list = co_await std::move(building);
  co_return std::move(list);
}

}  // namespace quorvane::server::handler
