// Child sessions: the hub and its status channels, creation, the completion guard and
// watcher, outcome events, the parent notification text and recycling.
#include "server/child_session.hpp"

#include <filesystem>
#include <set>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/payload.hpp"
#include "log/log.hpp"
#include "server/task_utils.hpp"
#include "server/turn_scheduler.hpp"
#include "session/session_setup.hpp"
#include "storage/config/key_command.hpp"
#include "support/async/blocking.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quorvane::server {

namespace {

constexpr std::string_view kTarget = "quorvane_server::child_session";
constexpr std::size_t kOutputTail = 16384;

core::SessionControlError other(const std::string& text) { return core::SessionControlError::other(text); }

// A provider for a configured model that is neither the main nor the small one: the
// document with that model selected (in the profile that lists it, the active profile
// first), resolved and built. None when the model is not configured or cannot be built.
support::Awaitable<std::shared_ptr<ai::LlmProvider>> provider_for_model(std::shared_ptr<SessionManager> manager,
                                                                        std::string model_id) {
  auto config_manager = manager->config_manager();
  if (!config_manager) co_return nullptr;
  auto prepared = config_manager->document();
  auto building = support::run_blocking([prepared = std::move(prepared), model_id]() mutable
                                            -> std::expected<std::shared_ptr<ai::LlmProvider>, std::string> {
    auto effective = prepared.effective();
    std::optional<std::string> profile;
    auto lists = [&](const core::config::Profile& p) {
      return std::any_of(p.models.begin(), p.models.end(), [&](const auto& m) { return m.id == model_id; });
    };
    for (const auto& p : effective.profiles) {
      if (p.name == effective.active_profile && lists(p)) profile = p.name;
    }
    for (const auto& p : effective.profiles) {
      if (!profile && lists(p)) profile = p.name;
    }
    if (!profile) return std::unexpected("model " + model_id + " is not configured");
    prepared.user.active_profile = *profile;
    prepared.user.active_model = model_id;
    if (prepared.overlay) {
      prepared.overlay->active_profile = *profile;
      prepared.overlay->active_model = model_id;
    }
    auto resolver = ai::ConfigManager::default_resolver(storage::config::key_command_runner());
    auto resolved = resolver(prepared);
    if (!resolved) return std::unexpected(resolved.error().to_string());
    auto provider = ai::build_llm_provider(ai::provider_settings(resolved->main));
    if (!provider) return std::unexpected(provider.error().to_string());
    return *provider;
  });
  auto built = co_await std::move(building);
  if (!built || !*built) {
    log::warn(kTarget, "child model provider unavailable; using the main provider",
              {{"model_id", model_id}, {"error", built ? built->error() : built.error().message()}});
    co_return nullptr;
  }
  co_return **built;
}

}  // namespace

std::string_view ChildStatus::status_text() const {
  switch (value.index()) {
    case 0: return "completed";
    case 1: return "failed";
    case 2: return "aborted";
    default: return "timed_out";
  }
}

// ---- ChildRun ----

ChildRun::ChildRun(std::string child_session_id, std::string parent_session_id, std::optional<ParentNotice> notice,
                   bool keep_session, support::CancellationToken cancel, support::AbortHandle task)
    : child_session_id_(std::move(child_session_id)),
      parent_session_id_(std::move(parent_session_id)),
      notice_(std::move(notice)),
      keep_session_(keep_session),
      cancel_(std::move(cancel)),
      task_(std::move(task)) {}

void ChildRun::publish_status(ChildStatus status) {
  {
    std::lock_guard lock(mutex_);
    if (status_) return;
    status_.emplace(std::move(status));
  }
  changed_.cancel();
}

std::optional<ChildStatus> ChildRun::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ChildRun::close_publisher() {
  {
    std::lock_guard lock(mutex_);
    publisher_closed_ = true;
  }
  changed_.cancel();
}

