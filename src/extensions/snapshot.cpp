// Building the registry snapshot, its capability and emitter questions, the data
// directories it names and the dispatch-order debug log.
#include "extensions/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <filesystem>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "support/home.hpp"

namespace quorvane::extensions {

namespace {

constexpr std::string_view kSnapshotLogTarget = "quorvane_extensions::runner";
// Order lines are written under this target, but the check that lets them be built asks about
// `kSnapshotLogTarget`, so a log filter has to let both through for the lines to appear.
constexpr std::string_view kOrderTarget = "quorvane_extensions";

// The priority travels beside the entry only until the sort. `ordered` drops it, and the
// snapshot's hook entries have no field for it.
template <class Entry>
struct Ranked {
  std::int32_t priority;
  Entry entry;
};

// Sorts by priority, highest first, and strips the ranks. The sort has to be stable: equal
// priorities keep the order they were pushed in, which is registration order and then the order
// inside one registry. Pushed as a=5, b=10, c=5, the result is b, a, c.
template <class Entry>
std::vector<Entry> ordered(std::vector<Ranked<Entry>> ranked) {
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked<Entry>& a, const Ranked<Entry>& b) { return a.priority > b.priority; });
  std::vector<Entry> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.entry));
  return out;
}

struct GroupedHook {
  std::uint8_t key;
  HookEntry entry;
};

}  // namespace

// One pass over the extensions collects hooks into ranked lists and writes everything else
// straight into the snapshot; the hook lists are sorted only afterwards, because priorities
// compare across extensions. Contributions without a priority keep registration order in the
// vectors.
RegistrySnapshot build_registry_snapshot(const std::vector<RegisteredExtension>& registered) {
  RegistrySnapshot snapshot;
  std::vector<Ranked<HookEntry>> pre, post, cont;
  std::vector<Ranked<PlainHookEntry>> prompt, failure;
  std::vector<Ranked<std::pair<ProviderHookPhase, HookEntry>>> provider;
  std::vector<Ranked<std::pair<CompactHookEvent, PlainHookEntry>>> compact;
  std::vector<Ranked<std::pair<HookEvent, HookEntry>>> lifecycle;

  for (const RegisteredExtension& ext : registered) {
    const std::string& id = ext.extension_id;
    const ExtensionRegistry& reg = ext.registry;
    // Keyed by id, so if two entries share an id the later one's grants stand, while the hooks of
    // both are kept.
    snapshot.capability_grants.insert_or_assign(id, ext.granted_capabilities);
    for (const auto& h : reg.pre_tool_use_hooks) pre.push_back({h.priority, {id, h.mode, h.handler}});
    // This check has to stay below the grants and the `pre_tool_use` hooks. Moved above them, a
    // reload would drop the old gate before its successor is registered.
    if (ext.retained_gate) continue;  // only the gate of a replaced instance stays
    for (const auto& h : reg.post_tool_use_hooks) post.push_back({h.priority, {id, h.mode, h.handler}});
    for (const auto& h : reg.provider_hooks) provider.push_back({h.priority, {h.phase, {id, h.mode, h.handler}}});
    for (const auto& h : reg.prompt_build_hooks) prompt.push_back({h.priority, {id, h.handler}});
    for (const auto& h : reg.compact_hooks) compact.push_back({h.priority, {h.event, {id, h.handler}}});
    // `reserved_hooks` is the registry's list behind `post_tool_use_failure_hooks`; its entries
    // carry no mode.
    for (const auto& h : reg.reserved_hooks) failure.push_back({h.priority, {id, h.handler}});
    for (const auto& h : reg.continue_hooks) cont.push_back({h.priority, {id, h.mode, h.handler}});
    for (const auto& h : reg.lifecycle_hooks) lifecycle.push_back({h.priority, {h.event, {id, h.mode, h.handler}}});

    // Guidance and UI specs are keyed by tool name alone, so when two extensions use the same name
    // the later registration wins. The `tools` vector below keeps both tools.
    for (const auto& [name, caps] : reg.tool_guidance) snapshot.tool_capabilities.insert_or_assign(name, caps);
    for (const auto& [name, spec] : reg.tool_ui_specs) snapshot.tool_ui_declarations.insert_or_assign(name, spec);
    for (const auto& tool : reg.tools) {
      // The entry's last field, `capabilities`, stays empty here: guidance from the registry lives
      // in `tool_capabilities` under the tool's name.
      snapshot.tools.push_back({tool.definition, id, tool.handler, ext.granted_capabilities});
    }
    for (const auto& source : reg.tool_providers) {
      snapshot.tool_sources.push_back({id, source, ext.granted_capabilities});
    }
    for (const auto& command : reg.commands) snapshot.commands.push_back({id, command.definition, command.handler});
    for (const auto& source : reg.command_providers) snapshot.command_sources.push_back({id, source});
    for (const auto& binding : reg.keybindings) snapshot.keybindings.push_back(binding);
    for (const auto& item : reg.status_items) snapshot.status_items.push_back(item);
    // Empty lists are left out, so a missing key means that no events were declared.
    // `event_emitter_for` relies on this to return null.
    if (!reg.extension_events.empty()) snapshot.declared_events.insert_or_assign(id, reg.extension_events);
    if (reg.memory_extension_flag) snapshot.data_dir_extensions.insert(id);
  }

  snapshot.pre_tool_use_hooks = ordered(std::move(pre));
  snapshot.post_tool_use_hooks = ordered(std::move(post));
  snapshot.continue_after_stop_hooks = ordered(std::move(cont));
  snapshot.prompt_build_hooks = ordered(std::move(prompt));
  snapshot.post_tool_use_failure_hooks = ordered(std::move(failure));
  // Sorting the whole family before splitting it is enough, since appending in sorted order leaves
  // each group sorted. Hooks A=1, B=9, A=5 sort to B=9, A=5, A=1, so phase A receives 5 and then
  // 1. A phase without hooks gets no key in the map.
  for (auto& [phase, entry] : ordered(std::move(provider))) snapshot.provider_hooks[phase].push_back(std::move(entry));
  for (auto& [event, entry] : ordered(std::move(compact))) snapshot.compact_hooks[event].push_back(std::move(entry));
  for (auto& [event, entry] : ordered(std::move(lifecycle))) {
    snapshot.lifecycle_hooks[event].push_back(std::move(entry));
  }
  return snapshot;
}

