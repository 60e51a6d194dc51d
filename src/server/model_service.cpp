// The model service over the live configuration (see server/api/model_service.hpp).
#include "server/api/model_service.hpp"

#include "ai/live_config/live_config.hpp"
#include "core/config/resolve.hpp"
#include "server/server_core.hpp"

namespace quorvane::server {
namespace {

// Answers model questions from two sources: the configuration document supplies the profiles, and
// the live runtime supplies the models and providers in use. Both are shared and read afresh on
// each call, so the service keeps no copy that could go stale.
class LiveModelService final : public ModelService {
 public:
  LiveModelService(std::shared_ptr<ai::ConfigManager> manager, std::shared_ptr<ai::RuntimeHandle> live)
      : manager_(std::move(manager)), live_(std::move(live)) {}

  std::vector<ModelEntry> offered_models() const override {
    core::config::Config config = manager_->document().effective();
    std::vector<ModelEntry> out;
    for (const auto& profile : config.profiles) {
      // A model listed under two profiles appears twice, once with each profile's name; a profile
      // without models adds nothing.
      for (const auto& model : profile.models) out.push_back({profile.name, model.id, profile.provider_kind});
    }
    return out;
  }

  ModelEntry model_in_use(ModelRole role) const override {
    core::config::Config config = manager_->document().effective();
    auto snapshot = live_->current_config();
    if (role == ModelRole::main) {
      return {config.active_profile, snapshot->main.model_id, snapshot->main.provider_kind};
    }
    // The small profile counts only when a small model is set with it. With a small profile "b",
    // no small model and active profile "a", the entry names "a".
    std::string profile = config.active_small_profile && config.active_small_model ? *config.active_small_profile
                                                                                   : config.active_profile;
    return {std::move(profile), snapshot->small.model_id, snapshot->small.provider_kind};
  }

  std::shared_ptr<ai::LlmProvider> provider(ModelRole role) const override {
    return role == ModelRole::main ? live_->main_llm() : live_->small_llm();
  }

 private:
  std::shared_ptr<ai::ConfigManager> manager_;
  std::shared_ptr<ai::RuntimeHandle> live_;
};

}  // namespace

// Returns null unless both sources exist, so callers must check the result.
std::shared_ptr<const ModelService> make_model_service(const ServerCore& core) {
  if (!core.config_manager || !core.live_config) return nullptr;
  return std::make_shared<LiveModelService>(core.config_manager, core.live_config);
}

}  // namespace quorvane::server