support::Awaitable<ChildStatus> ChildRun::wait_status() {
  {
    std::lock_guard lock(mutex_);
    if (status_) co_return *status_;
    if (publisher_closed_) co_return ChildStatus{ChildStatus::Aborted{}};
  }
  auto waiting = changed_.cancelled();
  co_await std::move(waiting);
  std::lock_guard lock(mutex_);
  if (status_) co_return *status_;
  co_return ChildStatus{ChildStatus::Aborted{}};
}

// ---- hub ----

ChildSessionHub::ChildSessionHub(std::shared_ptr<SessionManager> session_manager)
    : session_manager_(std::move(session_manager)) {
  auto [tx, rx] = support::bounded_queue<std::string>(kCompletionCapacity);
  completion_tx_ = std::move(tx);
  completion_rx_.emplace(std::move(rx));
}

std::optional<support::Receiver<std::string>> ChildSessionHub::take_receiver() {
  std::lock_guard lock(receiver_mutex_);
  auto taken = std::move(completion_rx_);
  completion_rx_.reset();
  return taken;
}

void ChildSessionHub::add_run(std::shared_ptr<ChildRun> run) {
  std::lock_guard lock(children_mutex_);
  children_[run->parent_session_id()].push_back(std::move(run));
}

std::vector<std::shared_ptr<ChildRun>> ChildSessionHub::take_finished(const std::string& parent_session_id) {
  std::vector<std::shared_ptr<ChildRun>> taken;
  std::lock_guard lock(children_mutex_);
  auto found = children_.find(parent_session_id);
  if (found == children_.end()) return taken;
  std::vector<std::shared_ptr<ChildRun>> kept;
  for (auto& run : found->second) {
    if (run->status()) {
      taken.push_back(std::move(run));
    } else {
      kept.push_back(std::move(run));
    }
  }
  found->second = std::move(kept);
  return taken;
}

std::vector<std::shared_ptr<ChildRun>> ChildSessionHub::drain(const std::string& parent_session_id) {
  std::vector<std::shared_ptr<ChildRun>> taken;
  std::lock_guard lock(children_mutex_);
  auto found = children_.find(parent_session_id);
  if (found == children_.end()) return taken;
  taken.swap(found->second);
  for (auto& run : taken) run->cancel().cancel();
  return taken;
}

std::vector<std::shared_ptr<ChildRun>> ChildSessionHub::runs_of(const std::string& parent_session_id) const {
  std::lock_guard lock(children_mutex_);
  auto found = children_.find(parent_session_id);
  if (found == children_.end()) return {};
  return found->second;
}

bool ChildSessionHub::claim_turn_outcome(const std::string& child_session_id, const std::string& turn_id) {
  std::lock_guard lock(children_mutex_);
  return claimed_outcomes_.emplace(child_session_id, turn_id).second;
}

bool ChildSessionHub::claim_recycle(const std::string& child_session_id) {
  std::lock_guard lock(children_mutex_);
  return claimed_recycles_.insert(child_session_id).second;
}

support::Awaitable<std::expected<void, core::SessionControlError>> ChildSessionHub::authorize_target(
    std::string caller_session_id, std::string target_session_id) {
  using Result = std::expected<void, core::SessionControlError>;
  if (caller_session_id == target_session_id) co_return Result{};
  std::string current = target_session_id;
  // A corrupted link can make the chain loop; each session is visited once.
  std::set<std::string> visited{current};
  for (;;) {
    auto reading = session_manager_->read_model(current);
    auto model = co_await std::move(reading);
    if (!model) co_return std::unexpected(core::SessionControlError::session_not_found(model.error().to_string()));
    if (!model->parent_session_id || !visited.insert(*model->parent_session_id).second) {
      co_return std::unexpected(core::SessionControlError::permission_denied(
          "session " + target_session_id + " is not a descendant of " + caller_session_id));
    }
    if (*model->parent_session_id == caller_session_id) co_return Result{};
    current = *model->parent_session_id;
  }
}

