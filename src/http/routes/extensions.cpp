// The extension routes: the list of every extension the server knows of (built in, loaded
// from disk, or only named in the configuration) with its state, switching one on or off,
// and reloading the extension set. The enabled flag lives only in the configuration; a
// switch is a configuration change (server/api/config_change.hpp) followed by a reload.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/config/resolve.hpp"
#include "bundled_extensions/bundled_source.hpp"
#include "core/json/json.hpp"
#include "log/log.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/routes.hpp"
#include "server/api/config_change.hpp"
#include "core/server_message.hpp"
#include "support/event_fanout.hpp"

namespace quorvane::http::routes::extension_view {

// `enabled` is what the configuration asks for and `loaded` is what is registered now. They are
// found separately and can differ, for instance for an enabled extension that failed to load.
struct ExtensionStatusItem {
  std::string extension_id;
  bool enabled = false;
  bool loaded = false;
  std::string source;
};
struct ListReply {
  std::vector<ExtensionStatusItem> extensions;
};
struct ReloadReply {
  std::vector<std::string> reload_errors;
};
struct SetEnabledReply {
  bool success = true;
  std::vector<std::string> reload_errors;
};
struct SetExtensionEnabledRequest {
  std::string extension_id;
  bool enabled = false;
};

}  // namespace quorvane::http::routes::extension_view

namespace ev = quorvane::http::routes::extension_view;

template <>
struct quorvane::core::json::Record<ev::ExtensionStatusItem> {
  static constexpr std::string_view name = "ExtensionStatusItem";
  static constexpr auto fields = std::make_tuple(
      json::field("extensionId", &ev::ExtensionStatusItem::extension_id),
      json::field("enabled", &ev::ExtensionStatusItem::enabled), json::field("loaded", &ev::ExtensionStatusItem::loaded),
      json::field("source", &ev::ExtensionStatusItem::source));
};
template <>
struct quorvane::core::json::Record<ev::ListReply> {
  static constexpr std::string_view name = "ExtensionListResponse";
  static constexpr auto fields = std::make_tuple(json::field("extensions", &ev::ListReply::extensions));
};
template <>
struct quorvane::core::json::Record<ev::ReloadReply> {
  static constexpr std::string_view name = "ExtensionReloadResponse";
  static constexpr auto fields = std::make_tuple(json::field("reloadErrors", &ev::ReloadReply::reload_errors));
};
template <>
struct quorvane::core::json::Record<ev::SetEnabledReply> {
  static constexpr std::string_view name = "SetExtensionEnabledResponse";
  static constexpr auto fields = std::make_tuple(json::field("success", &ev::SetEnabledReply::success),
                                                 json::field("reloadErrors", &ev::SetEnabledReply::reload_errors));
};
template <>
struct quorvane::core::json::Record<ev::SetExtensionEnabledRequest> {
  static constexpr std::string_view name = "SetExtensionEnabledRequest";
  static constexpr auto fields =
      std::make_tuple(json::field("extensionId", &ev::SetExtensionEnabledRequest::extension_id),
                      json::field("enabled", &ev::SetExtensionEnabledRequest::enabled));
};

