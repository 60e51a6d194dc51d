// In-process fixture of the HTTP routes: the booted server over a home whose configuration
// talks to the scripted model server, and the router with every route, driven with
// `Request`s (no sockets) that carry the same headers as the end-to-end client's calls.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "http/booted_server.hpp"
#include "http/router.hpp"
#include "http/routes/routes.hpp"
#include "support/async.hpp"
#include "testing/http_client.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::http::testing {

inline constexpr std::string_view kRouteToken = "route-test-token";

class RouteFixture : public BootedServer {
 public:
  RouteFixture() {
    config = {{"activeProfile", "scripted"},
              {"activeModel", "scripted-model"},
              {"runtime", {{"llmMaxRetries", 0}}},
              {"profiles",
               {{{"name", "scripted"},
                 {"providerKind", "openai"},
                 {"baseUrl", model.base_url() + "/v1"},
                 {"apiKey", "sk-literal-secret"},
                 {"models", {{{"id", "scripted-model"}}, {{"id", "second-model"}}}}}}}};
  }

  /// Writes `config` and starts the core, the actor and the router. `builtin`: the standard
  /// extension sources; otherwise `sources` alone.
  void start(bool builtin = true, std::vector<std::shared_ptr<extensions::ExtensionSource>> sources = {}) {
    server::BootstrapOptions options;
    if (!builtin) options.extension_sources = std::move(sources);
    boot(config.dump(2), std::move(options));
    router = std::make_unique<http::Router>(http::HttpState{actor, fanout}, std::string(kRouteToken),
                                            http::allowed_origins(std::nullopt), http::routes::api_routes());
  }

  /// An authenticated request; `target` may carry a query; a non-empty body goes as JSON.
  http::Response call(std::string method, std::string target, std::string body = "") {
    http::Request request;
    request.method = std::move(method);
    auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    request.headers = quorvane::testing::api_headers(kRouteToken, !body.empty());
    request.body = std::move(body);
    auto reply = runtime.block_on(router->handle(std::move(request)));
    // The body as it goes on the wire, also where the route shares one it holds.
    if (reply.shared_body) reply.body = *std::exchange(reply.shared_body, nullptr);
    return reply;
  }

  nlohmann::json config_file() const { return nlohmann::json::parse(read(config_path()), nullptr, false); }

  static void write(const std::filesystem::path& path, const std::string& text) {
    quorvane::testing::write_file(path, text);
  }
  static std::string read(const std::filesystem::path& path) { return quorvane::testing::read_file(path); }

  nlohmann::json config;
  std::unique_ptr<http::Router> router;
};

}  // namespace quorvane::http::testing
