// The end-to-end fixture of `quorvane server`: the exec fixture's temporary home, project
// directory and scripted model server, the server started on a free loopback port with a
// known token, and authenticated calls over the shared test client, one connection each.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/child_program.hpp"
#include "cli/exec_fixture.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/http_client.hpp"

namespace quorvane::testing {

/// What a started server wrote to its discovery file.
struct RunFile {
  std::string token;
  std::uint16_t port = 0;
  /// The file's text as written.
  std::string raw;
};

/// Waits (up to 30 s) until the discovery file of the server running over `home` names its
/// port; none when it did not.
std::optional<RunFile> wait_for_run_file(const std::filesystem::path& home);

/// The token every fixture server uses.
inline constexpr std::string_view kTestToken = "manage-test-token";

class ServerFixture : public ExecFixture {
 public:
  /// Starts `quorvane server --addr 127.0.0.1:0` over the configured home and waits until
  /// its discovery file names the port. Call `configure` (or write the configuration) first.
  void start(std::vector<std::pair<std::string, std::string>> extra_env = {});
  /// Stops the server (the shutdown route, then the process end) and returns what it printed.
  ProgramResult stop();

  /// An authenticated request; a non-empty `json_body` is sent as application/json.
  HttpReply call(const std::string& method, const std::string& target, const std::string& json_body = "") const;

  /// The user's configuration file as JSON.
  nlohmann::json config_file() const;

  int port = 0;
  std::unique_ptr<RunningProgram> server;
  /// The directory the server is started in; the project when empty.
  std::filesystem::path server_cwd;
};

}  // namespace quorvane::testing
