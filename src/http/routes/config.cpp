// The configuration routes: read the configuration as the server runs it (never a key),
// re-read it from disk, and switch the active main and small model and the approval mode.
// Changes go through the core's one configuration change (server/api/config_change.hpp):
// one at a time, only the user's own document is saved, a change that cannot be applied
// leaves the file as it was, and live sessions and extensions learn of every change.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/config/config_records.hpp"
#include "core/config/resolve.hpp"
#include "core/json/json.hpp"
#include "log/log.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/routes.hpp"
#include "server/api/config_change.hpp"
#include "core/server_message.hpp"
#include "support/event_fanout.hpp"
#include "core/config/config.hpp"

namespace quorvane::http::routes::config_view {

using core::config::ThinkingLevel;

struct ModelOptionsView {
  std::optional<bool> reasoning;
  std::optional<ThinkingLevel> thinking_level;
};
struct ModelView {
  std::string id;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> context_limit;
  std::optional<ModelOptionsView> model_options;
};
// This type is the only way profile data leaves the server, and it has a flag where the key would
// be. A setting added to the core's profile stays hidden until it is added here, to the record
// below and to `profile_view`.
struct ProfileView {
  std::string name;
  std::string provider_kind;
  std::string base_url;
  bool has_api_key = false;
  std::vector<ModelView> models;
};
// `get_config` fills this from two sources: the profiles and the active names come from the
// effective configuration, the extension states and the approval mode from the runtime snapshot.
struct ConfigReply {
  std::string config_path;
  std::string active_profile;
  std::string active_model;
  std::optional<std::string> active_small_profile;
  std::optional<std::string> active_small_model;
  std::map<std::string, bool> extension_states;
  std::string approval_mode;
  std::vector<ProfileView> profiles;
  std::optional<std::string> warning;
};
struct ReloadReply {
  std::string active_profile;
  std::string active_model;
  std::optional<std::string> active_small_profile;
  std::optional<std::string> active_small_model;
};
struct SelectionReply {
  bool success = true;
  std::optional<std::string> warning;
};
// The approval mode arrives as plain text and is parsed in the handler, so an unknown mode is
// answered with `invalid_approval_mode`, apart from the errors `read_json_body` reports. The small
// pair may be left out.
struct UpdateActiveSelectionRequest {
  std::string active_profile;
  std::string active_model;
  std::optional<std::string> active_small_profile;
  std::optional<std::string> active_small_model;
  std::string approval_mode;
};

}  // namespace quorvane::http::routes::config_view

namespace cv = quorvane::http::routes::config_view;

