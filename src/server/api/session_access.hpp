// What a front end reads of the sessions without a trip through the command actor's loop:
// the stored list and logs, a session's read model, the message it is streaming, the tool
// call a running turn waits on. It only reads: answers to waiting tool calls go through the
// actor (`ActorHandle::answer_tool_call`), like every other change. These run on the
// caller's task, side by side with every other request; the rules (a turn running, a missing
// session, queued input) stay the actor's. The core builds one over its session manager,
// scheduler and repository; the actor's handle hands it out (`ActorHandle::sessions()`).
#pragma once

#include "server/server_event_bus.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/payload_tool.hpp"
#include "server/errors.hpp"
#include "storage/read_model.hpp"
#include "storage/session_repository.hpp"
#include "support/async/task.hpp"

namespace quorvane::server {

struct ServerCore;

class SessionAccess {
 public:
  virtual ~SessionAccess() = default;

  /// Every stored session, as the session manager lists them.
  virtual support::Awaitable<std::expected<std::vector<storage::SessionSummary>, SessionManagerError>>
  list_sessions() const = 0;
  /// The session's read model (the live session's, else the stored one).
  virtual support::Awaitable<std::expected<storage::SessionReadModel, SessionManagerError>> read_model(
      std::string session_id) const = 0;
  /// Whether `session_id` names no session at all, neither live nor stored (a store that
  /// fails otherwise does not make it missing).
  virtual support::Awaitable<bool> session_missing(std::string session_id) const = 0;
  /// Calls `visit` with the session's read model in place when the session is open in
  /// memory (under the model's read lock, without file access); false, without a call,
  /// otherwise. `visit` must not wait for anything.
  virtual bool visit_open_read_model(const std::string& session_id,
                                     const std::function<void(const storage::SessionReadModel&)>& visit) const = 0;
  /// The views kept beside the session's model when it is open in memory, derived with
  /// `build` when none are kept (see `SessionRepository::open_model_views`): none when the
  /// session is not open, null when `build` gave none.
  virtual std::optional<storage::SharedModelViews> open_model_views(const std::string& session_id,
                                                                    const storage::ModelViewsBuilder& build) const = 0;
  /// The view `name` stored beside the session's unchanged log; null when there is none (or
  /// the session is open in memory). Never opens the session.
  virtual storage::StorageResult<storage::SharedModelViews> load_stored_views(std::string session_id,
                                                                              std::string name) const = 0;
  /// Stores the open session's kept views beside its log.
  virtual storage::StorageResult<void> store_model_views(std::string session_id) const = 0;
  /// The assistant message the session is streaming right now, if any.
  virtual std::optional<LiveMessageView> peek_live_message(const std::string& session_id) const = 0;
  /// The session's stored events, in order.
  virtual storage::StorageResult<std::vector<core::Event>> load_events(std::string session_id) const = 0;
  /// The session's latest stored cursor; none without events.
  virtual storage::StorageResult<std::optional<std::string>> latest_cursor(std::string session_id) const = 0;
  /// The stored events after `cursor`.
  virtual storage::StorageResult<std::vector<core::Event>> read_events_after(std::string session_id,
                                                                             std::string cursor) const = 0;
  /// The tool a call belongs to when it waits unresolved in the session's running turn; none
  /// otherwise (no live session, no running turn, or the call is settled or unknown).
  virtual support::Awaitable<std::optional<std::string>> waiting_tool(std::string session_id,
                                                                      std::string call_id) const = 0;
  /// Whether the core takes answers for waiting tool calls at all.
  virtual bool takes_answers() const = 0;
};

/// The access over `core`'s session manager, scheduler, repository and session control.
std::shared_ptr<const SessionAccess> make_session_access(const ServerCore& core);

}  // namespace quorvane::server
