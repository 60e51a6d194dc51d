// In-process fixture of the HTTP routes: a temporary home whose configuration talks to a
// scripted model server, the assembled server core, the command actor, and the router with
// every route, driven with `Request`s (no sockets).
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/bootstrap.hpp"
#include "server/handler/actor.hpp"
#include "server/http/router.hpp"
#include "server/http/routes/routes.hpp"
#include "support/async.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::server::testing {

// Lets a test adjust `config`, call `start` once, and then send requests with `call`, which blocks
// on the fixture's own runtime until the response is there. `router` is null until `start` has
// finished, so `call` must not come earlier. This token is both given to the router and sent by
// `call` as the bearer token, so the two always match.
inline constexpr std::string_view kRouteToken = "route-test-token";

class RouteFixture {
 public:
  RouteFixture() : project(dir / "project") {
    std::filesystem::create_directories(project);
    // Held only in memory until `start` writes it, so a test can change any entry before then.
    // `second-model` is configured but not active, which leaves a valid model to switch to.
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
  ~RouteFixture() {
    // `core` is set only once the build has succeeded; without it there is no actor to stop. The
    // actor goes first because it works on the core.
    if (core) {
      runtime.block_on(actor.shutdown());
      runtime.block_on(shutdown(*core));
    }
  }

  /// Writes `config` and starts the core, the actor and the router. `builtin`: the standard
  /// extension sources; otherwise none.
  void start(bool builtin = true) {
    // The file must exist before `build_server` runs, as the server takes its configuration from
    // the temporary home.
    write(config_path(), config.dump(2));
    BootstrapOptions options;
    options.working_dir = project;
    // An engaged but empty vector means no sources, whereas leaving the option unset selects the
    // standard ones.
    if (!builtin) options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{};
    auto built = runtime.block_on(build_server(options));
    if (!built) throw std::runtime_error(built.error().to_string());
    core = std::make_shared<ServerCore>(std::move(*built));
    fanout = std::make_shared<ClientFanout>();
    // Wrapping the call in a coroutine makes `spawn_actor` run inside the runtime rather than on
    // the test's plain thread.
    auto spawn = [](std::shared_ptr<ServerCore> c, std::shared_ptr<ClientFanout> f) -> support::Awaitable<handler::ActorHandle> {
      co_return handler::spawn_actor(std::move(c), std::move(f));
    };
    actor = runtime.block_on(spawn(core, fanout));
    router = std::make_unique<http::Router>(http::HttpState{core, actor, fanout}, std::string(kRouteToken),
                                            http::allowed_origins(std::nullopt), http::routes::api_routes());
  }

  /// An authenticated request; `target` may carry a query; a non-empty body goes as JSON.
  http::Response call(std::string method, std::string target, std::string body = "") {
    http::Request request;
    request.method = std::move(method);
    auto question = target.find('?');
    // "/a?x=1" gives path "/a" and query "x=1". Without a question mark `find` returns npos, and
    // the whole target becomes the path.
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    request.headers.emplace_back("Authorization", "Bearer " + std::string(kRouteToken));
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    return runtime.block_on(router->handle(std::move(request)));
  }

  std::filesystem::path config_path() const { return dir / ".quorvane" / "config.json"; }
  // With exceptions turned off, a missing or malformed file yields a discarded JSON value instead
  // of a throw.
  nlohmann::json config_file() const { return nlohmann::json::parse(read(config_path()), nullptr, false); }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next step reads it.
    std::ofstream(path) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  quorvane::testing::TempDir dir;
  // Must follow `dir`, whose path it reads; members are initialised in declaration order.
  quorvane::testing::ScopedEnv env{"QUORVANE_TEST_HOME", dir.path().string()};
  quorvane::testing::ScriptedModelServer model;
  std::filesystem::path project;
  nlohmann::json config;
  // Declared before the core, actor and router, and therefore destroyed after them.
  support::Runtime runtime{4};
  std::shared_ptr<ServerCore> core;
  std::shared_ptr<ClientFanout> fanout;
  handler::ActorHandle actor;
  std::unique_ptr<http::Router> router;
};

}  // namespace quorvane::server::testing
