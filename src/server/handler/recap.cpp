// Recap: the main model's short note of what the user was doing and what comes next, over
// the active session's conversation, stored as `recap_generated` and announced to the
// extensions through `post_recap`. The model call runs in the background, one recap or
// compaction per session at a time.
#include <fmt/format.h>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "extensions/runner.hpp"
#include "log/log.hpp"
#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/handler/recap_text.hpp"
#include "server/session_manager.hpp"
#include "server/turn_scheduler.hpp"

namespace quorvane::server::handler {
namespace {

// Writes a recap of the active session in two stages. generate_recap makes the quick checks in
// order (a session, no active turn, no other background work) and returns run_recap as deferred
// work. That coroutine reads the conversation, streams the model's answer, cleans it, appends it
// to the session and then dispatches the PostRecap hook. The BusyGuard travels with it, so the
// session's busy mark is tied to the run and not to the request.
constexpr std::string_view kRecapTarget = "quorvane_server::handler::recap";

// Holds shared pointers and its own session id, so the run does not need the actor and can outlast
// the request that began it.
struct RecapJob {
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<ai::RuntimeHandle> live_config;
  std::shared_ptr<extensions::ExtensionRunner> runner;
  std::shared_ptr<ServerEventBus> bus;
  std::string session_id;
};

// guard is not named in the body: as a by-value parameter it lives in the coroutine frame for as
// long as the run does. Taken by reference, it would dangle once generate_recap returned.
support::Awaitable<HandlerResult<void>> run_recap(RecapJob job, BusyGuard guard) {
  auto loading = job.manager->get_or_load(job.session_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return std::unexpected(handler_error<HandlerError::SessionNotFound>(loaded.error().to_string()));
  }
  SessionPtr session = *loaded;
  auto reading = session->read_model();
  auto model = co_await std::move(reading);
  if (!model) {
    co_return std::unexpected(handler_error<HandlerError::Session>(session::SessionError::storage(model.error())));
  }
  // An empty conversation ends as a success: the client gets a message, the model is not called
  // and nothing is stored.
  if (model->messages.empty()) {
    job.bus->client_fanout()->publish(core::ServerMessage{core::ServerErrorPayload{40400, "Nothing to recap yet"}});
    co_return HandlerResult<void>{};
  }

  auto provider = job.live_config->main_llm();
  auto stream = provider->stream(recap_request_messages(*model), {});
  if (!stream) co_return std::unexpected(handler_error<HandlerError::Llm>(std::move(stream.error())));
  std::string answer;
  // The loop ends on a closed stream, on Stop or on an error. The first two keep the text gathered
  // so far; an error returns at once, so a partial answer is not stored.
  for (;;) {
    auto receiving = stream->recv();
    std::optional<ai::LlmEvent> event = co_await std::move(receiving);
    if (!event) break;
    if (const auto* text = event->get_if<ai::LlmEvent::TextDelta>()) {
      answer += text->text;
    } else if (event->is<ai::LlmEvent::Stop>()) {
      break;
    } else if (const auto* error = event->get_if<ai::LlmEvent::Error>()) {
      co_return std::unexpected(handler_error<HandlerError::InvalidRequest>(error->message));
    }
  }

  // Cleaning waits for the whole answer because a marker may be split between two text deltas.
  core::payload::RecapGenerated recap{clean_recap_answer(answer), "manual"};
  auto appending = session->append_payload(std::move(recap), std::nullopt);
  auto appended = co_await std::move(appending);
  if (!appended) {
    co_return std::unexpected(handler_error<HandlerError::Session>(session::SessionError::storage(appended.error())));
  }

  // The hook comes after the append, so the recap is already stored when extensions hear of it,
  // and a failing hook is only logged.
  if (job.runner) {
    extensions::HookContext context;
    context.session_id = job.session_id;
    context.working_dir = model->working_dir;
    context.model = model->model_id;
    auto dispatching = job.runner->dispatch_lifecycle(extensions::HookEvent::PostRecap, std::move(context));
    auto dispatched = co_await std::move(dispatching);
    if (!dispatched) log::warn(kRecapTarget, "PostRecap hook failed", {{"error", dispatched.error().to_string()}});
  }
  co_return HandlerResult<void>{};
}

}  // namespace

support::Awaitable<Handled<void>> generate_recap(std::shared_ptr<CommandActor> actor) {
  auto ensuring = ensure_active_session(actor);
  auto active = co_await std::move(ensuring);
  if (!active) co_return Handled<void>::now(std::unexpected(std::move(active.error())));
  std::string session_id = *active;
  if (actor->core.scheduler->has_active_turn(session_id)) {
    actor->publish_error(40900, "Cannot recap during active turn");
    co_return Handled<void>::now(std::unexpected(handler_error<HandlerError::TurnAlreadyRunning>()));
  }
  // The guard is built only after try_enter succeeds, so a refused request holds no guard over the
  // work that is already running.
  if (!actor->background->try_enter(session_id, BackgroundWork::Kind::Recap)) {
    std::string text = fmt::format("session busy: {}", session_id);
    actor->publish_error(40900, text);
    co_return Handled<void>::now(std::unexpected(handler_error<HandlerError::InvalidRequest>(std::move(text))));
  }
  BusyGuard guard(actor->background, session_id);
  // session_id is moved only here, after the guard has been given it.
  RecapJob job{actor->core.session_manager, actor->core.live_config, actor->core.runner, actor->bus,
               std::move(session_id)};
  co_return Handled<void>::later(run_recap(std::move(job), std::move(guard)));
}

}  // namespace quorvane::server::handler
