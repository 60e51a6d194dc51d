// Session fork: the conversation of a session, whole or cut at an event cursor, copied into
// a new top-level session that becomes the actor's active session and is announced to the
// front ends as resumed.
#include "ai/live_config/live_config.hpp"
#include "base/uuid.hpp"
#include "core/keys.hpp"
#include "log/log.hpp"
#include "server/handler/actor.hpp"
#include "server/handler/handlers.hpp"
#include "server/api/snapshot_view.hpp"
#include "server/server_event_bus.hpp"
#include "server/session_manager.hpp"
#include "session/session_setup.hpp"

namespace quorvane::server::handler {
namespace {

// Copies a session's conversation into a new session in two stages. fork_in_storage reads the
// source, picks the messages, then creates and registers the new session and records the copy in
// it as one event. fork_session awaits that stage, switches the actor's active session, discovers
// tools, refreshes the system prompt and publishes a snapshot. The new id links the stages: what
// the first stores under it, the second reads back through the session manager.
constexpr std::string_view kForkTarget = "quorvane_server::handler";

// Keeps only the message of each entry, in the same order, because the fork's event carries plain
// messages.
std::vector<core::llm::LlmMessage> plain_messages(const std::vector<storage::SequencedLlmMessage>& list) {
  std::vector<core::llm::LlmMessage> out;
  out.reserve(list.size());
  for (const auto& entry : list) out.push_back(entry.message);
  return out;
}

}  // namespace

// Reading and cutting come first, so a failed load or an unreadable cursor ends the fork before a
// new id or session exists.
support::Awaitable<std::expected<std::pair<SessionPtr, std::string>, SessionManagerError>> fork_in_storage(
    std::shared_ptr<SessionManager> manager, std::string source_id, std::optional<std::string> cursor) {
  auto repository = manager->repository();
  auto loading = repository->load_read_model(source_id);
  auto source = co_await std::move(loading);
  if (!source) co_return std::unexpected(SessionManagerError::storage(std::move(source.error())));

  // Without a cursor, the source's latest sequence number is written out instead, so the fork
  // event names a cut point in both cases.
  std::string source_cursor = cursor ? *cursor : core::cursor_to_string(source->latest_seq);
  std::vector<core::llm::LlmMessage> context_messages;
  std::vector<core::llm::LlmMessage> retained_messages;
  // A whole fork can take both lists from the read model already loaded; it describes only the
  // latest state, so a cut has to go back to the events.
  if (!cursor) {
    context_messages = plain_messages(source->context_messages);
    retained_messages = plain_messages(source->messages);
  } else {
    auto reading = repository->load_events(source_id);
    auto events = co_await std::move(reading);
    if (!events) co_return std::unexpected(SessionManagerError::storage(std::move(events.error())));
    auto limit = parse_fork_cursor(*cursor);
    if (!limit) co_return std::unexpected(SessionManagerError::invalid_cursor(*cursor));
    // Rebuilding a read model from just the kept events gives both lists as they stood at the
    // cursor, without what later events did to them.
    auto cut = storage::SessionReadModel::from_events(source_id, retain_events_up_to(std::move(*events), *limit));
    context_messages = plain_messages(cut.context_messages);
    retained_messages = plain_messages(cut.messages);
  }

  std::string id = base::new_uuid_v4();
  auto config = manager->live_config()->current_config();
  // With no configuration in force the session is created with an empty model id, and the fork
  // goes on.
  std::string model_id = config ? config->main.model_id : std::string();
  // Must come before session creation, because the live entry is one of the parts the session is
  // built from.
  auto live = manager->register_live_session(id).first;
  auto creating = session::Session::create(manager->session_parts(id, source->working_dir, live), model_id,
                                           std::nullopt, std::nullopt, std::nullopt);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(SessionManagerError::session(std::move(created.error())));
  // From here on the pointer returned by the registration is used, not the one from creation.
  SessionPtr session = manager->register_session(*created);
  // The bus, when there is one, is started on the session before the two appends below.
  if (auto bus = manager->event_bus()) bus->spawn(*session);

  core::payload::SessionForked forked{source_id, source_cursor, std::move(context_messages),
                                      std::move(retained_messages)};
  auto appending = session->append_event(core::Event::create(id, std::nullopt, std::move(forked)));
  auto appended = co_await std::move(appending);
  if (!appended) co_return std::unexpected(SessionManagerError::session(std::move(appended.error())));

  // Needs both the prompt and its fingerprint; the extra prompt is passed on as it is. These come
  // from the source's latest state, even when the messages were cut at an earlier cursor.
  if (source->system_prompt && source->system_prompt_fingerprint) {
    core::payload::SystemPromptConfigured prompt{*source->system_prompt, *source->system_prompt_fingerprint,
                                                 source->extra_system_prompt};
    auto recording = session->append_event(core::Event::create(id, std::nullopt, std::move(prompt)));
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(SessionManagerError::session(std::move(recorded.error())));
  }
  co_return std::pair<SessionPtr, std::string>(std::move(session), std::move(id));
}

support::Awaitable<HandlerResult<std::string>> fork_session(std::shared_ptr<CommandActor> actor,
                                                            std::string source_id, std::optional<std::string> cursor) {
  auto manager = actor->core.session_manager;
  auto forking = fork_in_storage(manager, source_id, std::move(cursor));
  auto forked = co_await std::move(forking);
  if (!forked) co_return std::unexpected(handler_error<HandlerError::SessionManager>(std::move(forked.error())));
  auto [session, id] = std::move(*forked);
  // Switched only once the storage stage has succeeded, so a fork refused there leaves the
  // previous session active.
  actor->active_session = id;

  auto reading = manager->read_model(id);
  auto model = co_await std::move(reading);
  // A failed read is tolerated here: preparation then runs in the current directory, with no
  // fingerprint and no known model.
  std::string working_dir = model ? model->working_dir : std::string(".");
  // The fork already holds the source's prompt: it is recorded again only when the fork's
  // own set-up (its tools, its model) makes a different one.
  auto discovering = session::discover_tools(session, working_dir);
  // Awaited before the prompt refresh, since the prompt depends on the tools found.
  co_await std::move(discovering);
  std::optional<std::string> fingerprint = model ? model->system_prompt_fingerprint : std::nullopt;
  std::optional<storage::SessionReadModel> known;
  // Moves the model's contents away, so the working directory and fingerprint have to be copied
  // out above this line.
  if (model) known = std::move(*model);
  auto preparing = session::refresh_system_prompt(session, std::move(fingerprint), working_dir, session->model_id(),
                                                  std::move(known));
  auto prepared = co_await std::move(preparing);
  // A preparation failure is only logged; the fork stays active and is still announced.
  if (!prepared) {
    log::warn(kForkTarget, "fork: runtime init failed", {{"session_id", id}, {"error", prepared.error().to_string()}});
  }

  // Read again because the preparation may have recorded a new prompt, which the first read would
  // miss in the snapshot.
  auto rereading = manager->read_model(id);
  auto current = co_await std::move(rereading);
  if (!current) co_return std::unexpected(handler_error<HandlerError::SessionManager>(std::move(current.error())));
  actor->publish(core::ServerMessage{core::SessionResumedPayload{id, session_snapshot_view(*current)}});
  log::info(kForkTarget, "session forked", {{"source_session_id", source_id}, {"new_session_id", id}});
  co_return id;
}

}  // namespace quorvane::server::handler
