// The session routes' fixture: the booted server over a home whose configuration talks to
// the scripted model server, and a helper that calls a route handler with a request as the
// router hands it over.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "http/booted_server.hpp"
#include "http/http.hpp"
#include "support/async.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::http::testing {

using quorvane::testing::ScopedEnv;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::TempDir;
namespace scripted = quorvane::testing::scripted;

/// A route handler as the route table holds it.
using RouteFn = support::Awaitable<Response> (*)(HttpState, Request);

struct RoutesHarness : http::testing::BootedServer {
  ScopedEnv shell_env{"QUORVANE_SHELL", "/bin/sh"};
  HttpState state;

  explicit RoutesHarness(core::config::ApprovalMode approval = core::config::ApprovalMode::yolo) {
    server::BootstrapOptions options;
    options.approval_choice = approval;
    options.extension_sources = std::vector<std::shared_ptr<extensions::ExtensionSource>>{};
    boot(R"({"activeProfile":"p","activeModel":"m1","runtime":{"llmMaxRetries":0},"profiles":[{"name":"p","providerKind":"openai","baseUrl":")" +
             model.base_url() + R"(/v1/","apiKey":"k","models":[{"id":"m1"}]}]})",
         std::move(options));
    state.context = fanout;
    state.actor = actor;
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
    auto reply = runtime.block_on(route(state, std::move(request)));
    // The body as it goes on the wire, also where the route shares one it holds.
    if (reply.shared_body) reply.body = *std::exchange(reply.shared_body, nullptr);
    return reply;
  }
};

/// The reply body as JSON.
inline nlohmann::json body_json(const Response& reply) { return nlohmann::json::parse(reply.body); }

}  // namespace quorvane::http::testing
