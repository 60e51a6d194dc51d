// Model selection.
#include "server/handler/model_selection.hpp"

#include <algorithm>

#include "ai/live_config/live_config.hpp"
#include "core/server_message.hpp"
#include "log/log.hpp"
#include "server/api/config_change.hpp"
#include "server/api/operations.hpp"
#include "server/server_core.hpp"
#include "storage/config/config_store.hpp"

namespace quorvane::server::handler {
namespace {

// Turns a choice of model into a configuration change and words the messages around it.
// model_choice_request offers options joined by option_text, and parse_model_spec splits that same
// form, so the two must stay in step. select_model hands change_config an edit callback that
// checks the choice and writes it, then turns the stage that failed into a text for the caller.
// The functions share no state; the target, main or small, is passed to each one that depends on
// it.
constexpr std::string_view kModelSelectionTarget = "quorvane_server::handler::model_selection";

std::string option_text(std::string_view profile, std::string_view model) {
  std::string text(profile);
  text += '/';
  text += model;
  return text;
}

}  // namespace

std::expected<ModelSpec, std::string> parse_model_spec(std::string_view text) {
  std::size_t slash = text.find('/');
  // Only the first slash separates: "a/b/c" gives profile "a" and model "b/c", while "a", "/b" and
  // "a/" are refused. The npos test comes first, so the later tests work on a real position.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    return std::unexpected("Invalid model selection: " + std::string(text));
  }
  return ModelSpec{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

// The labels are compared exactly, including case, so the question that offers them must use these
// same two texts.
std::expected<ModelTarget, std::string> parse_model_target(const UiAnswer& answer) {
  const auto* selected = std::get_if<UiAnswer::Selected>(&answer.value);
  if (!selected) return std::unexpected(std::string("Expected select response"));
  if (selected->text == "Main model") return ModelTarget::Main;
  if (selected->text == "Small model") return ModelTarget::Small;
  return std::unexpected("Invalid model target selection: " + selected->text);
}

std::expected<core::UiRequest, std::string> model_choice_request(const ai::ConfigManager& manager, ModelTarget target) {
  // Uses the effective configuration, so profiles from a project overlay are offered too, matching
  // what select_model later checks against.
  core::config::Config config = manager.document().effective();
  std::vector<std::string> options;
  for (const auto& profile : config.profiles) {
    for (const auto& model : profile.models) options.push_back(option_text(profile.name, model.id));
  }
  if (options.empty()) return std::unexpected(std::string("No models configured"));
  // Stays empty for the small model unless both its profile and its model are set; the options
  // then keep the configuration's order.
  std::optional<std::string> current;
  if (target == ModelTarget::Main) {
    current = option_text(config.active_profile, config.active_model);
  } else if (config.active_small_profile && config.active_small_model) {
    current = option_text(*config.active_small_profile, *config.active_small_model);
  }
  if (current) {
    auto it = std::find(options.begin(), options.end(), *current);
    // Moves the current choice to the front and shifts those before it by one: with c current, a,
    // b, c, d becomes c, a, b, d. A current choice that is no longer configured leaves the list
    // alone.
    if (it != options.end()) std::rotate(options.begin(), it, it + 1);
  }
  core::UiRequest request;
  request.request_id = "model.model";
  request.kind = core::UiRequestKind::Select;
  request.message = std::string("Select a model for the ") + (target == ModelTarget::Main ? "main" : "small") + " model:";
  request.options = std::move(options);
  // Five minutes.
  request.timeout_secs = 300;
  return request;
}

core::ExtensionCommandResultPayload model_selection_result(ModelTarget target, std::string_view profile,
                                                           std::string_view model) {
  core::ExtensionCommandResultPayload result;
  result.command_name = "model";
  result.content = std::string(target == ModelTarget::Main ? "Main" : "Small") + " model set to " +
                   option_text(profile, model) + ". it will work for next turn.";
  result.is_error = false;
  return result;
}

support::Awaitable<std::expected<void, std::string>> select_model(ServerCore core, std::string profile,
                                                                  std::string model, ModelTarget target) {
  ConfigChange change;
  change.log_target = std::string(kModelSelectionTarget);
  // The callback holds its own copies of the names and target, as it is stored in the change and
  // run by change_config. It edits the prepared configuration it is given, and an error returned
  // from it surfaces below as the edit stage.
  change.edit = [profile, model, target](core::config::PreparedConfig& next) -> std::expected<void, std::string> {
    // The profiles in force are the user's own with a project's laid over them.
    core::config::Config effective = next.effective();
    auto found = std::find_if(effective.profiles.begin(), effective.profiles.end(),
                              [&](const core::config::Profile& p) { return p.name == profile; });
    // Both lookups return before the first write, so a refused choice leaves the prepared
    // configuration untouched.
    if (found == effective.profiles.end()) return std::unexpected("Profile not found: " + profile);
    // Searches only the named profile; the same model id under another profile does not count.
    bool has_model = std::any_of(found->models.begin(), found->models.end(),
                                 [&](const core::config::ModelConfig& m) { return m.id == model; });
    if (!has_model) return std::unexpected("Model not found in profile " + profile + ": " + model);

    // The choice goes into the user's document, which is what is saved. A project overlay
    // that names its own selection would hide it, so the overlay held in memory takes it too
    // (the overlay file is not written).
    if (target == ModelTarget::Main) {
      next.user.active_profile = profile;
      next.user.active_model = model;
      // Each overlay field is replaced only where it is already set: an overlay naming just a
      // model takes the new model and gains no profile.
      if (next.overlay && next.overlay->active_profile) next.overlay->active_profile = profile;
      if (next.overlay && next.overlay->active_model) next.overlay->active_model = model;
    } else {
      // Writes the small model's own fields, leaving the main selection as it was.
      next.user.active_small_profile = profile;
      next.user.active_small_model = model;
      if (next.overlay && next.overlay->active_small_profile) next.overlay->active_small_profile = profile;
      if (next.overlay && next.overlay->active_small_model) next.overlay->active_small_model = model;
    }
    return {};
  };
  auto changing = change_config(std::move(core), std::move(change));
  auto changed = co_await std::move(changing);
  if (changed) co_return std::expected<void, std::string>{};
  using Stage = ConfigChangeFailure::Stage;
  const auto& failure = changed.error();
  switch (failure.stage) {
    case Stage::read:
    // These messages are passed on unchanged, since the edit callback's texts are already
    // complete.
    case Stage::edit: co_return std::unexpected(failure.message);
    case Stage::validate: co_return std::unexpected("Invalid model selection: " + failure.message);
    case Stage::save: co_return std::unexpected("Failed to write config: " + failure.message);
    // Leaves the switch because a failure at this stage has two possible causes, told apart below.
    case Stage::apply: break;
  }
  // A resolution failure means the selection itself is at fault, so it gets the same prefix as a
  // validation failure; the remaining case is a provider that cannot be built, which is also
  // logged.
  if (failure.resolution) co_return std::unexpected("Invalid model selection: " + failure.message);
  log::warn(kModelSelectionTarget, "model selection refused: provider cannot be built", {{"error", failure.message}});
  co_return std::unexpected("Failed to apply config: " + failure.message);
}

}  // namespace quorvane::server::handler