// The quoted strings in these records are the keys clients see. A C++ member can be renamed
// freely, but changing a key breaks clients.
template <>
struct quorvane::core::json::Record<cv::ModelOptionsView> {
  static constexpr std::string_view name = "ModelOptions";
  static constexpr auto fields =
      std::make_tuple(json::field("reasoning", &cv::ModelOptionsView::reasoning, json::null_when_none),
                      json::field("thinkingLevel", &cv::ModelOptionsView::thinking_level, json::null_when_none));
};
template <>
struct quorvane::core::json::Record<cv::ModelView> {
  static constexpr std::string_view name = "ModelSummary";
  static constexpr auto fields =
      std::make_tuple(json::field("id", &cv::ModelView::id),
                      json::field("maxTokens", &cv::ModelView::max_tokens, json::null_when_none),
                      json::field("contextLimit", &cv::ModelView::context_limit, json::null_when_none),
                      json::field("modelOptions", &cv::ModelView::model_options));
};
template <>
struct quorvane::core::json::Record<cv::ProfileView> {
  static constexpr std::string_view name = "ProfileSummary";
  static constexpr auto fields = std::make_tuple(
      json::field("name", &cv::ProfileView::name), json::field("providerKind", &cv::ProfileView::provider_kind),
      json::field("baseUrl", &cv::ProfileView::base_url), json::field("hasApiKey", &cv::ProfileView::has_api_key),
      json::field("models", &cv::ProfileView::models));
};
template <>
struct quorvane::core::json::Record<cv::ConfigReply> {
  static constexpr std::string_view name = "ConfigResponse";
  static constexpr auto fields = std::make_tuple(
      json::field("configPath", &cv::ConfigReply::config_path),
      json::field("activeProfile", &cv::ConfigReply::active_profile),
      json::field("activeModel", &cv::ConfigReply::active_model),
      json::field("activeSmallProfile", &cv::ConfigReply::active_small_profile),
      json::field("activeSmallModel", &cv::ConfigReply::active_small_model),
      json::field("extensionStates", &cv::ConfigReply::extension_states),
      json::field("approvalMode", &cv::ConfigReply::approval_mode),
      json::field("profiles", &cv::ConfigReply::profiles),
      json::field("warning", &cv::ConfigReply::warning, json::null_when_none));
};
template <>
struct quorvane::core::json::Record<cv::ReloadReply> {
  static constexpr std::string_view name = "ReloadConfigResponse";
  static constexpr auto fields = std::make_tuple(
      json::field("activeProfile", &cv::ReloadReply::active_profile),
      json::field("activeModel", &cv::ReloadReply::active_model),
      json::field("activeSmallProfile", &cv::ReloadReply::active_small_profile),
      json::field("activeSmallModel", &cv::ReloadReply::active_small_model));
};
template <>
struct quorvane::core::json::Record<cv::SelectionReply> {
  static constexpr std::string_view name = "UpdateActiveSelectionResponse";
  static constexpr auto fields =
      std::make_tuple(json::field("success", &cv::SelectionReply::success),
                      json::field("warning", &cv::SelectionReply::warning, json::null_when_none));
};
// This record serves the other direction: `read_json_body` builds the request from these keys.
template <>
struct quorvane::core::json::Record<cv::UpdateActiveSelectionRequest> {
  static constexpr std::string_view name = "UpdateActiveSelectionRequest";
  static constexpr auto fields = std::make_tuple(
      json::field("activeProfile", &cv::UpdateActiveSelectionRequest::active_profile),
      json::field("activeModel", &cv::UpdateActiveSelectionRequest::active_model),
      json::field("activeSmallProfile", &cv::UpdateActiveSelectionRequest::active_small_profile),
      json::field("activeSmallModel", &cv::UpdateActiveSelectionRequest::active_small_model),
      json::field("approvalMode", &cv::UpdateActiveSelectionRequest::approval_mode));
};

