// Loading external extensions: the two roots, the start of every process, the handshake
// waits, and the checks of the announced id.
#include "extensions/s5r/loader.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/config/config.hpp"
#include "extension_sdk/runtime/transport.hpp"
#include "extensions/host_router.hpp"
#include "extensions/runner.hpp"
#include "extensions/s5r/adapter.hpp"
#include "extensions/s5r/session.hpp"
#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"
#include "support/async/task.hpp"
#include "support/fs.hpp"
#include "support/home.hpp"
#include "support/text.hpp"
#include "tools/process/child_process.hpp"

namespace quorvane::extensions::s5r {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The user's configuration document is read up to this size for its extension flags.
constexpr std::size_t kMaxUserConfigBytes = 16 * 1024 * 1024;

// One extension on its way up.
struct Starting {
  LaunchPlan plan;
  bool from_project = false;
  std::shared_ptr<S5rSession> session;
  Clock::time_point started;
  std::optional<std::string> failure;  // the handshake's failure text
};

std::string dir_text(const fs::path& dir, std::string_view reason) { return fmt::format("{}: {}", dir.string(), reason); }

// A bare program name is looked up on the `PATH` the manifest adds, when it adds one (the
// host's own search path applies otherwise).
std::string resolve_program(const LaunchPlan& plan) {
  if (plan.program.find('/') != std::string::npos) return plan.program;
  for (const auto& [name, value] : plan.env) {
    if (name != "PATH") continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(':', start);
      if (end == std::string::npos) end = value.size();
      fs::path dir = value.substr(start, end - start);
      start = end + 1;
      if (dir.empty()) dir = plan.dir;
      fs::path candidate = dir / plan.program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return plan.program;
}

std::expected<std::shared_ptr<S5rSession>, std::string> start_process(const LaunchPlan& plan,
                                                                      const std::optional<std::string>& project_dir,
                                                                      std::shared_ptr<const HostRouter> router,
                                                                      const SessionOptions& options) {
  tools::process::SpawnOptions spawn;
  spawn.program = resolve_program(plan);
  spawn.args = plan.args;
  spawn.cwd = plan.dir;
  spawn.pipe_stdin = true;
  spawn.extra_env = plan.env;
  auto child = tools::process::ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(fmt::format("spawn s5r extension {}: {}", spawn.program, child.error()));
  // From here on a failure still ends the process: the last handle of a running child kills
  // its process group and reaps it.
  tools::process::UniqueFd in = (*child)->take_stdin();
  if (!in) return std::unexpected("s5r child missing stdin");
  tools::process::UniqueFd out = (*child)->take_stdout();
  if (!out) return std::unexpected("s5r child missing stdout");
  tools::process::UniqueFd err = (*child)->take_stderr();
  if (!err) return std::unexpected("s5r child missing stderr");

  support::spawn_named("s5r_stderr_drain", drain_stderr(err.release()));
  auto transport = extension_sdk::new_stdio_transport(in.release(), out.release());
  auto peer = extension_sdk::S5rPeer::create(std::move(transport));
  auto manifest = std::make_shared<ManifestSlot>();
  auto call_context = std::make_shared<CallContextSlot>();
  peer->set_initialize_handler(make_initialize_handler(manifest));
  InvokeHandlerState state;
  state.router = std::move(router);
  state.manifest = manifest;
  state.call_context = call_context;
  state.workspace_root = project_dir;
  peer->set_invoke_handler(make_invoke_handler(std::move(state)));
  peer->spawn_read_loop();
  return std::make_shared<S5rSession>(std::move(peer), std::move(manifest), std::move(call_context),
                                      std::move(*child), options);
}

// The handshake of one extension: none when it completed, else the failure text. The peer
// signals initialize or close; the deadline counts from the process's start.
support::Awaitable<std::optional<std::string>> wait_handshake(std::shared_ptr<extension_sdk::S5rPeer> peer,
                                                              Clock::time_point deadline) {
  // A handshake that settled while an earlier one was awaited is not raced against a
  // deadline that may have passed meanwhile.
  if (peer->is_initialized()) co_return std::nullopt;
  // A refused handshake is reported with the host's reason at once, not after the deadline.
  auto refused = [&peer]() -> std::optional<std::string> {
    auto refusal = peer->initialize_refusal();
    if (refusal) return "refused: " + *refusal;
    return std::nullopt;
  };
  if (auto refusal = refused()) co_return refusal;
  if (peer->is_closed()) co_return std::string("peer closed");
  auto settling = support::with_timeout(deadline - Clock::now(), peer->initialized_or_closed());
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::string("request timed out");
  if (*settled) co_return std::nullopt;
  if (auto refusal = refused()) co_return refusal;
  co_return std::string("peer closed");
}

// Waits for every handshake. The extensions came up side by side and each deadline is fixed
// from its own start, so waiting for them in turn takes no longer than the latest of them.
support::Awaitable<void> wait_handshakes(std::vector<Starting>& starting, LoaderOptions options) {
  for (auto& entry : starting) {
    auto waiting = wait_handshake(entry.session->peer(), entry.started + options.handshake_timeout);
    entry.failure = co_await std::move(waiting);
  }
}

// `runtime.extensionStates` of the user's document; empty when it cannot be read.
std::map<std::string, bool> user_extension_states(const fs::path& path) {
  auto text = support::read_file(path, kMaxUserConfigBytes);
  if (!text) return {};
  auto config = core::config::Config::from_json(*text);
  if (!config || !config->runtime.extension_states) return {};
  return *config->runtime.extension_states;
}

bool flag_is(const std::map<std::string, bool>& flags, const std::string& id, bool value) {
  auto found = flags.find(id);
  return found != flags.end() && found->second == value;
}

}  // namespace

S5rExtensionSource::S5rExtensionSource(ExtensionStates states, std::shared_ptr<const HostRouter> router,
                                       LoaderOptions options)
    : states_(std::move(states)), router_(std::move(router)), options_(std::move(options)) {}

support::Awaitable<LoadedExtensions> S5rExtensionSource::load(LoadContext context) {
  LoadedExtensions loaded;
  const fs::path home = options_.home ? *options_.home : support::resolve_home_dir();
  std::optional<std::string> project_dir = context.context_dir;

  struct Root {
    fs::path path;
    bool project;
  };
  std::vector<Root> roots{{home / ".quorvane" / "extensions", false}};
  if (project_dir) {
    fs::path project_root = fs::path(*project_dir) / ".quorvane" / "extensions";
    std::error_code same_error;
    // A project in the home directory has no extensions of its own.
    if (!fs::equivalent(project_root, roots[0].path, same_error)) roots.push_back({project_root, true});
  }

  // 1. Every manifest, in root order then name order.
  std::vector<std::pair<LaunchPlan, bool>> plans;
  const bool has_router = static_cast<bool>(router_);
  for (const auto& root : roots) {
    std::error_code exists_error;
    if (!fs::exists(root.path, exists_error)) continue;
    fs::path root_path = root.path;
    auto scanning = support::run_blocking([root_path, has_router] {
      std::vector<std::expected<LaunchPlan, std::string>> out;
      auto dirs = collect_extension_dirs(root_path);
      if (!dirs) {
        out.push_back(std::unexpected(dirs.error()));
        return out;
      }
      for (const auto& dir : *dirs) {
        auto plan = read_launch_plan(dir, has_router);
        if (!plan) {
          out.push_back(std::unexpected(dir_text(dir, plan.error())));
        } else {
          out.push_back(std::move(*plan));
        }
      }
      return out;
    });
    auto scanned = co_await std::move(scanning);
    if (!scanned) {
      loaded.failures.push_back(fmt::format("Cannot read extensions dir {}: {}", root.path.string(), scanned.error().message()));
      continue;
    }
    for (auto& plan : *scanned) {
      if (!plan) {
        loaded.failures.push_back(std::move(plan.error()));
      } else {
        plans.emplace_back(std::move(*plan), root.project);
      }
    }
  }

  ExtensionStates states = states_;
  // The user's own switches decide only about a project's extensions: without one found,
  // the document is not read.
  const bool any_from_project =
      std::any_of(plans.begin(), plans.end(), [](const auto& entry) { return entry.second; });
  if (options_.user_config_path && any_from_project) {
    fs::path config_path = *options_.user_config_path;
    auto reading = support::run_blocking([config_path] { return user_extension_states(config_path); });
    auto read = co_await std::move(reading);
    states.user = read ? std::move(*read) : std::map<std::string, bool>{};
  }

  auto is_builtin_id = [this](const std::string& id) {
    return std::find(options_.builtin_ids.begin(), options_.builtin_ids.end(), id) != options_.builtin_ids.end();
  };

  // 2. The checks that need no process, then the starts.
  std::vector<Starting> starting;
  std::map<std::string, fs::path> claimed;  // id -> directory, user extensions first
  for (auto& [plan, from_project] : plans) {
    const std::string& id = plan.declared_id;
    if (flag_is(states.effective, id, false)) continue;  // disabled: never started
    if (from_project && is_builtin_id(id)) {
      loaded.failures.push_back(dir_text(plan.dir, fmt::format("project extension {} takes a built-in extension's id", id)));
      continue;
    }
    if (from_project && !flag_is(states.user, id, true)) {
      loaded.failures.push_back(dir_text(
          plan.dir, fmt::format("project extension {} is not enabled in the user's configuration (extensionStates)", id)));
      continue;
    }
    if (auto other = claimed.find(id); other != claimed.end()) {
      loaded.failures.push_back(
          dir_text(plan.dir, fmt::format("extension id {} is already provided by {}", id, other->second.string())));
      continue;
    }
    auto session = start_process(plan, project_dir, router_, options_.session);
    if (!session) {
      loaded.failures.push_back(dir_text(plan.dir, session.error()));
      continue;
    }
    claimed.emplace(id, plan.dir);
    starting.push_back(Starting{std::move(plan), from_project, std::move(*session), Clock::now(), std::nullopt});
  }

  // 3. All handshakes side by side.
  auto waiting = wait_handshakes(starting, options_);
  co_await std::move(waiting);

  // 4. The announced ids, in start order.
  std::set<std::string> accepted;
  for (auto& entry : starting) {
    std::optional<std::string> failure;
    bool drop_silently = false;
    std::string id;
    if (entry.failure) {
      failure = "s5r initialize: " + *entry.failure;
    } else if (!entry.session->manifest()) {
      failure = "s5r extension did not complete initialize handshake";
    } else {
      id = entry.session->manifest_extension_id();
      auto checked = checked_extension_id(id);
      if (id.empty()) {
        failure = "extension id is empty";
      } else if (!checked) {
        failure = "invalid extension id: " + checked.error();
      } else if (flag_is(states.effective, id, false)) {
        drop_silently = true;
      } else if (entry.from_project && is_builtin_id(id)) {
        failure = fmt::format("project extension {} takes a built-in extension's id", id);
      } else if (entry.from_project && !flag_is(states.user, id, true)) {
        failure = fmt::format("project extension {} is not enabled in the user's configuration (extensionStates)", id);
      } else if (accepted.contains(id)) {
        failure = fmt::format("extension id {} is already provided by another extension", id);
      }
    }
    if (failure || drop_silently) {
      // A failed load takes its process down with it.
      auto stopping = entry.session->shutdown();
      co_await std::move(stopping);
      if (failure) loaded.failures.push_back(dir_text(entry.plan.dir, *failure));
      continue;
    }
    accepted.insert(id);
    loaded.extensions.push_back(std::make_shared<S5rExtension>(id, entry.session));
  }
  co_return loaded;
}

}  // namespace quorvane::extensions::s5r