bool RegistrySnapshot::has_capability(const std::string& extension_id, ExtensionCapability capability) const {
  auto found = capability_grants.find(extension_id);
  if (found == capability_grants.end()) return false;
  return std::find(found->second.begin(), found->second.end(), capability) != found->second.end();
}

std::shared_ptr<ExtensionEventEmitter> RegistrySnapshot::event_emitter_for(
    const std::string& extension_id, const std::optional<EventSender>& sender) const {
  // The sender is tested first, which makes the dereference at the end valid.
  if (!sender || !has_capability(extension_id, ExtensionCapability::EmitEvents)) return nullptr;
  auto found = declared_events.find(extension_id);
  if (found == declared_events.end()) return nullptr;
  return build_event_emitter(extension_id, found->second, *sender);
}

std::vector<ManifestExtensionEvent> RegistrySnapshot::declared_events_of(const std::string& extension_id) const {
  auto found = declared_events.find(extension_id);
  if (found == declared_events.end()) return {};
  // Returns a copy, so the result may outlive the snapshot.
  return found->second;
}

void ensure_extension_data_dirs(const std::set<std::string>& extension_ids) {
  for (const std::string& id : extension_ids) {
    std::error_code error;
    // The `error_code` overload reports a filesystem failure without throwing, which lets the loop
    // go on to the next id. A directory that already exists is not an error.
    std::filesystem::create_directories(support::extension_data_dir(id), error);
    if (error) {
      log::warn(kSnapshotLogTarget, "failed to create extension data dir",
                {{"extension_id", id}, {"error", error.message()}});
    }
  }
}

namespace {

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

// Sorts with the same `ordered` as the snapshot build, then joins the rows into one line, such as
// [("b", 5, ...), ("a", 1, ...)] for a=1 and b=5.
template <class Row>
void log_order(std::string_view message, std::vector<Ranked<Row>> rows, std::string (*show)(const Row&)) {
  // A family without hooks writes no line at all.
  if (rows.empty()) return;
  auto sorted = ordered(std::move(rows));
  std::string order = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) order += ", ";
    order += show(sorted[i]);
  }
  order += "]";
  log::debug(kOrderTarget, std::string(message), {{"order", order}});
}

}  // namespace

