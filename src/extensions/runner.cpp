// The runner's registration side: loading sources, registering and starting extensions,
// stopping them (reload, removal, shutdown), rebuilding the snapshot, and configuration
// change notices.
#include "extensions/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/keys.hpp"
#include "log/log.hpp"
#include "support/async/cancel.hpp"
#include "support/home.hpp"
#include "support/text.hpp"
#include "extensions/ends_alone.hpp"
#include "extensions/tool_rules.hpp"

namespace quorvane::extensions {

namespace {

// Takes extensions from load to stop and publishes what they contribute as an immutable snapshot
// that readers hold without a lock. A batch goes through `register_extensions`, which stops the
// old instance of a reloaded id, starts the new one in `register_one` and then stops the ids that
// are gone. The list, the task trackers, the records and the settings each have their own lock.
// `records_` changes only under `records_lock_`, and a change to its set of entries or gates is
// followed by a snapshot rebuild before that lock is released.
constexpr std::string_view kRunnerTarget = "quorvane_extensions::runner";

bool has(const std::vector<ExtensionCapability>& caps, ExtensionCapability cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// Whether a registry adds anything to the snapshot (tool UI declarations alone do not).
bool contributes(const ExtensionRegistry& r) {
  return !r.tools.empty() || !r.tool_providers.empty() || !r.commands.empty() || !r.command_providers.empty() ||
         !r.keybindings.empty() || !r.status_items.empty() || !r.pre_tool_use_hooks.empty() ||
         !r.post_tool_use_hooks.empty() || !r.provider_hooks.empty() || !r.prompt_build_hooks.empty() ||
         !r.compact_hooks.empty() || !r.reserved_hooks.empty() || !r.continue_hooks.empty() ||
         !r.lifecycle_hooks.empty() || !r.extension_events.empty() || !r.tool_guidance.empty() ||
         r.memory_extension_flag;
}

}  // namespace

// Returns the trimmed id, not the probe: " quorvane.memory " is tested as "quorvane_memory" and
// returned as "quorvane.memory". Separators and ".." are refused first because the id later names
// the extension's data directory, and replacing dots would hide a "..".
std::expected<std::string, std::string> checked_extension_id(std::string_view id) {
  std::string trimmed(support::trim_unicode_whitespace(id));
  if (trimmed.find("..") != std::string::npos || trimmed.find('/') != std::string::npos ||
      trimmed.find('\\') != std::string::npos) {
    return std::unexpected(fmt::format("Path traversal attempt in ID: {}", trimmed));
  }
  // The storage-id rules, with single dots allowed (ids such as "quorvane.memory").
  std::string probe = trimmed;
  std::replace(probe.begin(), probe.end(), '.', '_');
  auto valid = core::validate_storage_id(probe);
  if (!valid) return std::unexpected(valid.error().to_string());
  return trimmed;
}

// Starts with an empty snapshot, so `snapshot()` has one to return before anything is registered.
ExtensionRunner::ExtensionRunner(RunnerOptions options)
    : options_(options), snapshot_(std::make_shared<const RegistrySnapshot>()) {}

void ExtensionRunner::set_extension_configs(std::map<std::string, nlohmann::json> configs) {
  std::lock_guard lock(settings_mutex_);
  configs_ = std::move(configs);
}

// Hands out a copy, so a caller can work through it across suspensions without holding the mutex.
std::map<std::string, nlohmann::json> ExtensionRunner::extension_configs() const {
  std::lock_guard lock(settings_mutex_);
  return configs_;
}

void ExtensionRunner::set_event_sink(std::optional<EventSender> sink) {
  std::lock_guard lock(settings_mutex_);
  event_sink_ = std::move(sink);
}

void ExtensionRunner::set_model_selection_lookup(ModelSelectionLookup lookup) {
  std::lock_guard lock(settings_mutex_);
  model_lookup_ = std::move(lookup);
}

void ExtensionRunner::set_ended_notice(ExtensionEndedNotice notice) {
  std::lock_guard lock(settings_mutex_);
  ended_notice_ = std::move(notice);
}

// A listed extension that can end on its own is asked directly. For any other id the remembered
// ids decide, which also covers one already unloaded. `find_extension` takes `list_mutex_` itself,
// so it has to return before the lock here.
bool ExtensionRunner::ended_by_itself(const std::string& id) const {
  std::shared_ptr<Extension> extension = find_extension(id);
  if (auto* alone = dynamic_cast<EndsOnItsOwn*>(extension.get())) return alone->has_ended();
  std::lock_guard lock(list_mutex_);
  return ended_ids_.contains(id);
}

void ExtensionRunner::set_host_services(std::optional<HostHandles> services) {
  std::lock_guard lock(settings_mutex_);
  host_services_ = std::move(services);
}

std::vector<std::string> ExtensionRunner::extension_ids() const {
  std::lock_guard lock(list_mutex_);
  std::vector<std::string> ids;
  ids.reserve(extensions_.size());
  for (const auto& listed : extensions_) ids.push_back(listed.id);
  return ids;
}

// The returned pointer shares ownership, so the extension stays alive for the caller even if it is
// stopped and unlisted meanwhile.
std::shared_ptr<Extension> ExtensionRunner::find_extension(const std::string& extension_id) const {
  std::lock_guard lock(list_mutex_);
  for (const auto& listed : extensions_) {
    if (listed.id == extension_id) return listed.extension;
  }
  return nullptr;
}

bool ExtensionRunner::is_listed(const std::string& id) const { return find_extension(id) != nullptr; }

std::shared_ptr<const RegistrySnapshot> ExtensionRunner::snapshot() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_;
}

std::vector<core::extension::Keybinding> ExtensionRunner::list_keybindings() const { return snapshot()->keybindings; }

std::vector<core::extension::StatusItemRegistration> ExtensionRunner::list_status_items() const {
  return snapshot()->status_items;
}

std::shared_ptr<ExtensionTaskTracker> ExtensionRunner::tracker_of(const std::string& id) const {
  std::shared_lock lock(tasks_mutex_);
  auto found = tasks_.find(id);
  return found == tasks_.end() ? nullptr : found->second;
}

// The caller must hold `records_lock_`. The new snapshot is built and its data directories are
// ensured before `snapshot_mutex_` is taken, so readers wait only for the pointer swap. A reader
// that already holds the old snapshot keeps it unchanged.
void ExtensionRunner::rebuild_snapshot_locked() {
  log_dispatch_order(records_);
  auto built = std::make_shared<const RegistrySnapshot>(build_registry_snapshot(records_));
  ensure_extension_data_dirs(built->data_dir_extensions);
  std::unique_lock lock(snapshot_mutex_);
  snapshot_ = std::move(built);
}

// With a and b running and b and c loaded, b is stopped as a reload, b and c are registered, and a
// is stopped as removed. Failures are collected as text and do not end the batch.
support::Awaitable<std::vector<std::string>> ExtensionRunner::register_extensions(
    std::vector<std::shared_ptr<ExtensionSource>> sources, LoadContext context) {
  std::vector<std::string> failures;
  std::vector<std::shared_ptr<Extension>> loaded;
  for (auto& source : sources) {
    LoadedExtensions batch = co_await source->load(context);
    for (auto& text : batch.failures) failures.push_back(std::move(text));
    for (auto& extension : batch.extensions) loaded.push_back(std::move(extension));
  }

  std::set<std::string> new_ids;
  for (const auto& extension : loaded) {
    auto id = checked_extension_id(extension->id());
    // An invalid id is left out here. `register_one` checks it again and reports the failure.
    if (id) new_ids.insert(*id);
  }

  // The old instance must be unlisted before the new one is registered, or `register_one` would
  // skip the new one as a duplicate. `stop_extension` unlists it even when its shutdown fails, so
  // the reload can go on.
  std::vector<std::string> before = extension_ids();
  for (const std::string& id : before) {
    if (!new_ids.contains(id)) continue;
    ExtResult<void> stopped = co_await stop_extension(id, ExtensionStopReason::Reload);
    if (!stopped) failures.push_back(fmt::format("failed to reload extension {}: {}", id, stopped.error().to_string()));
  }
  for (auto& extension : loaded) {
    std::string shown = std::string(support::trim_unicode_whitespace(extension->id()));
    ExtResult<void> registered = co_await register_one(extension, context.context_dir);
    if (!registered) {
      failures.push_back(fmt::format("failed to start extension {}: {}", shown, registered.error().to_string()));
    }
    // An extension that was not taken (refused, or a duplicate of a registered id) is stopped
    // at once: an extension process must not run on unregistered.
    auto id = checked_extension_id(extension->id());
    // `register_one` reports success for a duplicate, so only comparing the pointers tells whether
    // this instance was taken. If two loaded extensions share the id "a", the lookup returns the
    // first, and the second is shut down here.
    if (!registered || !id || find_extension(*id) != extension) {
      auto stopping = extension->shutdown(ExtensionStopReason::Removed);
      auto stopped = co_await support::with_timeout(options_.hook_timeout, std::move(stopping));
      if (!stopped) log::warn(kRunnerTarget, "unregistered extension did not stop in time", {{"extension_id", shown}});
    }
  }
  for (const std::string& id : before) {
    if (new_ids.contains(id)) continue;
    ExtResult<void> stopped = co_await stop_extension(id, ExtensionStopReason::Removed);
    if (!stopped) failures.push_back(fmt::format("failed to stop extension {}: {}", id, stopped.error().to_string()));
  }
  // Runs last: a gate still held now belongs to a reload whose replacement did not register.
  co_await drop_retained_gates();
  co_return failures;
}

support::Awaitable<ExtResult<void>> ExtensionRunner::register_extension(std::shared_ptr<Extension> extension,
                                                                        std::optional<std::string> context_dir) {
  ExtResult<void> registered = co_await register_one(std::move(extension), std::move(context_dir));
  co_await drop_retained_gates();
  co_return registered;
}

// Checks the id, collects the registry, starts the extension and only then lists it, so a failed
// start leaves no list entry, tracker entry or record. The registration lock is held to the end,
// which keeps two calls from both finding the same id free.
support::Awaitable<ExtResult<void>> ExtensionRunner::register_one(std::shared_ptr<Extension> extension,
                                                                  std::optional<std::string> context_dir) {
  support::AsyncMutexGuard registration = co_await registration_lock_.lock();

  auto checked = checked_extension_id(extension->id());
  if (!checked) co_return std::unexpected(ExtensionError::internal("invalid extension id: " + checked.error()));
  const std::string id = *checked;
  const std::vector<ExtensionCapability> caps = extension->required_capabilities();

  if (is_listed(id)) {
    log::warn(kRunnerTarget, "extension already registered, skipping duplicate", {{"extension_id", id}});
    // A duplicate counts as success and leaves the running instance untouched.
    co_return ExtResult<void>{};
  }

  ExtensionRegistry registry = ExtensionRegistry::create();
  extension->register_into(registry);
  {
    // An extension tool never replaces a built-in one or an earlier extension's.
    TakenToolNames taken;
    for (const ToolEntry& tool : snapshot()->tools) taken.emplace(tool.definition.name, tool.extension_id);
    // Accepted names join `taken` during the pass, so later tools of this same registry are
    // checked against them too.
    std::erase_if(registry.tools, [&](const auto& tool) {
      const std::string& name = tool.definition.name;
      auto refusal = tool_name_refusal(name, taken);
      if (refusal) refuse_tool(id, name, std::move(*refusal));
      if (!refusal) taken.emplace(name, id);
      return refusal.has_value();
    });
  }

  // The directory is created before `start`, so the extension can rely on it there. One that
  // already exists is not an error.
  if (registry.memory_extension_flag) {
    std::error_code error;
    std::filesystem::create_directories(support::extension_data_dir(id), error);
    if (error) {
      co_return std::unexpected(ExtensionError::internal("failed to create extension data dir: " + error.message()));
    }
  }

  ExtensionContext context;
  context.extension_id = std::make_shared<const std::string>(id);
  // The context and `tasks_` share this tracker. That lets `stop_extension` later stop the tasks
  // the extension started through its context.
  auto tracker = std::make_shared<ExtensionTaskTracker>(id);
  context.tasks = tracker;
  context.context_dir = context_dir;
  {
    std::lock_guard lock(settings_mutex_);
    auto found = configs_.find(id);
    if (found != configs_.end()) context.config = found->second;
    // An emitter needs both a sink and the declared capability. Without either, the context's
    // emitter is left as it was.
    if (event_sink_ && has(caps, ExtensionCapability::EmitEvents)) {
      context.event_emitter = build_event_emitter(id, registry.extension_events, *event_sink_);
    }
    bool wants_host = has(caps, ExtensionCapability::SessionHistory) || has(caps, ExtensionCapability::MainModel) ||
                      has(caps, ExtensionCapability::SmallModel) || has(caps, ExtensionCapability::SessionControl);
    // An extension that declared a host capability gets a `host` value even when no services are
    // set; its handles are then left at their defaults. Otherwise only the handles it declared are
    // copied, so asking for the small model does not hand over the main one.
    if (wants_host) {
      HostHandles handles;
      if (host_services_) {
        if (has(caps, ExtensionCapability::SessionHistory)) handles.session_history = host_services_->session_history;
        if (has(caps, ExtensionCapability::MainModel)) handles.main_model = host_services_->main_model;
        if (has(caps, ExtensionCapability::SmallModel)) handles.small_model = host_services_->small_model;
        if (has(caps, ExtensionCapability::SessionControl)) handles.session_control = host_services_->session_control;
      }
      context.host = std::move(handles);
    }
  }
  // Copied before the context is moved into `start`. It becomes the record's `applied_config`,
  // against which `notify_config_changed` compares later values.
  nlohmann::json applied = context.config;

  // `start` runs under the registration lock, so it is bounded like a hook.
  auto starting = extension->start(std::move(context));
  // The outer result tells whether `start` finished in time, the inner one whether it succeeded.
  // Both have to be checked.
  auto started = co_await support::with_timeout(options_.hook_timeout, std::move(starting));
  if (!started) {
    log::warn(kRunnerTarget, "extension start timed out", {{"extension_id", id}});
    tracker->close();
    co_return std::unexpected(ExtensionError::timeout(static_cast<std::uint64_t>(options_.hook_timeout.count())));
  }
  if (!*started) {
    tracker->close();
    co_return std::unexpected(started->error());
  }

  {
    std::lock_guard lock(list_mutex_);
    // Listed before the end watch is spawned, because `unload_ended` acts only on an instance it
    // finds in this list. An id that ended earlier and runs again no longer counts as ended.
    extensions_.push_back({id, extension});
    ended_ids_.erase(id);
  }
  {
    std::unique_lock lock(tasks_mutex_);
    tasks_.insert_or_assign(id, tracker);
  }

  if (auto* alone = dynamic_cast<EndsOnItsOwn*>(extension.get())) {
    // Watched from here on: an extension that ends by itself is unloaded.
    auto watch = [](ExtensionRunner* runner, EndsOnItsOwn* alone, std::string id,
                    std::shared_ptr<Extension> extension) -> support::Awaitable<void> {
      auto ending = alone->ended();
      std::optional<std::string> reason = co_await std::move(ending);
      if (!reason) co_return;
      auto unloading = runner->unload_ended(std::move(id), std::move(extension), std::move(*reason));
      co_await std::move(unloading);
    };
    end_watches_.spawn("extension_end_watch", watch(this, alone, id, extension));
  }

  support::AsyncMutexGuard records = co_await records_lock_.lock();
  // The gate kept from the reload goes and the new record comes under one lock with one rebuild,
  // so no published snapshot lacks both.
  auto retained = std::find_if(records_.begin(), records_.end(),
                               [&](const RegisteredExtension& r) { return r.extension_id == id && r.retained_gate; });
  bool had_gate = retained != records_.end();
  if (had_gate) records_.erase(retained);
  bool adds = contributes(registry);
  if (adds) records_.push_back(RegisteredExtension{id, std::move(registry), caps, std::move(applied), false});
  // A replacement that contributes nothing still needs a rebuild if it had a gate, or the old
  // hooks would stay in the snapshot.
  if (adds || had_gate) rebuild_snapshot_locked();
  co_return ExtResult<void>{};
}

// Rebuilds only if a gate was really removed, so the usual call without a reload costs no new
// snapshot.
support::Awaitable<void> ExtensionRunner::drop_retained_gates() {
  support::AsyncMutexGuard records = co_await records_lock_.lock();
  auto removed = std::erase_if(records_, [](const RegisteredExtension& r) { return r.retained_gate; });
  if (removed > 0) rebuild_snapshot_locked();
}

// Takes the extension out of the list, then out of the snapshot, and only then shuts it down and
// stops its tasks. An id that is not listed counts as stopped.
support::Awaitable<ExtResult<void>> ExtensionRunner::stop_extension(std::string extension_id,
                                                                    ExtensionStopReason reason) {
  std::shared_ptr<Extension> extension;
  {
    std::lock_guard lock(list_mutex_);
    auto found = std::find_if(extensions_.begin(), extensions_.end(),
                              [&](const ListedExtension& l) { return l.id == extension_id; });
    if (found == extensions_.end()) co_return ExtResult<void>{};
    extension = found->extension;
    // Unlisting comes first and under the lock, so of two concurrent stops only one finds the
    // entry and calls `shutdown`.
    extensions_.erase(found);
  }

  {
    support::AsyncMutexGuard records = co_await records_lock_.lock();
    auto found = std::find_if(records_.begin(), records_.end(), [&](const RegisteredExtension& r) {
      return r.extension_id == extension_id && !r.retained_gate;
    });
    if (found != records_.end()) {
      // A reload keeps the old instance's tool gate until its replacement is registered.
      if (reason == ExtensionStopReason::Reload && !found->registry.pre_tool_use_hooks.empty()) {
        // Other stop reasons, and a reload without pre-tool-use hooks, remove the record at once.
        // A kept record is passed over by later searches here, and it leaves when the id registers
        // again or when `drop_retained_gates` runs.
        found->retained_gate = true;
      } else {
        records_.erase(found);
      }
      // Rebuilt before `shutdown` is called, so a dispatch that takes a fresh snapshot no longer
      // finds the removed record. The records lock ends with this block and is not held during the
      // wait below.
      rebuild_snapshot_locked();
    }
  }

  auto stopping = support::with_timeout(options_.shutdown_timeout, extension->shutdown(reason));
  auto answered = co_await std::move(stopping);
  // A shutdown that runs out of time becomes a timeout error. The result is kept until the end, so
  // the tasks are stopped whether or not the shutdown succeeded.
  ExtResult<void> shut = answered ? std::move(*answered)
                                  : ExtResult<void>(std::unexpected(core::ExtensionError::timeout(
                                        static_cast<std::uint64_t>(options_.shutdown_timeout.count()))));

  std::shared_ptr<ExtensionTaskTracker> tracker;
  {
    std::unique_lock lock(tasks_mutex_);
    auto found = tasks_.find(extension_id);
    if (found != tasks_.end()) {
      // Taken out under the lock and awaited after it, so `tracker_of` is not blocked while tasks
      // wind down.
      tracker = found->second;
      tasks_.erase(found);
    }
  }
  if (tracker) co_await tracker->stop(options_.task_stop_timeout, options_.shared_stop_timeout);
  co_return shut;
}

// Runs from the end watch. The pointer is compared as well as the id, so a late notice from an old
// instance cannot unload the one that replaced it.
support::Awaitable<void> ExtensionRunner::unload_ended(std::string extension_id, std::shared_ptr<Extension> extension,
                                                      std::string reason) {
  {
    std::lock_guard lock(list_mutex_);
    auto found = std::find_if(extensions_.begin(), extensions_.end(),
                              [&](const ListedExtension& l) { return l.id == extension_id; });
    if (found == extensions_.end() || found->extension != extension) co_return;  // stopped or replaced meanwhile
    // Noted before the stop unlists the extension, so `ended_by_itself` still answers true
    // afterwards.
    ended_ids_.insert(extension_id);
  }
  log::error(kRunnerTarget, "Extension error", {{"extension_id", extension_id}, {"error", reason}});
  auto stopping = stop_extension(extension_id, ExtensionStopReason::Removed);
  ExtResult<void> stopped = co_await std::move(stopping);
  if (!stopped) {
    log::warn(kRunnerTarget, "failed to stop extension", {{"extension_id", extension_id}, {"error", stopped.error().to_string()}});
  }
  ExtensionEndedNotice notice;
  {
    std::lock_guard lock(settings_mutex_);
    // The notice is copied and then called without the lock, since it suspends and a thread mutex
    // must not be held across that.
    notice = ended_notice_;
  }
  if (notice) {
    auto telling = notice(extension_id, reason);
    co_await std::move(telling);
  }
}

support::Awaitable<void> ExtensionRunner::shutdown() {
  // No unload races the stops below.
  end_watches_.cancel_all();
  auto watching = end_watches_.wait_all();
  co_await std::move(watching);
  // The ids are copied because each stop erases from the list. Extensions stop one after another,
  // and a failed stop is logged without keeping the rest from being stopped.
  std::vector<std::string> ids = extension_ids();
  for (const std::string& id : ids) {
    ExtResult<void> stopped = co_await stop_extension(id, ExtensionStopReason::ServerShutdown);
    if (!stopped) {
      log::warn(kRunnerTarget, "failed to stop extension", {{"extension_id", id}, {"error", stopped.error().to_string()}});
    }
  }
}

// Calls `configure` only where the value differs from the one last applied. With no extension
// listed it returns before it could wait for the records lock.
support::Awaitable<std::vector<std::string>> ExtensionRunner::notify_config_changed() {
  std::vector<std::string> failures;
  {
    std::lock_guard lock(list_mutex_);
    if (extensions_.empty()) co_return failures;
  }
  std::map<std::string, nlohmann::json> configs = extension_configs();
  support::AsyncMutexGuard records = co_await records_lock_.lock();
  for (RegisteredExtension& record : records_) {
    // A retained gate belongs to an instance that has been stopped, so there is nothing to
    // configure.
    if (record.retained_gate) continue;
    auto found = configs.find(record.extension_id);
    // An id without an entry is compared and configured as an empty object, so deleting its
    // configuration is also passed on as a change.
    nlohmann::json next = found != configs.end() ? found->second : nlohmann::json::object();
    if (next == record.applied_config) continue;
    std::shared_ptr<Extension> extension = find_extension(record.extension_id);
    // `stop_extension` unlists an extension before it takes the records lock, so a record can
    // briefly outlive its list entry.
    if (!extension) continue;
    // Bounded: the records lock is held across the call.
    auto configuring = extension->configure(next);
    auto configured = co_await support::with_timeout(options_.hook_timeout, std::move(configuring));
    if (!configured) {
      log::warn(kRunnerTarget, "extension configure timed out", {{"extension_id", record.extension_id}});
      auto error = ExtensionError::timeout(static_cast<std::uint64_t>(options_.hook_timeout.count()));
      failures.push_back(fmt::format("config changed handler failed for {}: {}", record.extension_id, error.to_string()));
      continue;
    }
    if (!*configured) {
      failures.push_back(fmt::format("config changed handler failed for {}: {}", record.extension_id,
                                     configured->error().to_string()));
      continue;
    }
    // Updated only on success. If going from {"a":1} to {"a":2} times out, the record keeps
    // {"a":1}, and the next notice tries {"a":2} again.
    record.applied_config = std::move(next);
  }
  co_return failures;
}

}  // namespace quorvane::extensions
