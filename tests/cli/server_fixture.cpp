// The server fixture: start and stop of the binary, and its authenticated calls.
#include "cli/server_fixture.hpp"

#include <stdexcept>
#include <thread>

#include "testing/temp_dir.hpp"

namespace quorvane::testing {

namespace {

// How long a call waits for the server's reply.
constexpr std::chrono::milliseconds kCallLimit = std::chrono::seconds(30);

}  // namespace

// Polls every 10 ms and returns only once the file parses to an object with a port, so its mere
// existence does not end the wait.
std::optional<RunFile> wait_for_run_file(const std::filesystem::path& home) {
  const auto run_file = home / ".quorvane/run.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(run_file, ec)) {
      auto raw = read_file(run_file);
      // With exceptions off, half-written text yields a discarded value, which is not an object,
      // so the loop simply tries again.
      auto value = nlohmann::json::parse(raw, nullptr, false);
      if (value.is_object() && value.contains("port")) {
        return RunFile{value.value("authToken", ""), value["port"].get<std::uint16_t>(), std::move(raw)};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void ServerFixture::start(std::vector<std::pair<std::string, std::string>> extra_env) {
  auto opts = options({"server", "--addr", "127.0.0.1:0"});
  opts.env.emplace_back("QUORVANE_HTTP_TOKEN", std::string(kTestToken));
  for (auto& entry : extra_env) opts.env.push_back(std::move(entry));
  opts.limit = std::chrono::seconds(120);
  if (!server_cwd.empty()) opts.cwd = server_cwd;
  const auto run_file = home / ".quorvane/run.json";
  // A file left by an earlier run would satisfy the wait below at once and hand back that run's
  // port.
  std::filesystem::remove(run_file);
  server = std::make_unique<RunningProgram>(quorvane_binary(), opts);
  auto written = wait_for_run_file(home.path());
  if (!written) throw std::runtime_error("server did not write its discovery file");
  port = written->port;
}

ProgramResult ServerFixture::stop() {
  if (!server) return {};
  // If this throws, `server` is still set, so a caller can still wait for the process and read
  // what it printed.
  call("POST", "/api/shutdown");
  auto result = server->wait();
  server.reset();
  return result;
}

HttpReply ServerFixture::call(const std::string& method, const std::string& target, const std::string& json_body) const {
  // `port` is 0 until `start` has read the discovery file, so calls must come after it.
  return http_call(static_cast<std::uint16_t>(port),
                   HttpCall{method, target, api_headers(kTestToken, !json_body.empty()), json_body, kCallLimit});
}

nlohmann::json ServerFixture::config_file() const {
  // Malformed text gives a discarded JSON value here, not an exception.
  return nlohmann::json::parse(read_file(home / ".quorvane/config.json"), nullptr, false);
}

}  // namespace quorvane::testing