namespace quorvane::http::routes {

namespace {

constexpr std::string_view kExtensionsTarget = "quorvane_server::http::routes::extensions";

// The returned callback captures the fan-out handle by value and not `state`, which is only a
// reference here, so it can be kept while a reload is waiting. With an empty handle it does
// nothing.
std::function<void()> announcer(const HttpState& state) {
  auto fanout = state.context;
  return [fanout] {
    if (fanout) fanout->publish(core::ServerMessage{core::ExtensionRegistryChanged{}});
  };
}

support::Awaitable<Response> list_extensions(HttpState state, Request) {
  auto service = state.actor.config();
  if (!service) co_return service_unavailable("config_unavailable", "configuration service");
  auto snapshot = service->runtime_config();
  std::vector<std::string> registered = service->extension_ids();
  const std::set<std::string> loaded(registered.begin(), registered.end());
  // The built-in rows say which ids are built in and which start switched off.
  std::map<std::string, bool> builtin_on_by_default;
  for (const auto& row : bundled_extensions::builtin_extension_rows()) {
    // `emplace` keeps the first row if an id appears twice.
    builtin_on_by_default.emplace(std::string(row.id), row.on_by_default);
  }
  // The union of the three sources, without duplicates and in ascending order of id. Say "a" and
  // "c" are loaded, "b" is built in but off by default, and the configuration holds "a" off and
  // "d" on. The reply then lists "a" (off, disk), "b" (off, builtin), "c" (on, disk) and "d" (on,
  // unknown).
  std::set<std::string> ids = loaded;
  for (const auto& [id, on] : builtin_on_by_default) ids.insert(id);
  for (const auto& [id, on] : snapshot->extension_states) ids.insert(id);

  ev::ListReply reply;
  for (const auto& id : ids) {
    ev::ExtensionStatusItem item;
    item.extension_id = id;
    auto builtin = builtin_on_by_default.find(id);
    item.loaded = loaded.contains(id);
    // Being built in wins over being loaded, so a built-in extension that is running is still
    // shown as "builtin". "unknown" is left for ids that only the configuration names.
    item.source = builtin != builtin_on_by_default.end() ? "builtin" : (item.loaded ? "disk" : "unknown");
    auto stored = snapshot->extension_states.find(id);
    if (stored != snapshot->extension_states.end()) {
      item.enabled = stored->second;
    } else {
      // A stored state always beats the built-in default. An id that is neither stored nor built
      // in can only have come from the loaded set, so it counts as enabled.
      item.enabled = builtin != builtin_on_by_default.end() ? builtin->second : true;
    }
    reply.extensions.push_back(std::move(item));
  }
  co_return json_reply(reply);
}

// Leaves the configuration alone and reloads the extension set only. Extensions that fail are
// listed in the reply, which is not turned into an error reply because of them.
support::Awaitable<Response> reload(HttpState state, Request) {
  auto service = state.actor.config();
  if (!service) co_return service_unavailable("config_unavailable", "configuration service");
  auto reloading = service->reload_extensions(announcer(state), std::string(kExtensionsTarget));
  auto failures = co_await std::move(reloading);
  co_return json_reply(ev::ReloadReply{std::move(failures)});
}

support::Awaitable<Response> set_extension_enabled(HttpState state, Request request) {
  auto body = read_json_body<ev::SetExtensionEnabledRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::string id = body->extension_id;
  const bool enabled = body->enabled;
  auto edit = [id, enabled](core::config::PreparedConfig& next) -> std::expected<void, std::string> {
    auto& states = next.user.runtime.extension_states;
    // The map is optional in the user's document, so the first switch has to create it. Other
    // entries are left as they are.
    if (!states) states.emplace();
    (*states)[id] = enabled;
    // An overlay entry for the same id would hide the switch; the overlay held in memory
    // takes it too (its file is not written).
    if (next.overlay && next.overlay->runtime && next.overlay->runtime->extension_states) {
      // Only an entry that is already there is changed. Without one the overlay hides nothing, and
      // the user's value is enough.
      auto& overlay_states = *next.overlay->runtime->extension_states;
      if (auto found = overlay_states.find(id); found != overlay_states.end()) found->second = enabled;
    }
    return {};
  };
  server::ConfigChange change;
  change.edit = std::move(edit);
  change.log_target = std::string(kExtensionsTarget);
  auto service = state.actor.config();
  if (!service) co_return service_unavailable("config_unavailable", "configuration service");
  auto changing = service->change(std::move(change));
  auto changed = co_await std::move(changing);
  if (!changed) {
    const auto& failure = changed.error();
    // Only a failed save is reported as a server error; a failure at another stage is answered as
    // a refused state.
    if (failure.stage == server::ConfigChangeFailure::Stage::save) {
      co_return error_response(500, "save_failed", failure.message);
    }
    co_return error_response(400, "invalid_extension_state", failure.message);
  }
  // The reload comes after the change because the set is built from the enabled flags. By now the
  // switch has been made, so reload errors do not undo it: the reply says success and lists them
  // beside it.
  auto reloading = service->reload_extensions(announcer(state), std::string(kExtensionsTarget));
  auto failures = co_await std::move(reloading);
  co_return json_reply(ev::SetEnabledReply{true, std::move(failures)});
}

}  // namespace

// All three handlers go through the configuration service in `state.actor` and answer
// `config_unavailable` when there is none.
std::vector<Route> extension_routes() {
  return {
      Route{"GET", "/api/extensions", list_extensions, {}},
      Route{"POST", "/api/extensions/reload", reload, {}},
      Route{"POST", "/api/extensions/set-enabled", set_extension_enabled, {}},
  };
}

}  // namespace quorvane::http::routes