namespace quorvane::http::routes {

namespace {

constexpr std::string_view kTarget = "quorvane_server::http::routes::config";

// Whether the environment variable holds a value that is not blank.
bool env_has_value(std::string_view name) {
  // `getenv` needs a terminated string, which a string view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  // A variable set to nothing or to spaces counts as missing, just like one that is not set.
  return value != nullptr && !base::trim_white_space(value).empty();
}

// Whether a profile has a key, decided from its setting alone where possible.
bool profile_has_api_key(const core::config::Profile& profile) {
  using Kind = core::config::ApiKeySource::Kind;
  // A setting that can be classified settles the question by itself. If it refers to a variable,
  // only that variable counts: with it unset the answer is false, even when one of the default
  // variables below holds a key. Without a setting, or with one that yields no source, the
  // defaults decide.
  if (profile.api_key) {
    if (auto source = core::config::classify_api_key(*profile.api_key)) {
      // Nothing is run and no variable is read for these: the setting itself is the answer.
      if (source->kind != Kind::env_reference) return true;
      return env_has_value(source->text);
    }
  }
  for (auto name : core::config::default_api_key_env_vars(profile)) {
    if (env_has_value(name)) return true;
  }
  return false;
}

cv::ProfileView profile_view(const core::config::Profile& profile) {
  cv::ProfileView view;
  view.name = profile.name;
  view.provider_kind = profile.provider_kind;
  // A key or a password can sit inside the URL itself; it never leaves the server.
  view.base_url = core::config::redact_url(profile.base_url);
  view.has_api_key = profile_has_api_key(profile);
  for (const auto& model : profile.models) {
    cv::ModelView m;
    m.id = model.id;
    if (model.max_tokens) m.max_tokens = *model.max_tokens;
    m.context_limit = model.context_limit;
    // A model without an options block keeps an empty `model_options`. A block that sets only
    // `reasoning` gives a view with an empty `thinking_level`, so the two cases stay apart.
    if (model.model_options) m.model_options = cv::ModelOptionsView{model.model_options->reasoning, model.model_options->thinking_level};
    view.models.push_back(std::move(m));
  }
  return view;
}

support::Awaitable<Response> get_config(HttpState state, Request) {
  auto service = state.actor.config();
  if (!service) co_return service_unavailable("config_unavailable", "configuration service");
  core::config::Config config = service->effective_config();
  cv::ConfigReply reply;
  // A path need not be valid UTF-8, but JSON text must be, so bytes that do not fit are replaced.
  // The value is for display and may differ from the real path.
  base::utf8_lossy_append(reply.config_path, service->config_path().string());
  reply.active_profile = config.active_profile;
  reply.active_model = config.active_model;
  reply.active_small_profile = config.active_small_profile;
  reply.active_small_model = config.active_small_model;
  // The snapshot is held in a local so that the extension states and the approval mode are read
  // from the same one.
  auto snapshot = service->runtime_config();
  reply.extension_states = snapshot->extension_states;
  reply.approval_mode = std::string(core::config::to_string(snapshot->approval_mode));
  for (const auto& profile : config.profiles) reply.profiles.push_back(profile_view(profile));
  co_return json_reply(reply);
}

// Works in two steps: the configuration change, then, only if it succeeded, the reload of the
// extensions. A refused change returns early, so the extensions are not reloaded here and no
// registry event is published from here.
support::Awaitable<Response> reload_config(HttpState state, Request) {
  server::ConfigChange change;
  change.from_disk = true;
  // What the file and the overlay say is what runs; no command-line choice is laid over.
  change.edit = [](core::config::PreparedConfig& next) -> std::expected<void, std::string> {
    next.approval_override.reset();
    next.approval_default.reset();
    return {};
  };
  change.log_target = std::string(kTarget);
  auto service = state.actor.config();
  if (!service) co_return service_unavailable("config_unavailable", "configuration service");
  auto changing = service->change(std::move(change));
  auto changed = co_await std::move(changing);
  if (!changed) {
    const auto& failure = changed.error();
    // A file that could not be read is answered as a server error. Failure at another stage is
    // answered as a 400, with a prefix saying that the reloaded content was the cause.
    if (failure.stage == server::ConfigChangeFailure::Stage::read) {
      co_return error_response(500, "reload_failed", failure.message);
    }
    co_return error_response(400, "invalid_config", "Reloaded config is invalid: " + failure.message);
  }
  cv::ReloadReply reply;
  reply.active_profile = changed->active_profile;
  reply.active_model = changed->active_model;
  reply.active_small_profile = changed->active_small_profile;
  reply.active_small_model = changed->active_small_model;
  // The callback keeps its own copy of the fan-out handle and so does not depend on `state`. The
  // handle may be empty, in which case nothing is published.
  auto fanout = state.context;
  auto reloading = service->reload_extensions(
      [fanout] { if (fanout) fanout->publish(core::ServerMessage{core::ExtensionRegistryChanged{}}); },
      std::string(kTarget));
  // Awaited before replying, so a client that asks for the extension list after this reply does so
  // once the reload has finished. The result of the reload is not part of the reply.
  co_await std::move(reloading);
  co_return json_reply(reply);
}

support::Awaitable<Response> update_active_selection(HttpState state, Request request) {
  auto body = read_json_body<cv::UpdateActiveSelectionRequest>(request);
  if (!body) co_return std::move(body.error());
  auto mode = core::config::parse_approval_mode(body->approval_mode);
  if (!mode) {
    // Writing the text as JSON adds the quotes and escapes whatever the client sent. For `fast`
    // the message starts with: Invalid approvalMode "fast".
    std::string quoted;
    core::json::write_compact(quoted, body->approval_mode);
    co_return error_response(400, "invalid_approval_mode",
                             "Invalid approvalMode " + quoted + "; expected \"manual\" or \"yolo\"");
  }
  // The move has to come after the error text above, which still reads `body->approval_mode`. From
  // here on use `selection`, not `body`.
  cv::UpdateActiveSelectionRequest selection = std::move(*body);
  const core::config::ApprovalMode approval = *mode;
  // The edit owns copies of what it needs, because it is the configuration service that runs it,
  // on a document it supplies. It only changes that document; checking, saving and applying are
  // left to the change.
  auto edit = [selection, approval](core::config::PreparedConfig& next) -> std::expected<void, std::string> {
    auto& user = next.user;
    user.active_profile = selection.active_profile;
    user.active_model = selection.active_model;
    // The small model is switched only as a pair. If a request names just one half, or neither,
    // the user's stored pair stays as it was, so a profile is never combined with a model chosen
    // for another one by this edit.
    const bool small = selection.active_small_profile && selection.active_small_model;
    if (small) {
      user.active_small_profile = selection.active_small_profile;
      user.active_small_model = selection.active_small_model;
    }
    user.runtime.approval_mode = std::string(core::config::to_string(approval));
    // The user chose the mode just now: no start-up choice hides it any more.
    next.approval_override.reset();
    // A project overlay that names its own selection would hide the choice; the overlay
    // held in memory takes it too (its file is not written).
    if (next.overlay) {
      // Only fields the overlay already sets are replaced; filling an empty one would make the
      // overlay name something it did not. For example, with an overlay that sets only
      // `active_model` to "b" and a request for profile "p" and model "a", the overlay's model
      // becomes "a" and its profile stays empty, so "p" comes from the user's document.
      auto& overlay = *next.overlay;
      if (overlay.active_profile) overlay.active_profile = selection.active_profile;
      if (overlay.active_model) overlay.active_model = selection.active_model;
      if (small && overlay.active_small_profile) overlay.active_small_profile = selection.active_small_profile;
      if (small && overlay.active_small_model) overlay.active_small_model = selection.active_small_model;
    }
    return {};
  };
  server::ConfigChange change;
  change.edit = std::move(edit);
  change.log_target = std::string(kTarget);
  auto service = state.actor.config();
  if (!service) co_return service_unavailable("config_unavailable", "configuration service");
  auto changing = service->change(std::move(change));
  auto changed = co_await std::move(changing);
  if (!changed) {
    using Stage = server::ConfigChangeFailure::Stage;
    const auto& failure = changed.error();
    // Each case returns, and there is no default. A stage without a case would fall out of the
    // switch into the success reply below, so a new stage needs its own case here.
    switch (failure.stage) {
      case Stage::read:
      case Stage::edit:
      case Stage::validate: co_return error_response(400, "invalid_selection", failure.message);
      case Stage::save: co_return error_response(500, "save_failed", failure.message);
      case Stage::apply:
        log::warn(kTarget, "apply_raw_config_and_rebuild failed after save: " + failure.message);
        // A refusal at the apply stage has two meanings. A resolution error is about the selection
        // the client sent, so it is a 400 with the same code as a failed check; any other cause is
        // reported as a server error.
        if (failure.resolution) co_return error_response(400, "invalid_selection", failure.message);
        co_return error_response(500, "apply_failed", failure.message);
    }
  }
  co_return json_reply(cv::SelectionReply{});
}

}  // namespace

// The router answers 405 for a listed path with another method, so a GET on the reload path never
// reaches `reload_config`.
std::vector<Route> config_routes() {
  return {
      Route{"GET", "/api/config", get_config, {}},
      Route{"POST", "/api/config/reload", reload_config, {}},
      Route{"POST", "/api/config/active-selection", update_active_selection, {}},
  };
}

}  // namespace quorvane::http::routes
