// The front ends' access to the sessions over the core's session manager, scheduler,
// repository and session control (see server/api/session_access.hpp).
#include "server/api/session_access.hpp"

#include "server/server_core.hpp"
#include "server/session_manager.hpp"
#include "server/session_operations.hpp"
#include "server/turn_scheduler.hpp"

namespace quorvane::server {

namespace {

// Holds its own references to the four services, so they stay alive as long as this object does.
// Questions about stored data go to the repository, those about live sessions to the manager and
// the scheduler.
class CoreSessionAccess final : public SessionAccess {
 public:
  explicit CoreSessionAccess(const ServerCore& core)
      : repository_(core.repository),
        manager_(core.session_manager),
        scheduler_(core.scheduler),
        control_(core.session_control) {}

  support::Awaitable<std::expected<std::vector<storage::SessionSummary>, SessionManagerError>> list_sessions()
      const override {
    return manager_->list_sessions();
  }

  support::Awaitable<std::expected<storage::SessionReadModel, SessionManagerError>> read_model(
      std::string session_id) const override {
    return manager_->read_model(std::move(session_id));
  }

  // A loaded session is answered from the registry alone. Only for other ids is storage asked.
  support::Awaitable<bool> session_missing(std::string session_id) const override {
    if (manager_->find_live(session_id)) co_return false;
    auto locating = repository_->locate_session(std::move(session_id));
    auto located = co_await std::move(locating);
    // Storage can report absence in two ways: as a NotFound error, or as a success with an empty
    // value. Other errors give false, so a failed read is not mistaken for a missing session.
    if (!located) co_return located.error().kind == core::StorageError::Kind::NotFound;
    co_return !located->has_value();
  }

  // Without a repository the answer is false and the visitor is not called.
  bool visit_open_read_model(const std::string& session_id,
                             const std::function<void(const storage::SessionReadModel&)>& visit) const override {
    return repository_ && repository_->visit_open_read_model(session_id, visit);
  }

  std::optional<storage::SharedModelViews> open_model_views(const std::string& session_id,
                                                            const storage::ModelViewsBuilder& build) const override {
    if (!repository_) return std::nullopt;
    return repository_->open_model_views(session_id, build);
  }

  // Gives its result directly, not as an awaitable, so the storage work is done before the call
  // returns. The same holds for the other methods here that return a StorageResult.
  storage::StorageResult<storage::SharedModelViews> load_stored_views(std::string session_id,
                                                                      std::string name) const override {
    return repository_->load_stored_views(std::move(session_id), std::move(name));
  }

  storage::StorageResult<void> store_model_views(std::string session_id) const override {
    return repository_->store_model_views(std::move(session_id));
  }

  std::optional<LiveMessageView> peek_live_message(const std::string& session_id) const override {
    auto bus = manager_->event_bus();
    // The manager has no bus until one is placed. Until then there is no live record to read.
    if (!bus) return std::nullopt;
    return bus->peek_live_message(session_id);
  }

  storage::StorageResult<std::vector<core::Event>> load_events(std::string session_id) const override {
    return repository_->load_events(std::move(session_id));
  }

  storage::StorageResult<std::optional<std::string>> latest_cursor(std::string session_id) const override {
    return repository_->latest_cursor(std::move(session_id));
  }

  storage::StorageResult<std::vector<core::Event>> read_events_after(std::string session_id,
                                                                     std::string cursor) const override {
    return repository_->read_events_after(std::move(session_id), std::move(cursor));
  }

  // Names the tool of a call that is still open. The two cheap checks on the live state come
  // first, and the read model is loaded only when both pass.
  support::Awaitable<std::optional<std::string>> waiting_tool(std::string session_id,
                                                              std::string call_id) const override {
    SessionPtr session = manager_->find_live(session_id);
    if (!session) co_return std::nullopt;
    // A call can be unresolved in the model although no turn is active. It does not count as
    // waiting then.
    if (!scheduler_->active_turn_id(session_id)) co_return std::nullopt;
    auto reading = session->read_model();
    auto model = co_await std::move(reading);
    if (!model) co_return std::nullopt;
    for (auto& [id, tool] : model->unresolved_tool_calls()) {
      if (id == call_id) co_return std::move(tool);
    }
    co_return std::nullopt;
  }

  // Settled when this object is built, from whether the core had a session control at that moment.
  bool takes_answers() const override { return control_ != nullptr; }

 private:
  std::shared_ptr<storage::SessionRepository> repository_;
  std::shared_ptr<SessionManager> manager_;
  std::shared_ptr<TurnScheduler> scheduler_;
  std::shared_ptr<SessionOperations> control_;
};

}  // namespace

// Copies the pointers out of the core, so the result does not depend on the lifetime of the core
// record. Pointers put into the core later are not seen.
std::shared_ptr<const SessionAccess> make_session_access(const ServerCore& core) {
  return std::make_shared<CoreSessionAccess>(core);
}

}  // namespace quorvane::server
