// What a front end reads of the models without a trip through the command actor's loop: the
// models the configuration offers, the main and the small model in use, and the provider of
// either (for a test request). It only reads; a change of the selection is a configuration
// change (server/api/config_change.hpp). The actor's handle hands one out
// (`ActorHandle::models()`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::ai {
class LlmProvider;
}

namespace quorvane::server {

struct ServerCore;

/// Which of the two models.
enum class ModelRole : std::uint8_t { main, small };

/// One model of a configured profile, or the one in use for a role.
struct ModelEntry {
  std::string profile_name;
  std::string model_id;
  std::string provider_kind;
};

class ModelService {
 public:
  virtual ~ModelService() = default;
  /// Every model of every profile in force (the user's with a project's laid over), in order.
  virtual std::vector<ModelEntry> offered_models() const = 0;
  /// The model in use for `role`: its profile (the small one falls back to the main profile
  /// unless both a small profile and model are chosen), its id and its provider kind.
  virtual ModelEntry model_in_use(ModelRole role) const = 0;
  /// The provider in use for `role`.
  virtual std::shared_ptr<ai::LlmProvider> provider(ModelRole role) const = 0;
};

/// The service over `core`'s configuration manager and live configuration.
std::shared_ptr<const ModelService> make_model_service(const ServerCore& core);

}  // namespace quorvane::server
