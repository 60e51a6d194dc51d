// The web tools extension object: its identity and capabilities, the two tool
// registrations, and the shared state that start and configure replace (configuration and
// a new empty cache each time; start also takes the small-model handle).

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "ext/web_tools/internal.hpp"
#include "ext/web_tools/web_tools.hpp"
#include "extensions/builtin.hpp"
#include "extensions/extension.hpp"
#include "support/text.hpp"

namespace quorvane::ext::web_tools {

namespace {

// How much of a URL or a query an approval question shows.
constexpr std::size_t kQuestionPreviewChars = 300;

// `text` on one line without control characters, cut for a question.
std::string question_preview(std::string_view text) {
  std::string plain(text);
  for (char& c : plain) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return support::single_line_preview(plain, kQuestionPreviewChars);
}

class WebToolHandler final : public extensions::ToolHandler {
 public:
  WebToolHandler(std::shared_ptr<WebToolsState> state, bool search) : state_(std::move(state)), search_(search) {}

  // The question names what the call reaches: the page's address, or the query and the
  // search service it goes to; the rule key is per host, so that "always" covers one host.
  std::optional<tools::AccessQuestion> access_question(const std::string&,
                                                       const nlohmann::json& arguments) const override {
    if (!arguments.is_object()) return std::nullopt;
    if (search_) {
      auto query = arguments.find("query");
      if (query == arguments.end() || !query->is_string()) return std::nullopt;
      SearchProvider provider;
      {
        std::shared_lock lock(state_->lock);
        provider = state_->config.search.provider;
      }
      auto endpoint = parse_url(search_endpoint(provider));
      if (!endpoint || endpoint->host.empty()) return std::nullopt;
      return tools::AccessQuestion{fmt::format("Search the web at `{}` for `{}`?", endpoint->host,
                                               question_preview(query->get_ref<const std::string&>())),
                                   "web:" + endpoint->host};
    }
    auto address = arguments.find("url");
    if (address == arguments.end() || !address->is_string()) return std::nullopt;
    auto url = parse_url(address->get_ref<const std::string&>());
    if (!url || url->host.empty()) return std::nullopt;
    // Credentials in the address are not repeated in the question.
    url->username.clear();
    url->password.clear();
    url->has_password = false;
    return tools::AccessQuestion{fmt::format("Fetch `{}`?", question_preview(url->serialize())), "web:" + url->host};
  }

  support::Awaitable<extensions::ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments,
                                                                   std::string,
                                                                   extensions::ToolCallContext context) override {
    if (search_) {
      auto r = co_await handle_web_search(state_, std::move(tool_name), std::move(arguments),
                                          std::move(context.arguments_text));
      co_return r;
    }
    auto r = co_await handle_fetch_url(state_, std::move(tool_name), std::move(arguments),
                                       std::move(context.arguments_text));
    co_return r;
  }

 private:
  std::shared_ptr<WebToolsState> state_;
  bool search_;
};

class WebToolsExtension final : public extensions::Extension {
 public:
  std::string id() const override { return std::string(descriptor().id); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return descriptor().capabilities;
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

const extensions::BuiltinDescriptor& descriptor() {
  using C = extensions::ExtensionCapability;
  static const extensions::BuiltinDescriptor kDescriptor{
      kExtensionId,
      true,
      {C::NetworkClient, C::SmallModel},
      {"web-search", "fetch-url"},
      [] { return create_web_tools_extension(); }};
  return kDescriptor;
}

}  // namespace quorvane::ext::web_tools
