// Model selection: which configured profile and model the main or the small model uses.
// The pieces are the reading of a "profile/model" text, the selection itself (a change of
// the configuration like any other: server/api/config_change.hpp), the reading of the
// target answer of the interactive choice, the question that offers the models, and the
// confirmation message.
//
// A model whose provider cannot be built is reported and changes nothing, neither the
// models in use nor the file. The save writes the user's own configuration document, never
// the project overlay or command-line choices laid over it.
//
// Failure texts are those of an invalid request (the caller wraps them).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/async/awaitable.hpp"

namespace quorvane::ai {
class ConfigManager;
}
namespace quorvane::core {
struct ExtensionCommandResultPayload;
struct UiRequest;
}  // namespace quorvane::core
namespace quorvane::server {
struct ServerCore;
}

namespace quorvane::server::handler {

struct UiAnswer;

/// Which model a selection changes; the byte values are the actor's selection steps.
enum class ModelTarget : std::uint8_t { Main = 0, Small = 1 };

/// A profile name and a model id.
struct ModelSpec {
  std::string profile;
  std::string model;
  bool operator==(const ModelSpec&) const = default;
};

/// Splits at the first "/": both sides must be non-empty (further slashes stay in the model
/// id); otherwise "Invalid model selection: {text}".
std::expected<ModelSpec, std::string> parse_model_spec(std::string_view text);

/// "Main model" gives Main and "Small model" gives Small; a non-selection answer is
/// "Expected select response", any other text "Invalid model target selection: {text}".
std::expected<ModelTarget, std::string> parse_model_target(const UiAnswer& answer);

/// The "model.model" question for `target`: every "profile/model" of the configuration in
/// order, the current selection of the target first; "No models configured" when none.
std::expected<core::UiRequest, std::string> model_choice_request(const ai::ConfigManager& manager, ModelTarget target);

/// The confirmation: "{Main|Small} model set to {profile}/{model}. it will work for next turn."
core::ExtensionCommandResultPayload model_selection_result(ModelTarget target, std::string_view profile,
                                                           std::string_view model);

/// Selects `profile`/`model` for `target`: checks that both exist, then changes the
/// configuration (saved, applied, live sessions re-bound, extensions told).
/// Texts: "Profile not found: {}", "Model not found in profile {}: {}", "Invalid model
/// selection: {}" (resolution), "Failed to apply config: {}" (a provider that cannot be
/// built), "Failed to write config: {}"; each failure changes nothing.
support::Awaitable<std::expected<void, std::string>> select_model(ServerCore core, std::string profile,
                                                                  std::string model, ModelTarget target);

}  // namespace quorvane::server::handler