// Repeats the walk of `build_registry_snapshot` over the registrations instead of reading a
// snapshot, whose entries no longer hold priorities. The logged order is the dispatch order only
// while both walks push in the same sequence and skip retained gates at the same point, so change
// them together.
void log_dispatch_order(const std::vector<RegisteredExtension>& registered) {
  // Returning here spares the copying and formatting of all rows when debug logging is off.
  if (!log::enabled(log::Level::debug, kSnapshotLogTarget)) return;
  // (extension id, priority, mode) and the grouped forms, shown as debug tuples.
  using ModeRow = std::tuple<std::string, std::int32_t, HookMode>;
  using ProviderRow = std::tuple<std::string, ProviderHookPhase, std::int32_t, HookMode>;
  using PromptRow = std::tuple<std::string, std::int32_t>;
  using CompactRow = std::tuple<std::string, CompactHookEvent, std::int32_t>;
  using LifecycleRow = std::tuple<std::string, HookEvent, std::int32_t, HookMode>;
  // Each row holds its priority a second time, because the outer one is gone after sorting and the
  // line has to show it.
  std::vector<Ranked<ModeRow>> pre, post;
  std::vector<Ranked<ProviderRow>> provider;
  std::vector<Ranked<PromptRow>> prompt;
  std::vector<Ranked<CompactRow>> compact;
  std::vector<Ranked<LifecycleRow>> lifecycle;
  for (const RegisteredExtension& ext : registered) {
    const std::string& id = ext.extension_id;
    const ExtensionRegistry& reg = ext.registry;
    for (const auto& h : reg.pre_tool_use_hooks) pre.push_back({h.priority, {id, h.priority, h.mode}});
    if (ext.retained_gate) continue;
    for (const auto& h : reg.post_tool_use_hooks) post.push_back({h.priority, {id, h.priority, h.mode}});
    for (const auto& h : reg.provider_hooks) provider.push_back({h.priority, {id, h.phase, h.priority, h.mode}});
    for (const auto& h : reg.prompt_build_hooks) prompt.push_back({h.priority, {id, h.priority}});
    for (const auto& h : reg.compact_hooks) compact.push_back({h.priority, {id, h.event, h.priority}});
    for (const auto& h : reg.lifecycle_hooks) lifecycle.push_back({h.priority, {id, h.event, h.priority, h.mode}});
  }
  // The row type is spelled out because it cannot be deduced from a lambda passed as a function
  // pointer. For the same reason these lambdas must not capture anything.
  log_order<ModeRow>("pre_tool_use dispatch order", std::move(pre), [](const ModeRow& r) {
    return fmt::format("({}, {}, {})", in_quotes(std::get<0>(r)), std::get<1>(r), hook_mode_variant_name(std::get<2>(r)));
  });
  log_order<ModeRow>("post_tool_use dispatch order", std::move(post), [](const ModeRow& r) {
    return fmt::format("({}, {}, {})", in_quotes(std::get<0>(r)), std::get<1>(r), hook_mode_variant_name(std::get<2>(r)));
  });
  // All phases share one line sorted by priority. To read the order within one phase, take its
  // rows from left to right.
  log_order<ProviderRow>("provider dispatch order", std::move(provider), [](const ProviderRow& r) {
    return fmt::format("({}, {}, {}, {})", in_quotes(std::get<0>(r)), provider_phase_variant_name(std::get<1>(r)),
                       std::get<2>(r), hook_mode_variant_name(std::get<3>(r)));
  });
  log_order<PromptRow>("prompt_build dispatch order", std::move(prompt), [](const PromptRow& r) {
    return fmt::format("({}, {})", in_quotes(std::get<0>(r)), std::get<1>(r));
  });
  log_order<CompactRow>("compact dispatch order", std::move(compact), [](const CompactRow& r) {
    return fmt::format("({}, {}, {})", in_quotes(std::get<0>(r)), compact_event_variant_name(std::get<1>(r)),
                       std::get<2>(r));
  });
  // Events are mixed in one line here too, whereas the snapshot keeps a separate list for each
  // event.
  log_order<LifecycleRow>("lifecycle dispatch order", std::move(lifecycle), [](const LifecycleRow& r) {
    return fmt::format("({}, {}, {}, {})", in_quotes(std::get<0>(r)), hook_event_variant_name(std::get<1>(r)),
                       std::get<2>(r), hook_mode_variant_name(std::get<3>(r)));
  });
}

}  // namespace quorvane::extensions
