// The web tools extension object: its identity and capabilities, the two tool
// registrations, and the shared state that start and configure replace (configuration and
// a new empty cache each time; start also takes the small-model handle).

#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "ext/web_tools/internal.hpp"
#include "ext/web_tools/web_tools.hpp"
#include "extensions/extension.hpp"

namespace quorvane::ext::web_tools {

namespace {

class WebToolHandler final : public extensions::ToolHandler {
 public:
  WebToolHandler(std::shared_ptr<WebToolsState> state, bool search) : state_(std::move(state)), search_(search) {}

  support::Awaitable<extensions::ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments,
                                                                   std::string, extensions::ToolCallContext) override {
    if (search_) {
      auto r = co_await handle_web_search(state_, std::move(tool_name), std::move(arguments));
      co_return r;
    }
    auto r = co_await handle_fetch_url(state_, std::move(tool_name), std::move(arguments));
    co_return r;
  }

 private:
  std::shared_ptr<WebToolsState> state_;
  bool search_;
};

class WebToolsExtension final : public extensions::Extension {
 public:
  std::string id() const override { return std::string(kExtensionId); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return {extensions::ExtensionCapability::NetworkClient, extensions::ExtensionCapability::SmallModel};
  }
  void register_into(extensions::ExtensionRegistry& registry) override {
    registry.tools.push_back({web_search_definition(), std::make_shared<WebToolHandler>(state_, true)});
    registry.tools.push_back({fetch_url_definition(), std::make_shared<WebToolHandler>(state_, false)});
  }
  support::Awaitable<extensions::ExtResult<void>> start(extensions::ExtensionContext context) override {
    WebToolsConfig config = parse_web_tools_config(context.config);
    std::shared_ptr<ai::LlmProvider> small = context.host ? context.host->small_model : nullptr;
    {
      std::unique_lock lock(state_->lock);
      state_->cache = make_cache(config.fetch);
      state_->config = std::move(config);
      state_->small_model = std::move(small);
    }
    co_return extensions::ExtResult<void>{};
  }
  support::Awaitable<extensions::ExtResult<void>> configure(nlohmann::json value) override {
    WebToolsConfig config = parse_web_tools_config(value);
    {
      std::unique_lock lock(state_->lock);
      state_->cache = make_cache(config.fetch);
      state_->config = std::move(config);
    }
    co_return extensions::ExtResult<void>{};
  }

 private:
  std::shared_ptr<WebToolsState> state_ = std::make_shared<WebToolsState>();
};

}  // namespace

std::shared_ptr<extensions::Extension> create_web_tools_extension() { return std::make_shared<WebToolsExtension>(); }

}  // namespace quorvane::ext::web_tools
