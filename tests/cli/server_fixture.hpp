// The end-to-end fixture of `quorvane server`: the exec fixture's temporary home, project
// directory and scripted model server, the server started on a free loopback port with a
// known token, and a small blocking HTTP client that sends one request per connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/child_program.hpp"
#include "cli/exec_fixture.hpp"

namespace quorvane::testing {

/// One reply as received.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The first value of header `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  /// The body as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const;
};

/// Sends one request to 127.0.0.1:`port` (Connection: close) and reads the whole reply.
/// `content_type` is sent when not empty.
HttpReply http_request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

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
};

}  // namespace quorvane::testing
