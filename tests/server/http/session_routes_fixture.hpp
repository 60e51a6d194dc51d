// The session routes' fixture: a temporary home whose configuration talks to a scripted
// model server, the server core assembled from it, a command actor, and helpers that call a
// route handler with a request as the router hands it over and read the stored session log.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event.hpp"
#include "server/bootstrap.hpp"
#include "server/handler/actor.hpp"
#include "server/http/http.hpp"
#include "server/session_manager.hpp"
#include "support/async.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::server::http::testing {

using quorvane::testing::ScopedEnv;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::TempDir;
namespace scripted = quorvane::testing::scripted;

/// A route handler as the route table holds it.
using RouteFn = support::Awaitable<Response> (*)(HttpState, Request);

struct RoutesHarness {
  ScriptedModelServer model;
  TempDir dir;
  ScopedEnv home_env{"QUORVANE_TEST_HOME", dir.path().string()};
  ScopedEnv shell_env{"QUORVANE_SHELL", "/bin/sh"};
  std::filesystem::path project = dir / "project";
  support::Runtime runtime{4};
  std::shared_ptr<ServerCore> core;
  std::shared_ptr<ClientFanout> fanout = std::make_shared<ClientFanout>();
  HttpState state;

  explicit RoutesHarness(ApprovalSetting approval = ApprovalSetting::yolo) {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(dir / ".quorvane");
    std::ofstream(dir / ".quorvane" / "config.json")
        << R"({"activeProfile":"p","activeModel":"m1","runtime":{"llmMaxRetries":0},"profiles":[{"name":"p","providerKind":"openai","baseUrl":")"
        << model.base_url() << R"(/v1/","apiKey":"k","models":[{"id":"m1"}]}]})";
    BootstrapOptions options;
    options.working_dir = project;
    options.approval_choice = approval;
    options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{};
    auto built = runtime.block_on(build_server(options));
    if (!built) throw std::runtime_error(built.error().to_string());
    core = std::make_shared<ServerCore>(std::move(*built));
    state.core = core;
    state.context = fanout;
    state.actor = runtime.block_on([](std::shared_ptr<ServerCore> c, std::shared_ptr<ClientFanout> f)
                                       -> support::Awaitable<handler::ActorHandle> {
      co_return handler::spawn_actor(std::move(c), std::move(f));
    }(core, fanout));
  }

  ~RoutesHarness() {
    (void)runtime.block_on(state.actor.shutdown());
    runtime.block_on(server::shutdown(*core));
  }

  /// Calls `route` with a JSON body (none when empty) and path parameters.
  Response call(RouteFn route, std::map<std::string, std::string> params = {}, std::string body = {},
                std::string method = "POST") {
    Request request;
    request.method = std::move(method);
    request.params = std::move(params);
    if (!body.empty()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = std::move(body);
    }
    return runtime.block_on(route(state, std::move(request)));
  }

  /// A new session in the project directory; its id.
  std::string create_session() {
    auto created = runtime.block_on(state.actor.create_session(project.string()));
    if (!created) throw std::runtime_error(created.error().to_string());
    return *created;
  }

  /// Every stored event of a session.
  std::vector<core::Event> stored(const std::string& id) {
    auto events = runtime.block_on(core->repository->load_events(id));
    if (!events) throw std::runtime_error(events.error().to_string());
    return *events;
  }

  /// The payload tags of a session's stored events.
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : stored(id)) out.emplace_back(core::payload_tag(e.payload));
    return out;
  }

  /// Whether the session's log holds an event tagged `tag`, waiting for it a while.
  bool wait_for_kind(const std::string& id, const std::string& tag,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] {
      for (const auto& k : kinds(id)) {
        if (k == tag) return true;
      }
      return false;
    }, limit);
  }

  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

/// The reply body as JSON.
inline nlohmann::json body_json(const Response& reply) { return nlohmann::json::parse(reply.body); }

}  // namespace quorvane::server::http::testing