support::Awaitable<std::expected<void, core::SessionControlError>> ChildSessionHub::reload_session_setup(
    std::string session_id) {
  auto loading = session_manager_->get_or_load(session_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(core::SessionControlError::session_not_found(loaded.error().to_string()));
  auto reloading = session::reload_setup(*loaded);
  auto reloaded = co_await std::move(reloading);
  if (!reloaded) co_return std::unexpected(other(reloaded.error().to_string()));
  co_return std::expected<void, core::SessionControlError>{};
}

namespace child_session {

// ---- creation ----

support::Awaitable<std::expected<std::string, core::SessionControlError>> create_child_session(
    std::shared_ptr<SessionManager> manager, std::string parent_session_id, ChildSessionSpec spec) {
  auto loading = manager->get_or_load(parent_session_id);
  auto parent = co_await std::move(loading);
  if (!parent) {
    co_return std::unexpected(core::SessionControlError::session_not_found("parent: " + parent.error().to_string()));
  }
  std::uint64_t depth = 0;
  {
    std::string current = parent_session_id;
    std::set<std::string> visited{current};
    for (;;) {
      auto reading = manager->read_model(current);
      auto model = co_await std::move(reading);
      if (!model) co_return std::unexpected(other(model.error().to_string()));
      if (!model->parent_session_id) break;
      if (!visited.insert(*model->parent_session_id).second) {
        co_return std::unexpected(other("session parent chain loops at " + *model->parent_session_id));
      }
      ++depth;
      current = *model->parent_session_id;
    }
  }
  auto config = manager->live_config()->current_config();
  const std::uint64_t max_depth = config ? config->agent_max_depth : 2;
  if (depth >= max_depth) co_return std::unexpected(core::SessionControlError::max_depth_exceeded(depth, max_depth));

  auto reading = (*parent)->read_model();
  auto parent_model = co_await std::move(reading);
  if (!parent_model) co_return std::unexpected(other(session::SessionError::storage(parent_model.error()).to_string()));
  // A relative directory is the parent's business, never the server's own current directory:
  // it is taken from the parent's directory and stored absolute.
  std::string working_dir = parent_model->working_dir;
  if (spec.working_dir) {
    std::filesystem::path asked(*spec.working_dir);
    if (asked.is_relative()) asked = std::filesystem::path(parent_model->working_dir) / asked;
    working_dir = support::lexically_normal(asked.native());
  }
  if (spec.working_dir && !support::path_is_within(working_dir, parent_model->working_dir)) {
    co_return std::unexpected(core::SessionControlError::permission_denied(
        "working directory " + working_dir + " is outside the parent's " + parent_model->working_dir));
  }
  std::string model_id = parent_model->model_id;
  if (spec.model_preference && !spec.model_preference->empty() && *spec.model_preference != "inherit") {
    model_id = *spec.model_preference;
  }

  auto fresh = manager->live_config()->current_config();
  auto main = manager->live_config()->main_llm();
  auto small = manager->live_config()->small_llm();
  if (spec.small_model && fresh && fresh->small_profile) {
    // The small selection names its profile: the same model id under another profile (the
    // main one among them) is not it.
    model_id = fresh->small.model_id;
    main = small;
  } else if (fresh && model_id == fresh->small.model_id && model_id != fresh->main.model_id) {
    main = small;
  } else if (fresh && model_id != fresh->main.model_id) {
    // The child runs on the model it asked for, not on the parent's provider under
    // another model's name.
    auto finding = provider_for_model(manager, model_id);
    auto own = co_await std::move(finding);
    if (own) main = std::move(own);
  }
  auto live = session::new_live_state(main, small, model_id);
  if (spec.system_prompt) {
    std::lock_guard lock(live->extra_prompt_mutex);
    live->extra_system_prompt = spec.system_prompt;
  }

  std::string child_id = base::new_uuid_v4();
  auto parts = manager->session_parts(child_id, working_dir, live);
  auto parent_tools = (*parent)->tools();
  const bool same_dir = working_dir == parent_model->working_dir;
  auto creating = session::Session::create(std::move(parts), model_id, parent_session_id, spec.tool_policy,
                                           spec.source_extension);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(other(created.error().to_string()));
  if (same_dir && parent_tools && !parent_tools->definitions().empty()) {
    if (spec.tool_policy) {
      (*created)->store_tools(
          std::make_shared<const session::ToolRegistry>(session::apply_tool_policy(*parent_tools, *spec.tool_policy)));
    } else {
      (*created)->store_tools(parent_tools);
    }
  }

  core::payload::AgentSessionSpawned spawned{child_id, spec.agent_name, std::string(), spec.tool_policy,
                                             spec.tool_call_id};
  auto appending = (*parent)->append_payload(std::move(spawned), std::nullopt);
  auto appended = co_await std::move(appending);
  if (!appended) co_return std::unexpected(other(session::SessionError::storage(appended.error()).to_string()));
  manager->register_session(*created);
  co_return child_id;
}

// ---- completion ----

support::Awaitable<void> run_completion_guard(session::TurnHandle handle, std::shared_ptr<ChildRun> run,
                                              support::BoundedSender<std::string> completion) {
  struct Closer {
    std::shared_ptr<ChildRun> run;
    ~Closer() { run->close_publisher(); }
  } closer{run};
  auto waiting = session::TurnHandle::wait(std::move(handle));
  auto ended = co_await std::move(waiting);
  ChildStatus status{ChildStatus::Aborted{}};
  if (ended) {
    if (ended->result) {
      status = ChildStatus{ChildStatus::Completed{ended->result->assistant_text}};
    } else if (!std::holds_alternative<session::TurnError::Aborted>(ended->result.error().value)) {
      status = ChildStatus{ChildStatus::Failed{ended->result.error().to_string()}};
    }
  }
  run->publish_status(std::move(status));
  auto sending = completion.send(run->parent_session_id());
  auto sent = co_await std::move(sending);
  (void)sent;
}

namespace {

support::Awaitable<void> run_completion_watcher(support::Receiver<std::string> receiver,
                                                std::shared_ptr<ChildSessionHub> hub,
                                                std::weak_ptr<TurnScheduler> weak_scheduler) {
  for (;;) {
    auto receiving = receiver.recv();
    auto parent = co_await std::move(receiving);
    if (!parent) co_return;
    auto scheduler = weak_scheduler.lock();
    if (!scheduler) co_return;
    auto notifying = notify_parent(hub, scheduler, std::move(*parent));
    co_await std::move(notifying);
  }
}

support::Awaitable<void> append_child_event(std::shared_ptr<SessionManager> manager, std::string parent_session_id,
                                            std::string child_session_id, core::EventPayload payload,
                                            const char* failure) {
  auto loading = manager->get_or_load(parent_session_id);
  auto parent = co_await std::move(loading);
  if (!parent) co_return;
  auto appending = (*parent)->append_payload(std::move(payload), std::nullopt);
  auto appended = co_await std::move(appending);
  if (!appended) {
    log::warn(kTarget, failure,
              {{"parent_session_id", parent_session_id},
               {"child_session_id", child_session_id},
               {"error", appended.error().to_string()}});
  }
}

}  // namespace

void start_completion_watcher(std::shared_ptr<ChildSessionHub> hub, std::shared_ptr<TurnScheduler> scheduler) {
  auto receiver = hub->take_receiver();
  if (!receiver) {
    log::debug(kTarget, "child completion watcher already running");
    return;
  }
  // The watcher holds the scheduler weakly: the scheduler holds the hub, and the hub's own
  // sender keeps the channel open for as long as the hub lives.
  task_utils::spawn_logged("child_session_completion_watcher",
                           run_completion_watcher(std::move(*receiver), std::move(hub), scheduler));
}

support::Awaitable<void> record_child_completed(std::shared_ptr<SessionManager> manager, std::string parent_session_id,
                                                std::string child_session_id, std::string output) {
  core::payload::AgentSessionCompleted payload{child_session_id, child_session_id,
                                               support::single_line_preview(output, 159)};
  auto appending = append_child_event(manager, parent_session_id, child_session_id, std::move(payload),
                                      "failed to append AgentSessionCompleted event");
  co_await std::move(appending);
}

support::Awaitable<void> record_child_failed(std::shared_ptr<SessionManager> manager, std::string parent_session_id,
                                             std::string child_session_id, std::string error) {
  core::payload::AgentSessionFailed payload{child_session_id, child_session_id, std::move(error)};
  auto appending = append_child_event(manager, parent_session_id, child_session_id, std::move(payload),
                                      "failed to append AgentSessionFailed event");
  co_await std::move(appending);
}

std::pair<std::string, bool> notification_tail(const std::string& output) {
  if (output.size() <= kOutputTail) return {output, false};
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
  if (!base::is_blank(result_text)) {
    std::string escaped;
    std::string_view rest = result_text;
    for (auto at = rest.find("]]>"); at != std::string_view::npos; at = rest.find("]]>")) {
      escaped.append(rest.substr(0, at));
      escaped += "]]]]><![CDATA[>";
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
  if (summary) {
    out += *summary;
  } else {
    out += "Background agent task ";
    out += status_text;
  }
  out += "</summary>\n</background-agent-notification>";
  return out;
}

std::string child_failure_text(const ChildStatus& status, std::string_view timed_out_text) {
  if (auto* failed = std::get_if<ChildStatus::Failed>(&status.value)) return failed->error;
  if (std::holds_alternative<ChildStatus::TimedOut>(status.value)) return std::string(timed_out_text);
  return "aborted";
}

support::Awaitable<void> settle_child_run(std::shared_ptr<ChildSessionHub> hub, std::shared_ptr<TurnScheduler> scheduler,
                                          std::shared_ptr<SessionManager> manager, std::shared_ptr<ChildRun> run,
                                          ChildStatus status, std::string timed_out_text) {
  if (auto* done = std::get_if<ChildStatus::Completed>(&status.value)) {
    auto recording = record_child_completed(manager, run->parent_session_id(), run->child_session_id(), done->output);
    co_await std::move(recording);
  } else {
    auto recording = record_child_failed(manager, run->parent_session_id(), run->child_session_id(),
                                         child_failure_text(status, timed_out_text));
    co_await std::move(recording);
  }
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
  auto taken = hub->take_finished(parent_session_id);
  for (auto& run : taken) {
    auto waiting = run->wait_status();
    ChildStatus status = co_await std::move(waiting);
    auto settling = settle_child_run(hub, scheduler, manager, run, status, "timed out");
    co_await std::move(settling);
    if (!run->notice()) continue;
    std::optional<std::string> summary;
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
    if (!delivered) {
      log::warn(kTarget, "child completion notification dropped",
                {{"parent_session_id", run->parent_session_id()},
                 {"child_session_id", run->child_session_id()},
                 {"error", delivered.error().to_string()}});
    }
  }
}

support::Awaitable<void> recycle_child_session(std::shared_ptr<ChildSessionHub> hub,
                                               std::shared_ptr<TurnScheduler> scheduler, std::string parent_session_id,
                                               std::string child_session_id) {
  if (!hub->claim_recycle(child_session_id)) co_return;
  auto manager = hub->session_manager();
  scheduler->clear_active_turn(child_session_id);
  if (scheduler->take_pending_queue(child_session_id)) {
    log::debug("quorvane_server::turn_scheduler", "released pending message queue after completed turn",
               {{"session_id", child_session_id}});
  }
  auto fail = [&](const std::string& error) {
    log::warn(kTarget, "failed to recycle session", {{"session_id", child_session_id}, {"error", error}});
  };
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
  manager->close_session(child_session_id);
  auto loading = manager->get_or_load(parent_session_id);
  auto parent = co_await std::move(loading);
  if (!parent) co_return;
  auto appending = (*parent)->append_payload(core::payload::AgentSessionRecycled{child_session_id}, std::nullopt);
  auto appended = co_await std::move(appending);
  if (!appended) {
    log::warn(kTarget, "failed to append AgentSessionRecycled event",
              {{"parent_session_id", parent_session_id},
               {"child_session_id", child_session_id},
               {"error", appended.error().to_string()}});
  }
  auto syncing = scheduler->sync_durable_events(parent_session_id);
  co_await std::move(syncing);
}

}  // namespace child_session

}  // namespace quorvane::server
