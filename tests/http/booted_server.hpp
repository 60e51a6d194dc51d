// The server as the route tests drive it: a temporary home (the process's test home) with a
// project directory and a scripted model server, the server core the bootstrap assembles
// from the home's configuration, and its command actor over a client fan-out; with readers
// of the stored session logs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "server/bootstrap.hpp"
#include "server/handler/actor.hpp"
#include "session/stored_events.hpp"
#include "support/async.hpp"
#include "testing/eventually.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::http::testing {

class BootedServer {
 public:
  BootedServer() { std::filesystem::create_directories(project); }
  ~BootedServer() {
    if (core) {
      (void)runtime.block_on(actor.shutdown());
      runtime.block_on(server::shutdown(*core));
    }
  }
  BootedServer(const BootedServer&) = delete;
  BootedServer& operator=(const BootedServer&) = delete;

  /// The user's configuration file in the test home.
  std::filesystem::path config_path() const { return dir / ".quorvane" / "config.json"; }

  /// Writes `config_text` as the user's configuration, assembles the core working in the
  /// project directory with `options`, and spawns the command actor.
  void boot(const std::string& config_text, server::BootstrapOptions options = {}) {
    quorvane::testing::write_file(config_path(), config_text);
    options.working_dir = project;
    auto built = runtime.block_on(server::build_server(std::move(options)));
    if (!built) throw std::runtime_error(built.error().to_string());
    core = std::make_shared<server::ServerCore>(std::move(*built));
    actor = runtime.block_on([](std::shared_ptr<server::ServerCore> c, std::shared_ptr<server::ClientFanout> f)
                                 -> support::Awaitable<server::handler::ActorHandle> {
      co_return server::handler::spawn_actor(std::move(c), std::move(f));
    }(core, fanout));
  }

  /// A new session in the project directory; its id.
  std::string create_session() {
    auto created = runtime.block_on(actor.create_session(project.string()));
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
  std::vector<std::string> kinds(const std::string& id) { return quorvane::session::testing::kinds(stored(id)); }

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

  /// Polls `done` until it holds or `limit` passes.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return quorvane::testing::eventually(done, limit, std::chrono::milliseconds(10));
  }

  quorvane::testing::ScriptedModelServer model;
  quorvane::testing::TempDir dir;
  quorvane::testing::ScopedEnv home_env{"QUORVANE_TEST_HOME", dir.path().string()};
  std::filesystem::path project = dir / "project";
  support::Runtime runtime{4};
  std::shared_ptr<server::ServerCore> core;
  std::shared_ptr<server::ClientFanout> fanout = std::make_shared<server::ClientFanout>();
  server::handler::ActorHandle actor;
};

}  // namespace quorvane::http::testing
