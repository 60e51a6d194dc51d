// Child sessions: the hub and its status channels, and creation (the completion guard and
// watcher, outcome events, the parent notification text and recycling are in
// child_session_outcome.cpp).
#include "server/child_session.hpp"

#include <filesystem>
#include <set>

#include "ai/live_config/live_config.hpp"
#include "ai/provider.hpp"
#include "base/uuid.hpp"
#include "core/payload.hpp"
#include "log/log.hpp"
#include "server/turn_scheduler.hpp"
#include "session/session_setup.hpp"
#include "storage/config/key_command.hpp"
#include "support/async/blocking.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quorvane::server {

namespace {

// The same target string as in cascade_abort.cpp, so a log filter on it catches messages from both
// files.
constexpr std::string_view kTarget = "quorvane_server::child_session";

core::SessionControlError other(const std::string& text) { return core::SessionControlError::other(text); }

// A provider for a configured model that is neither the main nor the small one: the
// document with that model selected (in the profile that lists it, the active profile
// first), resolved and built. None when the model is not configured or cannot be built.
support::Awaitable<std::shared_ptr<ai::LlmProvider>> provider_for_model(std::shared_ptr<SessionManager> manager,
                                                                        std::string model_id) {
  auto config_manager = manager->config_manager();
  // Without a configuration manager there is no document to select the model in; the null result
  // makes create_child_session keep the main provider.
  if (!config_manager) co_return nullptr;
  auto prepared = config_manager->document();
  // Resolving is handed the key command runner and building follows on from it, so both go through
  // run_blocking instead of holding up the coroutine. The lambda is mutable because it edits its
  // own moved-in document.
  auto building = support::run_blocking([prepared = std::move(prepared), model_id]() mutable
                                            -> std::expected<std::shared_ptr<ai::LlmProvider>, std::string> {
    auto effective = prepared.effective();
    std::optional<std::string> profile;
    auto lists = [&](const core::config::Profile& p) {
      return std::any_of(p.models.begin(), p.models.end(), [&](const auto& m) { return m.id == model_id; });
    };
    // The active profile gets the first chance, so a model id listed in several profiles resolves
    // under the one already in use. With profiles A and B both listing the id and B active, this
    // loop picks B and the next loop changes nothing.
    for (const auto& p : effective.profiles) {
      if (p.name == effective.active_profile && lists(p)) profile = p.name;
    }
    // Reached with no choice made only when the active profile does not list the model; the first
    // profile in document order that does then wins, because a set `profile` blocks later matches.
    for (const auto& p : effective.profiles) {
      if (!profile && lists(p)) profile = p.name;
    }
    if (!profile) return std::unexpected("model " + model_id + " is not configured");
    prepared.user.active_profile = *profile;
    prepared.user.active_model = model_id;
    // An overlay gets the same selection as the user layer, so the two cannot name different
    // models when the document is resolved.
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
  // Two layers can fail: the outer result is the blocking call itself, the inner one the lookup,
  // resolution or build. Both end in a warning and null, so an unavailable model does not stop the
  // child from being created.
  if (!built || !*built) {
    log::warn(kTarget, "child model provider unavailable; using the main provider",
              {{"model_id", model_id}, {"error", built ? built->error() : built.error().message()}});
    co_return nullptr;
  }
  co_return **built;
}

}  // namespace

// Maps by position in the variant, so the order of its alternatives is part of the contract:
// inserting or moving one shifts the texts without a compile error. Any index past 2 reads as
// "timed_out".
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

// The first status wins and later ones are dropped. When cascade_abort publishes a timeout for a
// child that has just completed, the completion stays.
void ChildRun::publish_status(ChildStatus status) {
  {
    std::lock_guard lock(mutex_);
    if (status_) return;
    status_.emplace(std::move(status));
  }
  // Wakes the waiters only after the status is stored and the lock released, so a woken
  // wait_status finds the value and can take the mutex.
  changed_.cancel();
}

std::optional<ChildStatus> ChildRun::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Ends the wait for a run that will publish nothing more. It stores no status: wait_status reports
// such a run as aborted, while status() stays empty and take_finished therefore keeps it in the
// list.
void ChildRun::close_publisher() {
  {
    std::lock_guard lock(mutex_);
    publisher_closed_ = true;
  }
  changed_.cancel();
}

// Returns at once if the outcome is known, otherwise sleeps on the `changed_` token and looks
// again. The first lock is dropped before the wait, since publish_status needs the same mutex. A
// publish that lands between the check and the wait is not lost as long as a cancelled token stays
// cancelled.
support::Awaitable<ChildStatus> ChildRun::wait_status() {
  {
    std::lock_guard lock(mutex_);
    if (status_) co_return *status_;
    if (publisher_closed_) co_return ChildStatus{ChildStatus::Aborted{}};
  }
  auto waiting = changed_.cancelled();
  co_await std::move(waiting);
  std::lock_guard lock(mutex_);
  // The token fires for both a publish and a close, so the status is checked first; a published
  // result takes precedence over the aborted fallback.
  if (status_) co_return *status_;
  co_return ChildStatus{ChildStatus::Aborted{}};
}

// ---- hub ----

ChildSessionHub::ChildSessionHub(std::shared_ptr<SessionManager> session_manager)
    : session_manager_(std::move(session_manager)) {
  // Completions travel through a bounded queue: the hub keeps the sending end and holds the
  // receiving end until take_receiver hands it over.
  auto [tx, rx] = support::bounded_queue<std::string>(kCompletionCapacity);
  completion_tx_ = std::move(tx);
  completion_rx_.emplace(std::move(rx));
}

std::optional<support::Receiver<std::string>> ChildSessionHub::take_receiver() {
  std::lock_guard lock(receiver_mutex_);
  auto taken = std::move(completion_rx_);
  // Moving from an optional leaves it engaged, so the reset is what makes a second call return
  // nothing instead of a hollow receiver.
  completion_rx_.reset();
  return taken;
}

void ChildSessionHub::add_run(std::shared_ptr<ChildRun> run) {
  std::lock_guard lock(children_mutex_);
  children_[run->parent_session_id()].push_back(std::move(run));
}

// Splits the parent's runs by whether a status is published, keeping the order in both halves.
// Taken runs leave the hub, so each is handed out once. The run's own mutex is taken inside the
// hub's here; code holding a run's mutex must not call into the hub.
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

// Removes every run of the parent, finished or not, and cancels each one. The caller becomes
// responsible for waiting on them and settling them, as cascade_abort does; a second drain finds
// nothing unless runs were added since.
std::vector<std::shared_ptr<ChildRun>> ChildSessionHub::drain(const std::string& parent_session_id) {
  std::vector<std::shared_ptr<ChildRun>> taken;
  std::lock_guard lock(children_mutex_);
  auto found = children_.find(parent_session_id);
  if (found == children_.end()) return taken;
  taken.swap(found->second);
  for (auto& run : taken) run->cancel().cancel();
  return taken;
}

// Hands back a copy of the list, so the caller can walk it without the lock while runs are added
// or drained; the runs themselves are shared.
std::vector<std::shared_ptr<ChildRun>> ChildSessionHub::runs_of(const std::string& parent_session_id) const {
  std::lock_guard lock(children_mutex_);
  auto found = children_.find(parent_session_id);
  if (found == children_.end()) return {};
  return found->second;
}

// True only for the first caller with this child and turn. Whoever gets true records the outcome,
// which keeps an abort and a waiter on the same turn from both writing it to the parent. A later
// turn of the same child has its own id and can be claimed anew.
bool ChildSessionHub::claim_turn_outcome(const std::string& child_session_id, const std::string& turn_id) {
  std::lock_guard lock(children_mutex_);
  return claimed_outcomes_.emplace(child_session_id, turn_id).second;
}

// Keyed by the child alone, not by turn, so competing clean-up paths release a session once.
bool ChildSessionHub::claim_recycle(const std::string& child_session_id) {
  std::lock_guard lock(children_mutex_);
  return claimed_recycles_.insert(child_session_id).second;
}

support::Awaitable<std::expected<void, core::SessionControlError>> ChildSessionHub::authorize_target(
    std::string caller_session_id, std::string target_session_id) {
  using Result = std::expected<void, core::SessionControlError>;
  // A session may always act on itself; this answers before any stored model is read.
  if (caller_session_id == target_session_id) co_return Result{};
  std::string current = target_session_id;
  // A corrupted link can make the chain loop; each session is visited once.
  std::set<std::string> visited{current};
  // Climbs parent links from the target until the caller turns up. With root > A > B, caller root
  // and target B pass at the second step, while caller B and target A reach root, which has no
  // parent, and are denied. A loop is denied the same way.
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
  // Counts the parent's ancestors: 0 for a root session. The visited set turns a looping chain
  // into an error instead of an endless walk.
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
  // Without a configuration the limit is 2. Then a root (depth 0) and its child (depth 1) may each
  // create a session, while a grandchild (depth 2) is refused.
  const std::uint64_t max_depth = config ? config->agent_max_depth : 2;
  if (depth >= max_depth) co_return std::unexpected(core::SessionControlError::max_depth_exceeded(depth, max_depth));

  auto reading = (*parent)->read_model();
  auto parent_model = co_await std::move(reading);
  if (!parent_model) co_return std::unexpected(other(session::SessionError::storage(parent_model.error()).to_string()));
  // A relative directory is the parent's business, never the server's own current directory:
  // it is taken from the parent's directory and stored absolute.
  std::string working_dir = parent_model->working_dir;
  // Normalizing comes before the containment check below, so ".." parts are already folded away.
  // Under a parent in /work/app, "src/../lib" becomes /work/app/lib, and "../other" becomes
  // /work/other, which is refused.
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
  // An absent or empty preference, or the word "inherit", leaves the child on the parent's model.
  if (spec.model_preference && !spec.model_preference->empty() && *spec.model_preference != "inherit") {
    model_id = *spec.model_preference;
  }

  // Read again, because the configuration may have changed during the awaits since the depth
  // check.
  auto fresh = manager->live_config()->current_config();
  auto main = manager->live_config()->main_llm();
  auto small = manager->live_config()->small_llm();
  if (spec.small_model && fresh && fresh->small_profile) {
    // The small selection names its profile: the same model id under another profile (the
    // main one among them) is not it.
    model_id = fresh->small.model_id;
    main = small;
  } else if (fresh && model_id == fresh->small.model_id && model_id != fresh->main.model_id) {
    // When main and small share a model id, the id alone cannot tell them apart and the main
    // provider is kept; only the explicit small selection above picks the small one.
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
    // Set before `live` is passed to the session parts, so the session is created with the extra
    // prompt in place.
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
  // The parent's tools are reused only in the same directory; a child working elsewhere is not
  // given them here. A tool policy filters a new registry, leaving the parent's untouched, and
  // without one both share the same registry.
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
  // The parent's record of the child is written before the child is registered with the manager;
  // if the write fails, the caller gets the error and no id, and the child is not registered.
  auto appending = (*parent)->append_payload(std::move(spawned), std::nullopt);
  auto appended = co_await std::move(appending);
  if (!appended) co_return std::unexpected(other(session::SessionError::storage(appended.error()).to_string()));
  manager->register_session(*created);
  co_return child_id;
}

}  // namespace child_session

}  // namespace quorvane::server
